#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "domain/application.hpp"
#include "engine/graph_build.hpp"
#include "engine/host.hpp"
#include "engine/types.hpp"
#include "log/logger.hpp"
#include "osinfo/osinfo.hpp"
#include "run/runner.hpp"

// Host preparation, the bootstrap phase and the sign-in and agent check of
// the bootstrap command.
namespace vessin::ops {

// What the bootstrap reaches outside itself: the engine, the host and the
// sudo keep-alive. Every member defaults to the real thing; tests replace them.
// The host (runner, logger, detection, package managers) is the engine's own,
// and is handed on to every engine call the bootstrap makes.
struct BootstrapHooks {
  engine::Host Host;
  std::function<core::Status(const core::Context&, const engine::ApplyOptions&)> Reconcile;
  std::function<core::Status(const core::Context&, const std::vector<domain::Application>&,
                             const engine::Managers&, const log::Logger&, const osinfo::OS&)>
      RunInstalls;
  std::function<std::vector<domain::Application>(const osinfo::OS&, const log::Logger&)>
      BootstrapApps;
  // Starts the sudo keep-alive and returns its stop function.
  std::function<std::function<void()>(const core::Context&, const log::Logger&)> Keepalive;
  // Finds op on PATH.
  std::function<core::Result<std::string>(const std::string&)> LookPath;
  std::chrono::nanoseconds SigninTimeout = std::chrono::seconds(5);

  // A copy with every unset member filled with the real implementation.
  BootstrapHooks withDefaults() const;
};

// Installs what the host needs before a clone: Homebrew (unless noBrew) and
// git on darwin, git/gnupg/ca-certificates through apt on debian and ubuntu.
// Other families fail with "bootstrap: unsupported os family %q (only
// darwin/debian/ubuntu today)".
core::Status prepareHost(const core::Context& ctx, const osinfo::OS& os, bool noBrew,
                         const log::Logger& logger, const BootstrapHooks& hooks);

// Appends the line that loads Homebrew's environment to the login file of
// $SHELL (zsh: .zprofile, bash: .bash_profile) once; other shells only log.
// Fails with "user home: %w", "open %s: %w" or "write %s: %w".
core::Status persistBrewShellenv(const std::string& prefix, const log::Logger& logger);

// True when the output of `op account list` holds a line that is neither
// blank nor the table heading.
bool hasAccountRow(std::string_view output);

// Checks once that op knows an account (skipped when op is not on PATH) and,
// unless noRewriteRemote, that SSH_AUTH_SOCK is set; prints what it found on
// out and fails with the advice message otherwise.
core::Status waitForOpSignin(const core::Context& ctx, std::ostream& out, bool noRewriteRemote,
                             const BootstrapHooks& hooks);

// Installs the machine's bootstrap profile with the secret stores'
// applications (installs only, secrets as placeholders), runs the sign-in
// check, then materialises the profile's configs with secrets fetched.
core::Status bootstrapPhase(const core::Context& ctx, std::ostream& out,
                            const std::string& configPath, const std::string& machine, bool verbose,
                            bool noRewriteRemote, const log::Logger& logger,
                            const BootstrapHooks& hooks);

}  // namespace vessin::ops
