/*
 * Records what a run changes on disk, so that the earlier state can be read back later.
 * JournalingApplier notes a path in the Journal before the inner applier touches it, and notes
 * rendered content after the write has succeeded. Earlier contents are stored at once as single
 * blobs named by their hash, while new contents collect in one pack per run. Finish flushes the
 * pack, writes the run's JSON record and drops the oldest runs; LoadRun and ReadBlob read records
 * and contents back. mu_ guards the lists and packMu_ the pack, and no method holds both at once.
 */
#include "fs/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include <fmt/core.h>

#include "core/fsys.hpp"
#include "core/path.hpp"
#include "state/hash.hpp"

namespace vessin::fs {

namespace {

using Json = nlohmann::json;

std::string runsDir(const std::string& dir) {
  return core::path::join({dir, "runs"});
}
std::string blobsDir(const std::string& dir) {
  return core::path::join({dir, "blobs"});
}
std::string runFile(const std::string& dir, const std::string& id) {
  return core::path::join({runsDir(dir), id + ".json"});
}

std::string packFile(const std::string& dir, const std::string& id) {
  return core::path::join({blobsDir(dir), id + ".pack"});
}

constexpr std::string_view kPackSuffix = ".pack";

bool isPack(const std::string& name) {
  return name.size() > kPackSuffix.size() &&
         name.compare(name.size() - kPackSuffix.size(), kPackSuffix.size(), kPackSuffix) == 0;
}

// The entries of a pack, in order: each a line "<hash> <size>" and then the
// bytes. Calls found(hash, bytes) for each until it returns true; a torn
// entry at the end (a run that was killed) ends the walk.
core::Status walkPack(const std::string& path,
                      const std::function<bool(const std::string&, std::string&&)>& found) {
  VESSIN_TRY_ASSIGN(std::string text, core::fsys::readFile(path));
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t eol = text.find('\n', at);
    if (eol == std::string::npos) break;
    std::string_view head(text.data() + at, eol - at);
    std::size_t space = head.find(' ');
    if (space == std::string_view::npos) break;
    std::size_t size = 0;
    for (char c : head.substr(space + 1)) {
      // A size that is not a number counts as damage, not as a torn end, so it fails the walk
      // instead of ending it quietly.
      if (c < '0' || c > '9') return core::errorf("journal {}: bad entry at {}", path, at);
      size = size * 10 + static_cast<std::size_t>(c - '0');
    }
    // eol lies inside text, so the subtraction cannot wrap. With a head line "h 5" and only 3
    // bytes after its newline, 5 > 3 marks the entry as torn.
    if (size > text.size() - eol - 1) break;
    if (found(std::string(head.substr(0, space)), text.substr(eol + 1, size))) break;
    // Nothing separates the bytes from the next head line. For "h 2" at offset 0, eol is 3 and the
    // next entry starts at 6.
    at = eol + 1 + size;
  }
  return core::ok();
}

Json toJson(const Before& b) {
  Json j = {{"path", b.Path}, {"kind", b.Kind}};
  if (!b.Hash.empty()) j["hash"] = b.Hash;
  if (b.Kind == "file") j["mode"] = b.Mode;
  if (b.Kind == "symlink") j["target"] = b.Target;
  return j;
}

}  // namespace

Journal::Journal(std::string dir, std::string id, std::optional<std::string> state)
    : dir_(std::move(dir)), id_(std::move(id)), state_(std::move(state)) {}

// Only the first call for a path records it, since a later one would find the run's own output.
// The lock is let go while the file is read and stored, so that other paths need not wait; files_
// is therefore in order of completion, not of the calls.
core::Status Journal::Keep(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!seen_.insert(path).second) return core::ok();
  }
  Before b{path, "missing", "", 0, ""};
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      auto bytes = core::fsys::readFile(path);
      if (!bytes) return core::wrapf(bytes.error(), "journal {}", path);
      b.Kind = "file";
      b.Hash = state::HashBytes(*bytes);
      // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: 0100644
      // becomes 0644.
      b.Mode = st.st_mode & 07777;
      if (auto kept = StoreBlob(dir_, *bytes); !kept) {
        return core::wrapf(kept.error(), "journal {}", path);
      }
    } else if (S_ISLNK(st.st_mode)) {
      auto target = core::fsys::readLink(path);
      if (!target) return core::wrapf(target.error(), "journal {}", path);
      b.Kind = "symlink";
      b.Target = *target;
    } else {
      b.Kind = "other";
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  files_.push_back(std::move(b));
  return core::ok();
}

Journal::~Journal() {
  // Covers a journal that never reached Finish. After a successful Finish the buffer is empty and
  // packFd_ is -1, so there is nothing left to write or close.
  std::lock_guard<std::mutex> lock(packMu_);
  (void)flushPack();
  if (packFd_ >= 0) ::close(packFd_);
}

// Entries are written out in batches of this many bytes, and when the run ends.
constexpr std::size_t kPackBatch = std::size_t{256} * 1024;

// The caller must hold packMu_. The file is opened for the first batch with something in it, so a
// run that writes no content leaves no pack.
core::Status Journal::flushPack() {
  if (packBuffer_.empty()) return core::ok();
  std::string pack = packFile(dir_, id_);
  if (packFd_ < 0) {
    VESSIN_TRY(core::fsys::mkdirAll(blobsDir(dir_), 0700));
    packFd_ = ::open(pack.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (packFd_ < 0) return core::wrapf(core::sysError(errno), "journal {}", pack);
  }
  core::Status st = core::fsys::writeAll(packFd_, packBuffer_);
  packBuffer_.clear();
  if (!st) return core::wrapf(st.error(), "journal {}", pack);
  return core::ok();
}

core::Status Journal::Wrote(const std::string& path, std::string_view bytes) {
  std::string hash = state::HashBytes(bytes);
  {
    std::lock_guard<std::mutex> lock(packMu_);
    // A content goes into the pack once per run, however many paths hold it. The size in the head
    // line lets walkPack step over bytes that contain newlines themselves.
    if (packed_.insert(hash).second) {
      packBuffer_ += fmt::format("{} {}\n", hash, bytes.size());
      packBuffer_.append(bytes);
      if (packBuffer_.size() >= kPackBatch) VESSIN_TRY(flushPack());
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // wroteAt_ maps a path to its index in wrote_. A second write to the same path replaces the hash
  // there, so the record names the last content and lists the path once.
  auto [at, added] = wroteAt_.emplace(path, wrote_.size());
  if (added) {
    wrote_.push_back(Written{path, std::move(hash)});
  } else {
    wrote_[at->second].Hash = std::move(hash);
  }
  return core::ok();
}

// Must run before the inner applier creates the directories, or they would look as if they had
// been there before. Walks up from path to the first directory that exists: for /a/b/c/f with only
// /a present, missing becomes /a/b/c, /a/b.
void Journal::NoteMissingParents(const std::string& path) {
  std::vector<std::string> missing;
  std::string d = core::path::dir(path);
  for (; d != "/" && d != "." && !d.empty(); d = core::path::dir(d)) {
    {
      // Most files of a run share their directories with others.
      std::lock_guard<std::mutex> lock(mu_);
      if (present_.count(d) != 0) break;
    }
    if (core::fsys::lstatPath(d)) break;
    missing.push_back(d);
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (d != "/" && d != "." && !d.empty()) present_.insert(d);
  // Reversed, so that a parent is added before its children: /a/b, then /a/b/c. Another thread may
  // have added the same directory since the walk, hence the search.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (std::find(dirs_.begin(), dirs_.end(), *it) == dirs_.end()) dirs_.push_back(*it);
    // Made by the write that follows, if it succeeds; noted once either way.
    present_.insert(*it);
  }
}

void Journal::NotePackages(const std::string& manager, const std::vector<std::string>& packages) {
  std::lock_guard<std::mutex> lock(mu_);
  // Even an empty list creates the manager's entry, and that is enough for Finish to write a
  // record.
  auto& list = packages_[manager];
  list.insert(list.end(), packages.begin(), packages.end());
}

core::Status Journal::Finish(const std::string& profile, int keep,
                             const std::set<std::string>& pinned) {
  {
    std::lock_guard<std::mutex> lock(packMu_);
    // The result is held back so that the descriptor is closed before an error returns. The flush
    // comes before the record is written, so a record on disk does not name content that is still
    // in the buffer.
    core::Status flushed = flushPack();
    if (packFd_ >= 0) {
      ::close(packFd_);
      packFd_ = -1;
    }
    VESSIN_TRY(flushed);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // A run killed while writing here left its temporaries behind; runs hold
  // the state lock, so nobody else is writing them now.
  for (const std::string& sub : {runsDir(dir_), blobsDir(dir_)}) {
    auto entries = core::fsys::readDir(sub);
    if (!entries) continue;
    for (const auto& e : *entries) {
      const std::string suffix = ".vessin-tmp";
      if (e.Name.size() > suffix.size() &&
          e.Name.compare(e.Name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        (void)core::fsys::removePath(core::path::join({sub, e.Name}));
      }
    }
  }
  if (files_.empty() && dirs_.empty() && packages_.empty()) return core::ok();
  Json files = Json::array();
  for (const auto& b : files_)
    files.push_back(toJson(b));
  Json wrote = Json::array();
  for (const auto& w : wrote_)
    wrote.push_back(Json{{"path", w.Path}, {"hash", w.Hash}});
  Json doc = {{"id", id_},      {"profile", profile}, {"files", files},
              {"wrote", wrote}, {"dirs", dirs_},      {"packages", packages_}};
  // null means that no state was given, which LoadRun keeps apart from an empty text.
  doc["state"] = state_ ? Json(*state_) : Json(nullptr);
  VESSIN_TRY(core::fsys::mkdirAll(runsDir(dir_), 0700));
  VESSIN_TRY(core::fsys::writeAtomic(runFile(dir_, id_), doc.dump(1)));
  VESSIN_TRY_ASSIGN(std::vector<std::string> runs, ListRuns(dir_));
  // runs is sorted oldest first and includes the one just written. With 5 runs and keep 2, i takes
  // 0, 1 and 2, so the newest 2 stay; a keep of 0 or less drops none.
  for (std::size_t i = 0; keep > 0 && i + static_cast<std::size_t>(keep) < runs.size(); i++) {
    VESSIN_TRY(DropRun(dir_, runs[i], pinned));
  }
  return core::ok();
}

std::string JournalDir(const std::string& statePath) {
  return core::path::join({core::path::dir(statePath), "journal"});
}

std::string NewRunID() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  struct tm t {};
  gmtime_r(&secs, &t);
  // Zero-padded UTC fields of fixed width make the order of names the order of time, which
  // ListRuns and the pruning in Finish need. A time 5 ns past a second ends in .000000005Z.
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:09d}Z", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ns % 1000000000);
}

core::Result<std::vector<std::string>> ListRuns(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = core::fsys::readDir(runsDir(dir));
  if (!entries) {
    if (core::isNotExist(entries.error())) return out;
    return entries.error();
  }
  for (const auto& e : *entries) {
    if (!e.IsRegular || e.Name.size() <= 5) continue;
    if (e.Name.compare(e.Name.size() - 5, 5, ".json") != 0) continue;
    out.push_back(e.Name.substr(0, e.Name.size() - 5));
  }
  return out;  // readDir sorts by name, and names sort by time
}

core::Result<JournalRun> LoadRun(const std::string& dir, const std::string& id) {
  std::string file = runFile(dir, id);
  VESSIN_TRY_ASSIGN(std::string text, core::fsys::readFile(file));
  // at throws for a missing key and get for a wrong type, so one handler turns both into a decode
  // error; value supplies a default for an absent key instead.
  try {
    Json doc = Json::parse(text);
    JournalRun run;
    run.ID = doc.at("id").get<std::string>();
    run.Profile = doc.at("profile").get<std::string>();
    if (!doc.at("state").is_null()) run.State = doc.at("state").get<std::string>();
    for (const auto& f : doc.at("files")) {
      Before b;
      b.Path = f.at("path").get<std::string>();
      b.Kind = f.at("kind").get<std::string>();
      b.Hash = f.value("hash", "");
      b.Mode = f.value("mode", 0u);
      b.Target = f.value("target", "");
      run.Files.push_back(std::move(b));
    }
    // Records written before runs kept their writes have none.
    for (const auto& w : doc.value("wrote", Json::array())) {
      run.Wrote.push_back(
          Written{w.at("path").get<std::string>(), w.at("hash").get<std::string>()});
    }
    run.Dirs = doc.at("dirs").get<std::vector<std::string>>();
    run.Packages = doc.at("packages").get<std::map<std::string, std::vector<std::string>>>();
    return run;
  } catch (const std::exception& e) {
    return core::errorf("decode {}: {}", file, e.what());
  }
}

core::Result<std::string> ReadBlob(const std::string& dir, const std::string& hash) {
  auto loose = core::fsys::readFile(core::path::join({blobsDir(dir), hash}));
  // Only a missing blob leads on to the packs; another read error is returned as it is.
  if (loose || !core::isNotExist(loose.error())) return loose;
  auto entries = core::fsys::readDir(blobsDir(dir));
  if (!entries) return loose;
  // The newest pack first: the content a merge wants was most likely written last.
  for (auto e = entries->rbegin(); e != entries->rend(); ++e) {
    if (!isPack(e->Name)) continue;
    std::optional<std::string> bytes;
    auto walked = walkPack(core::path::join({blobsDir(dir), e->Name}),
                           [&](const std::string& h, std::string&& b) {
                             if (h != hash) return false;
                             bytes = std::move(b);
                             return true;
                           });
    if (bytes) return std::move(*bytes);
    (void)walked;  // an unreadable pack is passed over like one without the hash
  }
  return loose;
}

core::Result<std::string> StoreBlob(const std::string& dir, std::string_view bytes) {
  std::string hash = state::HashBytes(bytes);
  std::string blob = core::path::join({blobsDir(dir), hash});
  // Two files with the same bytes, written at once, share one blob and its
  // temporary name: one writer at a time. Other processes wait for the state
  // lock before they write.
  static std::mutex writing[16];
  // Equal hashes have the same first character and so share a mutex. Different ones may share it
  // too, which costs only a wait.
  std::lock_guard<std::mutex> lock(writing[static_cast<unsigned char>(hash[0]) % 16]);
  if (core::fsys::exists(blob)) return hash;
  core::fsys::AtomicWriteOptions opts;
  opts.Mode = 0600;
  core::fsys::AtomicStep step{};
  auto w = core::fsys::writeAtomic(blob, bytes, opts, &step);
  if (!w && step == core::fsys::AtomicStep::Open && w.error().findErrno() == ENOENT) {
    // The first blob of a journal makes its directory.
    VESSIN_TRY(core::fsys::mkdirAll(blobsDir(dir), 0700));
    w = core::fsys::writeAtomic(blob, bytes, opts);
  }
  if (!w) return core::wrapf(w.error(), "journal {}", blob);
  return hash;
}

namespace {

// Keeps the contents of a pack that are still referred to as blobs of their
// own, so that the pack can go.
core::Status salvagePack(const std::string& dir, const std::string& pack,
                         const std::set<std::string>& used) {
  core::Status kept = core::ok();
  VESSIN_TRY(walkPack(pack, [&](const std::string& hash, std::string&& bytes) {
    // Returning false goes on to the next entry. Content that no longer matches its hash is left
    // behind, since a blob is looked up by that name.
    if (used.count(hash) == 0 || state::HashBytes(bytes) != hash) return false;
    if (auto st = StoreBlob(dir, bytes); !st) kept = st.error();
    return !kept;
  }));
  return kept;
}

}  // namespace

core::Status DropRun(const std::string& dir, const std::string& id,
                     const std::set<std::string>& pinned) {
  // The record goes first so that ListRuns below no longer counts it. used then gathers the hashes
  // named by the pinned set and the remaining records; if one of those records cannot be loaded,
  // the call ends before a blob is removed.
  VESSIN_TRY(core::fsys::removePath(runFile(dir, id)));
  std::set<std::string> used = pinned;
  VESSIN_TRY_ASSIGN(std::vector<std::string> runs, ListRuns(dir));
  for (const auto& other : runs) {
    VESSIN_TRY_ASSIGN(JournalRun r, LoadRun(dir, other));
    for (const auto& b : r.Files) {
      if (!b.Hash.empty()) used.insert(b.Hash);
    }
    for (const auto& w : r.Wrote)
      used.insert(w.Hash);
  }
  auto blobs = core::fsys::readDir(blobsDir(dir));
  if (!blobs) return core::ok();
  std::set<std::string> remaining(runs.begin(), runs.end());
  for (const auto& e : *blobs) {
    std::string path = core::path::join({blobsDir(dir), e.Name});
    if (isPack(e.Name)) {
      // A pack whose run still has its record stays whole. Others, among them packs of runs that
      // ended without a record, go once their used contents are saved; an error while saving
      // returns before the pack is removed.
      if (remaining.count(e.Name.substr(0, e.Name.size() - kPackSuffix.size())) != 0) continue;
      VESSIN_TRY(salvagePack(dir, path, used));
    } else if (used.count(e.Name) != 0) {
      continue;
    }
    (void)core::fsys::removePath(path);
  }
  return core::ok();
}

core::Result<std::string> JournalingApplier::MoveAside(const core::Context& ctx,
                                                       const std::string& path) const {
  // Keep must come first: after the inner call the old content is no longer at path. If Keep
  // fails, nothing is moved.
  VESSIN_TRY(journal_->Keep(path));
  return inner_->MoveAside(ctx, path);
}

core::Status JournalingApplier::Remove(const core::Context& ctx, const std::string& path) const {
  VESSIN_TRY(journal_->Keep(path));
  return inner_->Remove(ctx, path);
}

core::Status JournalingApplier::Symlink(const core::Context& ctx, const std::string& src,
                                        const std::string& dst) const {
  VESSIN_TRY(journal_->Keep(dst));
  journal_->NoteMissingParents(dst);
  return inner_->Symlink(ctx, src, dst);
}

core::Status JournalingApplier::WriteRendered(const core::Context& ctx, std::string_view verb,
                                              const std::string& dst, std::string_view bytes,
                                              mode_t mode) const {
  VESSIN_TRY(journal_->Keep(dst));
  journal_->NoteMissingParents(dst);
  // Wrote follows only a successful write, so the record does not list content that never reached
  // dst.
  VESSIN_TRY(inner_->WriteRendered(ctx, verb, dst, bytes, mode));
  return journal_->Wrote(dst, bytes);
}

core::Status JournalingApplier::Chmod(const core::Context& ctx, const std::string& dst,
                                      mode_t mode) const {
  VESSIN_TRY(journal_->Keep(dst));
  return inner_->Chmod(ctx, dst, mode);
}

core::Status JournalingApplier::MakeParents(const core::Context& ctx, const std::string& path,
                                            mode_t dirMode) const {
  // path itself is not changed here, so only its missing directories are noted.
  journal_->NoteMissingParents(path);
  return inner_->MakeParents(ctx, path, dirMode);
}

}  // namespace vessin::fs
