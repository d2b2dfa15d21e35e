#include "state/drift.hpp"

#include "core/fsys.hpp"
#include "state/hash.hpp"

namespace vessin::state {

std::string_view String(DriftStatus s) {
  switch (s) {
    case DriftNone:
      return "none";
    case DriftMissing:
      return "missing";
    case DriftModified:
      return "modified";
    default:
      return "unknown";
  }
}

core::Result<std::string> HashOnDisk(const std::string& dst, std::string_view strategy) {
  if (strategy == "symlink") {
    VESSIN_TRY_ASSIGN(std::string target, core::fsys::readLink(dst));
    return HashBytes(target);
  }
  return HashFile(dst);
}

core::Result<DriftStatus> Detect(const Store& store, const std::string& dst) {
  std::optional<FileEntry> entry = store.Get(dst);
  if (!entry) return DriftUntracked;
  core::Result<std::string> hash = HashOnDisk(dst, entry->Strategy);
  if (!hash) {
    if (core::isNotExist(hash.error())) return DriftMissing;
    return hash.error();
  }
  return *hash == entry->Hash ? DriftNone : DriftModified;
}

}  // namespace vessin::state
