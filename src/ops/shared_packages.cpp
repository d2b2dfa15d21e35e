/*
 * Reduces an install block to the packages that can go when one application is taken away.
 * removableInstall gathers the other enabled applications from the repository, lets
 * packagesToRemove decide, and logs why a package was held back. packagesToRemove works on its
 * arguments alone and reads no files. A listed package stays when the program itself needs it or
 * when another application declares it in the same list.
 */
#include "ops/shared_packages.hpp"

#include <algorithm>
#include <utility>

#include "core/fsys.hpp"
#include "core/path.hpp"
#include "domain/codec.hpp"

namespace vessin::ops {

namespace {

// Packages the program cannot work without: it pulls, commits and pushes
// the configuration repository with git.
const char* const kNeeded[] = {"git"};

using ListOf = const std::vector<std::string>& (*)(const domain::Application&);

// Who else declares the package in the list `of` gives; empty when nobody.
std::string declaredBy(const std::vector<domain::Application>& others, ListOf of,
                       const std::string& pkg) {
  // One other user is enough to keep a package; when several declare it, the first in the order of
  // others is reported.
  for (const auto& app : others) {
    const auto& list = of(app);
    if (std::find(list.begin(), list.end(), pkg) != list.end()) return app.Name;
  }
  return "";
}

// The list accessors return references, so an absent block needs a list that outlives the call; a
// temporary would dangle.
const std::vector<std::string> kNone;

// Splits list in place and keeps its order. With "jq" declared by an application "tools", the list
// git, jq, fd shrinks to fd, and kept gains git with reason "vessin" and jq with reason "tools".
void filter(std::vector<std::string>& list, const char* manager,
            const std::vector<domain::Application>& others, ListOf of,
            std::vector<KeptPackage>& kept) {
  std::vector<std::string> out;
  for (auto& pkg : list) {
    std::string reason;
    // Tested before the other applications, so that a needed package is reported as such even when
    // one of them declares it too.
    if (std::find(std::begin(kNeeded), std::end(kNeeded), pkg) != std::end(kNeeded)) {
      reason = "vessin";
    } else {
      reason = declaredBy(others, of, pkg);
    }
    if (reason.empty()) {
      out.push_back(std::move(pkg));
    } else {
      kept.push_back({manager, pkg, reason});
    }
  }
  list = std::move(out);
}

void manifestsBelow(const std::string& dir, std::vector<std::string>& out) {
  auto entries = core::fsys::readDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.IsDir || e.Name.front() == '.') continue;
    std::string sub = core::path::join({dir, e.Name});
    // The search continues below a directory that has a manifest, since applications may be nested
    // inside one another.
    if (core::fsys::lstatPath(core::path::join({sub, "app.yaml"}))) out.push_back(sub);
    manifestsBelow(sub, out);
  }
}

}  // namespace

// Filters a copy, so block stays as it was. Taps and mas apps pass through unfiltered, and kept is
// appended to, not cleared.
domain::InstallBlock packagesToRemove(const domain::InstallBlock& block,
                                      const std::vector<domain::Application>& others,
                                      std::vector<KeptPackage>& kept) {
  domain::InstallBlock out = block;
  if (out.Apt) {
    filter(
        out.Apt->Packages, "apt", others,
        [](const domain::Application& a) -> const std::vector<std::string>& {
          return a.Install.Apt ? a.Install.Apt->Packages : kNone;
        },
        kept);
  }
  if (out.Brew) {
    filter(
        out.Brew->Packages, "brew", others,
        [](const domain::Application& a) -> const std::vector<std::string>& {
          return a.Install.Brew ? a.Install.Brew->Packages : kNone;
        },
        kept);
    // Casks are compared with casks only: a formula of the same name in another application does
    // not keep one.
    filter(
        out.Brew->Cask, "brew", others,
        [](const domain::Application& a) -> const std::vector<std::string>& {
          return a.Install.Brew ? a.Install.Brew->Cask : kNone;
        },
        kept);
  }
  return out;
}

std::vector<domain::Application> otherEnabledApps(const std::string& repoRoot,
                                                  const std::string& skipDir) {
  std::vector<std::string> dirs;
  manifestsBelow(core::path::join({repoRoot, "apps"}), dirs);
  std::vector<domain::Application> apps;
  for (const auto& dir : dirs) {
    // This is a plain string comparison, so skipDir must be spelled as the search joins it from
    // repoRoot. Otherwise the application would count as another user of its own packages and keep
    // them all.
    if (dir == skipDir) continue;
    auto text = core::fsys::readFile(core::path::join({dir, "app.yaml"}));
    domain::Application app;
    if (!text || !domain::Decode(*text, app) || app.Disabled) continue;
    // The index names an application after its directory.
    app.Name = core::path::base(dir);
    apps.push_back(std::move(app));
  }
  return apps;
}

domain::InstallBlock removableInstall(const domain::InstallBlock& block,
                                      const std::string& repoRoot, const std::string& appDir,
                                      const log::Logger& logger) {
  std::vector<KeptPackage> kept;
  domain::InstallBlock out = packagesToRemove(block, otherEnabledApps(repoRoot, appDir), kept);
  for (const auto& k : kept) {
    // Reason holds either the word filter sets for a needed package or the name of the declaring
    // application, which the other branch logs.
    if (k.Reason == "vessin") {
      logger.warn("not removing a package vessin needs; uninstall it by hand if you must",
                  {{"pm", k.Manager}, {"package", k.Name}});
    } else {
      logger.info("package kept: another enabled app declares it",
                  {{"pm", k.Manager}, {"package", k.Name}, {"app", k.Reason}});
    }
  }
  return out;
}

}  // namespace vessin::ops
