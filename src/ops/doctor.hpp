#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/context.hpp"
#include "domain/application.hpp"
#include "engine/types.hpp"
#include "osinfo/osinfo.hpp"
#include "pkgmgr/manager.hpp"
#include "run/runner.hpp"

// The host checks of the doctor command: each looks at one thing a run needs
// and says whether it is fine, doubtful or broken, and what to do about it.
namespace vessin::ops {

enum class CheckLevel { Ok, Warn, Fail };

// The outcome of one check. Fix is empty for Ok.
struct CheckResult {
  std::string Name;
  CheckLevel Level = CheckLevel::Ok;
  std::string Reason;
  std::string Fix;
};

// What the checks reach the host through; the defaults ask this machine.
struct DoctorHost {
  pkgmgr::HostQueries Queries;    // PATH lookup, existence, uid, macOS
  run::Runner* Runner = nullptr;  // git and op; null: the real runner
  std::function<osinfo::OS()> Detect = [] { return osinfo::Detect(); };
  // Whether this user may create entries in the directory.
  std::function<bool(const std::string&)> Writable;
};

// What the active machine runs, as far as the checks need it.
struct MachineApps {
  std::vector<domain::Application> Apps;
  std::map<std::string, engine::Vars> AppVars;
  std::map<std::string, std::string> AppDirs;
};

// The user configuration at path: found, decodes and validates.
CheckResult checkConfig(const std::string& path, std::optional<config::Config>& cfg);
// The repository path is a Git working tree with a remote and an upstream.
CheckResult checkRepo(const core::Context& ctx, const config::Config& cfg, const DoctorHost& host);
// The active machine exists and resolves with its profile and applications.
CheckResult checkMachine(const config::Config& cfg, std::optional<MachineApps>& out);
// The state file decodes and no other process holds its lock.
CheckResult checkState(const std::string& statePath);
// The git executable is on PATH.
CheckResult checkGit(const DoctorHost& host);
// The package managers of this host family are on PATH.
std::vector<CheckResult> checkPackageManagers(const core::Context& ctx, const osinfo::OS& os,
                                              const DoctorHost& host);
// Every secret store the machine's applications reference can be used.
std::vector<CheckResult> checkSecretStores(const core::Context& ctx, const MachineApps& machine,
                                           const DoctorHost& host);
// The parent directory of every destination (or its nearest existing
// ancestor, which apply would create the rest below) is writable.
CheckResult checkDestinations(const MachineApps& machine, const DoctorHost& host);

// Every check in order; those that need the configuration or the machine are
// left out when that check failed.
std::vector<CheckResult> runDoctor(const core::Context& ctx, const std::string& configPath,
                                   const DoctorHost& host);

// "ok    name  reason", with "; fix: …" after the reason of warn and fail.
std::string formatCheck(const CheckResult& r);

}  // namespace vessin::ops
