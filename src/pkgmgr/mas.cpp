/*
 * Installs App Store apps through the mas command and removes them through Finder. The section
 * maps labels to numeric ids, and the two directions use different halves of it: Install passes
 * only the ids, while Uninstall finds the bundle by its label and uses the id just for messages. A
 * label that differs from the bundle's name therefore still installs but is not found for removal.
 */
#include "pkgmgr/mas.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "core/format.hpp"
#include "core/path.hpp"

namespace vessin::pkgmgr {

namespace {

bool hasApps(const domain::InstallBlock& block) {
  return block.Mas && !block.Mas->IsEmpty();
}

// The map as the log shows it: map[label:id ...] in label order.
std::string formatApps(const std::map<std::string, int64_t>& apps) {
  // formatMap is given text values, so the ids are converted first; labels are unique in the
  // source map, so emplace drops none.
  std::map<std::string, std::string> text;
  for (const auto& [label, id] : apps)
    text.emplace(label, std::to_string(id));
  return core::formatMap(text);
}

}  // namespace

std::string finderDeleteScript(const std::string& path) {
  return "tell application \"Finder\" to delete (POSIX file " + core::quote(path) + ") as alias";
}

bool Mas::Available(const core::Context&) const {
  return Host.MacOs() && Host.LookPath("mas").has_value();
}

core::Status Mas::Install(const core::Context& ctx, const domain::InstallBlock& block) const {
  if (!hasApps(block)) return core::ok();
  std::vector<int64_t> ids;
  for (const auto& [label, id] : block.Mas->Apps)
    ids.push_back(id);
  // The map yields ids in label order. Sorting happens before the conversion to text because 9
  // comes before 10 as a number but after it as a string.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> idText;
  idText.reserve(ids.size());
  for (int64_t id : ids)
    idText.push_back(std::to_string(id));
  Logger.info("mas install", {{"apps", log::AttrValue::any(formatApps(block.Mas->Apps))},
                              {"ids", log::AttrValue::any(core::formatList(idText))}});
  std::vector<std::string> args{"install"};
  args.insert(args.end(), idText.begin(), idText.end());
  auto [res, st] = runner().Run(ctx, labelledCommand("mas", std::move(args), Stream, "mas"));
  if (!st) return core::wrapf(st.error(), "mas install {}", core::formatList(idText));
  return core::ok();
}

core::Status Mas::Uninstall(const core::Context& ctx, const domain::InstallBlock& block) const {
  if (!hasApps(block)) return core::ok();
  std::vector<core::Error> errs;
  // std::map already keeps the labels in byte order.
  for (const auto& [label, id] : block.Mas->Apps) {
    // The label is taken as the bundle name without its extension: Foo gives
    // /Applications/Foo.app.
    const std::string path = core::path::join({"/Applications", label + ".app"});
    // A missing bundle is not counted as a failure, so an app that is already gone does not make
    // the uninstall fail.
    if (!Host.PathExists(path)) {
      Logger.warn("mas: app not at expected path; remove from /Applications by hand",
                  {{"app", label}, {"id", id}, {"tried", path}});
      continue;
    }
    Logger.info("mas uninstall (move to Trash)", {{"app", label}, {"id", id}, {"path", path}});
    // The script travels as a single argument to osascript, with no shell in between, so the path
    // needs only the quoting done in finderDeleteScript.
    auto [res, st] = runner().Run(ctx, quietCommand("osascript", {"-e", finderDeleteScript(path)}));
    // The error is kept and the loop goes on, so the remaining apps are still tried.
    if (!st) errs.push_back(core::wrapf(st.error(), "mas uninstall {} (id={})", label, id));
  }
  if (errs.empty()) return core::ok();
  return core::join(errs);
}

core::Status Mas::Update(const core::Context& ctx) const {
  Logger.info("mas upgrade");
  auto [res, st] = runner().Run(ctx, quietCommand("mas", {"upgrade"}));
  if (!st) return core::wrap(st.error(), "mas upgrade");
  return core::ok();
}

}  // namespace vessin::pkgmgr
