#include "engine/exec.hpp"

#include "core/format.hpp"
#include "engine/archive.hpp"
#include "engine/download.hpp"
#include "state/hash.hpp"

namespace vessin::engine {

core::Result<bool> execConfigUnarchive(const core::Context& ctx, RunContext& run,
                                       const dag::Node& node, const std::string& dst, mode_t mode,
                                       const configPayload& payload) {
  const domain::ConfigItem& item = payload.Item;
  VESSIN_TRY_ASSIGN(std::string bytes, fetchURL(ctx, item.URL, item.Checksum));
  std::string format = item.Format.empty() ? detectArchiveFormat(item.URL) : item.Format;
  if (format.empty()) {
    return core::errorf("unarchive: cannot infer format from {} (set format: zip|tar.gz|tar)",
                        core::quote(item.URL));
  }
  VESSIN_TRY_ASSIGN(std::vector<archiveLeaf> leaves,
                    extractArchive(bytes, format, static_cast<int>(item.Strip)));
  bytes.clear();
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
