/*
 * Puts a path test in front of another applier's changing calls and forwards its reading calls
 * untested. A change runs Check first and reaches the inner applier only when that succeeds. Check
 * judges the path twice, once as text and once with its parent directories resolved, since a link
 * below root can lead out of it.
 */
#include "fs/confined.hpp"

#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"

namespace vessin::fs {

namespace {

// The deepest ancestor of a clean absolute path that exists, with its links
// resolved, followed by the part below it that does not exist yet (which the
// applier would create as plain directories).
core::Result<std::string> resolveExisting(const std::string& path) {
  std::string head = path;
  std::string tail;
  // Moves one component at a time from head to tail until head resolves. With /s a link to /r and
  // nothing below it, /s/a/b ends as head /s and tail a/b, which gives /r/a/b.
  for (;;) {
    auto real = core::fsys::realPath(head);
    if (real) return tail.empty() ? *real : core::path::join({*real, tail});
    // Errors other than a missing path, such as a link loop, are returned at once; the walk ends
    // at / because it has no parent to try.
    if (!core::isNotExist(real.error()) || head == "/") return real.error();
    std::string base = core::path::base(head);
    tail = tail.empty() ? base : core::path::join({base, tail});
    head = core::path::dir(head);
  }
}

}  // namespace

core::Status ConfinedApplier::Check(const std::string& path) const {
  auto outside = [&] {
    return core::errorf("destination {} is outside the sandbox {}", path, root_);
  };
  std::string clean = core::path::clean(path);
  // The path was cleaned first so that .. is already applied: with root /r, /r/a/../../x has
  // become /x and is refused.
  if (!core::path::isAbs(clean) || !core::path::within(root_, clean) || clean == root_) {
    return outside();
  }
  // Only the parent is resolved, not the last component. If /r/a links to /x, then /r/a/f has the
  // parent /x and is refused.
  VESSIN_TRY_ASSIGN(std::string parent, resolveExisting(core::path::dir(clean)));
  if (!core::path::within(root_, parent)) return outside();
  return core::ok();
}

core::Result<PathInfo> ConfinedApplier::Inspect(const core::Context& ctx, const std::string& path,
                                                bool withHash) const {
  return inner_->Inspect(ctx, path, withHash);
}

core::Result<std::string> ConfinedApplier::ReadFile(const core::Context& ctx,
                                                    const std::string& path) const {
  return inner_->ReadFile(ctx, path);
}

core::Result<std::vector<core::fsys::DirEntry>> ConfinedApplier::ReadDir(
    const core::Context& ctx, const std::string& path) const {
  return inner_->ReadDir(ctx, path);
}

core::Result<struct stat> ConfinedApplier::Stat(const core::Context& ctx, const std::string& path,
                                                bool follow) const {
  return inner_->Stat(ctx, path, follow);
}

core::Result<std::string> ConfinedApplier::MoveAside(const core::Context& ctx,
                                                     const std::string& path) const {
  VESSIN_TRY(Check(path));
  return inner_->MoveAside(ctx, path);
}

core::Status ConfinedApplier::Remove(const core::Context& ctx, const std::string& path) const {
  VESSIN_TRY(Check(path));
  return inner_->Remove(ctx, path);
}

core::Status ConfinedApplier::Symlink(const core::Context& ctx, const std::string& src,
                                      const std::string& dst) const {
  // Only dst is tested: src is the link's text, not a path this call changes.
  VESSIN_TRY(Check(dst));
  return inner_->Symlink(ctx, src, dst);
}

core::Status ConfinedApplier::WriteRendered(const core::Context& ctx, std::string_view verb,
                                            const std::string& dst, std::string_view bytes,
                                            mode_t mode) const {
  VESSIN_TRY(Check(dst));
  return inner_->WriteRendered(ctx, verb, dst, bytes, mode);
}

core::Status ConfinedApplier::Chmod(const core::Context& ctx, const std::string& dst,
                                    mode_t mode) const {
  VESSIN_TRY(Check(dst));
  return inner_->Chmod(ctx, dst, mode);
}

core::Status ConfinedApplier::MakeParents(const core::Context& ctx, const std::string& path,
                                          mode_t dirMode) const {
  VESSIN_TRY(Check(path));
  return inner_->MakeParents(ctx, path, dirMode);
}

}  // namespace vessin::fs
