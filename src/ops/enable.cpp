#include "ops/app_edit.hpp"

#include <string>

#include "core/path.hpp"
#include "ops/common.hpp"
#include "ops/yaml_edit.hpp"

namespace vessin::ops {

core::Status runEnable(const core::Context& ctx, const std::string& configPath,
                       const log::Logger& logger, const std::string& name, bool noPush) {
  VESSIN_TRY_ASSIGN(EditTarget t, openApp(configPath, name));
  if (!t.app.Disabled) {
    logger.info("already enabled", {{"app", name}});
    return core::ok();
  }
  VESSIN_TRY(pullRepoBeforeEdit(ctx, logger, t.cfg.Repo.Path, noPush));
  VESSIN_TRY_ASSIGN(t, openApp(configPath, name));  // as the pull left it
  if (auto st = removeYAMLKey(t.manifest, "disabled"); !st) {
    return core::wrapf(st.error(), "yaml edit {}", t.manifest);
  }
  VESSIN_TRY_ASSIGN(std::string rel, core::path::rel(t.cfg.Repo.Path, t.manifest));
  VESSIN_TRY(commitAndPush(ctx, logger, t.cfg.Repo.Path, "enable " + name, {rel}, noPush));
  logger.info("enabled",
              {{"app", name}, {"next", "run `vessin apply` to re-install + materialize configs"}});
  return core::ok();
}

}  // namespace vessin::ops
