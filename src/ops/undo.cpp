/*
 * Undoes the newest journalled apply by walking its records backwards and putting each path back
 * as it was. Each record is first compared with the disk: a path already in its earlier condition
 * is skipped, and one that no longer matches the state's entries is moved aside before anything is
 * written there. The state file is rewritten after the files, and the run leaves the journal last.
 * An undo that stops midway can therefore be started again and skips what it has already restored.
 * Listing the runs takes no lock; everything that changes the disk happens under the state lock.
 */
#include "ops/undo.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>

#include <fmt/core.h>

#include "config/config.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"
#include "engine/setup.hpp"
#include "fs/applier.hpp"
#include "fs/journal.hpp"
#include "log/console.hpp"
#include "ops/common.hpp"
#include "state/drift.hpp"
#include "state/hash.hpp"
#include "state/state.hpp"

namespace vessin::ops {

namespace {

// Whether the path holds exactly what the journal kept from before the run.
bool sameAsBefore(const fs::Before& b) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling symlink still counts as existing and a link to a
  // regular file is not taken for that file.
  bool exists = ::lstat(b.Path.c_str(), &st) == 0;
  if (b.Kind == "missing") return !exists;
  if (!exists) return false;
  if (b.Kind == "symlink") {
    auto target = core::fsys::readLink(b.Path);
    return S_ISLNK(st.st_mode) && target && *target == b.Target;
  }
  if (b.Kind == "file") {
    // The type and mode are compared before the hash, which saves reading a file that already
    // differs. The mask keeps setuid, setgid and sticky, so 04755 and 0755 count as different.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != b.Mode) return false;
    auto hash = state::HashFile(b.Path);
    return hash && *hash == b.Hash;
  }
  return false;
}

// Whether the path holds what the undone run recorded for it (or nothing).
bool leftByRun(const std::string& path, const std::map<std::string, state::FileEntry>& entries) {
  struct stat st {};
  // An absent path holds nothing that an undo could destroy, so it needs no moving aside.
  if (::lstat(path.c_str(), &st) != 0) return true;
  auto e = entries.find(path);
  if (e == entries.end()) return false;
  // The content is observed with the entry's own strategy and keys, so that its hash can be
  // compared with the recorded one.
  auto now = state::Observe(path, e->second.Strategy, e->second.Keys);
  return now && !now->Missing && now->OtherKind.empty() && now->Hash == e->second.Hash;
}

core::Status restore(const std::string& dir, const fs::Before& b) {
  if (b.Kind == "file") {
    VESSIN_TRY_ASSIGN(std::string bytes, fs::ReadBlob(dir, b.Hash));
    core::fsys::AtomicWriteOptions opts;
    // The write gets the plain permission bits and the chmod below sets the full mode: 04755 is
    // written as 0755, then becomes 04755.
    opts.Mode = b.Mode & 0777;
    VESSIN_TRY(core::fsys::writeAtomic(b.Path, bytes, opts));
    if (::chmod(b.Path.c_str(), b.Mode) != 0) {
      return core::wrapf(core::sysError(errno), "chmod {}", b.Path);
    }
    return core::ok();
  }
  if (b.Kind == "symlink") {
    // symlink() fails on a name that exists, so a leftover temporary is removed first. The new
    // link is made beside the path and renamed over it, which leaves no moment without an entry
    // there.
    std::string tmp = b.Path + ".vessin-tmp";
    (void)core::fsys::removePath(tmp);
    if (::symlink(b.Target.c_str(), tmp.c_str()) != 0) {
      return core::wrapf(core::sysError(errno), "symlink {}", b.Path);
    }
    return core::fsys::renamePath(tmp, b.Path);
  }
  return core::ok();
}

// The hashes the state at statePath records: the contents a later merge
// takes as its base, whose blobs outlive the runs that wrote them.
std::set<std::string> recordedHashes(const std::string& statePath) {
  // A state that cannot be loaded gives an empty set, not an error.
  std::set<std::string> out;
  if (auto store = state::Load(statePath)) {
    for (const auto& [path, entry] : (*store)->Files()) {
      out.insert(entry.Hash);
      if (!entry.Merged.empty()) out.insert(entry.Merged);
    }
  }
  return out;
}

void printPackages(std::FILE* out, const fs::JournalRun& run) {
  std::string line = "package installs are not undone";
  if (run.Packages.empty()) {
    std::fprintf(out, "%s\n", line.c_str());
    return;
  }
  std::fprintf(out, "%s; this apply installed:\n", line.c_str());
  for (const auto& [manager, names] : run.Packages) {
    std::string joined;
    for (const auto& n : names)
      joined += " " + n;
    std::fprintf(out, "  %s:%s\n", manager.c_str(), joined.c_str());
  }
}

}  // namespace

core::Status runUndo(const core::Context& ctx, const UndoOptions& o, std::FILE* out) {
  log::Logger logger = log::New(o.Verbose);
  VESSIN_TRY_ASSIGN(config::Config cfg,
                    config::Load(o.ConfigPath.empty() ? config::DefaultPath() : o.ConfigPath));
  std::string statePath = cfg.StatePath.empty() ? state::DefaultPath() : cfg.StatePath;
  const std::string dir = fs::JournalDir(statePath);
  VESSIN_TRY_ASSIGN(std::vector<std::string> runs, fs::ListRuns(dir));
  if (o.List) {
    if (runs.empty()) std::fprintf(out, "no applies to undo\n");
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
      VESSIN_TRY_ASSIGN(fs::JournalRun r, fs::LoadRun(dir, *it));
      std::fprintf(out, "%s  %s  %zu file(s)\n", r.ID.c_str(), r.Profile.c_str(), r.Files.size());
    }
    return core::ok();
  }
  VESSIN_TRY_ASSIGN(std::unique_ptr<state::Store> store, engine::LockState(ctx, statePath, logger));
  // Declared after the store, so it is destroyed before the store it refers to, on early returns
  // too.
  StateLockRelease unlock(*store, logger);
  // Listed again under the lock: an apply may have finished meanwhile.
  VESSIN_TRY_ASSIGN(runs, fs::ListRuns(dir));
  if (runs.empty()) return core::Error("nothing to undo: no apply is journalled");
  VESSIN_TRY_ASSIGN(fs::JournalRun run, fs::LoadRun(dir, runs.back()));

  // A copy of what the state records before anything is restored; leftByRun judges every path
  // against it.
  const auto entries = store->Files();
  fs::RealApplier applier(logger);
  int restored = 0, removed = 0, aside = 0;
  for (auto it = run.Files.rbegin(); it != run.Files.rend(); ++it) {
    const fs::Before& b = *it;
    // Returning here leaves the state file and the journalled run in place, so the same run can be
    // undone again.
    VESSIN_TRY(checkCancelled(ctx));
    if (sameAsBefore(b)) continue;
    struct stat st {};
    bool exists = ::lstat(b.Path.c_str(), &st) == 0;
    if (exists && !leftByRun(b.Path, entries)) {
      VESSIN_TRY_ASSIGN(std::string backup, applier.MoveAside(ctx, b.Path));
      logger.warn("file changed since the apply being undone; moved aside",
                  {{"path", b.Path}, {"backup", backup}});
      aside++;
      // The path is free now, so the checks below must not act on the stale stat result.
      exists = false;
    }
    if (b.Kind == "missing") {
      if (exists && !S_ISDIR(st.st_mode)) {
        VESSIN_TRY(core::fsys::removePath(b.Path));
        removed++;
      }
      continue;
    }
    if (b.Kind == "other") {
      logger.warn("cannot restore what was there before (not a file or link)", {{"path", b.Path}});
      continue;
    }
    if (exists && S_ISDIR(st.st_mode)) {
      logger.warn("a directory now stands where a file was; left alone", {{"path", b.Path}});
      continue;
    }
    VESSIN_TRY(restore(dir, b));
    restored++;
  }
  // Walked in reverse, so a directory recorded after its parent goes before it; rmdir would refuse
  // a parent that still holds it.
  for (auto it = run.Dirs.rbegin(); it != run.Dirs.rend(); ++it) {
    (void)::rmdir(it->c_str());  // only when empty: anything else put there stays
  }
  // Without a kept document there was no state to return to, so the file itself goes.
  if (run.State) {
    VESSIN_TRY(core::fsys::writeAtomic(statePath, *run.State, {0600, true}));
  } else {
    VESSIN_TRY(core::fsys::removePath(statePath));
  }
  // The state file has been put back by now, so the hashes passed are those of the restored state.
  // Dropping the run any earlier would leave nothing to retry from if a step above failed.
  VESSIN_TRY(fs::DropRun(dir, run.ID, recordedHashes(statePath)));
  std::fprintf(out, "undid apply %s (profile %s): %d restored, %d removed, %d moved aside\n",
               run.ID.c_str(), run.Profile.c_str(), restored, removed, aside);
  printPackages(out, run);
  return core::ok();
}

}  // namespace vessin::ops
