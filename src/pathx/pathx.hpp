#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "core/result.hpp"

// Path helpers shared by the commands: tilde expansion, confinement of a
// relative path to a root, and octal file modes.
namespace vessin::pathx {

// "~" becomes $HOME; "~/rest" becomes $HOME joined with rest (cleaned).
// Anything else ("~user/x" included) is returned unchanged, and so is every
// path when $HOME is unset or empty.
std::string ExpandHome(std::string_view path);

// The absolute, lexically cleaned path of `rel` below `root` (root
// home-expanded and made absolute against the working directory). Fails with
// "path %q must be relative to root %q" for an absolute rel and with
// "path %q escapes root %q" when the result leaves the root. No symbolic
// links are followed.
core::Result<std::string> ResolveWithin(std::string_view root, std::string_view rel);

// Checks that path, with every symbolic link resolved, stays inside root
// (resolved the same way), so that a link committed in a repository cannot
// hand out a file from elsewhere. A path that does not exist passes as it is
// (reading it fails later). Fails with "%s resolves to %s, outside %s" (path,
// its real path, root's real path) or with the realpath error when a link
// dangles or loops.
core::Status CheckRealWithin(std::string_view root, const std::string& path);

// CheckRealWithin for many paths below the same few directories: each
// directory's real path is resolved once and kept, so a file that is not a
// link itself costs one lstat. Safe to share between threads. The cache
// trusts that directories are not swapped for links while it lives (one run).
class RealPathCache {
 public:
  core::Status CheckWithin(std::string_view root, const std::string& path);
  // The same with the path's lstat already taken (its failure included).
  core::Status CheckWithin(std::string_view root, const std::string& path,
                           const core::Result<struct stat>& lstat);

 private:
  core::Result<std::string> realDir(const std::string& dir);

  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> dirs_;
};

// An octal file mode such as "0644" or "755"; empty text gives `defaultMode`.
// Fails with "mode %q: ..." on bad syntax, a value above 07777, or setuid,
// setgid or sticky bits unless `allowSpecial`.
core::Result<uint32_t> ParseFileMode(std::string_view text, uint32_t defaultMode,
                                     bool allowSpecial = false);

}  // namespace vessin::pathx
