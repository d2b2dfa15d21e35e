#pragma once

#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "domain/application.hpp"
#include "engine/graph_build.hpp"
#include "engine/types.hpp"
#include "log/logger.hpp"
#include "osinfo/osinfo.hpp"

namespace vessin::engine {

// One thing the provider preflight installs ("mas" or a secret-store name).
struct PreflightBlock {
  std::string Name;
  domain::InstallBlock Block;
};

// Installs what the run's providers need before any graph runs. A secret
// store's tools are installed only when the run's applications reference the
// store: in their merged variables (AppVars), or, for a store whose references
// carry a mark of their own, in an install script or a template source (read
// below AppDirs).
struct Preflight {
  // The run's applications, which outlive the preflight.
  std::span<const domain::Application> Apps;
  osinfo::OS OS;
  Managers PkgMgrs;
  engine::Secrets Secrets;
  log::Logger Logger;
  bool DryRun = false;
  const std::map<std::string, Vars>* AppVars = nullptr;
  const std::map<std::string, std::string>* AppDirs = nullptr;

  core::Status Run(const core::Context& ctx) const;
  std::vector<PreflightBlock> collect() const;
  // Whether a selected application references the store.
  bool referenced(const std::string& provider, const secret::SecretStore& store) const;
  core::Status checkBrewPresent() const;
  core::Status dispatch(const core::Context& ctx, const domain::InstallBlock& block) const;
};

// One distinct secret reference.
struct SecretRef {
  std::string Provider, Ref, Account;
  friend bool operator<(const SecretRef& a, const SecretRef& b) {
    if (a.Provider != b.Provider) return a.Provider < b.Provider;
    if (a.Ref != b.Ref) return a.Ref < b.Ref;
    return a.Account < b.Account;
  }
};

// Fetches every secret referenced in the variables once (or fills
// placeholders) before the graph runs.
struct SecretsPreflight {
  const std::map<std::string, Vars>* AppVars = nullptr;
  engine::Secrets Secrets;
  log::Logger Logger;
  bool Placeholders = false;

  core::Result<std::shared_ptr<tmpl::SecretCache>> Run(const core::Context& ctx) const;
};

std::vector<SecretRef> collectSecretRefs(const std::map<std::string, Vars>& appVars);
void walkForSecrets(const core::Value& v, std::set<SecretRef>& out);

}  // namespace vessin::engine
