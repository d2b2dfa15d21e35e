#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/time.hpp"
#include "fs/applier.hpp"
#include "log/logger.hpp"
#include "osinfo/osinfo.hpp"
#include "pkgmgr/manager.hpp"
#include "run/runner.hpp"

namespace vessin::engine {

// Everything the engine reaches outside the process through: child processes,
// the console log, the host's identity, the package managers, the file
// applier and the clock. A member left unset means the real one, so a default
// Host is this machine; tests replace members with fakes.
struct Host {
  using ManagerMap = std::map<std::string, std::shared_ptr<pkgmgr::PackageManager>>;
  using ClockFn = std::function<core::Time()>;

  // Runs handler commands and the repository pull; null: the real runner.
  run::Runner* Runner = nullptr;
  // Makes the run's logger (debug level when verbose); unset: the console
  // logger on standard error.
  std::function<log::Logger(bool verbose)> NewLogger;
  // Detects the host's operating system; unset: osinfo::Detect.
  std::function<osinfo::OS()> Detect;
  // The package managers of the host; unset: the registry's Default.
  std::function<ManagerMap(const core::Context&, const log::Logger&, const osinfo::OS&)>
      NewManagers;
  // The file applier of a run; unset: a DryRunApplier for dry runs, else a
  // RealApplier with force whose backups are named from clock.
  std::function<std::shared_ptr<const fs::Applier>(const log::Logger&, bool dryRun, bool force,
                                                   const ClockFn& clock)>
      NewApplier;
  // The time source of runs; unset: the system clock.
  ClockFn Clock;

  // A copy with every unset member filled with the real implementation
  // (Runner stays as it is: null already means the real runner).
  Host withDefaults() const;
};

}  // namespace vessin::engine
