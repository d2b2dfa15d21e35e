/*
 * Merges the repository's current rendering of one recorded file into the copy on disk. runMerge
 * takes the state lock, fills a MergeSession and calls mergeDestination, which either closes an
 * earlier conflict through resolveConflict or fetches the rendering and passes it to mergeWith.
 * Both paths end in recordMerge when the text is clean; it updates the state entry and, for a
 * plain copy, the repository source. The session's callbacks delay rendering and pulling until a
 * step needs them. Entries change in memory during the merge, and runMerge saves them before it
 * commits the sources gathered in ToCommit.
 */
#include "ops/three_way.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/core.h>

#include "core/fsys.hpp"
#include "core/path.hpp"
#include "domain/application.hpp"
#include "engine/setup.hpp"
#include "fs/applier.hpp"
#include "fs/journal.hpp"
#include "log/console.hpp"
#include "ops/common.hpp"
#include "ops/fix_source.hpp"
#include "ops/recorded_diff.hpp"
#include "ops/restore.hpp"
#include "state/hash.hpp"

namespace vessin::ops {

namespace {

void say(std::FILE* out, const std::string& text) {
  std::fputs(text.c_str(), out);
}

// A private directory for the three inputs of git merge-file, removed with
// everything in it when the merge is over.
class ScratchDir {
 public:
  // mkdtemp replaces the X's inside pattern itself, so pattern then names the created directory.
  // On failure path_ stays empty, which the user of the class must test and which makes the
  // destructor do nothing. An unset or empty TMPDIR means /tmp.
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    pattern += "/vessin-merge-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    if (!path_.empty()) (void)core::fsys::removeAll(path_);
  }
  // A copy would remove the directory while the first object still uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// "zsh/files/zshrc" split at '/' gives "zshrc"; a string without c comes back whole. The result
// points into s.
std::string_view afterLast(std::string_view s, char c) {
  std::size_t at = s.rfind(c);
  return at == std::string_view::npos ? s : s.substr(at + 1);
}

// The repository's rendering of dst, or the reason there is none to merge.
struct Theirs {
  // An empty string here is a valid rendering of an empty file; only a missing value means there
  // is nothing to merge, and then Why is set.
  std::optional<std::string> Bytes;
  std::string Why;
};

// Works from the diff report, which lists differences: a listed path yields its new content, while
// an unlisted one counts as equal to the disk only after the checks below rule out other causes.
Theirs renderedFor(const engine::DiffReport& r, const std::string& dst, const std::string& app,
                   const std::string& ours) {
  auto it = std::find_if(r.Changes.begin(), r.Changes.end(),
                         [&dst](const engine::FileChange& c) { return c.Path == dst; });
  if (it != r.Changes.end()) {
    // Only the permission bits differ, so the content on disk is already the rendered one.
    if (it->ModeOnly) return {ours, {}};
    if (it->New.Kind != fs::kindRegular) {
      return {std::nullopt, "the repository no longer renders a file there"};
    }
    return {it->New.Content, {}};
  }
  // This comes after the lookup, so a change that was found is used even when the report as a
  // whole carries an error. Without a listed change, a failed report says nothing about dst.
  if (!r.Result)
    return {std::nullopt, "can't render the repository (" + r.Result.error().message() + ")"};
  if (std::find(r.Apps.begin(), r.Apps.end(), app) == r.Apps.end()) {
    return {std::nullopt, app + " is no longer applied on this machine"};
  }
  return {ours, {}};  // the repository renders what the disk holds
}

// Writes merged bytes over dst, keeping its permission bits.
core::Status writeDestination(MergeSession& s, const std::string& dst, std::string_view bytes) {
  auto st = core::fsys::statPath(dst);
  // The mask drops the file type bits: 0100755 becomes 0755. If stat fails, 0644 is used.
  mode_t mode = st ? (st->st_mode & 07777) : 0644;
  fs::RealApplier applier(s.Logger);
  VESSIN_TRY(applier.WriteRendered(s.Ctx, "merge", dst, bytes, mode));
  return applier.Chmod(s.Ctx, dst, mode);
}

// For a plain copy, makes bytes the repository's source of dst and returns
// its repository-relative path; nothing for any other item (a template, a
// leaf of a tree) or when the source cannot be found.
core::Result<std::optional<std::string>> writeSource(MergeSession& s, const std::string& dst,
                                                     const state::FileEntry& entry,
                                                     std::string_view bytes) {
  if (entry.Strategy != domain::StrategyCopy) return std::nullopt;
  auto src = resolveSrcForDst(s.Cfg.Repo.Path, entry.SourceApp, dst);
  if (!src) return std::nullopt;
  // The exchange empties SyncRepo before calling it, so later sources in the same session do not
  // pull again, not even after a failed pull. It runs before the source is read below, because a
  // pull can change that source.
  if (s.SyncRepo) VESSIN_TRY(std::exchange(s.SyncRepo, nullptr)());
  auto root = core::fsys::realPath(s.Cfg.Repo.Path);
  VESSIN_TRY_ASSIGN(std::string rel, core::path::rel(root ? *root : s.Cfg.Repo.Path, *src));
  auto current = core::fsys::readRegularFile(*src);
  // The source already holds the merged bytes, so there is nothing to write or add to ToCommit,
  // yet the returned path still tells recordMerge that source and disk agree.
  if (current && *current == bytes) return rel;
  VESSIN_TRY(writeBackPort(*src, bytes));
  if (std::find(s.ToCommit.begin(), s.ToCommit.end(), rel) == s.ToCommit.end()) {
    s.ToCommit.push_back(rel);
  }
  return rel;
}

// Records merged bytes (on disk already) as applied. theirs is the rendering
// they took in; when the source now holds them too the entry needs no more.
core::Status recordMerge(MergeSession& s, const std::string& dst, state::FileEntry entry,
                         std::string_view bytes, const std::string& theirs) {
  // The blob is stored first so that an entry is not given a hash whose content the journal failed
  // to take; mergeBase looks it up by that hash next time.
  VESSIN_TRY_ASSIGN(std::string hash, fs::StoreBlob(s.JournalDir, bytes));
  VESSIN_TRY_ASSIGN(std::optional<std::string> rel, writeSource(s, dst, entry, bytes));
  // Read now because entry is moved into the store before the messages are chosen.
  bool tmpl = entry.Strategy == domain::StrategyTemplate;
  entry.Hash = hash;
  entry.Conflict = false;
  // Picks the next merge's base. If a template rendering T merged into the file gives M, Hash
  // becomes the hash of M and Merged that of T, so the hand edits in M still count as local
  // changes against T. Once the source holds M too, Merged is cleared and Hash serves as the base.
  entry.Merged = rel ? "" : theirs;
  entry.AppliedAt = core::toUTC(core::timeNow());
  s.Store.Set(dst, std::move(entry));
  if (rel) {
    say(s.Out, fmt::format("  -> merged into {} and {}; staging for commit\n", dst, *rel));
  } else if (tmpl) {
    say(s.Out, fmt::format("  -> merged into {}; the template is left alone, so apply keeps "
                           "this file until the template renders something new\n",
                           dst));
  } else {
    say(s.Out, fmt::format("  -> merged into {}; the source is left alone, so apply keeps "
                           "this file until the source changes\n",
                           dst));
  }
  return core::ok();
}

// Nothing is rendered or merged here: the text on disk is taken as the resolution, and the hash in
// entry.Merged, set when the markers were written, still names the rendering it took in.
core::Result<MergeOutcome> resolveConflict(MergeSession& s, const std::string& dst,
                                           const state::FileEntry& entry, const std::string& ours) {
  if (hasConflictMarkers(ours)) {
    say(s.Out, fmt::format("  -> {} still holds conflict markers; resolve them first\n", dst));
    return MergeOutcome::Conflict;
  }
  VESSIN_TRY(recordMerge(s, dst, entry, ours, entry.Merged));
  return MergeOutcome::Resolved;
}

core::Result<MergeOutcome> mergeWith(MergeSession& s, const std::string& dst,
                                     const state::FileEntry& entry, const std::string& ours,
                                     const std::string& theirs) {
  std::optional<std::string> base = mergeBase(s.JournalDir, dst, entry);
  if (!base) {
    say(s.Out, "  note: what vessin last wrote here is not kept; merging without a base\n");
  }
  // Against an empty base both texts look wholly added, so regions where they differ become
  // conflicts instead of one side's edit.
  auto merged = mergeTexts(s.Ctx, s.Runner, ours, base.value_or(""), theirs);
  if (!merged) {
    say(s.Out, fmt::format("  -> can't merge ({}); skipping\n", merged.error().message()));
    // A failed merge is reported and ends as Unchanged rather than as an error; neither the file
    // nor the entry has been touched yet.
    return MergeOutcome::Unchanged;
  }
  // Stored before dst is written, so a journal failure leaves the file as it was.
  VESSIN_TRY_ASSIGN(std::string theirsHash, fs::StoreBlob(s.JournalDir, theirs));
  if (merged->Bytes != ours) VESSIN_TRY(writeDestination(s, dst, merged->Bytes));
  if (merged->Conflicts == 0) {
    VESSIN_TRY(recordMerge(s, dst, entry, merged->Bytes, theirsHash));
    return MergeOutcome::Merged;
  }
  // Hash keeps its old value, as the text with markers is not an applied state. Conflict sends the
  // next merge of this file to resolveConflict, which reads Merged.
  state::FileEntry conflicted = entry;
  conflicted.Conflict = true;
  conflicted.Merged = theirsHash;
  s.Store.Set(dst, std::move(conflicted));
  say(s.Out, fmt::format("  -> {} conflict(s) left as markers in {}; resolve them, then run "
                         "`vessin merge {}`\n",
                         merged->Conflicts, dst, dst));
  return MergeOutcome::Conflict;
}

}  // namespace

std::optional<std::string> mergeBase(const std::string& journalDir, const std::string& dst,
                                     const state::FileEntry& entry) {
  const std::string& hash = entry.Merged.empty() ? entry.Hash : entry.Merged;
  // The content is hashed again, so a blob that does not match its name is passed over in favour
  // of a backup.
  if (auto blob = fs::ReadBlob(journalDir, hash); blob && state::HashBytes(*blob) == hash) {
    return std::move(*blob);
  }
  for (const Backup& b : backupsOf(dst)) {
    auto bytes = core::fsys::readRegularFile(b.Path);
    if (bytes && state::HashBytes(*bytes) == hash) return std::move(*bytes);
  }
  return std::nullopt;
}

core::Result<MergedText> mergeTexts(const core::Context& ctx, run::Runner* runner,
                                    std::string_view ours, std::string_view base,
                                    std::string_view theirs) {
  ScratchDir dir;
  // errno still has to be the one mkdtemp left, so this check directly follows the construction of
  // dir.
  if (dir.Path().empty()) return core::wrap(core::sysError(errno), "git merge-file: mkdtemp");
  std::vector<std::string> files;
  // The order fixes the indexes in files: 0 ours, 1 base, 2 theirs, which is the order git
  // merge-file expects for both the paths and the -L labels.
  for (auto [name, bytes] : {std::pair{"ours", ours}, {"base", base}, {"theirs", theirs}}) {
    std::string path = core::path::join({dir.Path(), name});
    VESSIN_TRY(core::fsys::writeFile(path, bytes, 0600));
    files.push_back(std::move(path));
  }
  run::Options opts;
  // With -p the result goes to standard output and the scratch files stay unchanged.
  opts.Name = "git";
  opts.Args = {"merge-file", "-p",         "-L",     "file on disk", "-L",    "last written",
               "-L",         "repository", files[0], files[1],       files[2]};
  auto [res, st] = run::orDefault(runner).Run(ctx, opts);
  if (st) return MergedText{std::move(res.Stdout), 0};
  // The exit status counts the conflicts; a failure to merge exits above 127.
  if (res.Code > 0 && res.Code < 128) return MergedText{std::move(res.Stdout), res.Code};
  // Reached for a failure with a code of 0 or less, or 128 and above; codes 1 to 127 were taken as
  // conflict counts.
  return core::wrap(st.error(), "git merge-file");
}

// Lines of "=======" are not counted, since ordinary text uses them too, for instance to underline
// a heading.
bool hasConflictMarkers(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    for (std::string_view mark : {"<<<<<<<", ">>>>>>>"}) {
      // The mark must start the line and be followed by a space or the line's end: "<<<<<<< file
      // on disk" matches, while eight "<" in a row do not.
      if (line.substr(0, mark.size()) == mark &&
          (line.size() == mark.size() || line[mark.size()] == ' ')) {
        return true;
      }
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

core::Result<MergeOutcome> mergeDestination(MergeSession& s, const std::string& dst) {
  auto entry = s.Store.Get(dst);
  if (!entry) {
    say(s.Out, "  -> not recorded; nothing to merge\n");
    return MergeOutcome::Unchanged;
  }
  if (entry->Seeded ||
      (entry->Strategy != domain::StrategyCopy && entry->Strategy != domain::StrategyTemplate)) {
    say(s.Out, fmt::format("  -> merge not supported for {}; skipping\n",
                           entry->Seeded ? "a create-once file" : entry->Strategy));
    return MergeOutcome::Unchanged;
  }
  auto ours = core::fsys::readRegularFile(dst);
  if (!ours) {
    say(s.Out, fmt::format("  -> nothing to merge into ({})\n", ours.error().message()));
    return MergeOutcome::Unchanged;
  }
  // Checked before rendering, since a resolution needs none and must not merge the rendering in a
  // second time.
  if (entry->Conflict) return resolveConflict(s, dst, *entry, *ours);
  VESSIN_TRY_ASSIGN(const engine::DiffReport* report, s.Render());
  Theirs theirs = renderedFor(*report, dst, entry->SourceApp, *ours);
  if (!theirs.Bytes) {
    say(s.Out, fmt::format("  -> {}; nothing to merge\n", theirs.Why));
    return MergeOutcome::Unchanged;
  }
  return mergeWith(s, dst, *entry, *ours, *theirs.Bytes);
}

core::Status runMerge(const core::Context& ctx, const MergeOptions& o, std::FILE* out) {
  log::Logger logger = log::New(o.Verbose);
  std::string cfgPath = o.ConfigPath.empty() ? config::DefaultPath() : o.ConfigPath;
  VESSIN_TRY_ASSIGN(config::Config cfg, config::Load(cfgPath));
  std::string statePath = cfg.StatePath.empty() ? state::DefaultPath() : cfg.StatePath;
  VESSIN_TRY_ASSIGN(std::string dst, core::fsys::absolute(o.Path));
  VESSIN_TRY_ASSIGN(auto store, engine::LockState(ctx, statePath, logger));
  // Holds the lock until runMerge returns, so saving, committing and pushing happen under it as
  // well.
  StateLockRelease unlock(*store, logger);
  if (!store->Get(dst)) return core::errorf("{} is not tracked", dst);
  // Both outlive the session: Render returns a pointer into rendered, and the session appends to
  // toCommit by reference.
  std::optional<engine::DiffReport> rendered;
  std::vector<std::string> toCommit;
  MergeSession s{ctx,
                 logger,
                 cfg,
                 *store,
                 fs::JournalDir(statePath),
                 out,
                 [&]() -> core::Result<const engine::DiffReport*> {
                   engine::ApplyOptions opts;
                   opts.ConfigPath = cfgPath;
                   opts.Verbose = o.Verbose;
                   opts.Host.NewLogger = diffRunLogger;
                   VESSIN_TRY_ASSIGN(rendered, engine::CollectDiff(ctx, opts));
                   return &*rendered;
                 },
                 [&] { return pullRepoBeforeEdit(ctx, logger, cfg.Repo.Path, o.NoPush); },
                 toCommit};
  say(out, fmt::format("merge: {}\n", dst));
  VESSIN_TRY_ASSIGN(MergeOutcome outcome, mergeDestination(s, dst));
  // A conflict gets here too, so its flag is saved before the error at the end is returned.
  if (auto st = store->Save(); !st) return core::wrap(st.error(), "save state");
  if (!toCommit.empty()) {
    // Pushes out the buffered lines before the commit step can print its own.
    std::fflush(out);
    std::string msg = fmt::format("merge: {}", afterLast(toCommit.front(), '/'));
    VESSIN_TRY(commitAndPush(ctx, logger, cfg.Repo.Path, msg, toCommit, o.NoPush));
  }
  if (outcome == MergeOutcome::Conflict) return core::errorf("merge of {} left conflicts", dst);
  return core::ok();
}

}  // namespace vessin::ops
