#include "engine/exec.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <unistd.h>

#include "core/format.hpp"
#include "core/fsys.hpp"
#include "engine/graph_build.hpp"
#include "pathx/pathx.hpp"
#include "tmpl/engine.hpp"

namespace vessin::engine {

namespace {

// Appends the entries of from that are not yet in into, keeping the first
// occurrence and the order.
void appendUnique(std::vector<std::string>& into, std::set<std::string>& seen,
                  const std::vector<std::string>& from) {
  for (const auto& s : from) {
    if (seen.insert(s).second) into.push_back(s);
  }
}

domain::InstallBlock mergeBrew(const std::vector<InstallItem>& items) {
  domain::BrewBlock brew;
  std::set<std::string> taps, packages, casks;
  for (const auto& item : items) {
    if (!item.Block.Brew) continue;
    appendUnique(brew.Tap, taps, item.Block.Brew->Tap);
    appendUnique(brew.Packages, packages, item.Block.Brew->Packages);
    appendUnique(brew.Cask, casks, item.Block.Brew->Cask);
  }
  domain::InstallBlock out;
  out.Brew = std::move(brew);
  return out;
}

domain::InstallBlock mergeApt(const std::vector<InstallItem>& items) {
  domain::AptBlock apt;
  std::set<std::string> packages;
  for (const auto& item : items) {
    if (!item.Block.Apt) continue;
    const domain::AptBlock& a = *item.Block.Apt;
    // Keys and repositories are kept as declared: two applications may name
    // the same key on purpose, and the manager writes it idempotently.
    apt.Keys.insert(apt.Keys.end(), a.Keys.begin(), a.Keys.end());
    apt.Repos.insert(apt.Repos.end(), a.Repos.begin(), a.Repos.end());
    appendUnique(apt.Packages, packages, a.Packages);
  }
  domain::InstallBlock out;
  out.Apt = std::move(apt);
  return out;
}

domain::InstallBlock mergeMas(const std::vector<InstallItem>& items) {
  domain::MasBlock mas;
  for (const auto& item : items) {
    if (!item.Block.Mas) continue;
    for (const auto& [name, id] : item.Block.Mas->Apps)
      mas.Apps[name] = id;
  }
  domain::InstallBlock out;
  out.Mas = std::move(mas);
  return out;
}

std::vector<std::string> itemApps(const InstallPayload& p) {
  std::vector<std::string> apps;
  apps.reserve(p.Items.size());
  for (const auto& item : p.Items)
    apps.push_back(item.App);
  return apps;
}

// A script rendered with placeholder secrets would write them wherever it
// writes, and a `creates` guard would keep them there for good.
bool holdsPlaceholder(const domain::InstallBlock& block) {
  return block.Script && block.Script->Run.find("<secret:") != std::string::npos;
}

// An unattended run cannot answer a password prompt: a step that would make
// sudo ask for one is left out with a warning, and the run becomes partial.
bool leaveOutForSudo(const core::Context& ctx, RunContext& run, const std::string& manager,
                     const std::vector<std::string>& apps) {
  if (!run.Unattended || run.DryRun || !run.SudoNeedsPassword(ctx)) return false;
  run.Logger.warn("install skipped: sudo needs a password and this run is unattended",
                  {{"manager", manager}, {"apps", apps}});
  run.LeftOut++;
  return true;
}

// A sudo script whose `creates` path exists is skipped by the manager without
// running sudo, so it needs no password.
bool scriptNeedsSudo(const domain::InstallBlock& block) {
  if (!block.Script || !block.Script->Sudo) return false;
  const std::string& creates = block.Script->Creates;
  return creates.empty() || !core::fsys::exists(pathx::ExpandHome(creates));
}

// Scripts run one application at a time, each rendered with its own variables.
// With placeholder secrets, a script that uses one is held back (and
// recorded for the run that has the real secrets); with `only`, just the
// scripts of those applications run.
core::Status installScripts(const core::Context& ctx, RunContext& run,
                            const pkgmgr::PackageManager& pm, const InstallPayload& p,
                            const std::set<std::string>* only = nullptr) {
  for (const auto& item : p.Items) {
    if (only != nullptr && only->count(item.App) == 0) continue;
    if (scriptNeedsSudo(item.Block) && leaveOutForSudo(ctx, run, p.Manager, {item.App})) continue;
    auto rendered = renderInstallBlock(ctx, run, item.App, item.Block);
    if (rendered && run.Placeholders && holdsPlaceholder(*rendered)) {
      run.Logger.info("install script deferred: it uses a secret, and this run has placeholders",
                      {{"app", item.App}});
      if (run.DeferredScripts) run.DeferredScripts->insert(item.App);
      continue;
    }
    core::Status st = rendered ? pm.Install(ctx, *rendered) : core::Status(rendered.error());
    if (!st) return core::wrapf(st.error(), "install via {} for {}", p.Manager, item.App);
  }
  return core::ok();
}

core::Status runInstall(const core::Context& ctx, RunContext& run, const dag::Node& node) {
  const auto* p = std::get_if<InstallPayload>(&node.Payload);
  if (p == nullptr) {
    return core::errorf("install node {}: bad payload type {}", core::quote(node.ID),
                        payloadTypeName(node.Payload));
  }
  auto pm = run.PkgMgrs.find(p->Manager);
  if (pm == run.PkgMgrs.end() || !pm->second) {
    return core::errorf("install node {}: package manager {} not registered", core::quote(node.ID),
                        core::quote(p->Manager));
  }
  std::vector<std::string> apps = itemApps(*p);
  if (run.ConfigsOnly && p->Manager == "script" && run.DeferredScripts && !run.DryRun &&
      std::any_of(apps.begin(), apps.end(),
                  [&](const std::string& a) { return run.DeferredScripts->count(a) != 0; })) {
    run.Logger.info("running deferred install scripts", {{"apps", apps}});
    run.Stats.InstallNodes++;
    return installScripts(ctx, run, *pm->second, *p, run.DeferredScripts.get());
  }
  if (run.ConfigsOnly) {
    run.Logger.info("install skipped (--configs-only)", {{"manager", p->Manager}, {"apps", apps}});
    run.Stats.InstallNodes++;
    return core::ok();
  }
  run.Logger.info("install (batched)",
                  {{"manager", p->Manager}, {"apps", apps}, {"dry_run", run.DryRun}});
  run.Stats.InstallNodes++;
  if (run.DryRun) return core::ok();
  // apt escalates through sudo unless the program runs as root.
  if (p->Manager == "apt" && ::getuid() != 0 && leaveOutForSudo(ctx, run, p->Manager, apps)) {
    return core::ok();
  }
  if (p->Manager == "script") return installScripts(ctx, run, *pm->second, *p);
  domain::InstallBlock block = mergeInstallItems(p->Manager, p->Items);
  if (auto st = pm->second->Install(ctx, block); !st) {
    return core::wrapf(st.error(), "install via {} ({} apps)", p->Manager, p->Items.size());
  }
  if (run.Journal) {
    std::vector<std::string> names;
    if (block.Apt)
      names.insert(names.end(), block.Apt->Packages.begin(), block.Apt->Packages.end());
    if (block.Brew) {
      names.insert(names.end(), block.Brew->Packages.begin(), block.Brew->Packages.end());
      names.insert(names.end(), block.Brew->Cask.begin(), block.Brew->Cask.end());
    }
    if (block.Mas) {
      for (const auto& [label, id] : block.Mas->Apps)
        names.push_back(label);
    }
    if (!names.empty()) run.Journal->NotePackages(p->Manager, names);
  }
  return core::ok();
}

}  // namespace

core::Status execInstall(const core::Context& ctx, RunContext& run, const dag::Node& node) {
  core::Status st = runInstall(ctx, run, node);
  if (!st) run.Stats.Errors++;
  return st;
}

domain::InstallBlock mergeInstallItems(const std::string& manager,
                                       const std::vector<InstallItem>& items) {
  if (manager == "brew") return mergeBrew(items);
  if (manager == "apt") return mergeApt(items);
  if (manager == "mas") return mergeMas(items);
  return {};
}

core::Result<domain::InstallBlock> renderInstallBlock(const core::Context& ctx, RunContext& run,
                                                      const std::string& app,
                                                      const domain::InstallBlock& block) {
  if (!block.Script || block.Script->Run.find("{{") == std::string::npos) return block;
  auto text = renderForApp(ctx, run, app, app + ":install.script", block.Script->Run, nullptr);
  if (!text) return core::wrap(text.error(), "render script");
  domain::InstallBlock out = block;
  out.Script->Run = std::move(*text);
  return out;
}

core::Result<std::string> renderForApp(const core::Context& ctx, const RunContext& run,
                                       const std::string& app, const std::string& name,
                                       const std::string& text, const core::Value::Map* data,
                                       bool* usedSecret) {
  auto vars = run.AppVars.find(app);
  tmpl::Engine engine{ctx,
                      vars != run.AppVars.end() ? vars->second : Vars{},
                      &run.Secrets,
                      run.SecretCache.get(),
                      run.OS,
                      usedSecret,
                      {}};
  return engine.Render(name, text, data);
}

}  // namespace vessin::engine
