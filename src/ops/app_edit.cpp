/*
 * Resolves an application name for editing: the loaded configuration gives the repository path,
 * the repository gives the app's directory, and app.yaml there is decoded, each step needing the
 * one before and the first failure ending the chain.
 */
#include "ops/app_edit.hpp"

#include "core/fsys.hpp"
#include "core/path.hpp"
#include "domain/codec.hpp"
#include "loader/repo.hpp"
#include "log/console.hpp"

namespace vessin::ops {

core::Result<EditTarget> openApp(const std::string& configPath, const std::string& name) {
  EditTarget t;
  VESSIN_TRY_ASSIGN(t.Cfg, config::Load(configPath.empty() ? config::DefaultPath() : configPath));
  loader::Repo repo(t.Cfg.Repo.Path);
  VESSIN_TRY_ASSIGN(t.Dir, repo.AppDir(name));
  t.Manifest = core::path::join({t.Dir, "app.yaml"});
  auto text = core::fsys::readFile(t.Manifest);
  if (!text) return core::wrap(text.error(), "load app");
  if (auto st = domain::Decode(*text, t.App); !st) return core::wrap(st.error(), "load app");
  return t;
}

}  // namespace vessin::ops
