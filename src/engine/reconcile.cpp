#include "engine/reconcile.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/format.hpp"
#include "core/path.hpp"
#include "engine/check.hpp"
#include "engine/diff.hpp"
#include "engine/exec.hpp"
#include "engine/preflight.hpp"
#include "engine/redact.hpp"
#include "engine/setup.hpp"

namespace vessin::engine {

namespace {

// The failed nodes of one graph run and the nodes skipped because of them.
class RunFailures {
 public:
  void failed(const std::string& id, const core::Error& err) {
    std::lock_guard lock(mu_);
    errors_.emplace(id, err);
  }
  void skipped(const dag::Node& node, const std::string& failedID) {
    std::lock_guard lock(mu_);
    skips_.push_back(fmt::format("{} skipped (depends on {})", node.ID, failedID));
  }
  // One error line per failed node and one warning per skipped node, in graph
  // order. A single failure is left to the caller's error line; several make
  // the result name their number, each one's error having been printed.
  core::Status report(RunContext& run, dag::Graph& graph, core::Status result) {
    std::lock_guard lock(mu_);
    if (errors_.size() > 1) {
      auto levels = graph.TopoLevels();
      for (const auto& level : levels ? *levels : std::vector<std::vector<dag::Node*>>{}) {
        for (const dag::Node* n : level) {
          auto it = errors_.find(n->ID);
          if (it != errors_.end()) run.Logger.error(it->second.message());
        }
      }
      result = core::errorf("{} nodes failed", errors_.size());
    }
    for (const std::string& line : skips_)
      run.Logger.warn(line);
    return result;
  }
  std::size_t skippedCount() const {
    std::lock_guard lock(mu_);
    return skips_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, core::Error> errors_;
  std::vector<std::string> skips_;
};

// Runs the graph, recording every failed and skipped node.
core::Status runGraph(const core::Context& ctx, RunContext& run, dag::Graph& graph, bool keepGoing,
                      RunFailures& failures) {
  dag::Executor base = MakeExecutor(run);
  RunObserver* observer = run.Observer.get();
  if (observer != nullptr) {
    std::vector<const dag::Node*> order;
    if (auto levels = graph.TopoLevels()) {
      for (const auto& level : *levels)
        order.insert(order.end(), level.begin(), level.end());
    }
    observer->GraphStarted(order);
  }
  dag::Executor exec = [&base, &failures, &run, observer](const core::Context& c,
                                                          const dag::Node& n) {
    if (observer != nullptr) observer->NodeStarted(n);
    core::Status st = base(c, n);
    if (!st) failures.failed(n.ID, st.error());
    if (observer != nullptr) {
      observer->NodeFinished(
          n, st ? st : core::Status(RedactSecrets(run.SecretCache.get(), st.error())));
    }
    return st;
  };
  dag::RunOptions opts;
  opts.KeepGoing = keepGoing;
  opts.OnSkip = [&failures, observer](const dag::Node& n, const std::string& failed) {
    failures.skipped(n, failed);
    if (observer != nullptr) observer->NodeSkipped(n, failed);
  };
  core::Status result = dag::Run(ctx, graph, exec, processorCount(), opts);
  if (!result && core::isCancelled(result.error())) return result;
  return failures.report(run, graph, std::move(result));
}

// The preflights, the graph run and what follows it, with the lock held.
core::Status reconcileLocked(const core::Context& ctx, RunContext& run,
                             const std::vector<domain::Application>& apps,
                             const ApplyOptions& opts) {
  VESSIN_TRY(checkApps(apps, run.AppVars));
  Preflight pre{apps,         run.OS,      run.PkgMgrs,
                run.Secrets,  run.Logger,  opts.DryRun || run.ConfigsOnly,
                &run.AppVars, &run.AppDirs};
  VESSIN_TRY(pre.Run(ctx));
  SecretsPreflight secrets{&run.AppVars, run.Secrets, run.Logger, opts.NoResolveSecrets};
  VESSIN_TRY_ASSIGN(run.SecretCache, secrets.Run(ctx));
  if (opts.Diff) opts.Diff->SetSecrets(run.SecretCache);
  // From here on no resolved secret reaches the console through the run's log.
  run.Logger = RedactingLogger(run.Logger, run.SecretCache);
  VESSIN_TRY_ASSIGN(dag::Graph graph,
                    BuildGraph(apps, &run.AppVars, run.PkgMgrs, run.Logger, run.OS));
  VESSIN_TRY(refuseProblems(destinationProblems(ctx, run, graph)));

  RunFailures failures;
  core::Status result = runGraph(ctx, run, graph, opts.KeepGoing, failures);
  if (result && !opts.RenderTo.empty()) {
    // A sandbox render runs nothing on the host; what it notified stays
    // pending in the sandbox's own state.
    run.Logger.info("handlers skipped (--render-to)");
    run.KeepPendingHandlers();
    warnOrphans(run);
  } else if (result) {
    core::Status handlers = run.FireHandlers(ctx);
    // An interrupt while handlers run leaves the rest of them unfired; such a
    // run is cancelled, not complete.
    if (auto cancelled = ctx.err()) {
      result = *cancelled;
    } else {
      warnOrphans(run);
      result = std::move(handlers);
    }
  } else {
    run.KeepPendingHandlers();
  }
  printSummary(run, result, static_cast<int64_t>(failures.skippedCount()));
  // A dry run leaves the state file exactly as it found it: recording it as
  // the last applied run would make status report a machine never applied
  // for real as clean.
  if (run.DryRun) return result;

  core::Time at = core::toUTC(run.Clock ? run.Clock() : core::timeNow());
  bool partial = run.LeftOut.load() > 0;
  if (opts.Outcome) opts.Outcome->Partial = partial;
  run.State->SetLastApplied(state::AppliedRun{run.ProfileName, at, result.has_value(),
                                              run.Stats.Changed.load(), partial});
  if (auto st = run.State->Save(); !st) {
    if (result) return core::wrap(st.error(), "save state");
    run.Logger.warn("state save failed", {{"err", st.error()}});
  }
  if (run.Journal) {
    std::set<std::string> recorded;
    for (const auto& [path, entry] : run.State->Files()) {
      recorded.insert(entry.Hash);
      if (!entry.Merged.empty()) recorded.insert(entry.Merged);
    }
    if (auto st = run.Journal->Finish(run.ProfileName, run.JournalRuns, recorded); !st) {
      run.Logger.warn("journal not saved; this apply cannot be undone", {{"err", st.error()}});
    }
  }
  return result;
}

// An archive that cannot be fetched now cannot say which of its files it
// still holds: every file it recorded below its destination is kept.
void keepArchiveFiles(RunContext& run, const dag::Node& node, const ConfigPayload& p,
                      const core::Error& err, std::set<std::string>& desired) {
  auto dst = configDst(run.Ctx, run, node, p);
  if (!dst) return;
  run.Logger.warn("orphans: cannot list the archive; its recorded files are kept",
                  {{"app", node.AppName}, {"url", p.Item.URL}, {"err", err}});
  std::string prefix = *dst + "/";
  for (const auto& [path, entry] : run.State->Files()) {
    if (path.rfind(prefix, 0) == 0 && entry.SourceApp == node.AppName) desired.insert(path);
  }
}

// Adds the destinations a config node produces now.
core::Status addDesired(RunContext& run, const dag::Node& node, const ConfigPayload& p,
                        std::set<std::string>& desired) {
  auto leaves = configLeaves(run.Ctx, run, node, p);
  if (leaves) {
    desired.insert(leaves->begin(), leaves->end());
    return core::ok();
  }
  if (core::isCancelled(leaves.error())) return leaves.error();
  if (p.Item.Strategy == domain::StrategyUnarchive && run.State) {
    keepArchiveFiles(run, node, p, leaves.error(), desired);
    return core::ok();
  }
  return core::wrapf(leaves.error(), "config node {}", core::quote(node.ID));
}

// Drops the state lock; a failed release only matters when nothing else failed.
core::Status releaseLock(RunContext& run, core::Status result) {
  core::Status st = run.State ? run.State->Release() : core::ok();
  if (st) return result;
  if (result) return core::wrap(st.error(), "release state lock");
  run.Logger.warn("state lock release failed", {{"err", st.error()}});
  return result;
}

}  // namespace

core::Status Reconcile(const core::Context& ctx, const ApplyOptions& opts) {
  auto setupResult = setup(ctx, true, opts);
  // A run that found the lock busy for its whole wait was skipped on purpose.
  if (!setupResult && opts.Outcome && opts.Outcome->LockBusy) return core::ok();
  VESSIN_TRY_ASSIGN(SetupResult s, std::move(setupResult));
  core::Status result = reconcileLocked(ctx, *s.Run, s.Apps, opts);
  if (!result) result = RedactSecrets(s.Run->SecretCache.get(), result.error());
  return releaseLock(*s.Run, std::move(result));
}

core::Result<LockedPlan> PlanLocked(const core::Context& ctx, const ApplyOptions& opts) {
  VESSIN_TRY_ASSIGN(SetupResult s, setup(ctx, true, opts));
  RunContext& run = *s.Run;
  auto graph = BuildGraph(s.Apps, &run.AppVars, run.PkgMgrs, run.Logger, run.OS);
  if (!graph) {
    (void)run.State->Release();
    return graph.error();
  }
  state::Store* store = run.State.get();
  return LockedPlan{std::move(s.Run), std::move(*graph), [store] { return store->Release(); }};
}

core::Status RunInstalls(const core::Context& ctx, const std::vector<domain::Application>& apps,
                         const Managers& managers, const log::Logger& logger,
                         const osinfo::OS& os) {
  if (apps.empty()) return core::ok();
  RunContext run;
  run.Ctx = ctx;
  run.OS = os;
  run.PkgMgrs = managers;
  run.Logger = logger;
  auto graph = BuildGraph(apps, nullptr, managers, logger, os);
  if (!graph) return core::wrap(graph.error(), "build install graph");
  return dag::Run(ctx, *graph, MakeExecutor(run), processorCount());
}

dag::Executor MakeExecutor(RunContext& run) {
  return [&run](const core::Context& ctx, const dag::Node& node) -> core::Status {
    switch (node.Kind) {
      case dag::NodeKind::Install:
        return execInstall(ctx, run, node);
      case dag::NodeKind::Config: {
        DiffRecorder::AppScope scope(node.AppName);
        return execConfig(ctx, run, node);
      }
    }
    return core::errorf("unknown node kind {}", dag::String(node.Kind));
  };
}

core::Result<std::vector<std::string>> DiscoverOrphans(RunContext& run, dag::Graph& graph) {
  if (auto levels = graph.TopoLevels(); !levels) return core::wrap(levels.error(), "toposort");
  std::set<std::string> desired;
  // Trees whose exclude patterns keep recorded leaves out of reach.
  std::vector<std::pair<std::string, core::IgnoreRules>> excluded;
  for (const dag::Node* node : graph.Nodes()) {
    if (node->Kind != dag::NodeKind::Config) continue;
    const auto* p = std::get_if<ConfigPayload>(&node->Payload);
    if (p == nullptr) {
      return core::errorf("config node {}: bad payload type {}", core::quote(node->ID),
                          payloadTypeName(node->Payload));
    }
    VESSIN_TRY(addDesired(run, *node, *p, desired));
    if (!p->Item.Exclude.empty()) {
      if (auto dst = configDst(run.Ctx, run, *node, *p))
        excluded.emplace_back(std::move(*dst), core::IgnoreRules(p->Item.Exclude));
    }
  }
  std::vector<std::string> out;
  if (!run.State) return out;
  for (const auto& [path, entry] : run.State->Files()) {
    // A create-once file is the user's, a file with owned keys the
    // application's, and an excluded leaf is not ours to judge.
    if (desired.count(path) != 0 || entry.Seeded || entry.Strategy == domain::StrategyMerge)
      continue;
    bool skip = std::any_of(excluded.begin(), excluded.end(), [&path = path](const auto& tree) {
      return excludedBelow(tree.second, tree.first, path);
    });
    if (!skip) out.push_back(path);
  }
  return out;
}

void warnOrphans(RunContext& run) {
  // A run that handled no config item has nothing to compare the state with.
  if (!run.Logger || run.InstallsOnly) return;
  for (const std::string& path : run.Orphans()) {
    auto entry = run.State->Get(path);
    run.Logger.warn("orphan: managed file no longer declared",
                    {{"path", path},
                     {"previously_managed_by", entry ? entry->SourceApp : std::string()},
                     {"hint", "run `vessin prune` to remove"}});
  }
}

void printSummary(RunContext& run, const core::Status& runResult, int64_t skipped) {
  std::vector<log::Attr> attrs{{"profile", run.ProfileName},
                               {"mode", run.DryRun ? "dry-run" : "applied"},
                               {"installs", run.Stats.InstallNodes.load()},
                               {"configs", run.Stats.ConfigNodes.load()},
                               {"changed", run.Stats.Changed.load()},
                               {"errors", run.Stats.Errors.load()}};
  if (skipped > 0) attrs.emplace_back("skipped", skipped);
  if (int64_t leftOut = run.LeftOut.load(); leftOut > 0) {
    attrs.emplace_back("left_out", leftOut);
    attrs.emplace_back("partial", true);
  }
  if (run.Observer) {
    RunSummary sum;
    sum.Profile = run.ProfileName;
    sum.DryRun = run.DryRun;
    sum.Installs = run.Stats.InstallNodes.load();
    sum.Configs = run.Stats.ConfigNodes.load();
    sum.Changed = run.Stats.Changed.load();
    sum.Errors = run.Stats.Errors.load();
    sum.Skipped = skipped;
    sum.LeftOut = run.LeftOut.load();
    sum.Partial = sum.LeftOut > 0;
    sum.Success = runResult.has_value();
    run.Observer->Finished(sum);
  }
  if (!runResult) {
    run.Logger.error("vessin: run finished with errors", std::move(attrs));
  } else {
    run.Logger.info("vessin: run complete", std::move(attrs));
  }
}

}  // namespace vessin::engine
