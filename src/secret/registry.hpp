#pragma once

#include <vector>

#include "domain/application.hpp"
#include "log/logger.hpp"
#include "osinfo/osinfo.hpp"
#include "secret/store.hpp"

namespace vessin::secret {

// The store registry: "1password" (OnePassword with this logger), "env",
// "command", "pass", "keepassxc" and "bitwarden", each with the real runner.
Stores Registry(const log::Logger& logger);

// One application per store installed at bootstrap (in provider-name order)
// whose BootstrapInstall on this host is not empty, named after the provider,
// with only that block.
std::vector<domain::Application> BootstrapApps(const osinfo::OS& os, const log::Logger& logger);

}  // namespace vessin::secret
