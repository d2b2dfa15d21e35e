/*
 * Registers the disable subcommand and connects the terminal to ops::runDisable, which does the
 * actual removal. The shared edit-command wrapper supplies the logger, the app name and the
 * no-push choice; this code adds two flags and, where possible, a way to ask the user. Whether
 * that question can be asked depends on standard input being a terminal.
 */
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>

#include "cli/edit_command.hpp"
#include "cli/prompt.hpp"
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
    "  4. git commit + git push the app.yaml change.\n"
    "\n"
    "Packages are removed only after a yes to one question naming them\n"
    "(or with --yes); without a terminal they stay and the commands that\n"
    "would remove them are printed. A config file edited since vessin\n"
    "wrote it is moved aside to <file>.vessin-backup-<time>, never\n"
    "deleted; `vessin restore <file>` puts it back.";

// One yes/no question on the terminal; only y or yes (any case) agrees.
core::Result<bool> confirmOnTerminal(const core::Context& ctx, const std::string& question) {
  // A failed read is passed up as an error rather than taken as a no.
  VESSIN_TRY_ASSIGN(ops::InputLine line, prompt(ctx, question));
  std::string answer = ops::trimSpace(line.Text);
  // The cast to unsigned char is required, since tolower is undefined for negative values and a
  // typed non-ASCII byte can be negative. " YES " becomes "yes" and agrees; an empty line or "yep"
  // declines.
  for (char& c : answer)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes";
}

}  // namespace

void newDisableCmd(Commands& cmds) {
  GlobalFlags& g = cmds.flags();
  struct Flags {
    bool Yes = false;
    bool DryRun = false;
  };
  // Shared with the action because the parser writes to these fields after this function has
  // returned. This Yes is separate from the one in GlobalFlags, which is not consulted here.
  auto flags = std::make_shared<Flags>();
  CLI::App* app = addEditCommand(
      cmds, "disable", "Uninstall an app, remove its configs, and mark its app.yaml disabled",
      kDisableLong,
      [&g, flags](const core::Context& ctx, const log::Logger& logger, const std::string& name,
                  bool noPush) {
        ops::DisableIO io;
        // Without a terminal, Confirm stays unset, which tells runDisable that nobody can answer.
        // Setting it regardless would make a script's piped input count as the reply.
        if (::isatty(STDIN_FILENO) == 1) {
          io.Confirm = [ctx](const std::string& q) { return confirmOnTerminal(ctx, q); };
        }
        // The options are filled by position and the last three are all booleans, so swapping them
        // would still compile. Keep the order: no push, yes, dry run.
        return ops::runDisable(
            ctx, ops::DisableOptions{g.ConfigPath, name, noPush, flags->Yes, flags->DryRun}, logger,
            io);
      });
  app->add_flag("--yes", flags->Yes, "uninstall the app's packages without asking");
  app->add_flag("--dry-run", flags->DryRun,
                "print what would be uninstalled, removed and committed; change nothing");
}

}  // namespace vessin::cli
