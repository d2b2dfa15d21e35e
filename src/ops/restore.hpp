#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/result.hpp"

// Putting back what apply, disable, prune, fix and remove moved aside.
namespace vessin::ops {

// One ".vessin-backup-<time>" sibling of a path.
struct Backup {
  std::string Original;  // the path it was moved away from
  std::string Path;      // where it is now
  int64_t Nanos = 0;     // when it was moved aside, in nanoseconds since the epoch
};

// The backups of path (made absolute) in its directory, newest first. A
// directory that cannot be read has none.
std::vector<Backup> backupsOf(const std::string& path);

// Every backup below root (links not followed, backups not entered), newest
// first.
std::vector<Backup> backupsBelow(const std::string& root);

// Prints one line per backup: the backup's path, the path it belongs to and
// when it was made (UTC), or "no backups" when there are none.
void printBackups(std::FILE* out, const std::vector<Backup>& backups);

// Puts the newest backup of path back in its place. When something else sits
// at path (content or kind differing from the backup), it is moved aside first
// to a backup of its own, so nothing is lost. Prints what happened on out.
// Fails with "no backup of %s" when there is none, or with "backup %s -> %s: …"
// and "restore %s -> %s: …" when a move fails.
core::Status runRestore(const std::string& path, std::FILE* out);

}  // namespace vessin::ops
