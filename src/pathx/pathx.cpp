/*
 * Expands and confines paths and parses octal modes. Confinement comes in two strengths:
 * ResolveWithin compares path text only, while CheckWithin compares real paths on disk.
 * RealPathCache shares its directory map between threads under a mutex, and CheckRealWithin is the
 * same check with a cache that lasts for one call.
 */
#include "pathx/pathx.hpp"

#include <sys/stat.h>

#include <limits>

#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"

namespace vessin::pathx {

std::string ExpandHome(std::string_view path) {
  if (path != "~" && path.substr(0, 2) != "~/") return std::string(path);
  auto home = core::fsys::homeDir();
  if (!home) return std::string(path);
  if (path == "~") return *home;
  return core::path::join({*home, path.substr(2)});
}

core::Result<std::string> ResolveWithin(std::string_view rootIn, std::string_view rel) {
  std::string root = ExpandHome(rootIn);
  if (!rel.empty() && rel[0] == '/') {
    return core::errorf("path {} must be relative to root {}", core::quote(rel), core::quote(root));
  }
  auto abs = core::fsys::absolute(root);
  if (!abs) return core::wrapf(abs.error(), "resolve root {}", core::quote(root));
  std::string joined = core::path::join({*abs, rel});
  // A root of "/" contains every absolute path.
  std::string prefix = *abs == "/" ? "/" : *abs + "/";
  // The trailing slash in the prefix keeps siblings out: with root /repo, "../repo2/x" joins to
  // /repo2/x, which starts with /repo but not with /repo/. The root itself lacks that slash and is
  // compared separately.
  if (joined != *abs && joined.compare(0, prefix.size(), prefix) != 0) {
    return core::errorf("path {} escapes root {}", core::quote(joined), core::quote(*abs));
  }
  return joined;
}

core::Status CheckRealWithin(std::string_view root, const std::string& path) {
  return RealPathCache().CheckWithin(root, path);
}

core::Result<std::string> RealPathCache::realDir(const std::string& dir) {
  {
    // The lock covers only the lookup, so a slow realPath does not hold up other threads. Two of
    // them may resolve the same directory at once; emplace then keeps the first entry. A failed
    // resolution returns before the insert and is tried again next time.
    std::lock_guard lock(mu_);
    if (auto it = dirs_.find(dir); it != dirs_.end()) return it->second;
  }
  VESSIN_TRY_ASSIGN(std::string real, core::fsys::realPath(dir));
  std::lock_guard lock(mu_);
  dirs_.emplace(dir, real);
  return real;
}

core::Status RealPathCache::CheckWithin(std::string_view root, const std::string& path) {
  return CheckWithin(root, path, core::fsys::lstatPath(path));
}

core::Status RealPathCache::CheckWithin(std::string_view root, const std::string& path,
                                        const core::Result<struct stat>& st) {
  // Only a missing path passes here; after other lstat failures direct is false and realPath
  // decides.
  if (!st && core::isNotExist(st.error())) return core::ok();
  VESSIN_TRY_ASSIGN(std::string realRoot, realDir(ExpandHome(root)));
  std::string real;
  // A clean absolute path that is not a link itself is its directory's real
  // path plus its name; anything else is resolved in full.
  bool direct = st && !S_ISLNK(st->st_mode) && core::path::isAbs(path) &&
                core::path::clean(path) == path && path != "/";
  // If /repo/apps really is /data/apps, the plain file /repo/apps/x becomes /data/apps/x, and its
  // neighbours reuse the cached parent.
  if (direct) {
    VESSIN_TRY_ASSIGN(std::string realParent, realDir(core::path::dir(path)));
    real = core::path::join({realParent, core::path::base(path)});
  } else {
    VESSIN_TRY_ASSIGN(real, core::fsys::realPath(path));
  }
  if (core::path::within(realRoot, real)) return core::ok();
  return core::errorf("{} resolves to {}, outside {}", path, real, realRoot);
}

// Unsigned octal of at most 32 bits: the first bad digit is a syntax error,
// overflow a range error.
static core::Status parseOctal32(std::string_view s, uint32_t& out) {
  auto fail = [](std::string_view why) { return core::Error(std::string(why)); };
  if (s.empty()) return fail("invalid syntax");
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return fail("invalid syntax");
    n = n * 8 + static_cast<uint64_t>(c - '0');
    // Checking after every digit keeps n within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap. "755" runs through 7, 61 and 493.
    if (n > std::numeric_limits<uint32_t>::max()) return fail("value out of range");
  }
  out = static_cast<uint32_t>(n);
  return core::ok();
}

core::Result<uint32_t> ParseFileMode(std::string_view text, uint32_t defaultMode,
                                     bool allowSpecial) {
  if (text.empty()) return defaultMode;
  uint32_t mode = 0;
  if (auto st = parseOctal32(text, mode); !st) {
    return core::wrapf(st.error(), "mode {}", core::quote(text));
  }
  if (mode > 07777) return core::errorf("mode {}: out of range (max 07777)", core::quote(text));
  // The mask picks the three bits above the permissions: "4755" is refused here, "0755" is not.
  if (!allowSpecial && (mode & 07000) != 0) {
    return core::errorf("mode {}: setuid/setgid/sticky bits not allowed", core::quote(text));
  }
  return mode;
}

}  // namespace vessin::pathx
