#include "ops/app_edit.hpp"

#include "core/fsys.hpp"
#include "core/path.hpp"
#include "domain/codec.hpp"
#include "loader/repo.hpp"
#include "log/console.hpp"

namespace vessin::ops {

core::Result<EditTarget> openApp(const std::string& configPath, const std::string& name) {
  EditTarget t;
  VESSIN_TRY_ASSIGN(t.cfg, config::Load(configPath.empty() ? config::DefaultPath() : configPath));
  loader::Repo repo(t.cfg.Repo.Path);
  VESSIN_TRY_ASSIGN(t.dir, repo.AppDir(name));
  t.manifest = core::path::join({t.dir, "app.yaml"});
  auto text = core::fsys::readFile(t.manifest);
  if (!text) return core::wrap(text.error(), "load app");
  if (auto st = domain::Decode(*text, t.app); !st) return core::wrap(st.error(), "load app");
  return t;
}

}  // namespace vessin::ops
