/*
 * Offers `agent enable`, `agent disable` and `agent status` as one command whose single argument
 * selects the action. Enabling turns the flags into ops::AgentSettings with absolute paths, and
 * the other two actions go straight to the ops functions. The actions write their output to
 * std::cout, which is flushed before the result is returned.
 */
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "config/config.hpp"
#include "core/format.hpp"
#include "core/fsys.hpp"
#include "ops/agent.hpp"
#include "state/state.hpp"

namespace vessin::cli {

namespace {

const char* const kAgentLong =
    "agent runs `vessin apply --agent` on a schedule under the host's\n"
    "service manager: a systemd user service and timer on Linux, a launchd\n"
    "agent in ~/Library/LaunchAgents on macOS. Every run is unattended: it\n"
    "never prompts, leaves out installs that need a sudo password (the run\n"
    "is then recorded as partial), skips itself with exit status 75 when\n"
    "another vessin holds the state lock for ten minutes, and writes the\n"
    "metrics of `status --prometheus` to the textfile afterwards.\n"
    "\n"
    "  agent enable [--every 1h] [--configs-only] [--textfile PATH]\n"
    "  agent disable\n"
    "  agent status\n"
    "\n"
    "Where no systemd user instance answers (a container, an SSH session),\n"
    "enable writes the units and prints the systemctl commands to run.";

// These flags matter to enable only; disable and status accept them and do not read them.
struct AgentFlags {
  std::string Every = "1h";
  bool ConfigsOnly = false;
  std::string Textfile;
};

// Collects the settings before EnableAgent is called, so a bad interval or an unresolvable path
// fails before the schedule is touched.
core::Status runEnable(const core::Context& ctx, const AgentFlags& f, const GlobalFlags& g) {
  ops::AgentSettings settings;
  VESSIN_TRY_ASSIGN(settings.Every, ops::ParseInterval(f.Every));
  VESSIN_TRY_ASSIGN(settings.Executable, ops::SelfExecutable());
  // The scheduled run does not start in the user's current directory, so a relative --config has
  // to be made absolute now. Without --config the setting stays empty.
  if (!g.ConfigPath.empty()) {
    VESSIN_TRY_ASSIGN(settings.ConfigPath, core::fsys::absolute(g.ConfigPath));
  }
  settings.ConfigsOnly = f.ConfigsOnly;
  settings.Textfile = f.Textfile.empty() ? ops::DefaultTextfile() : f.Textfile;
  // Applied to the default as well as to a given path, so `--textfile m.prom` typed in /srv is
  // stored as /srv/m.prom.
  VESSIN_TRY_ASSIGN(settings.Textfile, core::fsys::absolute(settings.Textfile));
  return ops::EnableAgent(ctx, settings, ops::AgentHost{}, std::cout);
}

// The state file apply writes, as status finds it.
std::string statePath(const std::string& configPath) {
  // A configuration that cannot be loaded is not reported here. It leads to the default state
  // path, just as an unset StatePath does, so the status action can still answer.
  auto cfg = config::Load(configPath.empty() ? config::DefaultPath() : configPath);
  if (!cfg || cfg->StatePath.empty()) return state::DefaultPath();
  return cfg->StatePath;
}

}  // namespace

// The callback owns a share of the flags, since parsing writes to them after this function has
// returned.
void newAgentCmd(Commands& cmds) {
  auto flags = std::make_shared<AgentFlags>();
  const GlobalFlags& g = cmds.flags();
  CLI::App* app = cmds.add(
      "agent", "Run apply on a schedule (enable, disable, status)", kAgentLong,
      ArgCount::exactly(1),
      [flags, &g](const core::Context& ctx, const std::vector<std::string>& args) -> core::Status {
        const std::string& action = args.front();
        core::Status st = core::ok();
        if (action == "enable") {
          st = runEnable(ctx, *flags, g);
        } else if (action == "disable") {
          st = ops::DisableAgent(ctx, ops::AgentHost{}, std::cout);
        } else if (action == "status") {
          st = ops::AgentStatus(ctx, ops::AgentHost{}, statePath(g.ConfigPath), std::cout);
        } else {
          // Returns without calling any operation, so a mistyped action changes nothing.
          return core::errorf("agent: unknown action {}: want enable, disable or status",
                              core::quote(action));
        }
        // Reached on failure too, so text printed before an error comes out ahead of whatever the
        // caller reports.
        std::cout.flush();
        return st;
      });
  app->add_option("--every", flags->Every, "with enable: how often to apply (e.g. 30m, 1h, 1d)")
      ->capture_default_str();
  app->add_flag("--configs-only", flags->ConfigsOnly,
                "with enable: scheduled runs materialize config files only");
  app->add_option("--textfile", flags->Textfile,
                  "with enable: the metrics file every run replaces (default: "
                  "$XDG_STATE_HOME/vessin/metrics/vessin.prom)");
}

}  // namespace vessin::cli
