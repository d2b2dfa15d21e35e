/*
 * Supplies the shared steps of commands that edit one existing application: registering the
 * command, and loading the configuration, directory and manifest it works on.
 */
#include "cli/app_edit.hpp"

#include <memory>

#include "core/fsys.hpp"
#include "core/path.hpp"
#include "domain/codec.hpp"
#include "loader/repo.hpp"
#include "log/console.hpp"

namespace vessin::cli {

// Fills the target in dependency order: the configuration gives the repository, which gives the
// directory and then the manifest.
core::Result<EditTarget> openApp(const globalFlags& g, const std::string& name) {
  EditTarget t;
  VESSIN_TRY_ASSIGN(t.cfg,
                    config::Load(g.configPath.empty() ? config::DefaultPath() : g.configPath));
  loader::Repo repo(t.cfg.Repo.Path);
  VESSIN_TRY_ASSIGN(t.dir, repo.AppDir(name));
  t.manifest = core::path::join({t.dir, "app.yaml"});
  auto text = core::fsys::readFile(t.manifest);
  if (!text) return core::wrap(text.error(), "load app");
  if (auto st = domain::Decode(*text, t.app); !st) return core::wrap(st.error(), "load app");
  return t;
}

void addEditCommand(Commands& cmds, const std::string& name, const std::string& shortHelp,
                    const std::string& longHelp, EditAction run) {
  // Held by shared_ptr because the parser sets it and the callback reads it only after this
  // function has returned.
  auto noPush = std::make_shared<bool>(false);
  globalFlags& g = cmds.flags();
  CLI::App* app =
      cmds.add(name, shortHelp, longHelp, ArgCount::exactly(1),
               [&g, noPush, run](const core::Context& ctx, const std::vector<std::string>& args) {
                 return run(ctx, log::New(g.verbose), args[0], *noPush);
               });
  app->add_flag("--no-push", *noPush, "skip the git push (commit local only)");
}

}  // namespace vessin::cli
