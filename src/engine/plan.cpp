/*
 * Builds the graph of a run without installing provider tools or fetching secrets: both preflights
 * are given true, so the first only logs what it would install and the second caches placeholders.
 * Destinations are checked last, because that check needs the finished graph.
 */
#include "engine/check.hpp"
#include "engine/preflight.hpp"
#include "engine/reconcile.hpp"
#include "engine/setup.hpp"

namespace vessin::engine {

core::Result<PlanResult> Plan(const core::Context& ctx, const ApplyOptions& opts) {
  VESSIN_TRY_ASSIGN(SetupResult s, setup(ctx, false, opts));
  RunContext& run = *s.Run;
  VESSIN_TRY(checkApps(s.Apps, run.AppVars));
  Preflight pre{s.Apps,     run.OS, run.PkgMgrs,  run.Secrets,
                run.Logger, true,   &run.AppVars, &run.AppDirs};
  VESSIN_TRY(pre.Run(ctx));
  SecretsPreflight secrets{&run.AppVars, run.Secrets, run.Logger, true};
  VESSIN_TRY_ASSIGN(run.SecretCache, secrets.Run(ctx));
  VESSIN_TRY_ASSIGN(dag::Graph graph,
                    BuildGraph(s.Apps, &run.AppVars, run.PkgMgrs, run.Logger, run.OS));
  VESSIN_TRY(refuseProblems(destinationProblems(ctx, run, graph)));
  return PlanResult{std::move(graph), std::move(s.Run)};
}

}  // namespace vessin::engine
