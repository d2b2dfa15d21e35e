/*
 * Registers the enable command and its help text; the work is done by ops::runEnable, and
 * addEditCommand supplies the argument check and --no-push.
 */
#include <string>

#include "cli/edit_command.hpp"
#include "ops/app_edit.hpp"

namespace vessin::cli {

namespace {

const char* const kEnableLong =
    "enable is the counterpart to disable. It drops the 'disabled'\n"
    "key from apps/<name>/app.yaml so the next 'vessin apply' picks the\n"
    "app up again \u2014 installing packages and materializing configs.\n"
    "\n"
    "Steps:\n"
    "  1. Verify apps/<name>/app.yaml has 'disabled: true'.\n"
    "  2. Remove the disabled key entirely (cleaner than flipping to false).\n"
    "  3. git commit + git push the YAML change.\n"
    "\n"
    "Re-installing packages and writing configs happens on the next\n"
    "'vessin apply'; enable itself only flips the declarative flag.";

}  // namespace

void newEnableCmd(Commands& cmds) {
  GlobalFlags& g = cmds.flags();
  addEditCommand(
      cmds, "enable", "Re-enable a previously disabled app", kEnableLong,
      [&g](const core::Context& ctx, const log::Logger& logger, const std::string& name,
           bool noPush) { return ops::runEnable(ctx, g.ConfigPath, logger, name, noPush); });
}

}  // namespace vessin::cli
