/*
 * Builds the map of stores, each entered under its own Name(), and derives from it the
 * applications that bootstrap installs. Two stores with one name would leave just the later one in
 * the map.
 */
#include "secret/registry.hpp"

#include "secret/bitwarden.hpp"
#include "secret/command.hpp"
#include "secret/env.hpp"
#include "secret/keepassxc.hpp"
#include "secret/onepassword.hpp"
#include "secret/pass.hpp"

namespace vessin::secret {

Stores Registry(const log::Logger& logger) {
  // Built apart from the others because its Logger must be set while the pointer still has the
  // concrete type.
  auto op = std::make_shared<OnePassword>();
  op->Logger = logger;
  Stores s;
  s[op->Name()] = op;
  auto env = std::make_shared<Env>();
  s[env->Name()] = env;
  const std::shared_ptr<SecretStore> tools[] = {
      std::make_shared<Command>(), std::make_shared<Pass>(), std::make_shared<KeePassXC>(),
      std::make_shared<Bitwarden>()};
  for (const auto& store : tools)
    s[store->Name()] = store;
  return s;
}

std::vector<domain::Application> BootstrapApps(const osinfo::OS& os, const log::Logger& logger) {
  std::vector<domain::Application> apps;
  for (const auto& [name, store] : Registry(logger)) {
    // Of the stores above only OnePassword answers true, so the list holds at most one
    // application.
    if (!store->InstallAtBootstrap()) continue;
    domain::InstallBlock block = store->BootstrapInstall(os);
    if (block.IsEmpty()) continue;
    domain::Application app;
    app.Name = name;
    app.Install = std::move(block);
    apps.push_back(std::move(app));
  }
  return apps;
}

}  // namespace vessin::secret
