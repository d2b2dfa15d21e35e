/*
 * Chains download, format choice and extraction so that a failed step ends the chain; the whole
 * archive is held in memory in between.
 */
#include "fetch/unarchive.hpp"

#include "core/format.hpp"
#include "fetch/download.hpp"

namespace vessin::fetch {

core::Result<std::vector<ArchiveLeaf>> fetchArchive(const core::Context& ctx,
                                                    const std::string& url,
                                                    const std::string& checksum,
                                                    const std::string& format, int strip) {
  VESSIN_TRY_ASSIGN(std::string bytes, fetchURL(ctx, url, checksum));
  // The format is settled after the download, so an unknown one is reported only once the fetch
  // has succeeded.
  std::string fmtName = format.empty() ? detectArchiveFormat(url) : format;
  if (fmtName.empty()) {
    return core::errorf("unarchive: cannot infer format from {} (set format: zip|tar.gz|tar)",
                        core::quote(url));
  }
  return extractArchive(bytes, fmtName, strip);
}

}  // namespace vessin::fetch
