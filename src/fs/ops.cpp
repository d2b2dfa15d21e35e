#include "fs/ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

core::Status renameTo(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return core::ok();
  return core::wrap(core::sysError(errno), fmt::format("rename {} {}", from, to));
}

}  // namespace

core::Result<std::string> backupAt(const std::string& path, const core::Time& now) {
  std::string name = fmt::format("{}.vessin-backup-{}", path, now.unixSec);
  struct stat st {};
  if (lstat(name.c_str(), &st) == 0) {
    name = fmt::format("{}.vessin-backup-{}", path,
                       now.unixSec * 1000000000LL + static_cast<int64_t>(now.nsec));
  }
  if (core::Status s = renameTo(path, name); !s) {
    return core::wrapf(s.error(), "backup {} -> {}", path, name);
  }
  return name;
}

core::Result<std::string> backup(const std::string& path) {
  return backupAt(path, core::timeNow());
}

namespace {

// The standard whole-file write, except that a symlink planted at the
// temporary name is refused rather than followed.
core::Status writeTemp(const std::string& tmp, std::string_view bytes, mode_t mode) {
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (fd < 0) return core::pathError("open", tmp, errno);
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return core::pathError("write", tmp, err);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (close(fd) != 0) return core::pathError("close", tmp, errno);
  return core::ok();
}

}  // namespace

core::Status writeAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string tmp = path + ".vessin-tmp";
  if (core::Status st = writeTemp(tmp, bytes, mode); !st) {
    unlink(tmp.c_str());
    return core::wrapf(st.error(), "write {}", tmp);
  }
  if (core::Status st = renameTo(tmp, path); !st) {
    unlink(tmp.c_str());
    return core::wrapf(st.error(), "rename {} -> {}", tmp, path);
  }
  return core::ok();
}

std::string permissionText(mode_t mode) {
  static constexpr char kRwx[] = "rwxrwxrwx";
  std::string out = "-";
  for (int i = 0; i < 9; i++) {
    out.push_back((mode & (1u << (8 - i))) != 0 ? kRwx[i] : '-');
  }
  return out;
}

}  // namespace vessin::fs
