/*
 * Completes a Host with real implementations for its unset members. It works on a copy, so the
 * original stays as it was and members already set, such as a test's fakes, are kept.
 */
#include "engine/host.hpp"

#include "log/console.hpp"
#include "pkgmgr/registry.hpp"

namespace vessin::engine {

namespace {

// Force matters only to the real applier; a dry run ignores it.
std::shared_ptr<const fs::Applier> realApplier(const log::Logger& logger, bool dryRun, bool force,
                                               const Host::ClockFn& clock) {
  if (dryRun) return std::make_shared<fs::DryRunApplier>(logger, clock);
  return std::make_shared<fs::RealApplier>(logger, force, clock);
}

}  // namespace

Host Host::withDefaults() const {
  Host h = *this;
  if (!h.NewLogger) h.NewLogger = [](bool verbose) { return log::New(verbose); };
  if (!h.Detect) h.Detect = [] { return osinfo::Detect(); };
  if (!h.NewManagers) {
    h.NewManagers = [](const core::Context& ctx, const log::Logger& logger, const osinfo::OS& os) {
      return pkgmgr::Default(ctx, logger, os);
    };
  }
  if (!h.NewApplier) h.NewApplier = realApplier;
  if (!h.Clock) h.Clock = core::timeNow;
  return h;
}

}  // namespace vessin::engine
