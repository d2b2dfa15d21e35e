/*
 * Walks the files whose disk content no longer matches the recorded state and settles each one by
 * the user's answer. runFix loads the configuration and holds the state lock while fixLocked finds
 * the drifts, asks about them and finishes up. The answers share one FixSession: they act on files
 * and on the in-memory store at once, but saving the state and committing wait until the questions
 * are over. The state is saved before the commit.
 */
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/common.hpp"
#include "cli/fix_drift.hpp"
#include "cli/fix_source.hpp"
#include "config/config.hpp"
#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"
#include "engine/setup.hpp"
#include "log/console.hpp"
#include "state/hash.hpp"
#include "state/state.hpp"

namespace vessin::cli {

namespace {

const char* const kFixLong =
    "fix walks every state-tracked file, compares it to disk, and for\n"
    "each drift asks how to reconcile.\n"
    "\n"
    "  [g]it      Remove the drifted file. Run 'vessin apply' afterward\n"
    "             to re-create from the source. Works for every strategy.\n"
    "  [m]achine  Make the on-disk content the new truth in the repo.\n"
    "             Only valid for plain (single-file) copy strategy:\n"
    "             tree-copy leaves, templates, symlinks, downloads, and\n"
    "             unarchives can't be back-ported.\n"
    "  [s]kip     Leave both as-is.\n"
    "  [q]uit     Stop processing; commit any \"m\" choices made so far.\n"
    "\n"
    "\"m\" choices modify source files in apps/<app>/; fix commits and\n"
    "pushes them at the end.";

struct FixFlags {
  bool noPush = false;
};

void say(const std::string& text) {
  std::fputs(text.c_str(), stdout);
}

// What the answers of one fix session changed.
struct FixSession {
  // Both references point to objects owned by runFix, so a session must not outlive that call.
  const config::Config& cfg;
  state::Store& store;
  std::vector<std::string> toCommit;  // repository-relative sources
  bool removed = false;
};

// Deletes the file and forgets its record, so the repository's version wins at the next apply. A
// file that is already gone counts as removed; other errors stop the session before the record is
// touched.
core::Status chooseGit(FixSession& s, const Drift& d) {
  if (auto st = core::fsys::removePath(d.Dst); !st && !core::isNotExist(st.error())) {
    return core::wrapf(st.error(), "rm {}", d.Dst);
  }
  s.store.Delete(d.Dst);
  say("  -> removed; will re-create on next `vessin apply`\n");
  s.removed = true;
  return core::ok();
}

// Copies the disk content back over the repository source. A strategy other than copy, or a source
// that cannot be resolved, is reported and skipped so that the remaining drifts still get their
// turn; read and write errors end the session.
core::Status chooseMachine(FixSession& s, const Drift& d) {
  if (d.Strategy != "copy") {
    say(fmt::format("  -> machine choice not supported for {}; skipping\n", d.Strategy));
    return core::ok();
  }
  auto src = resolveSrcForDst(s.cfg.Repo.Path, d.SourceApp, d.Dst);
  if (!src) {
    say(fmt::format("  -> can't resolve src ({}); skipping\n", src.error().message()));
    return core::ok();
  }
  auto bytes = core::fsys::readFile(d.Dst);
  if (!bytes) return core::wrapf(bytes.error(), "read {}", d.Dst);
  if (auto st = core::fsys::writeFile(*src, *bytes, 0644); !st) {
    return core::wrapf(st.error(), "write {}", *src);
  }
  // Records the hash of the very bytes just copied, so the record, the disk and the source agree.
  // The timestamp of the last apply is reused because no new apply has taken place.
  s.store.Set(d.Dst, state::FileEntry{state::HashBytes(*bytes), d.Strategy, d.SourceApp,
                                      s.store.LastApplied().Timestamp});
  VESSIN_TRY_ASSIGN(std::string rel, core::path::rel(s.cfg.Repo.Path, *src));
  // Only collected here; fixLocked makes one commit for all of the session's sources.
  s.toCommit.push_back(rel);
  say(fmt::format("  -> updated {}; staging for commit\n", rel));
  return core::ok();
}

// Asks about each drift in turn until all are answered or the user quits.
core::Status answerDrifts(const core::Context& ctx, FixSession& s,
                          const std::vector<Drift>& drifts) {
  for (const Drift& d : drifts) {
    say(printDrift(d));
    VESSIN_TRY_ASSIGN(FixChoice choice, promptFixDecision(ctx, stdinReader(), stdout));
    // Stands between the question and the action, so a cancelled prompt never leads to a file
    // being removed or overwritten.
    VESSIN_TRY(checkCancelled(ctx));
    switch (choice) {
      case FixChoice::Git:
        VESSIN_TRY(chooseGit(s, d));
        break;
      case FixChoice::Machine:
        VESSIN_TRY(chooseMachine(s, d));
        break;
      case FixChoice::Skip:
        say("  -> skipped\n");
        break;
      case FixChoice::Quit:
        say("quit\n");
        // Quitting is a success, not an error: fixLocked goes on to save the state and commit what
        // was chosen before.
        return core::ok();
    }
  }
  return core::ok();
}

// Expects the caller to hold the state lock, since it reads, changes and saves the store. Without
// drift it returns before saving anything.
core::Status fixLocked(const core::Context& ctx, const log::Logger& logger,
                       const config::Config& cfg, state::Store& store, bool noPush) {
  std::vector<Drift> drifts = findDrifts(store);
  if (drifts.empty()) {
    say("no drift detected\n");
    return core::ok();
  }
  say(fmt::format("{} drifted file(s)\n", drifts.size()));
  FixSession s{cfg, store, {}, false};
  VESSIN_TRY(answerDrifts(ctx, s, drifts));
  if (auto st = store.Save(); !st) return core::wrap(st.error(), "save state");
  if (!s.toCommit.empty()) {
    std::string msg = fmt::format("fix: back-port machine drift ({} file(s))", s.toCommit.size());
    // The session's text is buffered by stdio; flushing it first keeps it ahead of output that the
    // commit writes by other means.
    std::fflush(stdout);
    VESSIN_TRY(commitAndPush(ctx, logger, cfg.Repo.Path, msg, s.toCommit, noPush));
  }
  // Files removed by a git choice stay missing until the next apply, so the user is reminded once,
  // however many were removed.
  if (s.removed) say("\nrun `vessin apply` to re-create files removed by [g]it choices\n");
  return core::ok();
}

core::Status runFix(const core::Context& ctx, const globalFlags& g, const FixFlags& f) {
  log::Logger logger = log::New(g.verbose);
  VESSIN_TRY_ASSIGN(config::Config cfg,
                    config::Load(g.configPath.empty() ? config::DefaultPath() : g.configPath));
  std::string statePath = cfg.StatePath.empty() ? state::DefaultPath() : cfg.StatePath;
  VESSIN_TRY_ASSIGN(auto store, engine::LockState(ctx, statePath, logger));
  // The result is kept instead of returned at once, so that the flush and the lock release also
  // happen when fixLocked fails.
  core::Status result = fixLocked(ctx, logger, cfg, *store, f.noPush);
  std::fflush(stdout);
  if (auto st = store->Release(); !st) {
    // A failed release is only a warning and does not replace the outcome of the fix itself.
    logger.warn("state lock release failed", {{"err", st.error()}});
  }
  return result;
}

}  // namespace

void newFixCmd(Commands& cmds) {
  globalFlags& g = cmds.flags();
  // Shared with the callback, which reads the flag after this function has returned.
  auto flags = std::make_shared<FixFlags>();
  CLI::App* app = cmds.add("fix", "Interactively resolve drift between recorded state and disk",
                           kFixLong, ArgCount::any(),
                           [&g, flags](const core::Context& ctx, const std::vector<std::string>&) {
                             return runFix(ctx, g, *flags);
                           });
  app->add_flag("--no-push", flags->noPush, "skip the git push after \"m\" decisions");
}

}  // namespace vessin::cli
