#include "pkgmgr/script.hpp"

#include "pathx/pathx.hpp"

namespace vessin::pkgmgr {

namespace {

bool hasRun(const domain::InstallBlock& block) {
  return block.Script && !block.Script->IsEmpty();
}

}  // namespace

core::Status Script::Install(const core::Context& ctx, const domain::InstallBlock& block) const {
  if (!hasRun(block)) return core::ok();
  const auto& script = *block.Script;
  if (!script.Creates.empty() && Host.PathExists(pathx::ExpandHome(script.Creates))) {
    Logger.info("script skipped (creates exists)", {{"creates", script.Creates}});
    return core::ok();
  }
  run::Options cmd = script.Sudo
                         ? labelledCommand("sudo", {"sh", "-c", script.Run}, false, "script")
                         : labelledCommand("sh", {"-c", script.Run}, false, "script");
  if (script.Sudo) Logger.warn("script: sudo escalation", {{"creates", script.Creates}});
  Logger.info("script install", {{"creates", script.Creates},
                                 {"len", script.Run.size()},
                                 {"sudo", script.Sudo},
                                 {"interactive", Interactive}});
  cmd.Stdin = Interactive || script.Sudo ? run::StdinInherit : run::StdinNone;
  cmd.Stream = Interactive || Stream;
  auto [res, st] = runner().Run(ctx, cmd);
  if (!st) return core::wrap(st.error(), "script install");
  return core::ok();
}

core::Status Script::Uninstall(const core::Context&, const domain::InstallBlock& block) const {
  if (hasRun(block)) {
    Logger.warn("script: no automatic uninstall; revert the original script's effects by hand");
  }
  return core::ok();
}

}  // namespace vessin::pkgmgr
