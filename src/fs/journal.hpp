#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "fs/applier.hpp"

// What one apply replaced, kept so that the apply can be undone: for every
// path it touched, what was there before (nothing, a file's content and
// mode, a link's target), the directories it created, the packages it
// installed and the state document it started from. It also keeps what the
// run wrote to each file: that is the base of a later three-way merge with
// the user's edits. Contents live once per hash in a blob directory shared by
// every run; what a run wrote goes into one pack file of that run there
// (<id>.pack), since a first apply writes thousands of files.
namespace vessin::fs {

// What sat at a path before the run touched it.
struct Before {
  std::string Path;
  std::string Kind;  // "missing", "file", "symlink" or "other" (a directory, a device)
  std::string Hash;  // "file": the blob holding the content
  unsigned Mode = 0;
  std::string Target;  // "symlink": the target text
};

// What the run wrote to a path: the blob holding the bytes.
struct Written {
  std::string Path;
  std::string Hash;
};

// One journalled run as read back.
struct JournalRun {
  std::string ID;
  std::string Profile;
  std::optional<std::string> State;  // the state document before the run; none: there was none
  std::vector<Before> Files;         // in the order they were first touched
  std::vector<Written> Wrote;        // the files the run wrote, in the order first written
  std::vector<std::string> Dirs;     // directories the run created, parents first
  std::map<std::string, std::vector<std::string>> Packages;  // manager → packages
};

// Records one run while it happens. Thread-safe.
class Journal {
 public:
  // dir is the journal directory (runs and blobs below it); state the state
  // document before the run.
  Journal(std::string dir, std::string id, std::optional<std::string> state);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const std::string& ID() const { return id_; }
  // Keeps what sits at path now, the first time the path is named in this
  // run; later calls do nothing. Fails when the content cannot be kept.
  core::Status Keep(const std::string& path);
  // Keeps the bytes the run wrote to path (the last write wins). Fails when
  // they cannot be kept.
  core::Status Wrote(const std::string& path, std::string_view bytes);
  // Notes the directories above path that do not exist yet.
  void NoteMissingParents(const std::string& path);
  void NotePackages(const std::string& manager, const std::vector<std::string>& packages);
  // Writes the run's record when it touched anything, then drops the
  // oldest runs beyond keep. The profile names the run in listings. Blobs
  // whose hash is in pinned (what the state records as written) stay even
  // when no remaining run refers to them.
  core::Status Finish(const std::string& profile, int keep,
                      const std::set<std::string>& pinned = {});

 private:
  std::string dir_;
  std::string id_;
  std::optional<std::string> state_;
  std::mutex mu_;
  std::set<std::string> seen_;
  // Directories known to exist (or to be made by this run's writes).
  std::set<std::string> present_;
  std::vector<Before> files_;
  std::vector<Written> wrote_;
  std::unordered_map<std::string, std::size_t> wroteAt_;  // path → its entry in wrote_
  // The run's pack, opened by the first write it keeps, the hashes in it and
  // entries not written out yet. Its own lock: appends need not wait for the
  // bookkeeping above, nor it for them.
  core::Status flushPack();
  std::mutex packMu_;
  int packFd_ = -1;
  std::set<std::string> packed_;
  std::string packBuffer_;
  std::vector<std::string> dirs_;
  std::map<std::string, std::vector<std::string>> packages_;
};

// The journal directory beside a state file.
std::string JournalDir(const std::string& statePath);
// A new run ID: the UTC time to the nanosecond, sortable as text.
std::string NewRunID();
// The IDs of the journalled runs, oldest first.
core::Result<std::vector<std::string>> ListRuns(const std::string& dir);
core::Result<JournalRun> LoadRun(const std::string& dir, const std::string& id);
// The content kept under a hash, as a blob of its own or in a run's pack.
core::Result<std::string> ReadBlob(const std::string& dir, const std::string& hash);
// Keeps bytes under their hash (once) and returns the hash. Fails with
// "journal %s: …" naming the blob when it cannot be written.
core::Result<std::string> StoreBlob(const std::string& dir, std::string_view bytes);
// Deletes a run's record and every blob that neither a remaining run nor
// pinned refers to. The pack of a run that is gone goes too, the contents
// still referred to kept as blobs of their own first.
core::Status DropRun(const std::string& dir, const std::string& id,
                     const std::set<std::string>& pinned = {});

// An applier that keeps, through the journal, what each path held before
// the inner applier changes it.
class JournalingApplier : public Applier {
 public:
  JournalingApplier(std::shared_ptr<const Applier> inner, std::shared_ptr<Journal> journal)
      : inner_(std::move(inner)), journal_(std::move(journal)) {}

  core::Result<PathInfo> Inspect(const core::Context& ctx, const std::string& path,
                                 bool withHash) const override {
    return inner_->Inspect(ctx, path, withHash);
  }
  core::Result<std::string> ReadFile(const core::Context& ctx,
                                     const std::string& path) const override {
    return inner_->ReadFile(ctx, path);
  }
  core::Result<std::vector<core::fsys::DirEntry>> ReadDir(const core::Context& ctx,
                                                          const std::string& path) const override {
    return inner_->ReadDir(ctx, path);
  }
  core::Result<struct stat> Stat(const core::Context& ctx, const std::string& path,
                                 bool follow) const override {
    return inner_->Stat(ctx, path, follow);
  }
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

 private:
  std::shared_ptr<const Applier> inner_;
  std::shared_ptr<Journal> journal_;
};

}  // namespace vessin::fs
