#include "ops/app_edit.hpp"

#include <optional>
#include <string>

#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"
#include "git/git.hpp"
#include "ops/common.hpp"

namespace vessin::ops {

namespace {

// The first app.yaml of another application below dir (its subdirectories,
// dot-directories skipped as the index skips them), if any. Buckets may sit
// inside an application's directory, and removing it must not take them along.
std::optional<std::string> nestedManifest(const std::string& dir) {
  auto entries = core::fsys::readDir(dir);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    if (!e.isDir || e.name.front() == '.') continue;
    std::string sub = core::path::join({dir, e.name});
    if (core::fsys::lstatPath(core::path::join({sub, "app.yaml"}))) {
      return core::path::join({sub, "app.yaml"});
    }
    if (auto found = nestedManifest(sub)) return found;
  }
  return std::nullopt;
}

}  // namespace

core::Status runRemove(const core::Context& ctx, const std::string& configPath,
                       const log::Logger& logger, const std::string& name, bool noPush) {
  VESSIN_TRY_ASSIGN(EditTarget t, openApp(configPath, name));
  if (!t.app.Disabled) {
    return core::errorf("app {} is not disabled; run `vessin disable {}` first", core::quote(name),
                        name);
  }
  const std::string& root = t.cfg.Repo.Path;
  VESSIN_TRY_ASSIGN(std::string rel, core::path::rel(root, t.dir));
  if (auto nested = nestedManifest(t.dir)) {
    VESSIN_TRY_ASSIGN(std::string nestedRel, core::path::rel(root, *nested));
    return core::errorf("app {}: {} also holds {}; move the other apps out first",
                        core::quote(name), rel, nestedRel);
  }
  git::Git gitOps;
  gitOps.Logger = logger;
  VESSIN_TRY(checkCancelled(ctx));
  if (auto st = gitOps.RemoveTree(ctx, root, rel); !st)
    return core::wrap(st.error(), "remove tree");
  VESSIN_TRY(commitAndPush(ctx, logger, root, "remove " + name, {}, noPush));
  logger.info("removed", {{"app", name}, {"path", rel}});
  return core::ok();
}

}  // namespace vessin::ops
