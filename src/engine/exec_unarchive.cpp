#include "engine/exec.hpp"

#include "core/format.hpp"
#include "engine/archive.hpp"
#include "engine/download.hpp"
#include "state/hash.hpp"

namespace vessin::engine {

namespace {

core::Result<std::vector<archiveLeaf>> fetchLeaves(const core::Context& ctx,
                                                   const domain::ConfigItem& item) {
  VESSIN_TRY_ASSIGN(std::string bytes, fetchURL(ctx, item.URL, item.Checksum));
  std::string format = item.Format.empty() ? detectArchiveFormat(item.URL) : item.Format;
  if (format.empty()) {
    return core::errorf("unarchive: cannot infer format from {} (set format: zip|tar.gz|tar)",
                        core::quote(item.URL));
  }
  return extractArchive(bytes, format, static_cast<int>(item.Strip));
}

}  // namespace

core::Result<std::vector<std::string>> archiveLeaves(const core::Context& ctx,
                                                     const configPayload& payload,
                                                     const std::string& dst) {
  VESSIN_TRY_ASSIGN(std::vector<archiveLeaf> leaves, fetchLeaves(ctx, payload.Item));
  std::vector<std::string> out;
  for (const archiveLeaf& leaf : leaves)
    out.push_back(joinDst(dst, leaf.Path));
  return out;
}

core::Result<bool> execConfigUnarchive(const core::Context& ctx, RunContext& run,
                                       const dag::Node& node, const std::string& dst, mode_t mode,
                                       const configPayload& payload) {
  const domain::ConfigItem& item = payload.Item;
  VESSIN_TRY_ASSIGN(std::vector<archiveLeaf> leaves, fetchLeaves(ctx, item));
  bool changed = false;
  for (const archiveLeaf& leaf : leaves) {
    std::string path = joinDst(dst, leaf.Path);
    run.MarkTouched(path);
    std::string hash = state::HashBytes(leaf.Body);
    VESSIN_TRY_ASSIGN(bool wrote, applyFile(ctx, run, node.AppName, path, "unarchive", leaf.Body,
                                            hash, mode != 0 ? mode : leaf.Mode));
    changed = changed || wrote;
  }
  return changed;
}

}  // namespace vessin::engine
