/*
 * Walks the user through files that drifted from the recorded state and carries out the answer
 * given for each. runFix loads the configuration, takes the state lock and calls fixLocked, which
 * finds the drifts, lets answerDrifts hand each answer to its choose function, saves the store and
 * finally commits the changed sources. The choose functions share one FixSession, which carries
 * the store, the list of sources to commit, and the pull and the rendering that are made only when
 * an answer first needs them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"
#include "core/time.hpp"
#include "domain/application.hpp"
#include "engine/diff.hpp"
#include "engine/setup.hpp"
#include "fs/applier.hpp"
#include "fs/journal.hpp"
#include "log/console.hpp"
#include "ops/common.hpp"
#include "ops/fix.hpp"
#include "ops/fix_drift.hpp"
#include "ops/fix_source.hpp"
#include "ops/recorded_diff.hpp"
#include "ops/retire.hpp"
#include "ops/three_way.hpp"
#include "state/drift.hpp"
#include "state/hash.hpp"
#include "state/state.hpp"

namespace vessin::ops {

namespace {

// Writes the text as it is, so a percent sign in a path or a diff is not taken for a format
// directive.
void say(std::FILE* out, const std::string& text) {
  std::fputs(text.c_str(), out);
}

// What the answers of one fix session changed.
struct FixSession {
  // The references borrow from fixLocked and its callers, so a session must not outlive the call
  // that built it.
  const core::Context& Ctx;
  const log::Logger& Logger;
  const config::Config& Cfg;
  state::Store& Store;
  LineReader& In;
  std::FILE* Out;
  std::string JournalDir;
  std::vector<std::string> ToCommit;  // repository-relative sources
  // Set when answer g dropped a store entry, so that fixLocked ends with the hint to run apply.
  bool Removed = false;
  // Brings the checkout up to its remote; run once, before the first source write.
  std::function<core::Status()> SyncRepo;
  // What the repository renders now, made at the first d answer.
  std::function<core::Result<engine::DiffReport>()> RenderRepo;
  // Empty until the first successful rendering, then reused by later diff and merge answers, which
  // spares a dry apply of the whole machine each time.
  std::optional<engine::DiffReport> Rendered;
};

// Answer g for a drift of permission bits: the declared bits come back.
core::Status restoreDeclaredMode(FixSession& s, const Drift& d) {
  // The entry is assembled only so that DeclaredMode can read the mode text of the drift; when
  // that yields no bits, 0644 is used. Neither the file's content nor its store entry changes.
  auto bits = state::DeclaredMode(
      state::FileEntry{d.Recorded, d.Strategy, d.SourceApp, {}, d.DeclaredMode});
  fs::RealApplier applier(s.Logger);
  if (auto st = applier.Chmod(s.Ctx, d.Dst, bits.value_or(0644)); !st) {
    return core::wrapf(st.error(), "chmod {}", d.Dst);
  }
  say(s.Out, fmt::format("  -> mode set to {}\n", d.DeclaredMode));
  return core::ok();
}

// Answer g: what sits at the destination goes so that the next apply writes it
// again; a file edited since it was written (any drift but a missing one) is
// moved aside, never deleted.
core::Status chooseGit(FixSession& s, const Drift& d) {
  // Has to come first: a mode drift is cured in place, and the steps below would take the file
  // away.
  if (!d.DeclaredMode.empty()) return restoreDeclaredMode(s, d);
  if (d.Strategy == domain::StrategyMerge) {
    // The file is the application's: only the record goes, so the next apply
    // sets the owned keys again.
    s.Store.Delete(d.Dst);
    say(s.Out, "  -> owned keys will be set again on next `vessin apply`\n");
    s.Removed = true;
    return core::ok();
  }
  // The stored entry is preferred; the one assembled from the drift serves when the store has
  // none.
  auto entry = s.Store.Get(d.Dst);
  fs::RealApplier applier(s.Logger);
  auto gone = retireRecorded(
      s.Ctx, applier, s.Logger, d.Dst,
      entry ? *entry : state::FileEntry{d.Recorded, d.Strategy, d.SourceApp, {}, ""}, false);
  // The record is deleted only after the file is gone, so a failed removal leaves the destination
  // tracked.
  if (!gone) return core::wrapf(gone.error(), "rm {}", d.Dst);
  s.Store.Delete(d.Dst);
  if (gone->MovedAside) {
    say(s.Out, fmt::format("  -> moved aside to {}; will re-create on next `vessin apply`\n",
                           gone->Backup));
  } else {
    say(s.Out, "  -> removed; will re-create on next `vessin apply`\n");
  }
  s.Removed = true;
  return core::ok();
}

// Answer m: the file on disk becomes the new source in the repository. A drift it cannot handle
// gets a message and an ok status, so the session goes on to the next file; only real failures end
// it.
core::Status chooseMachine(FixSession& s, const Drift& d) {
  if (!d.DeclaredMode.empty()) {
    say(s.Out, "  -> machine choice not supported for a mode change; skipping\n");
    return core::ok();
  }
  if (!d.OnDiskKind.empty()) {
    say(s.Out, fmt::format("  -> machine choice not supported for a {}; skipping\n", d.OnDiskKind));
    return core::ok();
  }
  // Copying back needs a source that holds the same bytes as the destination, which is why just
  // the copy strategy goes on.
  if (d.Strategy != "copy") {
    say(s.Out, fmt::format("  -> machine choice not supported for {}; skipping\n", d.Strategy));
    return core::ok();
  }
  auto src = resolveSrcForDst(s.Cfg.Repo.Path, d.SourceApp, d.Dst);
  if (!src) {
    say(s.Out, fmt::format("  -> can't resolve src ({}); skipping\n", src.error().message()));
    return core::ok();
  }
  // Read before the pull, so an unreadable destination fails before the repository is touched.
  auto bytes = core::fsys::readRegularFile(d.Dst);
  if (!bytes) return core::wrapf(bytes.error(), "read {}", d.Dst);
  // The exchange empties SyncRepo before the call, so later answers find it empty and do not pull
  // into a checkout that already holds uncommitted back-ports.
  if (s.SyncRepo) VESSIN_TRY(std::exchange(s.SyncRepo, nullptr)());
  // The root is resolved so that a repository reached through a symbolic link does not give a path
  // with leading ".." steps when the source path is already resolved. If resolving fails, the
  // configured path is used.
  auto root = core::fsys::realPath(s.Cfg.Repo.Path);
  VESSIN_TRY_ASSIGN(std::string rel, core::path::rel(root ? *root : s.Cfg.Repo.Path, *src));
  // Compared after the pull, which may have brought the very same content. A source that cannot be
  // read counts as different and is written.
  auto current = core::fsys::readRegularFile(*src);
  bool same = current && *current == *bytes;
  if (!same) VESSIN_TRY(writeBackPort(*src, *bytes));
  auto old = s.Store.Get(d.Dst);
  // The record is renewed even when nothing was written: the old hash still describes the earlier
  // content, and keeping it would report the same drift again next time. The recorded mode is
  // carried over.
  s.Store.Set(d.Dst, state::FileEntry{state::HashBytes(*bytes), d.Strategy, d.SourceApp,
                                      s.Store.LastApplied().Timestamp, old ? old->Mode : ""});
  if (same) {
    say(s.Out, fmt::format("  -> {} already holds this content; nothing to commit\n", rel));
    return core::ok();
  }
  // Two destinations can come from one source, which must be listed and counted once in the
  // commit.
  if (std::find(s.ToCommit.begin(), s.ToCommit.end(), rel) == s.ToCommit.end()) {
    s.ToCommit.push_back(rel);
  }
  say(s.Out, fmt::format("  -> updated {}; staging for commit\n", rel));
  return core::ok();
}

// What the repository renders now, made once per session.
core::Result<const engine::DiffReport*> rendered(FixSession& s) {
  // Only a success is kept, so after a failure the next diff or merge answer tries again.
  if (!s.Rendered) {
    auto report = s.RenderRepo();
    if (!report) return core::wrap(report.error(), "can't render the repository");
    s.Rendered = std::move(*report);
  }
  // Points into the session, so it stays valid as long as the session and its stored report do.
  return &*s.Rendered;
}

// Answer 3: the repository's rendering merged into the file on disk.
core::Status chooseMerge(FixSession& s, const Drift& d) {
  if (!d.DeclaredMode.empty()) {
    say(s.Out, "  -> merge not supported for a mode change; skipping\n");
    return core::ok();
  }
  MergeSession m{
      s.Ctx,      s.Logger,  s.Cfg, s.Store, s.JournalDir, s.Out, [&s] { return rendered(s); },
      s.SyncRepo, s.ToCommit};
  auto outcome = mergeDestination(m, d.Dst);
  // A pull used up by the merge is marked as used in the session too, so a later machine or merge
  // answer does not pull again.
  if (!m.SyncRepo) s.SyncRepo = nullptr;
  if (!outcome) return outcome.error();
  return core::ok();
}

// Answer d: the repository's rendering of the destination against the
// file on disk. Then the question comes again.
void showDriftDiff(FixSession& s, const Drift& d) {
  auto report = rendered(s);
  if (!report) {
    say(s.Out, fmt::format("  -> {}\n", report.error().message()));
    return;
  }
  const engine::DiffReport& r = **report;
  auto it = std::find_if(r.Changes.begin(), r.Changes.end(),
                         [&d](const engine::FileChange& c) { return c.Path == d.Dst; });
  // A missing change has three explanations, tested in this order. If the rendering failed, the
  // absence proves nothing; if the application is no longer applied, nothing was rendered for it;
  // only then does it mean that both sides agree.
  if (it == r.Changes.end()) {
    if (!r.Result) {
      say(s.Out,
          fmt::format("  -> can't render the repository ({})\n", r.Result.error().message()));
    } else if (std::find(r.Apps.begin(), r.Apps.end(), d.SourceApp) == r.Apps.end()) {
      say(s.Out, fmt::format("  -> {} is no longer applied on this machine; nothing to compare\n",
                             d.SourceApp));
    } else {
      say(s.Out, "  -> the file on disk is what the repository renders now\n");
    }
    return;
  }
  const std::string& now = it->New.Content;
  // Compares the rendering with the hash recorded at the last write. If A was written, the
  // repository now gives B and the disk holds C, the note warns that the diff mixes both changes.
  // A mode-only change has no content to compare.
  if (!it->ModeOnly && state::HashBytes(now) != d.Recorded) {
    say(s.Out, "  note: the repository changed since this file was written\n");
  }
  engine::DiffFormat format{log::ColorEnabled(fileno(s.Out)), false, r.Secrets, true};
  auto text = engine::FormatChange(*it, format);
  if (!text) {
    say(s.Out, fmt::format("  -> can't show the diff ({})\n", text.error().message()));
    return;
  }
  say(s.Out, "  a = the repository's rendering, b = the file on disk\n");
  say(s.Out, *text);
}

// Asks about each drift in turn until all are answered or the user quits.
core::Status answerDrifts(const core::Context& ctx, FixSession& s,
                          const std::vector<Drift>& drifts) {
  for (const Drift& d : drifts) {
    say(s.Out, printDrift(d));
    FixChoice choice = FixChoice::Quit;
    // Answer d changes nothing, so the same drift is asked about again until another answer comes.
    for (;;) {
      VESSIN_TRY_ASSIGN(choice, promptFixDecision(ctx, s.In, s.Out));
      // Checked before the answer is acted on, so a cancelled session does not change one more
      // file.
      VESSIN_TRY(checkCancelled(ctx));
      if (choice != FixChoice::Diff) break;
      showDriftDiff(s, d);
    }
    switch (choice) {
      case FixChoice::Git:
        VESSIN_TRY(chooseGit(s, d));
        break;
      case FixChoice::Machine:
        VESSIN_TRY(chooseMachine(s, d));
        break;
      case FixChoice::Merge:
        VESSIN_TRY(chooseMerge(s, d));
        break;
      case FixChoice::Skip:
        say(s.Out, "  -> skipped\n");
        break;
      case FixChoice::Quit:
        say(s.Out, "quit\n");
        // Quitting is a success, so fixLocked still saves and commits what the earlier answers
        // did.
        return core::ok();
      // The loop above ends only on other answers; this case keeps the switch complete.
      case FixChoice::Diff:
        break;
    }
  }
  return core::ok();
}

// A dry apply of the whole machine, quiet unless verbose, to see what the
// repository renders for each destination.
core::Result<engine::DiffReport> renderMachine(const core::Context& ctx,
                                               const std::string& configPath, bool verbose) {
  engine::ApplyOptions opts;
  opts.ConfigPath = configPath;
  opts.Verbose = verbose;
  opts.Host.NewLogger = diffRunLogger;
  return engine::CollectDiff(ctx, opts);
}

// The caller must hold the state lock, because the store is read, changed over the whole dialogue
// and then written back.
core::Status fixLocked(const core::Context& ctx, const log::Logger& logger,
                       const config::Config& cfg, state::Store& store, bool noPush, const FixIO& io,
                       const std::function<core::Result<engine::DiffReport>()>& render) {
  std::vector<Drift> drifts = findDrifts(store);
  if (drifts.empty()) {
    say(io.Out, "no drift detected\n");
    return core::ok();
  }
  say(io.Out, fmt::format("{} drifted file(s)\n", drifts.size()));
  // The values follow the field order of FixSession, so a new field there needs its place here
  // too. The lambda captures by reference, which holds because the session ends with this
  // function.
  FixSession s{ctx,
               logger,
               cfg,
               store,
               io.In,
               io.Out,
               fs::JournalDir(store.Path()),
               {},
               false,
               [&] { return pullRepoBeforeEdit(ctx, logger, cfg.Repo.Path, noPush); },
               render,
               std::nullopt};
  VESSIN_TRY(answerDrifts(ctx, s, drifts));
  // Saved before the commit, so a failing commit or push does not lose the record of files already
  // removed or copied back.
  if (auto st = store.Save(); !st) return core::wrap(st.error(), "save state");
  if (!s.ToCommit.empty()) {
    std::string msg = fmt::format("fix: back-port machine drift ({} file(s))", s.ToCommit.size());
    // Pushes out the buffered dialogue first, so that messages from the commit do not appear ahead
    // of it.
    std::fflush(io.Out);
    VESSIN_TRY(commitAndPush(ctx, logger, cfg.Repo.Path, msg, s.ToCommit, noPush));
  }
  if (s.Removed) say(s.Out, "\nrun `vessin apply` to re-create files removed by [g]it choices\n");
  return core::ok();
}

}  // namespace

core::Status runFix(const core::Context& ctx, const std::string& configPath, bool verbose,
                    bool noPush, const FixIO& io) {
  log::Logger logger = log::New(verbose);
  VESSIN_TRY_ASSIGN(config::Config cfg,
                    config::Load(configPath.empty() ? config::DefaultPath() : configPath));
  std::string statePath = cfg.StatePath.empty() ? state::DefaultPath() : cfg.StatePath;
  // The lock is taken before drifts are looked for and kept while the user thinks, so no other run
  // can change the state under an open question.
  VESSIN_TRY_ASSIGN(auto store, engine::LockState(ctx, statePath, logger));
  std::string cfgPath = configPath.empty() ? config::DefaultPath() : configPath;
  // The status is kept instead of returned at once, so the flush and the release below also happen
  // after a failure.
  core::Status result = fixLocked(ctx, logger, cfg, *store, noPush, io,
                                  [&] { return renderMachine(ctx, cfgPath, verbose); });
  std::fflush(io.Out);
  if (auto st = store->Release(); !st) {
    // A failed release is only logged and does not replace the outcome of the session.
    logger.warn("state lock release failed", {{"err", st.error()}});
  }
  return result;
}

}  // namespace vessin::ops
