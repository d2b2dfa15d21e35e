/*
 * Re-enables an app by removing the disabled key from its manifest and committing that one file;
 * nothing is installed here. newEnableCmd registers the command through addEditCommand, which
 * hands runEnable the logger, the app name and the --no-push value. runEnable edits the manifest
 * on disk first and commits it afterwards.
 */
#include <string>

#include "cli/app_edit.hpp"
#include "cli/common.hpp"
#include "cli/yaml_edit.hpp"
#include "core/path.hpp"

namespace vessin::cli {

namespace {

const char* const kEnableLong =
    "enable is the counterpart to disable. It drops the 'disabled'\n"
    "key from apps/<name>/app.yaml so the next 'vessin apply' picks the\n"
    "app up again \u2014 installing packages and materializing configs.\n"
    "\n"
    "Steps:\n"
    "  1. Verify apps/<name>/app.yaml has 'disabled: true'.\n"
    "  2. Remove the disabled key entirely (cleaner than flipping to false).\n"
    "  3. git commit + git push the YAML change.\n"
    "\n"
    "Re-installing packages and writing configs happens on the next\n"
    "'vessin apply'; enable itself only flips the declarative flag.";

core::Status runEnable(const core::Context& ctx, const globalFlags& g, const log::Logger& logger,
                       const std::string& name, bool noPush) {
  VESSIN_TRY_ASSIGN(EditTarget t, openApp(g, name));
  // Enabling twice is harmless: without the flag the command succeeds and makes neither an edit
  // nor a commit.
  if (!t.app.Disabled) {
    logger.info("already enabled", {{"app", name}});
    return core::ok();
  }
  if (auto st = removeYAMLKey(t.manifest, "disabled"); !st) {
    return core::wrapf(st.error(), "yaml edit {}", t.manifest);
  }
  // The commit takes paths relative to the repository root, while the manifest path was used as it
  // stands for the edit.
  VESSIN_TRY_ASSIGN(std::string rel, core::path::rel(t.cfg.Repo.Path, t.manifest));
  VESSIN_TRY(commitAndPush(ctx, logger, t.cfg.Repo.Path, "enable " + name, {rel}, noPush));
  logger.info("enabled",
              {{"app", name}, {"next", "run `vessin apply` to re-install + materialize configs"}});
  return core::ok();
}

}  // namespace

void newEnableCmd(Commands& cmds) {
  globalFlags& g = cmds.flags();
  // The lambda adds the global flags, which addEditCommand does not pass to its action. They are
  // captured by reference, so runEnable sees the values after parsing.
  addEditCommand(cmds, "enable", "Re-enable a previously disabled app", kEnableLong,
                 [&g](const core::Context& ctx, const log::Logger& logger, const std::string& name,
                      bool noPush) { return runEnable(ctx, g, logger, name, noPush); });
}

}  // namespace vessin::cli
