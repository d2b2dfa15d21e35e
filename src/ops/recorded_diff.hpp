#pragma once

#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include "core/context.hpp"
#include "engine/diff.hpp"
#include "log/logger.hpp"
#include "state/state.hpp"

namespace vessin::ops {

// The logger of a dry run made only to compare: the console logger, showing
// warnings and errors only unless verbose, since such a run would otherwise
// log every config item it looks at.
log::Logger diffRunLogger(bool verbose);

// For dry runs that would move hand-edited files aside: shows what the user
// changed, from the recorded content to the file on disk, where the
// repository still renders exactly what was recorded. The repository is
// rendered once, at the first file, as a dry apply of the machine plus the
// named applications (which the machine may no longer select).
class RecordedDiffs {
 public:
  RecordedDiffs(const core::Context& ctx, std::string configPath, std::string machine, bool verbose,
                std::set<std::string> apps);

  // Prints the diff of path on out, or a line saying why there is none.
  void Show(std::FILE* out, const std::string& path, const state::FileEntry& entry);

 private:
  const core::Context& ctx_;
  std::string configPath_;
  std::string machine_;
  bool verbose_;
  std::set<std::string> apps_;
  std::optional<core::Result<engine::DiffReport>> report_;
};

}  // namespace vessin::ops
