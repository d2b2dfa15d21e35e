#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "domain/application.hpp"
#include "domain/profile.hpp"
#include "engine/types.hpp"

namespace vessin::engine {

// What setup hands back: the run context and the applications the run acts
// on, in run order.
struct SetupResult {
  std::unique_ptr<RunContext> Run;
  std::vector<domain::Application> Apps;
};

// Turns the options into a run context: sandbox, user configuration,
// repository check, logger, pull (locked runs only), machine and profile,
// dependency closure, selection, application directories, host, package
// managers, secret stores, state store (locked when `locked`), applier,
// variables and handlers. A failed setup never leaves the lock held.
core::Result<SetupResult> setup(const core::Context& ctx, bool locked, const ApplyOptions& opts);

// Points HOME and XDG_STATE_HOME at a sandbox directory for the rest of the
// process and returns the directory with its links resolved. The directory
// (created when missing) must belong to the user and be closed to other
// users: "--render-to %s: owned by uid %d, not uid %d", "--render-to %s:
// writable by other users (mode %s)".
core::Result<std::string> applyRenderTo(const std::string& dir);

// Takes the state lock for a command that writes: waits while another
// vessin holds it, saying once, after about a second, which process that is
// ("waiting for another vessin (pid N) to finish"), and gives up with ctx's
// error when ctx ends first. Fails as state::LoadAndLock.
core::Result<std::unique_ptr<state::Store>> LockState(const core::Context& ctx,
                                                      const std::string& statePath,
                                                      const log::Logger& logger);

// Pulls the repository when it is a git working tree whose branch tracks an
// upstream; logs at information level and succeeds when it has no remote or
// upstream, at debug level when it is no working tree. A failed pull's
// message ends with a hint to work offline. Git runs through runner (null:
// the real runner).
core::Status pullConfigRepo(const core::Context& ctx, const std::string& repoPath,
                            const log::Logger& logger, run::Runner* runner = nullptr);

// Applies --only/--skip (with dependency closure) to the resolved applications.
core::Result<std::vector<domain::Application>> filterApps(std::vector<domain::Application> apps,
                                                          const std::vector<std::string>& only,
                                                          const std::vector<std::string>& skip);

// Appends the extra applications not already present, then sorts by name.
std::vector<domain::Application> appendExtras(std::vector<domain::Application> apps,
                                              const std::vector<domain::Application>& extras);

// Per application: its vars, then the profile's vars, then the profile's
// override for it, deep-merged in that order.
std::map<std::string, Vars> buildAppVars(const std::vector<domain::Application>& apps,
                                         const domain::Profile& profile);

// How many processors this process may run on (at least 1).
int processorCount();

}  // namespace vessin::engine
