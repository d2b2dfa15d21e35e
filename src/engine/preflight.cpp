/*
 * Finds out which provider tools the selected applications need, installs them, and resolves the
 * secrets declared in their variables into a cache. Preflight gathers install blocks from the
 * applications and from the secret stores they refer to, then hands each block to the package
 * managers. SecretsPreflight uses the same walk over the variables and fetches each collected
 * reference. In a real run Preflight has to go first, since a store may need a tool that it
 * installs.
 */
#include "engine/preflight.hpp"

#include <algorithm>
#include <chrono>

#include "core/format.hpp"
#include "core/fsys.hpp"
#include "pathx/pathx.hpp"

namespace vessin::engine {

core::Status Preflight::checkBrewPresent() const {
  if (PkgMgrs.count("brew") == 0) {
    return core::Error("Homebrew not on PATH; run `vessin bootstrap` first to install it");
  }
  return core::ok();
}

std::vector<PreflightBlock> Preflight::collect() const {
  std::vector<PreflightBlock> out;
  if (OS.Family == "darwin") {
    for (const auto& app : Apps) {
      if (app.Install.Mas && !app.Install.Mas->Apps.empty()) {
        domain::InstallBlock block;
        block.Brew = domain::BrewBlock{{"mas"}, {}, {}};
        out.push_back(PreflightBlock{"mas", block});
        // One block serves the whole run, however many applications list store apps.
        break;
      }
    }
  }
  if (OS.Family == osinfo::kDarwin || OS.Family == osinfo::kDebian ||
      OS.Family == osinfo::kUbuntu) {
    // The age tool, for a selected application that keeps an encrypted file.
    bool encrypted = std::any_of(Apps.begin(), Apps.end(), [](const domain::Application& app) {
      return std::any_of(app.Configs.begin(), app.Configs.end(), [](const domain::ConfigItem& c) {
        return c.Decrypt == domain::DecryptAge;
      });
    });
    if (encrypted) {
      domain::InstallBlock block;
      if (OS.Family == osinfo::kDarwin) {
        block.Brew = domain::BrewBlock{{"age"}, {}, {}};
      } else {
        block.Apt = domain::AptBlock{};
        block.Apt->Packages = {"age"};
      }
      out.push_back(PreflightBlock{"age", block});
    }
  }
  for (const auto& [name, store] : Secrets) {
    if (!referenced(name, *store)) continue;
    domain::InstallBlock block = store->BootstrapInstall(OS);
    // A store whose block is empty on this host needs no tool installed, so it is left out.
    if (!block.IsEmpty()) out.push_back(PreflightBlock{name, block});
  }
  return out;
}

namespace {

// Uses the same walk as the secret fetch, so an entry counts only if it has both a provider and a
// ref.
bool varsReference(const Vars& vars, const std::string& provider) {
  std::set<SecretRef> refs;
  walkForSecrets(core::Value(vars), refs);
  for (const SecretRef& r : refs) {
    if (r.Provider == provider) return true;
  }
  return false;
}

// Whether a template source of the application holds the mark.
bool templatesHold(const domain::Application& app, const std::string& dir,
                   const std::string& mark) {
  for (const domain::ConfigItem& item : app.Configs) {
    if (item.Strategy != domain::StrategyTemplate) continue;
    auto src = pathx::ResolveWithin(dir, item.Src);
    // A source that cannot be resolved or read counts as not holding the mark; it raises no error
    // at this point.
    if (!src) continue;
    auto text = core::fsys::readFile(*src);
    if (text && text->find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Looks in the variables first, then searches the install script and the template sources for the
// store's prefix as plain text. The text search does not parse anything, so a mark inside a script
// comment counts as a reference too.
bool Preflight::referenced(const std::string& provider, const secret::SecretStore& store) const {
  std::string mark = store.RefPrefix();
  for (const auto& app : Apps) {
    if (AppVars != nullptr) {
      auto vars = AppVars->find(app.Name);
      if (vars != AppVars->end() && varsReference(vars->second, provider)) return true;
    }
    // An empty prefix would be found in any text, so such a store can be matched through variables
    // only.
    if (mark.empty()) continue;
    if (app.Install.Script && app.Install.Script->Run.find(mark) != std::string::npos) return true;
    if (AppDirs == nullptr) continue;
    auto dir = AppDirs->find(app.Name);
    if (dir != AppDirs->end() && templatesHold(app, dir->second, mark)) return true;
  }
  return false;
}

core::Status Preflight::dispatch(const core::Context& ctx,
                                 const domain::InstallBlock& block) const {
  // The whole block is passed to one manager after another in order of name, whichever part of it
  // is filled in. The first failure ends the loop.
  for (const auto& [name, manager] : PkgMgrs) {
    if (auto st = manager->Install(ctx, block); !st) return core::wrap(st.error(), name);
  }
  return core::ok();
}

core::Status Preflight::Run(const core::Context& ctx) const {
  // Runs before anything is collected, so on darwin a missing brew fails the preflight even in a
  // dry run or when no provider tool is needed.
  if (OS.Family == "darwin") VESSIN_TRY(checkBrewPresent());
  std::vector<PreflightBlock> blocks = collect();
  if (blocks.empty()) {
    Logger.debug("provider preflight: no provider deps needed");
    return core::ok();
  }
  std::vector<std::string> names;
  names.reserve(blocks.size());
  for (const auto& b : blocks)
    names.push_back(b.Name);
  Logger.info(std::string("provider preflight: ") + (DryRun ? "would install" : "installing"),
              {{"providers", names}});
  if (DryRun) return core::ok();
  for (const auto& b : blocks) {
    if (auto st = dispatch(ctx, b.Block); !st) {
      return core::wrapf(st.error(), "provider preflight ({})", b.Name);
    }
  }
  return core::ok();
}

namespace {

// A missing entry and one that is not a string both become empty, which lets walkForSecrets reject
// them with a single test.
std::string textEntry(const core::Value& map, const char* key) {
  const core::Value* v = map.find(key);
  return v != nullptr && v->isString() ? v->asString() : "";
}

}  // namespace

void walkForSecrets(const core::Value& v, std::set<SecretRef>& out) {
  if (v.isMap()) {
    if (const core::Value* secret = v.find("secret")) {
      if (secret->isMap()) {
        SecretRef r{textEntry(*secret, "provider"), textEntry(*secret, "ref"),
                    textEntry(*secret, "account")};
        // Provider and ref are both required, while the account may be empty. With provider "p"
        // and a numeric ref, the ref reads as empty and the entry is dropped without an error.
        if (!r.Provider.empty() && !r.Ref.empty()) out.insert(std::move(r));
      }
      // A map with a "secret" key is treated as a secret entry as a whole: its other keys are not
      // searched, even when the entry is malformed.
      return;
    }
    for (const auto& [k, child] : v.asMap())
      walkForSecrets(child, out);
  } else if (v.isList()) {
    for (const auto& child : v.asList())
      walkForSecrets(child, out);
  }
}

// Collecting into one set merges a reference that several applications share, so it is fetched
// once.
std::vector<SecretRef> collectSecretRefs(const std::map<std::string, Vars>& appVars) {
  std::set<SecretRef> set;
  for (const auto& [app, vars] : appVars)
    walkForSecrets(core::Value(vars), set);
  return {set.begin(), set.end()};
}

core::Result<std::shared_ptr<tmpl::SecretCache>> SecretsPreflight::Run(
    const core::Context& ctx) const {
  auto cache = std::make_shared<tmpl::SecretCache>();
  std::vector<SecretRef> refs =
      AppVars != nullptr ? collectSecretRefs(*AppVars) : std::vector<SecretRef>{};
  if (refs.empty()) {
    Logger.debug("secrets preflight: no secret refs declared");
    return cache;
  }
  // The steady clock keeps the logged duration right if the system time changes during the
  // fetches.
  auto start = std::chrono::steady_clock::now();
  std::set<std::string> ready;
  for (const auto& r : refs) {
    std::string value;
    if (Placeholders) {
      // Built before the provider is looked up, so an unknown provider is no error in this mode.
      // Provider "p" with ref "db" gives "<secret:p:db>"; the account does not appear in the text.
      value = "<secret:" + r.Provider + ":" + r.Ref + ">";
    } else {
      auto it = Secrets.find(r.Provider);
      if (it == Secrets.end()) {
        return core::errorf("secrets preflight: unknown provider {} for ref {}",
                            core::quote(r.Provider), r.Ref);
      }
      // A missing tool or a locked store is reported once, before the store's first fetch.
      if (ready.insert(r.Provider).second) {
        if (auto st = it->second->Ready(ctx); !st) {
          return core::wrapf(st.error(), "secrets preflight: provider {}", core::quote(r.Provider));
        }
      }
      auto got = it->second->Get(ctx, r.Ref, secret::Options{r.Account});
      // The first failed fetch ends the run with an error, so callers never receive a partly
      // filled cache.
      if (!got) {
        return core::wrapf(got.error(), "secrets preflight: provider {} ref {}",
                           core::quote(r.Provider), r.Ref);
      }
      value = std::move(*got);
    }
    cache->Set(r.Provider, r.Ref, r.Account, value);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  Logger.info("secrets preflight", {{"verb", Placeholders ? "placeholdered" : "fetched"},
                                    {"count", cache->Len()},
                                    {"ms", static_cast<int64_t>(ms)}});
  return cache;
}

}  // namespace vessin::engine
