#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/time.hpp"

// The building blocks of the appliers. Only the appliers and their tests use
// them; everything else goes through Applier.
namespace vessin::fs {

// What currently sits at a path.
enum PathKind : int {
  kindMissing = 0,
  kindSymlink = 1,
  kindRegular = 2,
  kindDir = 3,
  kindOther = 4,  // sockets, pipes, devices and anything else
};

// "missing", "symlink", "regular file", "directory"; "other" for the rest.
std::string_view kindText(PathKind k);

// What sits at a path, without following a final symlink, with the link's
// target text for a symlink. A failed lstat gives kindMissing and the lstat
// error unchanged (isNotExist for a missing path); a failed readlink
// "readlink %s: …".
struct KindInfo {
  PathKind Kind = kindMissing;
  std::string Target;
};
core::Result<KindInfo> lstatKind(const std::string& path);

// Creates the directory holding path and its missing ancestors with mode
// 0755 (before the umask). Fails with "mkdir %s: …" naming that directory.
core::Status mkParent(const std::string& path);

// The name backupAt would move path to: path + ".vessin-backup-" + the epoch
// seconds of now, or the epoch nanoseconds when that name is taken.
std::string backupName(const std::string& path, const core::Time& now);
// Moves path aside (files, links and directories alike) to backupName and
// returns the new name. Fails with "backup %s -> %s: …".
core::Result<std::string> backupAt(const std::string& path, const core::Time& now);

// Writes bytes to path + ".vessin-tmp" (created with mode before the umask;
// an existing one keeps its bits) and renames it over path. Fails with
// "write %s: …" or "rename %s -> %s: …", the temporary file removed.
// makeParent: a missing parent directory is made (0755, as mkParent) when
// the write finds it missing, and the write tried once more.
core::Status writeAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                         bool makeParent = false);

// The permission text of a regular file's mode: "-rw-r--r--" for 0644.
std::string permissionText(mode_t mode);

}  // namespace vessin::fs
