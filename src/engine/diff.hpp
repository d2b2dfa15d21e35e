#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "engine/types.hpp"
#include "fs/applier.hpp"
#include "tmpl/secret_cache.hpp"

namespace vessin::engine {

// One side of a changed destination: what sits there (a missing path, a
// regular file, a link, a directory, ...), a file's bytes or a link's target
// text, and a file's permission bits when they matter.
struct DiffSide {
  fs::PathKind Kind = fs::kindMissing;
  std::string Content;
  mode_t Mode = 0;
};

// A destination a run would change: the disk now (Old) and what the run
// writes there (New). ModeOnly: the content stays, the permission bits change.
struct FileChange {
  std::string Path;
  std::string App;
  DiffSide Old;
  DiffSide New;
  bool ModeOnly = false;
};

// Collects, through the run's applier, every write, link and chmod a dry run
// would make, together with what the disk holds at that moment. Config
// execution decides and renders exactly as it does for apply; this only
// watches the applier calls that follow. Safe from the graph's node threads.
class DiffRecorder {
 public:
  // An applier that hands every call to inner and records each change first.
  std::shared_ptr<const fs::Applier> Wrap(std::shared_ptr<const fs::Applier> inner);
  // The run's secret cache, so that the values can be kept out of the output.
  void SetSecrets(std::shared_ptr<tmpl::SecretCache> cache);
  // The resolved secret values of the run, longest first.
  std::vector<std::string> SecretValues() const;
  // Every recorded change, sorted by path.
  std::vector<FileChange> Changes() const;
  void Record(FileChange change);

  // Names the application whose config node runs on this thread, for the
  // changes recorded until the scope ends.
  class AppScope {
   public:
    explicit AppScope(const std::string& app);
    ~AppScope();
    AppScope(const AppScope&) = delete;
    AppScope& operator=(const AppScope&) = delete;

   private:
    const std::string* prev_;
  };
  // The application of the current thread's scope, or "".
  static std::string CurrentApp();

 private:
  mutable std::mutex mu_;
  std::vector<FileChange> changes_;
  std::shared_ptr<tmpl::SecretCache> secrets_;
};

// How FormatChange prints.
struct DiffFormat {
  bool Color = false;
  // Lines holding a secret value print as they are instead of as
  // "<secret redacted>".
  bool ShowSecrets = false;
  std::vector<std::string> Secrets;
  // New against Old instead of Old against New: what the repository renders
  // against what the disk holds.
  bool Reverse = false;
};

// The unified diff of one change: "--- a<path>" (or /dev/null for nothing)
// and "+++ b<path>", then the hunks of libgit2's buffer diff with three lines
// of context. A link reads as the line "link <path> -> <target>", a directory
// or another non-file as "<kind> <path>"; binary content prints "Binary files
// a<path> and b<path> differ". A permission change adds "old mode"/"new mode"
// lines before the header.
core::Result<std::string> FormatChange(const FileChange& change, const DiffFormat& format);

// What a dry run would change, and how that run ended.
struct DiffReport {
  std::vector<FileChange> Changes;
  std::vector<std::string> Secrets;
  std::vector<std::string> Apps;  // the applications the run selected
  core::Status Result;
};

// Runs the machine's config items as a dry apply does (no lock, pull, install,
// handler or state change), with files edited by hand compared rather than
// refused, and every node that does not depend on a failed one still run.
// Setup failures are returned; node failures end up in Result.
core::Result<DiffReport> CollectDiff(const core::Context& ctx, ApplyOptions opts);

}  // namespace vessin::engine
