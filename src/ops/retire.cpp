/*
 * Compares a recorded path with its state entry, then has the applier either remove it or move it
 * aside, and tells the caller which of the two was chosen.
 */
#include "ops/retire.hpp"

#include "state/drift.hpp"

namespace vessin::ops {

core::Result<Retired> retireRecorded(const core::Context& ctx, const fs::Applier& fs,
                                     const log::Logger& logger, const std::string& path,
                                     const state::FileEntry& entry, bool dryRun) {
  auto now = state::Observe(path, entry.Strategy, entry.Keys);
  // When Observe fails, own stays false, so doubt leads to a move aside and not to a deletion.
  bool own = now && (now->Missing || (now->OtherKind.empty() && now->Hash == entry.Hash));
  if (own) {
    // A missing file may still leave a dangling link behind.
    VESSIN_TRY(fs.Remove(ctx, path));
    return Retired{};
  }
  VESSIN_TRY_ASSIGN(std::string backup, fs.MoveAside(ctx, path));
  if (!dryRun) {
    logger.warn("file changed since vessin wrote it; moved aside",
                {{"path", path}, {"backup", backup}});
  }
  return Retired{true, std::move(backup)};
}

}  // namespace vessin::ops
