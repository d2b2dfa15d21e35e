#include <string>

#include "cli/edit_command.hpp"
#include "ops/app_edit.hpp"

namespace vessin::cli {

namespace {

const char* const kDisableLong =
    "disable performs a soft delete:\n"
    "\n"
    "  1. Uninstall packages declared by the app's install block.\n"
    "       brew  uninstall <pkg>           (if installed)\n"
    "       brew  uninstall --cask <cask>   (if installed)\n"
    "       apt-get remove -y <pkg>         (Linux)\n"
    "       mas:    no-op (mas has no uninstall \u2014 remove from /Applications by hand)\n"
    "       script: no-op (custom shell can't be auto-undone)\n"
    "  2. Remove on-disk configs the app currently owns (state-tracked).\n"
    "  3. Set 'disabled: true' in apps/<name>/app.yaml. Future applies\n"
    "     filter the app out at the loader.\n"
    "  4. git commit + git push the app.yaml change.";

}  // namespace

void newDisableCmd(Commands& cmds) {
  GlobalFlags& g = cmds.flags();
  addEditCommand(
      cmds, "disable", "Uninstall an app, remove its configs, and mark its app.yaml disabled",
      kDisableLong,
      [&g](const core::Context& ctx, const log::Logger& logger, const std::string& name,
           bool noPush) { return ops::runDisable(ctx, g.configPath, logger, name, noPush); });
}

}  // namespace vessin::cli
