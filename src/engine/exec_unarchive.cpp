/*
 * Expands the archive a config item's URL points at into files under a destination directory. Both
 * functions make the same fetchArchive call and map each leaf through joinDst, so the paths
 * archiveLeaves lists for a destination are the ones execConfigUnarchive applies there.
 */
#include "engine/exec.hpp"

#include "fetch/archive.hpp"
#include "fetch/unarchive.hpp"
#include "state/hash.hpp"

namespace vessin::engine {

core::Result<std::vector<std::string>> archiveLeaves(const core::Context& ctx,
                                                     const ConfigPayload& payload,
                                                     const std::string& dst) {
  const domain::ConfigItem& item = payload.Item;
  VESSIN_TRY_ASSIGN(
      std::vector<fetch::ArchiveLeaf> leaves,
      fetch::fetchArchive(ctx, item.URL, item.Checksum, item.Format, static_cast<int>(item.Strip)));
  std::vector<std::string> out;
  out.reserve(leaves.size());
  for (const fetch::ArchiveLeaf& leaf : leaves)
    out.push_back(fetch::joinDst(dst, leaf.Path));
  return out;
}

core::Result<bool> execConfigUnarchive(const core::Context& ctx, RunContext& run,
                                       const dag::Node& node, const std::string& dst, mode_t mode,
                                       const ConfigPayload& payload) {
  const domain::ConfigItem& item = payload.Item;
  VESSIN_TRY_ASSIGN(
      std::vector<fetch::ArchiveLeaf> leaves,
      fetch::fetchArchive(ctx, item.URL, item.Checksum, item.Format, static_cast<int>(item.Strip)));
  bool changed = false;
  for (const fetch::ArchiveLeaf& leaf : leaves) {
    std::string path = fetch::joinDst(dst, leaf.Path);
    // Marked before the write, so the path counts as touched even when applyFile fails or finds
    // nothing to change.
    run.MarkTouched(path);
    // A nonzero mode from the caller overrides the mode of every leaf; zero keeps each leaf's own.
    WantMode want{mode != 0 ? mode : leaf.Mode, mode != 0, false};
    Content content{leaf.Body, state::HashBytes(leaf.Body), {}, {}};
    // The first failure returns at once, and leaves already applied are not rolled back here.
    VESSIN_TRY_ASSIGN(bool wrote,
                      applyFile(ctx, run, node.AppName, path, "unarchive", content, want));
    changed = changed || wrote;
  }
  return changed;
}

}  // namespace vessin::engine
