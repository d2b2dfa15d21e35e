/*
 * Removes recorded files that the active machine no longer declares and drops them from the state.
 * runPrune takes the plan and its lock, pruneLocked finds the orphans, has pruneOrphans work
 * through them and saves the store, and releaseAfter gives the lock back. A dry run follows the
 * same path with another applier, but asks nothing and returns before the save.
 */
#include "ops/prune_orphans.hpp"

#include <cctype>
#include <memory>
#include <set>
#include <utility>

#include "config/config.hpp"
#include "core/format.hpp"
#include "core/fsys.hpp"
#include "engine/reconcile.hpp"
#include "fs/applier.hpp"
#include "log/console.hpp"
#include "ops/recorded_diff.hpp"
#include "ops/retire.hpp"

namespace vessin::ops {

namespace {

// One answer line; end of input keeps whatever was typed before it.
core::Result<bool> askDelete(const core::Context& ctx, const PruneIO& io, const std::string& path) {
  // The question defaults to no: after trimming and lowercasing, only y and yes approve, so "YES"
  // passes while an empty line keeps the file. A read error is returned and ends the whole run.
  fmt::print(io.Out, "delete {}? [y/N] ", path);
  std::fflush(io.Out);
  auto line = io.In.readLine(ctx);
  if (!line) return core::wrap(line.error(), "read prompt");
  std::string answer = trimSpace(line->Text);
  for (char& c : answer)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes";
}

// Takes one approved orphan away (moved aside when edited since it was
// written); false when it had to stay.
bool removeOrphan(const core::Context& ctx, state::Store& store, const PruneIO& io,
                  const fs::Applier& applier, const log::Logger& logger, const std::string& path,
                  bool dryRun) {
  auto entry = store.Get(path);
  auto gone =
      retireRecorded(ctx, applier, logger, path, entry ? *entry : state::FileEntry{}, dryRun);
  // A failure is printed and reported as false, not returned as an error, so one stubborn file
  // does not stop the remaining ones.
  if (!gone) {
    fmt::print(io.ErrOut, "remove {}: {}\n", path, gone.error().message());
    std::fflush(io.ErrOut);
    return false;
  }
  if (dryRun && gone->MovedAside && io.ShowMovedAside && entry) io.ShowMovedAside(path, *entry);
  // The entry goes only after the disk step succeeded. Dropping it earlier would lose track of a
  // file that is still there.
  if (!dryRun) store.Delete(path);
  return true;
}

void listOrphans(const state::Store& store, const PruneIO& io,
                 const std::vector<std::string>& orphans) {
  fmt::print(io.Out, "{} orphan(s):\n", orphans.size());
  for (const std::string& path : orphans) {
    // A path without an entry is still listed, with an empty app name.
    auto entry = store.Get(path);
    fmt::print(io.Out, "  {}  (was managed by {})\n", path, entry ? entry->SourceApp : "");
  }
}

}  // namespace

core::Result<PruneCounts> pruneOrphans(const core::Context& ctx, state::Store& store,
                                       const std::vector<std::string>& orphans, bool yes,
                                       const PruneIO& io, bool dryRun) {
  listOrphans(store, io, orphans);
  // Flushed before any removal starts, so the list appears ahead of warnings and errors that go to
  // other streams.
  std::fflush(io.Out);
  log::Logger logger = io.Logger ? io.Logger : log::New(false);
  std::unique_ptr<fs::Applier> applier;
  // Only the applier differs between the two modes, so the removal code below is shared and a dry
  // run reports the decisions a real one would take.
  if (dryRun) {
    applier = std::make_unique<fs::DryRunApplier>(logger);
  } else {
    applier = std::make_unique<fs::RealApplier>(logger);
  }
  PruneCounts counts;
  for (const std::string& path : orphans) {
    bool approved = yes || dryRun;
    if (!approved) {
      VESSIN_TRY_ASSIGN(approved, askDelete(ctx, io, path));
    }
    // Checked between the answer and the removal, so a cancellation that arrives during the prompt
    // leaves this file alone.
    VESSIN_TRY(checkCancelled(ctx));
    // Kept counts refused files and failed removals alike. With three orphans, one refused and one
    // failing, the result is 1 pruned and 2 kept.
    if (approved && removeOrphan(ctx, store, io, *applier, logger, path, dryRun)) {
      counts.Pruned++;
    } else {
      counts.Kept++;
    }
  }
  std::fflush(io.Out);
  return counts;
}

core::Status releaseAfter(core::Status result, const std::function<core::Status()>& release) {
  // The release runs whether or not result is a success; an empty function counts as released.
  core::Status st = release ? release() : core::ok();
  // An earlier error wins over a failed release, since it tells more about what went wrong.
  if (!st && result) return core::wrap(st.error(), "release state lock");
  return result;
}

namespace {

core::Status pruneLocked(const core::Context& ctx, engine::LockedPlan& plan, const PruneOptions& o,
                         const PruneIO& io) {
  const bool yes = o.Yes;
  const bool dryRun = o.DryRun;
  VESSIN_TRY_ASSIGN(std::vector<std::string> orphans,
                    engine::DiscoverOrphans(*plan.Run, plan.Graph));
  if (orphans.empty()) {
    std::fputs("no orphans \u2014 state matches the active machine's profile\n", io.Out);
    return core::ok();
  }
  state::Store& store = *plan.Run->State;
  // A copy, so that the logger and callback can be filled in without touching the caller's
  // PruneIO. In is a reference, so both still read from the same LineReader.
  PruneIO logged = io;
  if (!logged.Logger) logged.Logger = plan.Run->Logger;
  // The owning apps are collected because the machine may no longer select them, and RecordedDiffs
  // can only rebuild content from apps it renders.
  std::set<std::string> apps;
  for (const std::string& path : orphans) {
    if (auto entry = store.Get(path)) apps.insert(entry->SourceApp);
  }
  // Building this is cheap: nothing is rendered until the first Show, so a real run does not pay
  // for it.
  RecordedDiffs diffs(ctx, o.ConfigPath, o.Machine, o.Verbose, std::move(apps));
  if (dryRun && !logged.ShowMovedAside) {
    // The lambda captures by reference, which holds because diffs and io outlive the pruneOrphans
    // call below.
    logged.ShowMovedAside = [&](const std::string& path, const state::FileEntry& entry) {
      diffs.Show(io.Out, path, entry);
    };
  }
  VESSIN_TRY_ASSIGN(PruneCounts counts, pruneOrphans(ctx, store, orphans, yes, logged, dryRun));
  if (dryRun) {
    fmt::print(io.Out, "dry run: would prune {}\n", counts.Pruned);
    return core::ok();
  }
  if (auto st = store.Save(); !st) return core::wrap(st.error(), "save state");
  fmt::print(io.Out, "pruned {}, kept {}\n", counts.Pruned, counts.Kept);
  return core::ok();
}

}  // namespace

core::Status runPrune(const core::Context& ctx, const PruneOptions& o, const PruneIO& io) {
  engine::ApplyOptions opts;
  opts.ConfigPath = o.ConfigPath.empty() ? config::DefaultPath() : o.ConfigPath;
  opts.Machine = o.Machine;
  opts.Verbose = o.Verbose;
  opts.NoPull = o.NoPull;
  VESSIN_TRY_ASSIGN(engine::LockedPlan plan, engine::PlanLocked(ctx, opts));
  // pruneLocked is a function of its own so that its early returns end up here and the lock is
  // released on each of them.
  return releaseAfter(pruneLocked(ctx, plan, o, io), plan.Release);
}

}  // namespace vessin::ops
