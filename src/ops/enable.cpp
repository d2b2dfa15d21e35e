/*
 * Enables an application by removing the disabled key from its manifest, then commits and pushes
 * that one file. The host itself is untouched until the next apply.
 */
#include "ops/app_edit.hpp"

#include <string>

#include "core/path.hpp"
#include "ops/common.hpp"
#include "ops/yaml_edit.hpp"

namespace vessin::ops {

core::Status runEnable(const core::Context& ctx, const std::string& configPath,
                       const log::Logger& logger, const std::string& name, bool noPush) {
  VESSIN_TRY_ASSIGN(EditTarget t, openApp(configPath, name));
  // Tested before the pull, so an application that is already enabled costs no Git work.
  if (!t.App.Disabled) {
    logger.info("already enabled", {{"app", name}});
    return core::ok();
  }
  VESSIN_TRY(pullRepoBeforeEdit(ctx, logger, t.Cfg.Repo.Path, noPush));
  VESSIN_TRY_ASSIGN(t, openApp(configPath, name));  // as the pull left it
  if (auto st = removeYAMLKey(t.Manifest, "disabled"); !st) {
    return core::wrapf(st.error(), "yaml edit {}", t.Manifest);
  }
  // The commit names the manifest relative to the repository root.
  VESSIN_TRY_ASSIGN(std::string rel, core::path::rel(t.Cfg.Repo.Path, t.Manifest));
  VESSIN_TRY(commitAndPush(ctx, logger, t.Cfg.Repo.Path, "enable " + name, {rel}, noPush));
  logger.info("enabled",
              {{"app", name}, {"next", "run `vessin apply` to re-install + materialize configs"}});
  return core::ok();
}

}  // namespace vessin::ops
