#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vessin::fetch {

// One file taken from an archive: its "/"-separated path after stripping, its
// bytes and its permission bits (never setuid, setgid or sticky).
struct ArchiveLeaf {
  std::string Path;
  std::string Body;
  mode_t Mode = 0644;
};

// The most bytes all extracted files of one archive may hold together (1 GiB),
// and the most entries (of any kind) one archive may have.
inline constexpr std::uint64_t kMaxExtractedBytes = std::uint64_t{1} << 30;
inline constexpr std::size_t kMaxArchiveEntries = 1000000;

// Bounds on one extraction, so a small archive cannot expand without limit.
struct ExtractLimits {
  std::uint64_t MaxTotalBytes = kMaxExtractedBytes;
  std::size_t MaxEntries = kMaxArchiveEntries;
};

// "zip", "tar.gz" or "tar" from the end of the lower-cased url (.zip, .tar.gz
// or .tgz, .tar), or "" when none matches (a query string defeats it).
std::string detectArchiveFormat(std::string_view url);

// Reads every file of the archive into memory: format is exactly "zip",
// "tar.gz" or "tar"; strip leading path components are removed from each
// name (entries left without a name are skipped). Zip keeps every entry but
// directories (a symbolic link's body is its target text); tar keeps regular
// files only. Any failure reads "extract <format>: <cause>", the cause being
// "unsupported format %q (want zip|tar.gz|tar)", a safeRel failure, "open
// zip: …", "open zip entry %s: …", "read zip entry %s: …", "open gzip: …",
// "read tar: …", "read tar entry %s: …", or a limit: "archive entry %q:
// extracted files exceed limit (%d MiB)", "archive has more than %d entries".
// Nothing is returned unless the whole archive was read. Never crashes on
// malformed input.
core::Result<std::vector<ArchiveLeaf>> extractArchive(std::string_view bytes,
                                                      std::string_view format, int strip,
                                                      const ExtractLimits& limits = {});

// The name without its first strip "/"-separated components, or nothing when
// that leaves no name (strip <= 0 keeps every non-empty name as it is).
std::optional<std::string> stripPath(std::string_view name, int strip);

// Rejects a path that could leave the destination: empty, absolute or only
// "." segments →
// "archive entry %q is not a local relative path"; a ".." segment →
// "archive entry %q contains traversal segment (zip-slip protection)"; a name
// that is not UTF-8 (the state file could not record it so that it is found
// again) → "archive entry %q: name is not valid UTF-8".
core::Status safeRel(std::string_view path);

// dir followed by "/" and each "/"-separated segment of rel that is neither
// empty nor ".", so that "./a/./b.txt" is recorded as dir/a/b.txt.
std::string joinDst(std::string_view dir, std::string_view rel);

}  // namespace vessin::fetch
