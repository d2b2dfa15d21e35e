/*
 * Connects the prune command line to the orphan cleanup in ops: newPruneCmd registers the command
 * and binds its switches to the shared GlobalFlags, and runPrune hands the parsed values on when
 * the command runs.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/prompt.hpp"
#include "ops/prune_orphans.hpp"

namespace vessin::cli {

namespace {

const char* const kPruneLong =
    "prune deletes files that vessin once managed but the active\n"
    "machine's profile no longer declares. The resolved profile's apps and\n"
    "their ConfigItems define the desired set; anything in state.json whose\n"
    "dst isn't produced by the profile is an orphan and a candidate for\n"
    "deletion.\n"
    "\n"
    "By default, prune prompts for each orphan. Pass --yes to delete all\n"
    "without prompting (CI / scripts). The state lock is held for the\n"
    "duration so a concurrent apply cannot race with the cleanup.";

// Everything prune prints goes to the command's output stream, standard error.
std::FILE* out() {
  return stderr;
}

core::Status runPrune(const core::Context& ctx, const GlobalFlags& g) {
  // These initialisers match PruneOptions by position, so their order has to follow the field
  // order there; two switches swapped by mistake could still compile.
  ops::PruneOptions opts{g.ConfigPath, g.Machine, g.Verbose, g.Yes, g.NoPull, g.DryRun};
  return ops::runPrune(ctx, opts, ops::PruneIO{stdinReader(), out(), stderr});
}

}  // namespace

void newPruneCmd(Commands& cmds) {
  GlobalFlags& g = cmds.flags();
  // The action holds g by reference because parsing fills the flags only after this registration;
  // a copy taken here would keep the values from before parsing.
  CLI::App* app = cmds.add(
      "prune", "Remove managed files no longer declared by the active machine", kPruneLong,
      ArgCount::exactly(0),
      [&g](const core::Context& ctx, const std::vector<std::string>&) { return runPrune(ctx, g); });
  app->add_flag("--yes", g.Yes, "delete every orphan without prompting");
  app->add_flag("--dry-run", g.DryRun, "list what would be deleted; change nothing");
  app->add_flag("--no-pull", g.NoPull, "skip the automatic git pull of the config repo");
}

}  // namespace vessin::cli
