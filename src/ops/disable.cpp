#include "ops/app_edit.hpp"

#include <string>

#include "core/fsys.hpp"
#include "core/path.hpp"
#include "engine/setup.hpp"
#include "ops/common.hpp"
#include "ops/shared_packages.hpp"
#include "ops/yaml_edit.hpp"
#include "osinfo/osinfo.hpp"
#include "pkgmgr/registry.hpp"
#include "state/state.hpp"

namespace vessin::ops {

namespace {

// Drops the state lock when the command returns, whatever the outcome.
class LockRelease {
 public:
  LockRelease(state::Store& store, const log::Logger& logger) : store_(store), logger_(logger) {}
  ~LockRelease() {
    if (auto st = store_.Release(); !st) {
      logger_.warn("state lock release failed", {{"err", st.error()}});
    }
  }
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;

 private:
  state::Store& store_;
  const log::Logger& logger_;
};

// Every registered manager gets the whole block; a failure only warns.
void uninstallAll(const core::Context& ctx, const log::Logger& logger,
                  const domain::InstallBlock& block) {
  for (const auto& [name, pm] : pkgmgr::Default(ctx, logger, osinfo::Detect())) {
    if (auto st = pm->Uninstall(ctx, block); !st) {
      logger.warn("uninstall reported errors; continuing", {{"pm", name}, {"err", st.error()}});
    }
  }
}

// Removes the recorded files of the app (never a whole tree) and drops their
// entries; a path already gone loses its entry too. Returns how many went.
int removeConfigs(state::Store& store, const log::Logger& logger, const std::string& app) {
  int removed = 0;
  for (const auto& [dst, entry] : store.Files()) {
    if (entry.SourceApp != app) continue;
    if (auto st = core::fsys::removePath(dst); !st && !core::isNotExist(st.error())) {
      logger.warn("remove config failed", {{"path", dst}, {"err", st.error()}});
      continue;
    }
    store.Delete(dst);
    removed++;
  }
  return removed;
}

}  // namespace

core::Status runDisable(const core::Context& ctx, const std::string& configPath,
                        const log::Logger& logger, const std::string& name, bool noPush) {
  VESSIN_TRY_ASSIGN(EditTarget t, openApp(configPath, name));
  if (t.app.Disabled) {
    logger.info("already disabled", {{"app", name}});
    return core::ok();
  }
  VESSIN_TRY(pullRepoBeforeEdit(ctx, logger, t.cfg.Repo.Path, noPush));
  VESSIN_TRY_ASSIGN(t, openApp(configPath, name));  // as the pull left it
  auto store = engine::LockState(
      ctx, t.cfg.StatePath.empty() ? state::DefaultPath() : t.cfg.StatePath, logger);
  if (!store) return core::wrap(store.error(), "state lock");
  LockRelease release(**store, logger);
  VESSIN_TRY(checkCancelled(ctx));
  uninstallAll(ctx, logger, removableInstall(t.app.Install, t.cfg.Repo.Path, t.dir, logger));
  VESSIN_TRY(checkCancelled(ctx));
  int removed = removeConfigs(**store, logger, name);
  if (auto st = (*store)->Save(); !st) return core::wrap(st.error(), "save state");
  if (auto st = setYAMLDisabled(t.manifest, true); !st) {
    return core::wrapf(st.error(), "yaml edit {}", t.manifest);
  }
  VESSIN_TRY_ASSIGN(std::string rel, core::path::rel(t.cfg.Repo.Path, t.manifest));
  VESSIN_TRY(commitAndPush(ctx, logger, t.cfg.Repo.Path, "disable " + name, {rel}, noPush,
                           "git commit (state changes already applied)"));
  logger.info("disabled", {{"app", name}, {"configs_removed", removed}});
  return core::ok();
}

}  // namespace vessin::ops
