/*
 * Tells what sits at a path, moves it aside under a backup name, or replaces a file through a
 * temporary file and a rename. The functions share no state, so what one call found may have
 * changed by the next. Errors gain the step and path that failed, except a failed lstat in
 * lstatKind, which passes through bare so that callers can still tell a missing path.
 */
#include "fs/ops.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/fsys.hpp"
#include "core/path.hpp"

namespace vessin::fs {

std::string_view kindText(PathKind k) {
  switch (k) {
    case kindMissing:
      return "missing";
    case kindSymlink:
      return "symlink";
    case kindRegular:
      return "regular file";
    case kindDir:
      return "directory";
    default:
      return "other";
  }
}

core::Result<KindInfo> lstatKind(const std::string& path) {
  VESSIN_TRY_ASSIGN(struct stat st, core::fsys::lstatPath(path));
  if (S_ISLNK(st.st_mode)) {
    core::Result<std::string> target = core::fsys::readLink(path);
    if (!target) return core::wrapf(target.error(), "readlink {}", path);
    return KindInfo{kindSymlink, std::move(*target)};
  }
  if (S_ISDIR(st.st_mode)) return KindInfo{kindDir, {}};
  if (S_ISREG(st.st_mode)) return KindInfo{kindRegular, {}};
  return KindInfo{kindOther, {}};
}

core::Status mkParent(const std::string& path) {
  std::string dir = core::path::dir(path);
  if (core::Status st = core::fsys::mkdirAll(dir, 0755); !st) {
    return core::wrapf(st.error(), "mkdir {}", dir);
  }
  return core::ok();
}

std::string backupName(const std::string& path, const core::Time& now) {
  std::string name = fmt::format("{}.vessin-backup-{}", path, now.UnixSec);
  // A failed lstat counts as a free name. With UnixSec 100 and Nsec 5, a second backup in that
  // second ends in 100000000005 instead of 100.
  if (!core::fsys::lstatPath(name)) return name;
  return fmt::format("{}.vessin-backup-{}", path,
                     now.UnixSec * 1000000000LL + static_cast<int64_t>(now.Nsec));
}

core::Result<std::string> backupAt(const std::string& path, const core::Time& now) {
  std::string name = backupName(path, now);
  if (core::Status s = core::fsys::renamePath(path, name); !s) {
    return core::wrapf(s.error(), "backup {} -> {}", path, name);
  }
  return name;
}

core::Status writeAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                         bool makeParent) {
  core::fsys::AtomicStep step{};
  core::Status st = core::fsys::writeAtomic(path, bytes, {mode, false}, &step);
  if (st) return core::ok();
  int err = st.error().findErrno();
  // Only a failure to open the temporary file can come from a missing parent. The retry passes
  // makeParent as false, so a second failure is reported instead of looping.
  if (makeParent && step == core::fsys::AtomicStep::Open && (err == ENOENT || err == ENOTDIR)) {
    VESSIN_TRY(mkParent(path));
    return writeAtomic(path, bytes, mode, false);
  }
  std::string tmp = path + ".vessin-tmp";
  if (step == core::fsys::AtomicStep::Rename) {
    return core::wrapf(st.error(), "rename {} -> {}", tmp, path);
  }
  return core::wrapf(st.error(), "write {}", tmp);
}

std::string permissionText(mode_t mode) {
  static constexpr char kRwx[] = "rwxrwxrwx";
  std::string out = "-";
  // Goes from bit 8 (owner read) down to bit 0: 0640 is 110100000 and gives "-rw-r-----".
  for (int i = 0; i < 9; i++) {
    out.push_back((mode & (1u << (8 - i))) != 0 ? kRwx[i] : '-');
  }
  return out;
}

}  // namespace vessin::fs
