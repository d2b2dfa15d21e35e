#pragma once

#include <ctime>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/fsys.hpp"
#include "core/result.hpp"
#include "core/time.hpp"

namespace vessin::state {

// The only state document version this program reads and writes.
inline constexpr int64_t kSchemaVersion = 1;

// The most recent full reconcile. A zero Timestamp means no run was recorded.
// Changed counts the items the run changed; Partial says the run left out
// steps it could not do unattended (an install that needs a password). Both
// are written only when set, so documents without them read as before.
struct AppliedRun {
  std::string ProfileName;
  core::Time Timestamp;
  bool Success = false;
  int64_t Changed = 0;
  bool Partial = false;
};

// What was materialised at one destination: the hash of what was written (for
// "symlink", of the link target text), the strategy, the declaring app and when,
// and the permission bits the item declares as four octal digits ("0644"; empty
// when it declares none: "mode" is then left out of the document). A seeded
// entry ("seeded": true, written only when set) is a create-once file: it
// belongs to the user since it was written, so its hash is never compared.
// A "merge" entry records in Keys (written only when set) the keys it owns
// inside a file the application also writes; its hash covers their values
// only. Stamp (written only when set) is what the file's metadata said when
// its content was known to have Hash; see StampOf in state/drift.hpp.
// A three-way merge of the repository's rendering into a file edited by hand
// records in Merged (written only when set) the hash of the rendering it took
// in: while the repository still renders exactly that, the merged file on
// disk is what apply keeps. Conflict ("conflict": true) says the merge left
// conflict markers in the file; Hash then still holds the merge's base.
// SourceStamp (written only when set) is the stamp of a copy item's source
// file when it was known to hold Hash: while it holds, apply knows what the
// source holds without reading it.
struct FileEntry {
  std::string Hash;
  std::string Strategy;
  std::string SourceApp;
  core::Time AppliedAt;
  std::string Mode{};
  bool Seeded{};
  std::string Keys{};
  std::string Stamp{};
  std::string Merged{};
  bool Conflict{};
  std::string SourceStamp{};
};

// A handler that was notified but has not run successfully yet: its run
// failed or was cancelled, or the handler itself failed.
struct PendingHandler {
  std::string App;
  std::string Name;
  friend bool operator==(const PendingHandler& a, const PendingHandler& b) {
    return a.App == b.App && a.Name == b.Name;
  }
};

// The state document: destination path → entry, kept sorted, and the
// handlers still owed a run ("pending_handlers", written only when there are
// any, so documents without it read and write as before).
struct State {
  int64_t SchemaVersion = kSchemaVersion;
  AppliedRun LastApplied;
  std::map<std::string, FileEntry> Files;
  std::vector<PendingHandler> PendingHandlers;
};

// Called once when the lock has been busy for about a second, with the pid
// the holder wrote into the lock file (0 when unknown).
using LockWaitFn = std::function<void(long pid)>;

// A loaded (and possibly locked) state file. Get/Set/Delete/Files/LastApplied/
// SetLastApplied may be called from many threads at once; Save and Release
// from one thread once that work is over. The destructor drops a lock still held.
class Store {
 public:
  // A store with a fresh document (version 1, no files). An empty path makes
  // a store that cannot be saved.
  explicit Store(std::string path = {}, State data = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }
  // When the state file was last written, as it was when loaded (zero for a
  // store that had no file): stamps are trusted only when older than this.
  const timespec& WrittenAt() const { return writtenAt_; }
  // Whether this store holds the inter-process lock.
  bool Locked() const { return static_cast<bool>(lockFd_); }

  // The entry of a destination, by value.
  std::optional<FileEntry> Get(const std::string& dst) const;
  // Inserts or replaces the entry of a destination.
  void Set(const std::string& dst, FileEntry entry);
  // Removes the entry of a destination; an absent one is no error.
  void Delete(const std::string& dst);
  // A snapshot of every entry.
  std::map<std::string, FileEntry> Files() const;
  void SetLastApplied(AppliedRun run);
  AppliedRun LastApplied() const;
  // The handlers still owed a run, in the order they were notified.
  std::vector<PendingHandler> PendingHandlers() const;
  void SetPendingHandlers(std::vector<PendingHandler> pending);

  // Writes the document through a temporary sibling and a rename, so the file
  // always holds the old or the new document. "state: store has no path" when
  // the store has none; "mkdir state dir: …", "marshal state: …", "open %s: …",
  // "write %s: …", "close %s: …" and "rename %s -> %s: …" otherwise.
  core::Status Save();

  // Drops the lock. Safe to call when no lock is held; returns the close result.
  core::Status Release();

 private:
  friend core::Result<std::unique_ptr<Store>> Load(const std::string& path);
  friend core::Result<std::unique_ptr<Store>> LoadAndLock(const core::Context& ctx,
                                                          const std::string& path,
                                                          const LockWaitFn& onWait);

  std::string path_;
  mutable std::mutex mu_;
  State data_;
  // The latest change time (ns) among the stamps set since loading.
  int64_t newestStamp_ = 0;
  timespec writtenAt_{};
  core::fsys::UniqueFd lockFd_;
};

// Where the state file lives: $XDG_STATE_HOME/vessin/state.json, else
// $HOME/.local/state/vessin/state.json, else "vessin.state.json".
std::string DefaultPath();

// Reads the state file without locking. A missing file gives a fresh store
// and creates nothing. Fails with "read %s: …", "decode %s: …" or
// "state %s: schema version %d not supported (want 1)".
core::Result<std::unique_ptr<Store>> Load(const std::string& path);

// Creates the file's directory, takes an exclusive lock on path + ".lock"
// (waiting as long as another process holds it, or until ctx ends), writes
// this process's pid into the lock file, then loads. While the lock stays
// busy, onWait (when set) is called once, after about a second, with the
// holder's pid. The store holds the lock until Release or its destruction.
// Fails with "mkdir state dir: …", "open lock %s: …", "flock %s: …", ctx's
// error when it ends first (also when it ended just as the lock was taken;
// the lock is then dropped again) or Load's error (the lock then dropped).
core::Result<std::unique_ptr<Store>> LoadAndLock(const core::Context& ctx, const std::string& path,
                                                 const LockWaitFn& onWait = {});
// LoadAndLock with a context that never ends and no wait notice.
core::Result<std::unique_ptr<Store>> LoadAndLock(const std::string& path);

}  // namespace vessin::state
