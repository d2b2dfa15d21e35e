#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "pkgmgr/manager.hpp"
#include "run/runner.hpp"

// The agent: apply on a schedule under the host's service manager (a
// systemd user timer on Linux, a launchd agent on macOS), writing the
// metrics file after every run.
namespace vessin::ops {

// The exit status of an unattended apply skipped because another vessin
// held the state lock for the whole wait (EX_TEMPFAIL): no failure, try later.
inline constexpr int kExitLockBusy = 75;

// The names of the agent's units and of its launchd job.
inline constexpr std::string_view kAgentUnit = "vessin-agent";
inline constexpr std::string_view kAgentLabel = "vessin.agent";

// A positive interval written as one or more of a whole number followed by
// s, m, h or d ("90s", "1h30m", "2d"). Fails with "interval %q: want a
// number followed by s, m, h or d, like 30m or 1h".
core::Result<std::chrono::seconds> ParseInterval(std::string_view text);
// The interval in the same notation, largest units first ("1h30m", "45s").
std::string FormatInterval(std::chrono::seconds interval);

// What the agent runs and how often.
struct AgentSettings {
  std::string Executable;  // absolute path of the vessin binary
  std::string ConfigPath;  // passed as --config when set
  std::chrono::seconds Every{3600};
  bool ConfigsOnly = false;
  std::string Textfile;  // the metrics file every run replaces
};

// The arguments of one scheduled run, after the executable.
std::vector<std::string> AgentArgs(const AgentSettings& settings);

// The systemd user service and timer of the agent. The service is a oneshot
// whose exit status 75 (lock busy, run skipped) counts as success; the timer
// starts it a few minutes after login, then `Every` after each run ended,
// spread by a random delay so that a fleet does not pull all at once.
std::string SystemdService(const AgentSettings& settings);
std::string SystemdTimer(const AgentSettings& settings);

// The launchd agent's property list. Fails with "launchd agent: %q cannot be
// written in a property list" for text XML cannot carry (control characters).
core::Result<std::string> LaunchdPlist(const AgentSettings& settings, const std::string& logPath);

// Where the agent's files live on this host.
struct AgentPaths {
  std::string Service;  // $XDG_CONFIG_HOME/systemd/user/vessin-agent.service
  std::string Timer;
  std::string Plist;  // ~/Library/LaunchAgents/vessin.agent.plist
  std::string Log;    // ~/Library/Logs/vessin-agent.log (launchd only)
};
AgentPaths DefaultAgentPaths();

// The metrics file the agent writes by default:
// $XDG_STATE_HOME/vessin/metrics/vessin.prom, else ~/.local/state/vessin/metrics/vessin.prom.
std::string DefaultTextfile();

// The absolute path of the running executable.
core::Result<std::string> SelfExecutable();

// What the agent commands reach the host through.
struct AgentHost {
  pkgmgr::HostQueries Queries;    // macOS or not, uid, PATH lookup
  run::Runner* Runner = nullptr;  // systemctl and launchctl; null: the real runner
  AgentPaths Paths = DefaultAgentPaths();
};

// Writes the agent's files and starts its schedule. Where no systemd user
// instance answers (a container, an SSH session without lingering), the
// files are written and the exact systemctl commands that start the timer
// are printed instead.
core::Status EnableAgent(const core::Context& ctx, const AgentSettings& settings,
                         const AgentHost& host, std::ostream& out);
// Stops the schedule and removes the agent's files (the same fallback).
core::Status DisableAgent(const core::Context& ctx, const AgentHost& host, std::ostream& out);
// Prints whether the agent is installed, its schedule and command, and the
// last run recorded in the state file at statePath.
core::Status AgentStatus(const core::Context& ctx, const AgentHost& host,
                         const std::string& statePath, std::ostream& out);

}  // namespace vessin::ops
