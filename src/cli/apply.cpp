#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/apply_watch.hpp"
#include "cli/command.hpp"
#include "cli/diff_output.hpp"
#include "cli/exit_status.hpp"
#include "config/config.hpp"
#include "engine/diff.hpp"
#include "engine/reconcile.hpp"
#include "log/console.hpp"
#include "ops/agent.hpp"
#include "ops/metrics.hpp"
#include "run/runner.hpp"
#include "run/sudo_keepalive.hpp"
#include "version/version.hpp"

namespace vessin::cli {

namespace {

engine::ApplyOptions applyOptions(const GlobalFlags& g) {
  engine::ApplyOptions opts;
  opts.ConfigPath = g.ConfigPath.empty() ? config::DefaultPath() : g.ConfigPath;
  opts.Machine = g.Machine;
  opts.DryRun = g.DryRun;
  opts.Force = g.Force;
  opts.ConfigsOnly = g.ConfigsOnly;
  opts.Only = g.Only;
  opts.Skip = g.Skip;
  opts.NoPull = g.NoPull;
  opts.KeepGoing = g.KeepGoing;
  opts.RenderTo = g.RenderTo;
  opts.NoResolveSecrets = g.NoResolveSecrets;
  opts.Verbose = g.Verbose;
  return opts;
}

// The flags of an unattended run.
struct AgentFlags {
  bool Agent = false;
  std::string LockWait = "10m";
  std::string Textfile;
};

// Replaces the metrics file after a run, whatever its outcome; a file that
// cannot be written is a warning, never the run's failure.
void writeMetrics(const GlobalFlags& g, const std::string& textfile) {
  std::string configPath = g.ConfigPath.empty() ? config::DefaultPath() : g.ConfigPath;
  auto m = ops::CollectStatusMetrics(configPath, g.Machine, version::kVersion);
  core::Status st =
      m ? ops::WriteTextfile(textfile, ops::FormatMetrics(ops::StatusMetricFamilies(*m)))
        : core::Status(m.error());
  if (!st)
    log::New(g.Verbose).warn("metrics not written", {{"path", textfile}, {"err", st.error()}});
}

// The progress line is for a person watching a terminal that can redraw a line.
bool progressWanted() {
  if (::isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string(term) != "dumb";
}

core::Status runApply(const core::Context& ctx, const GlobalFlags& g, bool showDiff,
                      const AgentFlags& agent) {
  if (showDiff && !g.DryRun) return core::Error("--diff only works with --dry-run");
  // Placeholders written into real files would stay there for good.
  if (g.NoResolveSecrets && g.RenderTo.empty() && !g.DryRun) {
    return core::Error(
        "--no-resolve-secrets writes placeholders instead of secrets; use it with --render-to "
        "<dir> or --dry-run");
  }
  if (showDiff && g.Json) return core::Error("--diff cannot be combined with --json");
  engine::ApplyOptions opts = applyOptions(g);
  if (showDiff) opts.Diff = std::make_shared<engine::DiffRecorder>();
  // Streamed package-manager output must not end up inside the document.
  if (g.Json) run::EchoStreamsToStderr();
  std::shared_ptr<ApplyWatch> watch;
  if (g.Json || progressWanted()) {
    watch = std::make_shared<ApplyWatch>(progressWanted());
    opts.Observer = watch;
  }
  if (agent.Agent) {
    VESSIN_TRY_ASSIGN(auto wait, ops::ParseInterval(agent.LockWait));
    opts.Unattended = true;
    opts.LockWait = std::chrono::duration_cast<std::chrono::milliseconds>(wait);
    opts.Outcome = std::make_shared<engine::ApplyOutcome>();
    // Nobody is there to type a Git password either.
    setenv("GIT_TERMINAL_PROMPT", "0", 0);
  }
  // Package managers may ask sudo for a password mid-run; priming it up front
  // keeps that prompt out of the parallel output. Runs that install nothing,
  // and unattended runs (which never prompt), never prime it.
  std::function<void()> stopKeepalive;
  if (!g.DryRun && !g.ConfigsOnly && !agent.Agent) {
    stopKeepalive = run::SudoKeepalive(ctx, log::New(g.Verbose));
  }
  core::Status st = engine::Reconcile(ctx, opts);
  if (watch) watch->EndProgress();
  if (stopKeepalive) stopKeepalive();
  // A run skipped because another one holds the lock is no failure, but a
  // timer's caller can tell it apart.
  if (st && opts.Outcome && opts.Outcome->LockBusy) exitCodes().Success = ops::kExitLockBusy;
  if (!agent.Textfile.empty() && !g.DryRun && !ctx.done()) writeMetrics(g, agent.Textfile);
  if (g.Json) {
    core::Status printed = printJson(watch->Report(st, opts.Outcome && opts.Outcome->LockBusy));
    if (st && !printed) return printed;
  }
  if (opts.Diff) {
    // What the run got to before any failure is still worth seeing.
    core::Status shown = printRecorded(*opts.Diff, false);
    if (st && !shown) return shown;
  }
  return st;
}

}  // namespace

void newApplyCmd(Commands& cmds) {
  GlobalFlags& g = cmds.flags();
  auto showDiff = std::make_shared<bool>(false);
  auto agent = std::make_shared<AgentFlags>();
  CLI::App* app =
      cmds.add("apply", "Reconcile the workstation against the active machine",
               "apply loads the active machine's profile, builds the DAG, and executes it.",
               ArgCount::exactly(0),
               [&g, showDiff, agent](const core::Context& ctx, const std::vector<std::string>&) {
                 return runApply(ctx, g, *showDiff, *agent);
               });
  app->add_flag("--diff", *showDiff,
                "with --dry-run: print a unified diff of every file the run would change");
  CLI::Option* agentFlag = app->add_flag(
      "--agent", agent->Agent,
      "unattended run: never prompt, skip installs that need a sudo password (the run "
      "is then partial), and skip the run (exit 75) when the state lock stays busy");
  app->add_option("--lock-wait", agent->LockWait,
                  "with --agent: how long to wait for a busy state lock (e.g. 30s, 10m)")
      ->capture_default_str()
      ->needs(agentFlag);
  app->add_option("--textfile", agent->Textfile,
                  "after the run, write the metrics of `status --prometheus` to this file");
  app->add_flag("--dry-run", g.DryRun, "describe actions without mutating the system");
  app->add_flag("--force", g.Force, "overwrite drifted files without prompting");
  app->add_flag("--configs-only", g.ConfigsOnly,
                "skip install nodes; materialize config files only");
  addListFlag(app, "--only", g.Only,
              "comma-separated app names to apply (depends_on closure included)");
  addListFlag(app, "--skip", g.Skip, "comma-separated app names to skip");
  app->add_option("--render-to", g.RenderTo,
                  "redirect ~-rooted paths into a sandbox directory (overrides HOME for the run)");
  app->add_flag("--no-pull", g.NoPull, "skip the automatic git pull of the config repo");
  app->add_flag("--keep-going", g.KeepGoing,
                "after a failure, still run every node that does not depend on a failed one");
  app->add_flag("--no-resolve-secrets", g.NoResolveSecrets,
                "fill secret refs with placeholders instead of fetching (sandbox-render only; "
                "never use for real apply)");
  addJsonFlag(app, g.Json);
}

}  // namespace vessin::cli
