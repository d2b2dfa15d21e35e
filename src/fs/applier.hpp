#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/result.hpp"
#include "log/logger.hpp"

namespace vessin::fs {

// The only way config execution touches destination paths. Implementations
// are immutable and called concurrently for distinct destinations; the
// context is accepted for symmetry and not consulted.
class Applier {
 public:
  virtual ~Applier() = default;
  // Makes dst a symbolic link whose target text is exactly src.
  virtual core::Status Symlink(const core::Context& ctx, const std::string& src,
                               const std::string& dst) const = 0;
  // Makes dst a regular file holding exactly bytes, created with the mode's
  // permission bits. verb names the producing strategy for dry-run logs.
  virtual core::Status WriteRendered(const core::Context& ctx, std::string_view verb,
                                     const std::string& dst, std::string_view bytes,
                                     mode_t mode) const = 0;
};

// Writes for real: parents first, then a refusal or a timestamped backup of
// anything of the wrong kind at dst, then an atomic replacement. Force moves
// conflicting links, files and directories aside instead of refusing.
class RealApplier : public Applier {
 public:
  explicit RealApplier(log::Logger logger = {}, bool force = false)
      : Logger(std::move(logger)), Force(force) {}

  core::Status Symlink(const core::Context& ctx, const std::string& src,
                       const std::string& dst) const override;
  core::Status WriteRendered(const core::Context& ctx, std::string_view verb,
                             const std::string& dst, std::string_view bytes,
                             mode_t mode) const override;

  log::Logger Logger;
  bool Force = false;

 private:
  core::Status guardOverwrite(const std::string& dst) const;
};

// Changes nothing on disk and always succeeds; logs "would symlink" (src, dst)
// or "would <verb>" (dst, bytes, mode) at information level when it has a logger.
class DryRunApplier : public Applier {
 public:
  explicit DryRunApplier(log::Logger logger = {}) : Logger(std::move(logger)) {}

  core::Status Symlink(const core::Context& ctx, const std::string& src,
                       const std::string& dst) const override;
  core::Status WriteRendered(const core::Context& ctx, std::string_view verb,
                             const std::string& dst, std::string_view bytes,
                             mode_t mode) const override;

  log::Logger Logger;
};

}  // namespace vessin::fs
