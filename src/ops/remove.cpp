#include "ops/app_edit.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"
#include "engine/setup.hpp"
#include "git/git.hpp"
#include "ops/common.hpp"
#include "ops/yaml_edit.hpp"
#include "state/state.hpp"

namespace vessin::ops {

namespace {

// The first app.yaml of another application below dir (its subdirectories,
// dot-directories skipped as the index skips them), if any. Buckets may sit
// inside an application's directory, and removing it must not take them along.
std::optional<std::string> nestedManifest(const std::string& dir) {
  auto entries = core::fsys::readDir(dir);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    if (!e.IsDir || e.Name.front() == '.') continue;
    std::string sub = core::path::join({dir, e.Name});
    if (core::fsys::lstatPath(core::path::join({sub, "app.yaml"}))) {
      return core::path::join({sub, "app.yaml"});
    }
    if (auto found = nestedManifest(sub)) return found;
  }
  return std::nullopt;
}

// Every ".yaml" document below dir (dot entries skipped, as the index skips them).
void yamlFilesBelow(const std::string& dir, std::vector<std::string>& out) {
  auto entries = core::fsys::readDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.Name.front() == '.') continue;
    std::string path = core::path::join({dir, e.Name});
    if (e.IsDir) {
      yamlFilesBelow(path, out);
    } else if (e.Name.size() > 5 && e.Name.compare(e.Name.size() - 5, 5, ".yaml") == 0) {
      out.push_back(std::move(path));
    }
  }
}

// Takes the application out of every profile's and machine's lists and
// overrides, so that no document names an application that is gone. Returns
// the repository-relative paths of the documents it changed.
core::Result<std::vector<std::string>> delistApp(const std::string& root, const std::string& name,
                                                 bool write) {
  struct Kind {
    const char* Dir;
    std::initializer_list<std::string_view> Lists;
    const char* What;
  };
  const Kind kinds[] = {{"profiles", {"applications", "excludes"}, "profile"},
                        {"machines", {"only", "skip"}, "machine"}};
  std::vector<std::string> changed;
  for (const Kind& k : kinds) {
    std::vector<std::string> files;
    yamlFilesBelow(core::path::join({root, k.Dir}), files);
    for (const std::string& file : files) {
      auto edited = removeAppReferences(file, name, k.Lists, k.What, write);
      if (!edited) return core::wrapf(edited.error(), "yaml edit {}", file);
      if (!*edited) continue;
      VESSIN_TRY_ASSIGN(std::string rel, core::path::rel(root, file));
      changed.push_back(std::move(rel));
    }
  }
  return changed;
}

}  // namespace

// Takes away what the state still records for the app (it was disabled by
// hand, or disable could not remove a file), under the state lock.
core::Status retireLeftovers(const core::Context& ctx, const EditTarget& t,
                             const log::Logger& logger, const std::string& name, bool dryRun) {
  std::string statePath = t.Cfg.StatePath.empty() ? state::DefaultPath() : t.Cfg.StatePath;
  auto store = engine::LockState(ctx, statePath, logger);
  if (!store) return core::wrap(store.error(), "state lock");
  int removed = retireAppFiles(ctx, **store, logger, name, dryRun);
  core::Status saved = removed > 0 && !dryRun ? (*store)->Save() : core::ok();
  if (auto st = (*store)->Release(); !st) {
    logger.warn("state lock release failed", {{"err", st.error()}});
  }
  if (!saved) return core::wrap(saved.error(), "save state");
  return core::ok();
}

core::Status runRemove(const core::Context& ctx, const std::string& configPath,
                       const log::Logger& logger, const std::string& name, bool noPush, bool dryRun,
                       std::FILE* out) {
  VESSIN_TRY_ASSIGN(EditTarget t, openApp(configPath, name));
  if (!t.App.Disabled) {
    return core::errorf("app {} is not disabled; run `vessin disable {}` first", core::quote(name),
                        name);
  }
  const std::string& root = t.Cfg.Repo.Path;
  VESSIN_TRY_ASSIGN(std::string rel, core::path::rel(root, t.Dir));
  if (auto nested = nestedManifest(t.Dir)) {
    VESSIN_TRY_ASSIGN(std::string nestedRel, core::path::rel(root, *nested));
    return core::errorf("app {}: {} also holds {}; move the other apps out first",
                        core::quote(name), rel, nestedRel);
  }
  if (!dryRun) VESSIN_TRY(pullRepoBeforeEdit(ctx, logger, root, noPush));
  VESSIN_TRY_ASSIGN(std::vector<std::string> delisted, delistApp(root, name, !dryRun));
  VESSIN_TRY(checkCancelled(ctx));
  VESSIN_TRY(retireLeftovers(ctx, t, logger, name, dryRun));
  if (dryRun) {
    fmt::print(out, "would delete {} (git rm -r)\n", rel);
    for (const std::string& doc : delisted)
      fmt::print(out, "would drop {} from {}\n", name, doc);
    fmt::print(out, "would commit \"remove {}\"\n", name);
    std::fflush(out);
    return core::ok();
  }
  git::Git gitOps;
  gitOps.Logger = logger;
  VESSIN_TRY(checkCancelled(ctx));
  if (auto st = gitOps.RemoveTree(ctx, root, rel); !st)
    return core::wrap(st.error(), "remove tree");
  std::vector<std::string> paths = delisted;
  paths.push_back(rel);
  VESSIN_TRY(commitAndPush(ctx, logger, root, "remove " + name, paths, noPush));
  logger.info("removed", {{"app", name}, {"path", rel}, {"delisted", delisted.size()}});
  return core::ok();
}

}  // namespace vessin::ops
