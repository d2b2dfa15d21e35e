#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/context.hpp"
#include "core/result.hpp"
#include "log/logger.hpp"
#include "run/runner.hpp"

namespace vessin::run {

// The host queries and the timing SudoKeepalive relies on; tests replace them.
struct SudoHooks {
  std::function<uid_t()> Uid = [] { return ::getuid(); };
  std::function<core::Result<std::string>(const std::string&)> LookPath = run::LookPath;
  std::chrono::nanoseconds Period = std::chrono::seconds(60);
};

// Asks for the sudo password once ("sudo -v" on the program's own terminal,
// bound to ctx), then refreshes the credential ("sudo -n true") every period
// on a background thread until ctx ends or the returned stop function is
// called. The stop function (call it once) waits for that thread. As root or
// without sudo on PATH nothing runs; a failed prime is logged as a warning;
// in both cases the stop function does nothing. Never fails.
std::function<void()> SudoKeepalive(const core::Context& ctx, const log::Logger& logger = {},
                                    const SudoHooks& hooks = {});

}  // namespace vessin::run
