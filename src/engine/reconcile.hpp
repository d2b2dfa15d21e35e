#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "dag/graph.hpp"
#include "domain/application.hpp"
#include "engine/graph_build.hpp"
#include "engine/types.hpp"

namespace vessin::engine {

// A full apply: setup (locked), preflights, graph run, handlers and orphan
// warnings after success, summary, last-applied record and save; the lock is
// released on every path.
core::Status Reconcile(const core::Context& ctx, const ApplyOptions& opts);

// The graph an apply would run, without the lock, the pull or any secret.
struct PlanResult {
  dag::Graph Graph;
  std::unique_ptr<RunContext> Run;
};
core::Result<PlanResult> Plan(const core::Context& ctx, const ApplyOptions& opts);

// The graph with the state lock held; the caller releases it with `release`.
struct LockedPlan {
  std::unique_ptr<RunContext> Run;
  dag::Graph Graph;
  std::function<core::Status()> Release;
};
core::Result<LockedPlan> PlanLocked(const core::Context& ctx, const ApplyOptions& opts);

// Runs install-only graphs for bootstrap.
core::Status RunInstalls(const core::Context& ctx, const std::vector<domain::Application>& apps,
                         const Managers& managers, const log::Logger& logger, const osinfo::OS& os);

// The executor of a run: install nodes to execInstall, config nodes to execConfig.
dag::Executor MakeExecutor(RunContext& run);

// Recorded paths the graph would not produce, sorted.
core::Result<std::vector<std::string>> DiscoverOrphans(RunContext& run, dag::Graph& graph);

void warnOrphans(RunContext& run);
void printSummary(RunContext& run, const core::Status& runResult, int64_t skipped = 0);

}  // namespace vessin::engine
