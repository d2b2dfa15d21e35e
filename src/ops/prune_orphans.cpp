#include "ops/prune_orphans.hpp"

#include <utility>

#include "config/config.hpp"
#include "core/format.hpp"
#include "core/fsys.hpp"
#include "engine/reconcile.hpp"

namespace vessin::ops {

namespace {

// One answer line; end of input keeps whatever was typed before it.
core::Result<bool> askDelete(const core::Context& ctx, const PruneIO& io, const std::string& path) {
  fmt::print(io.Out, "delete {}? [y/N] ", path);
  std::fflush(io.Out);
  auto line = io.In.readLine(ctx);
  if (!line) return core::wrap(line.error(), "read prompt");
  std::string answer = trimSpace(line->Text);
  return answer == "y" || answer == "Y";
}

// Removes one approved orphan; false when it had to stay.
bool removeOrphan(state::Store& store, const PruneIO& io, const std::string& path) {
  if (auto st = core::fsys::removePath(path); !st && !core::isNotExist(st.error())) {
    fmt::print(io.ErrOut, "remove {}: {}\n", path, st.error().message());
    std::fflush(io.ErrOut);
    return false;
  }
  store.Delete(path);
  return true;
}

void listOrphans(const state::Store& store, const PruneIO& io,
                 const std::vector<std::string>& orphans) {
  fmt::print(io.Out, "{} orphan(s):\n", orphans.size());
  for (const std::string& path : orphans) {
    auto entry = store.Get(path);
    fmt::print(io.Out, "  {}  (was managed by {})\n", path, entry ? entry->SourceApp : "");
  }
}

}  // namespace

core::Result<PruneCounts> pruneOrphans(const core::Context& ctx, state::Store& store,
                                       const std::vector<std::string>& orphans, bool yes,
                                       const PruneIO& io) {
  listOrphans(store, io, orphans);
  PruneCounts counts;
  for (const std::string& path : orphans) {
    bool approved = yes;
    if (!yes) {
      VESSIN_TRY_ASSIGN(approved, askDelete(ctx, io, path));
    }
    VESSIN_TRY(checkCancelled(ctx));
    if (approved && removeOrphan(store, io, path)) {
      counts.Pruned++;
    } else {
      counts.Kept++;
    }
  }
  std::fflush(io.Out);
  return counts;
}

core::Status releaseAfter(core::Status result, const std::function<core::Status()>& release) {
  core::Status st = release ? release() : core::ok();
  if (!st && result) return core::wrap(st.error(), "release state lock");
  return result;
}

namespace {

core::Status pruneLocked(const core::Context& ctx, engine::LockedPlan& plan, bool yes,
                         const PruneIO& io) {
  VESSIN_TRY_ASSIGN(std::vector<std::string> orphans,
                    engine::DiscoverOrphans(*plan.Run, plan.Graph));
  if (orphans.empty()) {
    std::fputs("no orphans \u2014 state matches the active machine's profile\n", io.Out);
    return core::ok();
  }
  state::Store& store = *plan.Run->State;
  VESSIN_TRY_ASSIGN(PruneCounts counts, pruneOrphans(ctx, store, orphans, yes, io));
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
  return releaseAfter(pruneLocked(ctx, plan, o.Yes, io), plan.Release);
}

}  // namespace vessin::ops
