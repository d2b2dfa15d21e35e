#include "fs/applier.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/path.hpp"
#include "fs/ops.hpp"
#include "state/hash.hpp"

namespace vessin::fs {

namespace {

// What sits at dst, with a missing path reported as kindMissing and no error.
core::Result<KindInfo> existing(const std::string& dst) {
  core::Result<KindInfo> info = lstatKind(dst);
  if (!info && core::isNotExist(info.error())) return KindInfo{};
  return info;
}

// Whether a link may take the place of what sits at dst (after a backup).
core::Status refuseForSymlink(const KindInfo& info, const std::string& dst, bool force) {
  if (info.Kind == kindSymlink && !force) {
    return core::errorf("refusing to retarget symlink {} (currently -> {}) (re-run with --force)",
                        dst, info.Target);
  }
  if ((info.Kind == kindRegular || info.Kind == kindDir) && !force) {
    return core::errorf("refusing to overwrite existing {} at {} (re-run with --force)",
                        kindText(info.Kind), dst);
  }
  if (info.Kind == kindOther) {
    return core::errorf("refusing to replace {} at {}", kindText(info.Kind), dst);
  }
  return core::ok();
}

core::Time readClock(const Clock& clock) {
  return clock ? clock() : core::timeNow();
}

core::Status makeLink(const std::string& src, const std::string& dst) {
  int rc;
  do {
    rc = symlink(src.c_str(), dst.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return core::ok();
  core::Error cause = core::wrap(core::sysError(errno), fmt::format("symlink {} {}", src, dst));
  return core::wrapf(cause, "symlink {} -> {}", dst, src);
}

}  // namespace

// The content is hashed before the path is classified so that an unreadable
// destination fails with the hashing error, as the state store reports it.
// A FIFO, socket or device is classified without being opened: opening one
// could wait forever for a writer.
core::Result<PathInfo> Applier::Inspect(const core::Context&, const std::string& path,
                                        bool withHash) const {
  core::Result<KindInfo> kind = existing(path);
  // An unreadable destination fails with the hashing error, as the state
  // store reports it.
  bool readable = !kind || kind->Kind != kindOther;
  std::string hash;
  if (withHash && readable) {
    core::Result<std::string> h = state::HashFile(path);
    if (!h && !core::isNotExist(h.error())) return h.error();
    if (h) hash = std::move(*h);
  }
  VESSIN_TRY_ASSIGN(KindInfo info, std::move(kind));
  return PathInfo{info.Kind, std::move(info.Target), std::move(hash)};
}

core::Result<std::string> Applier::ReadFile(const core::Context&, const std::string& path) const {
  return core::fsys::readRegularFile(path);
}

core::Result<std::vector<core::fsys::DirEntry>> Applier::ReadDir(const core::Context&,
                                                                 const std::string& path) const {
  return core::fsys::readDir(path);
}

core::Result<struct stat> Applier::Stat(const core::Context&, const std::string& path,
                                        bool follow) const {
  return follow ? core::fsys::statPath(path) : core::fsys::lstatPath(path);
}

core::Result<std::string> RealApplier::MoveAside(const core::Context&,
                                                 const std::string& path) const {
  return backupAt(path, readClock(Clock));
}

core::Status RealApplier::Remove(const core::Context&, const std::string& path) const {
  if (auto st = core::fsys::removePath(path); !st && !core::isNotExist(st.error())) {
    return st;
  }
  return core::ok();
}

core::Status RealApplier::Symlink(const core::Context& ctx, const std::string& src,
                                  const std::string& dst) const {
  VESSIN_TRY(mkParent(dst));
  VESSIN_TRY_ASSIGN(KindInfo info, existing(dst));
  if (info.Kind != kindMissing) {
    if (info.Kind == kindSymlink && info.Target == src) return core::ok();
    VESSIN_TRY(refuseForSymlink(info, dst, Force));
    VESSIN_TRY(MoveAside(ctx, dst));
  }
  return makeLink(src, dst);
}

core::Status RealApplier::guardOverwrite(const core::Context& ctx, const std::string& dst) const {
  VESSIN_TRY_ASSIGN(KindInfo info, existing(dst));
  switch (info.Kind) {
    case kindMissing:
      return core::ok();
    case kindSymlink:
      if (!Force) {
        return core::errorf(
            "refusing to replace symlink at {} with regular file (re-run with --force)", dst);
      }
      break;
    case kindRegular:
      if (!Force) return core::ok();
      break;
    case kindDir:
      return core::errorf("refusing to replace directory at {}", dst);
    default:
      return core::errorf("refusing to replace {} at {}", kindText(kindOther), dst);
  }
  VESSIN_TRY(MoveAside(ctx, dst));
  return core::ok();
}

core::Status RealApplier::WriteRendered(const core::Context& ctx, std::string_view,
                                        const std::string& dst, std::string_view bytes,
                                        mode_t mode) const {
  // The parent nearly always exists, so it is made only when the write finds
  // it missing. A file standing where it should be is reported as making it
  // would report it.
  core::Status guard = guardOverwrite(ctx, dst);
  if (!guard && guard.error().findErrno() == ENOTDIR) VESSIN_TRY(mkParent(dst));
  VESSIN_TRY(guard);
  return writeAtomic(dst, bytes, mode, true);
}

// A file whose owner took every permission away cannot be opened, so the
// kind is checked first and the path changed by name.
core::Status RealApplier::Chmod(const core::Context&, const std::string& dst, mode_t mode) const {
  VESSIN_TRY_ASSIGN(KindInfo info, lstatKind(dst));
  if (info.Kind != kindRegular) {
    return core::errorf("chmod {}: not a regular file ({})", dst, kindText(info.Kind));
  }
  if (::chmod(dst.c_str(), mode & 07777) != 0) {
    return core::wrapf(core::sysError(errno), "chmod {}", dst);
  }
  return core::ok();
}

core::Status RealApplier::MakeParents(const core::Context&, const std::string& path,
                                      mode_t dirMode) const {
  std::string dir = core::path::dir(path);
  if (core::Status st = core::fsys::mkdirAll(dir, dirMode); !st) {
    return core::wrapf(st.error(), "mkdir {}", dir);
  }
  return core::ok();
}

core::Result<std::string> DryRunApplier::MoveAside(const core::Context&,
                                                   const std::string& path) const {
  std::string name = backupName(path, readClock(Clock));
  Logger.info("would move aside", {{"path", path}, {"backup", name}});
  return name;
}

core::Status DryRunApplier::Remove(const core::Context&, const std::string& path) const {
  Logger.info("would remove", {{"path", path}});
  return core::ok();
}

core::Status DryRunApplier::Symlink(const core::Context&, const std::string& src,
                                    const std::string& dst) const {
  Logger.info("would symlink", {{"src", src}, {"dst", dst}});
  return core::ok();
}

core::Status DryRunApplier::WriteRendered(const core::Context&, std::string_view verb,
                                          const std::string& dst, std::string_view bytes,
                                          mode_t mode) const {
  std::string msg = "would " + std::string(verb.empty() ? "write" : verb);
  Logger.info(msg, {{"dst", dst},
                    {"bytes", static_cast<int64_t>(bytes.size())},
                    {"mode", permissionText(mode)}});
  return core::ok();
}

core::Status DryRunApplier::Chmod(const core::Context&, const std::string& dst, mode_t mode) const {
  Logger.info("would chmod", {{"dst", dst}, {"mode", permissionText(mode)}});
  return core::ok();
}

core::Status DryRunApplier::MakeParents(const core::Context&, const std::string&, mode_t) const {
  return core::ok();
}

}  // namespace vessin::fs
