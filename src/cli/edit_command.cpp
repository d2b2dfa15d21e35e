/*
 * Common registration for commands that change one named app: it owns the --no-push value and
 * adapts the parsed arguments to the caller's action.
 */
#include "cli/edit_command.hpp"

#include <memory>

#include "log/console.hpp"

namespace vessin::cli {

CLI::App* addEditCommand(Commands& cmds, const std::string& name, const std::string& shortHelp,
                         const std::string& longHelp, const EditAction& run) {
  auto noPush = std::make_shared<bool>(false);
  GlobalFlags& g = cmds.flags();
  CLI::App* app =
      cmds.add(name, shortHelp, longHelp, ArgCount::exactly(1),
               [&g, noPush, run](const core::Context& ctx, const std::vector<std::string>& args) {
                 return run(ctx, log::New(g.Verbose), args[0], *noPush);
               });
  app->add_flag("--no-push", *noPush, "skip the git push (commit local only)");
  return app;
}

}  // namespace vessin::cli
