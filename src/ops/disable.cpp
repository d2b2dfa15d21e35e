#include "ops/app_edit.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "core/path.hpp"
#include "domain/application.hpp"
#include "engine/setup.hpp"
#include "fs/applier.hpp"
#include "ops/common.hpp"
#include "ops/recorded_diff.hpp"
#include "ops/retire.hpp"
#include "ops/shared_packages.hpp"
#include "ops/yaml_edit.hpp"
#include "osinfo/osinfo.hpp"
#include "pkgmgr/registry.hpp"
#include "state/state.hpp"

namespace vessin::ops {

namespace {

using Managers = std::map<std::string, std::shared_ptr<pkgmgr::PackageManager>>;

// What one manager of this host would uninstall, with the command a person
// would type to do it.
struct Removal {
  std::string Manager;
  std::vector<std::string> Packages;
  std::vector<std::string> Commands;
};

std::string joined(const std::vector<std::string>& items, const char* sep = " ") {
  std::string out;
  for (const auto& item : items)
    out += (out.empty() ? "" : sep) + item;
  return out;
}

// The managers of this host with something of the block to uninstall, in name
// order (mas and script have nothing they can take back).
std::vector<Removal> plannedRemovals(const Managers& managers, const domain::InstallBlock& block) {
  std::vector<Removal> out;
  for (const auto& [name, pm] : managers) {
    Removal r{name, {}, {}};
    if (name == "apt" && block.Apt && !block.Apt->Packages.empty()) {
      r.Packages = block.Apt->Packages;
      r.Commands.push_back("apt-get remove -y " + joined(r.Packages));
    } else if (name == "brew" && block.Brew) {
      const auto& b = *block.Brew;
      if (!b.Packages.empty()) r.Commands.push_back("brew uninstall " + joined(b.Packages));
      if (!b.Cask.empty()) r.Commands.push_back("brew uninstall --cask " + joined(b.Cask));
      r.Packages = b.Packages;
      r.Packages.insert(r.Packages.end(), b.Cask.begin(), b.Cask.end());
    }
    if (!r.Packages.empty()) out.push_back(std::move(r));
  }
  return out;
}

// "apt: jq, ripgrep; brew: fd"
std::string removalText(const std::vector<Removal>& removals) {
  std::vector<std::string> parts;
  parts.reserve(removals.size());
  for (const Removal& r : removals)
    parts.push_back(r.Manager + ": " + joined(r.Packages, ", "));
  return joined(parts, "; ");
}

// Uninstalls after a yes (or --yes); otherwise keeps the packages and says how
// to remove them by hand. A failing manager only warns.
core::Status uninstallConfirmed(const core::Context& ctx, const log::Logger& logger,
                                const DisableOptions& o, const Managers& managers,
                                const domain::InstallBlock& block, const DisableIO& io) {
  std::vector<Removal> removals = plannedRemovals(managers, block);
  if (removals.empty()) return core::ok();
  if (o.DryRun) {
    for (const Removal& r : removals)
      fmt::print(io.Out, "would uninstall ({}): {}\n", r.Manager, joined(r.Packages));
    return core::ok();
  }
  bool approved = o.Yes;
  if (!approved && io.Confirm) {
    VESSIN_TRY_ASSIGN(approved,
                      io.Confirm(fmt::format("uninstall {}? [y/N] ", removalText(removals))));
  }
  if (!approved) {
    fmt::print(io.Out, "packages kept ({}); to remove them:\n", removalText(removals));
    for (const Removal& r : removals) {
      for (const std::string& cmd : r.Commands)
        fmt::print(io.Out, "  {}\n", cmd);
    }
    return core::ok();
  }
  VESSIN_TRY(checkCancelled(ctx));
  for (const Removal& r : removals) {
    if (auto st = managers.at(r.Manager)->Uninstall(ctx, block); !st) {
      logger.warn("uninstall reported errors; continuing",
                  {{"pm", r.Manager}, {"err", st.error()}});
    }
  }
  return core::ok();
}

// Takes away the recorded files of the app (never a whole tree): what is
// exactly as recorded goes, anything edited since is moved aside. A path
// already gone loses its entry too. Returns how many entries went.
// A dry run hands each file it would move aside to showMovedAside when set.
int removeConfigs(
    const core::Context& ctx, state::Store& store, const log::Logger& logger,
    const std::string& app, bool dryRun,
    const std::function<void(const std::string&, const state::FileEntry&)>& showMovedAside = {}) {
  int removed = 0;
  std::unique_ptr<fs::Applier> applier;
  if (dryRun) {
    applier = std::make_unique<fs::DryRunApplier>(logger);
  } else {
    applier = std::make_unique<fs::RealApplier>(logger);
  }
  for (const auto& [dst, entry] : store.Files()) {
    if (entry.SourceApp != app) continue;
    if (entry.Seeded || entry.Strategy == domain::StrategyMerge) {
      // A create-once file became the user's when it was written, and a file
      // with owned keys is the application's: it stays.
      logger.info("file kept", {{"path", dst}});
      if (!dryRun) store.Delete(dst);
      continue;
    }
    auto st = retireRecorded(ctx, *applier, logger, dst, entry, dryRun);
    if (!st) {
      logger.warn("remove config failed", {{"path", dst}, {"err", st.error()}});
      continue;
    }
    if (dryRun && st->MovedAside && showMovedAside) showMovedAside(dst, entry);
    if (!dryRun) store.Delete(dst);
    removed++;
  }
  return removed;
}

}  // namespace

int retireAppFiles(const core::Context& ctx, state::Store& store, const log::Logger& logger,
                   const std::string& app, bool dryRun) {
  return removeConfigs(ctx, store, logger, app, dryRun);
}

core::Status runDisable(const core::Context& ctx, const DisableOptions& o,
                        const log::Logger& logger, const DisableIO& io) {
  const std::string& name = o.Name;
  VESSIN_TRY_ASSIGN(EditTarget t, openApp(o.ConfigPath, name));
  if (t.App.Disabled) {
    logger.info("already disabled", {{"app", name}});
    return core::ok();
  }
  if (!o.DryRun) {
    VESSIN_TRY(pullRepoBeforeEdit(ctx, logger, t.Cfg.Repo.Path, o.NoPush));
    VESSIN_TRY_ASSIGN(t, openApp(o.ConfigPath, name));  // as the pull left it
  }
  auto store = engine::LockState(
      ctx, t.Cfg.StatePath.empty() ? state::DefaultPath() : t.Cfg.StatePath, logger);
  if (!store) return core::wrap(store.error(), "state lock");
  StateLockRelease release(**store, logger);
  VESSIN_TRY(checkCancelled(ctx));
  Managers managers = pkgmgr::Default(ctx, logger, osinfo::Detect());
  VESSIN_TRY(uninstallConfirmed(ctx, logger, o, managers,
                                removableInstall(t.App.Install, t.Cfg.Repo.Path, t.Dir, logger),
                                io));
  VESSIN_TRY(checkCancelled(ctx));
  RecordedDiffs diffs(ctx, o.ConfigPath, "", false, {name});
  int removed = removeConfigs(ctx, **store, logger, name, o.DryRun,
                              [&](const std::string& dst, const state::FileEntry& entry) {
                                diffs.Show(io.Out, dst, entry);
                              });
  VESSIN_TRY_ASSIGN(std::string rel, core::path::rel(t.Cfg.Repo.Path, t.Manifest));
  if (o.DryRun) {
    fmt::print(io.Out, "would set disabled: true in {} and commit \"disable {}\"\n", rel, name);
    std::fflush(io.Out);
    return core::ok();
  }
  if (auto st = (*store)->Save(); !st) return core::wrap(st.error(), "save state");
  if (auto st = setYAMLDisabled(t.Manifest, true); !st) {
    return core::wrapf(st.error(), "yaml edit {}", t.Manifest);
  }
  std::fflush(io.Out);
  VESSIN_TRY(commitAndPush(ctx, logger, t.Cfg.Repo.Path, "disable " + name, {rel}, o.NoPush,
                           "git commit (state changes already applied)"));
  logger.info("disabled", {{"app", name}, {"configs_removed", removed}});
  return core::ok();
}

}  // namespace vessin::ops
