/*
 * Drives the brew command line for the taps, formulae and casks of an install block. Installing
 * batches all names of one kind into a single command through installList, while uninstalling
 * handles each name separately, asking present first, so that one failure does not hold back the
 * rest. No step asks for sudo, and a command's outcome is judged by its status alone.
 */
#include "pkgmgr/brew.hpp"

#include "core/format.hpp"

namespace vessin::pkgmgr {

bool Brew::Available(const core::Context&) const {
  return Host.LookPath("brew").has_value();
}

core::Status Brew::Install(const core::Context& ctx, const domain::InstallBlock& block) const {
  if (!block.Brew) return core::ok();
  // Taps go first because the formulae and casks below may come from them.
  for (const auto& tap : block.Brew->Tap) {
    Logger.info("brew tap", {{"tap", tap}});
    auto [res, st] = runner().Run(ctx, labelledCommand("brew", {"tap", tap}, Stream, "brew"));
    if (!st) return core::wrapf(st.error(), "brew tap {}", tap);
  }
  // installList accepts an empty list, so neither call needs a guard.
  VESSIN_TRY(installList(ctx, block.Brew->Packages, false));
  return installList(ctx, block.Brew->Cask, true);
}

core::Status Brew::installList(const core::Context& ctx, const std::vector<std::string>& names,
                               bool cask) const {
  if (names.empty()) return core::ok();
  // This text serves as both log message and error prefix. For casks a and b the command is brew
  // install --cask a b, and a failure is reported under the same words followed by the list.
  const std::string what = cask ? "brew install --cask" : "brew install";
  Logger.info(what, {{cask ? "cask" : "packages", names}});
  auto args = concat(
      cask ? std::vector<std::string>{"install", "--cask"} : std::vector<std::string>{"install"},
      names);
  auto [res, st] = runner().Run(ctx, labelledCommand("brew", std::move(args), Stream, "brew"));
  if (!st) return core::wrapf(st.error(), "{} {}", what, core::formatList(names));
  return core::ok();
}

// Asks brew to list the one name and looks only at the status, so any failure of that command
// reads as absent. The kind is passed because a formula and a cask can share a name.
bool Brew::present(const core::Context& ctx, const std::string& name, bool cask) const {
  auto [res, st] =
      runner().Run(ctx, quietCommand("brew", {"list", cask ? "--cask" : "--formula", name}));
  return st.has_value();
}

core::Status Brew::Uninstall(const core::Context& ctx, const domain::InstallBlock& block) const {
  if (!block.Brew) return core::ok();
  std::vector<core::Error> errs;
  auto remove = [&](const std::string& name, bool cask) {
    // Skipping absent names lets an uninstall be repeated without errors.
    if (!present(ctx, name, cask)) return;
    const std::string what = cask ? "brew uninstall --cask" : "brew uninstall";
    Logger.info(what, {{cask ? "cask" : "pkg", name}});
    auto args = cask ? std::vector<std::string>{"uninstall", "--cask", name}
                     : std::vector<std::string>{"uninstall", name};
    auto [res, st] = runner().Run(ctx, quietCommand("brew", std::move(args)));
    if (!st) errs.push_back(core::wrapf(st.error(), "{} {}", what, name));
  };
  for (const auto& name : block.Brew->Packages)
    remove(name, false);
  for (const auto& name : block.Brew->Cask)
    remove(name, true);
  if (errs.empty()) return core::ok();
  return core::join(errs);
}

core::Status Brew::Update(const core::Context& ctx) const {
  // update refreshes the definitions that upgrade works from, and cleanup then clears the old
  // versions that upgrade leaves behind.
  for (const char* step : {"update", "upgrade", "cleanup"}) {
    const std::vector<std::string> args{step};
    Logger.info("brew", {{"args", args}});
    auto [res, st] = runner().Run(ctx, quietCommand("brew", args));
    if (!st) return core::wrapf(st.error(), "brew {}", core::formatList(args));
  }
  return core::ok();
}

}  // namespace vessin::pkgmgr
