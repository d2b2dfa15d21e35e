#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "state/state.hpp"

namespace vessin::state {

// How a recorded destination compares with the disk.
enum DriftStatus : int {
  DriftUntracked = 0,  // no entry in the state ("unknown")
  DriftNone = 1,       // the on-disk hash equals the recorded one
  DriftMissing = 2,    // the path no longer exists
  DriftModified = 3,   // the on-disk hash differs
  DriftMode = 4,       // the content matches, the permission bits differ from the declared ones
  DriftSeeded = 5,     // a create-once file: the user's own, never drift
  DriftConflict = 6,   // a three-way merge left conflict markers that are not resolved yet
};

// "unknown", "none", "missing", "modified", "mode", "seeded", "conflict"; "unknown" for any
// other value.
std::string_view String(DriftStatus s);

// The on-disk hash of a destination as the strategy records it: for
// "symlink" the link's target text (a readlink failure returned unchanged),
// otherwise the file's bytes.
core::Result<std::string> HashOnDisk(const std::string& dst, std::string_view strategy);

// What a recorded destination holds now, as its entry's strategy sees it.
struct OnDisk {
  bool Missing = false;   // nothing at the path (or a link to nothing, for files)
  std::string Hash;       // the hash HashOnDisk takes, when the path has the expected kind
  std::string OtherKind;  // what sits there instead when it is not of the kind the
                          // strategy writes: "regular file", "directory", "symlink", "other"
  unsigned Mode = 0;      // the permission bits (07777) of what sits there
};

// A regular file's metadata, recorded with the hash of its content: size,
// modification and change times (ns), inode, device and the start of the hash
// it vouches for. Nothing for anything but a regular file.
std::string StampOf(const struct stat& st, std::string_view hash);
// The change time (ns) a stamp records; nothing for text that is no stamp.
std::optional<int64_t> StampChangeTime(std::string_view stamp);

// Whether the file's metadata `st` still vouches for the entry's hash, so
// its content need not be read. The change time cannot be set back by a user,
// and every write moves it; a stamp whose change time is not older than the
// state file (`writtenAt`) is not trusted, since a write later in the same
// clock tick would leave it unmoved.
bool StampHolds(const FileEntry& entry, const struct stat& st, const timespec& writtenAt);
// The same for any recorded stamp and the hash it should vouch for (a copy
// item's source stamp and the entry's hash).
bool StampHolds(std::string_view stamp, std::string_view hash, const struct stat& st,
                const timespec& writtenAt);

// The declared permission bits of an entry (its "mode", four octal digits),
// or nothing when it declares none or the text is not octal.
std::optional<unsigned> DeclaredMode(const FileEntry& entry);

// Looks at a destination the way its strategy wrote it: a "symlink" entry
// expects a link (not followed), every other entry a regular file (links
// followed). Editors that save by replacing a file, or a directory created in
// a file's place, give otherKind instead of an error. Fails only when the
// path cannot be examined or read for another reason.
// A "merge" entry's keys (its Keys text) make the hash that of the owned
// values only; a file they cannot be read from has an empty hash.
// With `known` (an entry and the time its state file was written), a file
// whose stamp holds takes the entry's hash without being read.
struct Known {
  const FileEntry& Entry;
  timespec WrittenAt;
};
core::Result<OnDisk> Observe(const std::string& dst, std::string_view strategy,
                             std::string_view keys = {}, const Known* known = nullptr);

// Compares a destination with its entry. No entry → DriftUntracked; a path
// that no longer exists → DriftMissing; a path of another kind than the
// strategy writes (a link replaced by a file, a file by a directory) →
// DriftModified; the recorded content with other permission bits than the
// entry declares → DriftMode; a seeded entry → DriftSeeded whatever the disk
// holds; an entry whose merge left conflicts → DriftConflict until they are
// resolved and recorded; any other failure to read it is returned as an
// error.
core::Result<DriftStatus> Detect(const Store& store, const std::string& dst);

}  // namespace vessin::state
