#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/fsys.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "fs/ops.hpp"
#include "log/logger.hpp"

namespace vessin::fs {

// What sits at a path, as Applier::Inspect reports it.
struct PathInfo {
  PathKind Kind = kindMissing;
  std::string Target;  // a symlink's target text
  std::string Hash;    // the content's hash when asked for; empty when there is none to read
};

// The time source that names backups; unset means the system clock.
using Clock = std::function<core::Time()>;

// The only way config execution touches destination paths. Implementations
// are immutable and called concurrently for distinct destinations; the
// context is accepted for symmetry and not consulted.
class Applier {
 public:
  virtual ~Applier() = default;
  // Looking changes nothing, so every applier reads the same way; these are
  // virtual only so that tests can stand in for the disk.

  // What sits at path, without following a final symlink, with a link's
  // target text; with withHash also the hash of the content (HashFile, links
  // followed). A missing path (or a link to one) has no hash and is no
  // error. Fails with the hashing error ("open %s: …", "hash %s: …") when
  // the content exists but cannot be read, or with the lstat/readlink error.
  virtual core::Result<PathInfo> Inspect(const core::Context& ctx, const std::string& path,
                                         bool withHash) const;
  // A file's bytes, links followed ("open %s: …", "read %s: …").
  virtual core::Result<std::string> ReadFile(const core::Context& ctx,
                                             const std::string& path) const;
  // A directory's entries in name order ("open %s: …").
  virtual core::Result<std::vector<core::fsys::DirEntry>> ReadDir(const core::Context& ctx,
                                                                  const std::string& path) const;
  // A path's metadata, following a final symlink when follow ("stat %s: …",
  // "lstat %s: …").
  virtual core::Result<struct stat> Stat(const core::Context& ctx, const std::string& path,
                                         bool follow) const;

  // Moves path aside to path + ".vessin-backup-" + the epoch seconds of the
  // applier's clock (nanoseconds when that name is taken) and returns the
  // new name. Fails with "backup %s -> %s: …".
  virtual core::Result<std::string> MoveAside(const core::Context& ctx,
                                              const std::string& path) const = 0;
  // Deletes what the last run put at path (a file or a link itself, never a
  // directory's content) so that something of another kind can take its
  // place. A missing path is no error; otherwise "remove %s: …".
  virtual core::Status Remove(const core::Context& ctx, const std::string& path) const = 0;
  // Makes dst a symbolic link whose target text is exactly src.
  virtual core::Status Symlink(const core::Context& ctx, const std::string& src,
                               const std::string& dst) const = 0;
  // Makes dst a regular file holding exactly bytes, created with the mode's
  // permission bits. verb names the producing strategy for dry-run logs.
  virtual core::Status WriteRendered(const core::Context& ctx, std::string_view verb,
                                     const std::string& dst, std::string_view bytes,
                                     mode_t mode) const = 0;
  // Sets the permission bits of the regular file at dst, never through a
  // final symlink. Fails with "chmod %s: …".
  virtual core::Status Chmod(const core::Context& ctx, const std::string& dst,
                             mode_t mode) const = 0;
  // Creates the missing directories above path with dirMode (before the
  // umask); existing ones keep theirs. Fails with "mkdir %s: …".
  virtual core::Status MakeParents(const core::Context& ctx, const std::string& path,
                                   mode_t dirMode) const = 0;
};

// Writes for real: parents first, then a refusal or a timestamped backup of
// anything of the wrong kind at dst, then an atomic replacement. Force moves
// conflicting links, files and directories aside instead of refusing.
class RealApplier : public Applier {
 public:
  explicit RealApplier(log::Logger logger = {}, bool force = false, fs::Clock clock = {})
      : Logger(std::move(logger)), Force(force), Clock(std::move(clock)) {}

  core::Result<std::string> MoveAside(const core::Context& ctx,
                                      const std::string& path) const override;
  core::Status Remove(const core::Context& ctx, const std::string& path) const override;
  core::Status Symlink(const core::Context& ctx, const std::string& src,
                       const std::string& dst) const override;
  core::Status WriteRendered(const core::Context& ctx, std::string_view verb,
                             const std::string& dst, std::string_view bytes,
                             mode_t mode) const override;
  core::Status Chmod(const core::Context& ctx, const std::string& dst, mode_t mode) const override;
  core::Status MakeParents(const core::Context& ctx, const std::string& path,
                           mode_t dirMode) const override;

  log::Logger Logger;
  bool Force = false;
  fs::Clock Clock;

 private:
  core::Status guardOverwrite(const core::Context& ctx, const std::string& dst) const;
};

// Changes nothing on disk and always succeeds; logs "would symlink" (src, dst),
// "would <verb>" (dst, bytes, mode), "would remove" (path), "would chmod"
// (dst, mode) or "would move aside" (path, backup) at
// information level when it has a logger. It reads the disk as the real
// applier does.
class DryRunApplier : public Applier {
 public:
  explicit DryRunApplier(log::Logger logger = {}, fs::Clock clock = {})
      : Logger(std::move(logger)), Clock(std::move(clock)) {}

  // Logs and returns the name a real run would move path to.
  core::Result<std::string> MoveAside(const core::Context& ctx,
                                      const std::string& path) const override;
  core::Status Remove(const core::Context& ctx, const std::string& path) const override;
  core::Status Symlink(const core::Context& ctx, const std::string& src,
                       const std::string& dst) const override;
  core::Status WriteRendered(const core::Context& ctx, std::string_view verb,
                             const std::string& dst, std::string_view bytes,
                             mode_t mode) const override;
  core::Status Chmod(const core::Context& ctx, const std::string& dst, mode_t mode) const override;
  core::Status MakeParents(const core::Context& ctx, const std::string& path,
                           mode_t dirMode) const override;

  log::Logger Logger;
  fs::Clock Clock;
};

}  // namespace vessin::fs
