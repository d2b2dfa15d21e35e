#include <unistd.h>

#include <cstdio>
#include <variant>

#include "cli/command.hpp"
#include "cli/plan_render.hpp"
#include "config/config.hpp"
#include "core/format.hpp"
#include "engine/exec.hpp"
#include "engine/graph_build.hpp"
#include "engine/reconcile.hpp"
#include "log/console.hpp"

namespace vessin::cli {

namespace {

// The row of a node, with a for_each destination rendered as apply renders it.
core::Result<engine::PlanRow> planRow(const core::Context& ctx, const engine::RunContext& run,
                                      const dag::Node& node) {
  engine::PlanRow row = engine::NodePlanRow(node);
  const auto* p = std::get_if<engine::ConfigPayload>(&node.Payload);
  if (p == nullptr || p->IterationBindings.empty()) return row;
  auto dst = engine::configDst(ctx, run, node, *p);
  if (!dst) return core::wrapf(dst.error(), "config node {}", core::quote(node.ID));
  row.Dst = std::move(*dst);
  return row;
}

core::Status runPlan(const core::Context& ctx, const GlobalFlags& g) {
  engine::ApplyOptions opts;
  opts.ConfigPath = g.configPath.empty() ? config::DefaultPath() : g.configPath;
  opts.Machine = g.machine;
  opts.DryRun = true;
  opts.Verbose = g.verbose;
  VESSIN_TRY_ASSIGN(engine::PlanResult plan, engine::Plan(ctx, opts));
  VESSIN_TRY_ASSIGN(auto levels, plan.Graph.TopoLevels());
  std::vector<std::vector<engine::PlanRow>> rows;
  for (const auto& level : levels) {
    rows.emplace_back();
    for (const dag::Node* n : level) {
      VESSIN_TRY_ASSIGN(engine::PlanRow row, planRow(ctx, *plan.Run, *n));
      rows.back().push_back(std::move(row));
    }
  }
  std::vector<std::string> managers;
  for (const auto& [name, m] : plan.Run->PkgMgrs)
    managers.push_back(name);
  std::string out = renderPlan(plan.Run->OS.Family, plan.Run->OS.Arch, managers, rows,
                               plan.Graph.size(), log::ColorEnabled(STDOUT_FILENO));
  std::fwrite(out.data(), 1, out.size(), stdout);
  return core::ok();
}

}  // namespace

void newPlanCmd(Commands& cmds) {
  GlobalFlags& g = cmds.flags();
  cmds.add("plan", "Print the DAG that apply would execute",
           "plan resolves the active machine's profile into a topologically ordered DAG and "
           "prints it without mutating the system.",
           ArgCount::exactly(0), [&g](const core::Context& ctx, const std::vector<std::string>&) {
             return runPlan(ctx, g);
           });
}

}  // namespace vessin::cli
