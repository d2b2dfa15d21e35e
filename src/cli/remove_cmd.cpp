/*
 * Registers the remove command on top of addEditCommand, which supplies the logger, the app name
 * and the no-push switch; the action passes these on to ops::runRemove with the configuration path
 * and its own dry-run switch.
 */
#include <cstdio>
#include <memory>
#include <string>

#include "cli/edit_command.hpp"
#include "ops/app_edit.hpp"

namespace vessin::cli {

namespace {

const char* const kRemoveLong =
    "remove drops apps/<name>/ from git entirely. Requires the app to\n"
    "already be disabled \u2014 use 'vessin disable' first so packages and\n"
    "configs are off the system.\n"
    "\n"
    "  1. Verify apps/<name>/app.yaml has 'disabled: true'.\n"
    "  2. Drop the app from every profile's and machine's lists.\n"
    "  3. git rm -r apps/<name>/ (working tree + index).\n"
    "  4. git commit + git push.\n"
    "\n"
    "Refusing to remove an enabled app prevents the silent-drift case\n"
    "where the repo forgets an app while the system still has its\n"
    "packages installed.";

}  // namespace

void newRemoveCmd(Commands& cmds) {
  GlobalFlags& g = cmds.flags();
  // CLI11 keeps a reference to this bool and writes it while parsing, long after this function has
  // returned. The action's copy of the pointer keeps the storage alive until then.
  auto dryRun = std::make_shared<bool>(false);
  CLI::App* app = addEditCommand(
      cmds, "remove", "Delete a disabled app's directory from the config repo", kRemoveLong,
      [&g, dryRun](const core::Context& ctx, const log::Logger& logger, const std::string& name,
                   bool noPush) {
        return ops::runRemove(ctx, g.ConfigPath, logger, name, noPush, *dryRun, stdout);
      });
  app->add_flag("--dry-run", *dryRun, "print what would be deleted and committed; change nothing");
}

}  // namespace vessin::cli
