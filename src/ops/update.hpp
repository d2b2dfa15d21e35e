#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "log/logger.hpp"
#include "osinfo/osinfo.hpp"
#include "pkgmgr/manager.hpp"
#include "run/runner.hpp"

// The stages of the update command, each usable on its own.
namespace vessin::ops {

// The update command's own flags.
struct UpdateFlags {
  bool NoPull = false;
  bool NoPackages = false;
  bool NoSystem = false;
  bool NoCustom = false;
};

// The four stages and the sudo keep-alive, as the command runs them.
struct UpdateStages {
  std::function<core::Status()> Pull;
  std::function<core::Status()> Packages;
  std::function<core::Status()> System;
  std::function<core::Status()> Custom;
  // Starts the keep-alive and returns its stop function.
  std::function<std::function<void()>()> Keepalive;
};

// Runs the stages in order, skipping those the flags turn off; the keep-alive
// runs from after the pull until the return. The first failure ends the run
// with its stage prefix ("pull config repo: ", "package updates: ",
// "system updates: ", "custom updates: ").
core::Status runUpdate(const UpdateFlags& flags, const UpdateStages& stages);

// Pulls the configuration repository named by the user configuration at
// configPath (empty: the default path). A repository path without .git only
// logs. Load and pull errors are returned unchanged.
core::Status updatePullRepo(const core::Context& ctx, const log::Logger& logger,
                            const std::string& configPath);

// Calls Update of every manager in name order; the first failure ends the
// stage with "%s update: %w". No managers only logs.
core::Status updateManagers(
    const core::Context& ctx, const log::Logger& logger, const std::string& family,
    const std::map<std::string, std::shared_ptr<pkgmgr::PackageManager>>& m);

// updateManagers over the managers the registry finds on this host.
core::Status updatePackages(const core::Context& ctx, const log::Logger& logger,
                            const osinfo::OS& os);

// Operating-system updates: softwareupdate -i -a on darwin (through sudo
// unless uid is 0); nothing elsewhere. The runner's error is returned unchanged.
core::Status updateSystem(const core::Context& ctx, const log::Logger& logger, const osinfo::OS& os,
                          run::Runner& runner, uid_t uid);

// One command of an update fragment.
struct CustomUpdateLine {
  std::string Cmd;   // never empty
  std::string Desc;  // may be empty
};

// The command lines of one fragment file, in file order: blank lines, "#"
// comments and lines without a command are left out; "cmd;desc" splits at
// the first ";".
std::vector<CustomUpdateLine> parseCustomUpdateFile(std::string_view data);

// Runs every line of the *.conf fragments of dir (sorted by name) with sh -c
// through the runner, stopping at the first failure ("custom update %q (%s):
// %w" or "custom update from %s: %w"). A missing dir only logs; other listing
// or reading failures give "read %s: %w".
core::Status updateCustomIn(const core::Context& ctx, const log::Logger& logger,
                            run::Runner& runner, const std::string& dir);

// updateCustomIn over ~/.config/update-commands.d.
core::Status updateCustom(const core::Context& ctx, const log::Logger& logger, run::Runner& runner);

// The whole command after flag parsing, on this host: the pull from the user
// configuration at configPath (empty: the default path), the detected
// operating system, the real runner and the sudo keep-alive.
core::Status runHostUpdate(const core::Context& ctx, const UpdateFlags& flags,
                           const std::string& configPath, bool verbose);

}  // namespace vessin::ops
