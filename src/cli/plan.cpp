/*
 * Prints the graph of work an apply would do, as text or as one JSON document, and with --diff the
 * file changes as well. runPlan builds the plan, sorts its nodes into levels and turns each node
 * into a row; both output forms are made from those same rows. The diff comes from a separate run
 * through collectPlanDiff, and its node failures decide the final status only after the output has
 * been written.
 */
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <variant>

#include "cli/command.hpp"
#include "cli/diff_output.hpp"
#include "cli/plan_render.hpp"
#include "config/config.hpp"
#include "core/format.hpp"
#include "engine/diff.hpp"
#include "engine/exec.hpp"
#include "engine/graph_build.hpp"
#include "engine/reconcile.hpp"
#include "log/console.hpp"
#include "ops/recorded_diff.hpp"

namespace vessin::cli {

namespace {

// The row of a node, with a for_each destination rendered as apply renders it.
core::Result<engine::PlanRow> planRow(const core::Context& ctx, const engine::RunContext& run,
                                      const dag::Node& node) {
  engine::PlanRow row = engine::NodePlanRow(node);
  const auto* p = std::get_if<engine::ConfigPayload>(&node.Payload);
  // Nodes that are not config nodes, and config nodes without loop bindings, already have their
  // final row. Only a destination that depends on the bindings has to be rendered.
  if (p == nullptr || p->IterationBindings.empty()) return row;
  auto dst = engine::configDst(ctx, run, node, *p);
  if (!dst) return core::wrapf(dst.error(), "config node {}", core::quote(node.ID));
  row.Dst = std::move(*dst);
  return row;
}

// What a dry apply would change, for --diff.
core::Result<engine::DiffReport> collectPlanDiff(const core::Context& ctx, const GlobalFlags& g) {
  engine::ApplyOptions opts;
  opts.ConfigPath = g.ConfigPath.empty() ? config::DefaultPath() : g.ConfigPath;
  opts.Machine = g.Machine;
  opts.Verbose = g.Verbose;
  // The diff run gets its own logger factory in place of the default one.
  opts.Host.NewLogger = ops::diffRunLogger;
  return engine::CollectDiff(ctx, opts);
}

// The diffs of a dry apply, after the plan. Its node failures are reported
// the way apply reports them, after the diffs of the nodes that did run.
core::Status printPlanDiff(const core::Context& ctx, const GlobalFlags& g) {
  VESSIN_TRY_ASSIGN(engine::DiffReport report, collectPlanDiff(ctx, g));
  // Colour is used only when standard output is a terminal that wants it; the JSON form below
  // turns it off. The report's secrets go along with the format so that the formatter knows them.
  engine::DiffFormat format{log::ColorEnabled(STDOUT_FILENO), false, report.Secrets, false};
  VESSIN_TRY_ASSIGN(std::string text, formatChanges(report.Changes, format));
  // Separates the diff from the plan printed before it; with no changes, no stray blank line
  // appears.
  if (!text.empty()) text.insert(0, "\n");
  VESSIN_TRY(showText(text, false));
  // Returned last, so the diffs that could be made are shown even when some nodes failed.
  return report.Result;
}

// Each row has an id and a kind; apps appears only on install rows and dst only on config rows, so
// a reader should look at kind first.
Json rowJson(const engine::PlanRow& r) {
  Json row = {{"id", r.ID}, {"kind", r.Kind}};
  if (r.Kind == "install") row["apps"] = r.Apps;
  if (r.Kind == "config") row["dst"] = r.Dst;
  return row;
}

// The plan as one document; with --diff, what the dry apply would change
// (its node failures still end the command with an error, after the document).
core::Status printPlanJson(const core::Context& ctx, const GlobalFlags& g, bool showDiff,
                           const engine::PlanResult& plan,
                           const std::vector<std::vector<engine::PlanRow>>& rows,
                           const std::vector<std::string>& managers) {
  // Keeps the nesting of the rows: one inner array for each level, in execution order.
  Json levels = Json::array();
  for (const auto& level : rows) {
    Json nodes = Json::array();
    for (const engine::PlanRow& r : level)
      nodes.push_back(rowJson(r));
    levels.push_back(std::move(nodes));
  }
  Json doc = {{"os", {{"family", plan.Run->OS.Family}, {"arch", plan.Run->OS.Arch}}},
              {"pkgmgrs", managers},
              {"nodes", plan.Graph.size()},
              {"levels", std::move(levels)}};
  core::Status result = core::ok();
  if (showDiff) {
    VESSIN_TRY_ASSIGN(engine::DiffReport report, collectPlanDiff(ctx, g));
    engine::DiffFormat format{false, false, report.Secrets, false};
    // The changes key exists only with --diff, so its absence means no diff was asked for, while
    // an empty list means nothing would change.
    VESSIN_TRY_ASSIGN(doc["changes"], changesJson(report.Changes, format));
    // Held back until the document is out. A failure to collect or format the diff, in contrast,
    // returns at once and prints no document.
    result = report.Result;
  }
  VESSIN_TRY(printJson(doc));
  return result;
}

// Builds everything before printing, so an error in planning, sorting or rendering a destination
// leaves standard output empty.
core::Status runPlan(const core::Context& ctx, const GlobalFlags& g, bool showDiff) {
  engine::ApplyOptions opts;
  opts.ConfigPath = g.ConfigPath.empty() ? config::DefaultPath() : g.ConfigPath;
  opts.Machine = g.Machine;
  opts.DryRun = true;
  opts.Verbose = g.Verbose;
  VESSIN_TRY_ASSIGN(engine::PlanResult plan, engine::Plan(ctx, opts));
  // Nodes in one level do not depend on each other, only on earlier levels. Sorting can fail, and
  // the error is passed on.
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
  // JSON output must be a single document, so this branch includes the diff itself and the text
  // output below is never reached.
  if (g.Json) return printPlanJson(ctx, g, showDiff, plan, rows, managers);
  std::string out = renderPlan(plan.Run->OS.Family, plan.Run->OS.Arch, managers, rows,
                               plan.Graph.size(), log::ColorEnabled(STDOUT_FILENO));
  std::fwrite(out.data(), 1, out.size(), stdout);
  // The plan is already written by now, so a failing diff still leaves it on the screen.
  if (showDiff) return printPlanDiff(ctx, g);
  return core::ok();
}

}  // namespace

void newPlanCmd(Commands& cmds) {
  GlobalFlags& g = cmds.flags();
  auto showDiff = std::make_shared<bool>(false);
  CLI::App* app =
      cmds.add("plan", "Print the DAG that apply would execute",
               "plan resolves the active machine's profile into a topologically ordered DAG and "
               "prints it without mutating the system.",
               ArgCount::exactly(0),
               [&g, showDiff](const core::Context& ctx, const std::vector<std::string>&) {
                 return runPlan(ctx, g, *showDiff);
               });
  app->add_flag("--diff", *showDiff, "also print a unified diff of every file apply would change");
  // The value is stored in the global flags, not in a local one like --diff, so runPlan finds it
  // in g.
  addJsonFlag(app, g.Json);
}

}  // namespace vessin::cli
