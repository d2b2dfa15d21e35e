#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/result.hpp"
#include "fs/applier.hpp"

namespace vessin::fs {

// An applier that changes nothing outside one directory: every path it is
// asked to write, link, move aside or remove must lie below root once the
// directories leading to it are resolved (symlinks followed), else the
// operation fails with "destination %s is outside the sandbox %s" before the
// inner applier is called. Reads go straight to the inner applier. The final
// component itself is not followed: the inner applier replaces a link there
// instead of writing through it.
class ConfinedApplier : public Applier {
 public:
  // root must be an absolute path with its links already resolved.
  ConfinedApplier(std::shared_ptr<const Applier> inner, std::string root)
      : inner_(std::move(inner)), root_(std::move(root)) {}

  core::Result<PathInfo> Inspect(const core::Context& ctx, const std::string& path,
                                 bool withHash) const override;
  core::Result<std::string> ReadFile(const core::Context& ctx,
                                     const std::string& path) const override;
  core::Result<std::vector<core::fsys::DirEntry>> ReadDir(const core::Context& ctx,
                                                          const std::string& path) const override;
  core::Result<struct stat> Stat(const core::Context& ctx, const std::string& path,
                                 bool follow) const override;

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

  // Succeeds when path lies inside root as described above.
  core::Status Check(const std::string& path) const;

 private:
  std::shared_ptr<const Applier> inner_;
  std::string root_;
};

}  // namespace vessin::fs
