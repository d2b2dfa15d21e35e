/*
 * Registers the update command, a thin layer over the host update operation. The parser writes the
 * stage switches straight into the structure that operation takes, so no translation step lies
 * between the command line and the work. The result of the operation is returned as it is.
 */
#include <memory>

#include "cli/command.hpp"
#include "ops/update.hpp"

namespace vessin::cli {

namespace {

// Help text only: the stages and their order are carried out by the operation, so a change there
// has to be repeated here by hand.
const char* const kUpdateLong =
    "update brings the workstation current. Sequential, idempotent:\n"
    "\n"
    "  1. git pull the config repo                  (skippable: --no-pull)\n"
    "  2. package manager upgrades                  (skippable: --no-packages)\n"
    "       macOS:  brew update/upgrade/cleanup, mas upgrade\n"
    "       Linux:  sudo apt-get update/upgrade -y, autoremove -y\n"
    "  3. system updates                            (skippable: --no-system)\n"
    "       macOS:  sudo softwareupdate -i -a\n"
    "       Linux:  no-op (covered by stage 2's apt upgrade)\n"
    "  4. custom update commands                    (skippable: --no-custom)\n"
    "       executes ~/.config/update-commands.d/*.conf fragments \u2014 each\n"
    "       file contains \"command;description\" lines, one per\n"
    "       per-app update step (npm self-update, gcloud components\n"
    "       update, \u2026). Apps drop fragments in via the standard drop-in\n"
    "       pattern; missing dir is a no-op.\n"
    "\n"
    "A failure aborts the chain. Re-run is safe \u2014 every step is itself\n"
    "idempotent.";

}  // namespace

void newUpdateCmd(Commands& cmds) {
  GlobalFlags& g = cmds.flags();
  // The flags below are bound by reference to this object, so it must outlive the function; the
  // callback's shared pointer sees to that.
  auto flags = std::make_shared<ops::UpdateFlags>();
  CLI::App* app = cmds.add("update", "Pull the config repo + upgrade packages + run system updates",
                           kUpdateLong, ArgCount::exactly(0),
                           [&g, flags](const core::Context& ctx, const std::vector<std::string>&) {
                             return ops::runHostUpdate(ctx, *flags, g.ConfigPath, g.Verbose);
                           });
  // Each switch is a negative: giving it sets its field to true and asks for that stage to be
  // skipped. They are independent and can be combined.
  app->add_flag("--no-pull", flags->NoPull, "skip the git pull of the config repo");
  app->add_flag("--no-packages", flags->NoPackages, "skip package manager upgrades (brew/mas/apt)");
  app->add_flag("--no-system", flags->NoSystem, "skip OS-level updates (softwareupdate on macOS)");
  app->add_flag("--no-custom", flags->NoCustom,
                "skip ~/.config/update-commands.d/*.conf fragments");
}

}  // namespace vessin::cli
