#include <cstdio>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/common.hpp"
#include "cli/prune_orphans.hpp"
#include "config/config.hpp"
#include "core/format.hpp"
#include "engine/reconcile.hpp"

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

core::Status pruneLocked(const core::Context& ctx, engine::LockedPlan& plan, bool yes) {
  VESSIN_TRY_ASSIGN(std::vector<std::string> orphans,
                    engine::DiscoverOrphans(*plan.run, plan.graph));
  if (orphans.empty()) {
    std::fputs("no orphans \u2014 state matches the active machine's profile\n", out());
    return core::ok();
  }
  state::Store& store = *plan.run->State;
  VESSIN_TRY_ASSIGN(PruneCounts counts,
                    pruneOrphans(ctx, store, orphans, yes, PruneIO{stdinReader(), out(), stderr}));
  if (auto st = store.Save(); !st) return core::wrap(st.error(), "save state");
  fmt::print(out(), "pruned {}, kept {}\n", counts.pruned, counts.kept);
  return core::ok();
}

core::Status runPrune(const core::Context& ctx, const globalFlags& g) {
  engine::ApplyOptions opts;
  opts.ConfigPath = g.configPath.empty() ? config::DefaultPath() : g.configPath;
  opts.Machine = g.machine;
  opts.Verbose = g.verbose;
  opts.NoPull = g.noPull;
  VESSIN_TRY_ASSIGN(engine::LockedPlan plan, engine::PlanLocked(ctx, opts));
  return releaseAfter(pruneLocked(ctx, plan, g.yes), plan.release);
}

}  // namespace

void newPruneCmd(Commands& cmds) {
  globalFlags& g = cmds.flags();
  CLI::App* app = cmds.add(
      "prune", "Remove managed files no longer declared by the active machine", kPruneLong,
      ArgCount::any(),
      [&g](const core::Context& ctx, const std::vector<std::string>&) { return runPrune(ctx, g); });
  app->add_flag("--yes", g.yes, "delete every orphan without prompting");
  app->add_flag("--no-pull", g.noPull, "skip the automatic git pull of the config repo");
}

}  // namespace vessin::cli
