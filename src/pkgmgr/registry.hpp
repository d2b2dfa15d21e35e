#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "log/logger.hpp"
#include "osinfo/osinfo.hpp"
#include "pkgmgr/manager.hpp"

namespace vessin::pkgmgr {

// The package managers of a run on a host of the given family, by name: brew
// and mas on darwin and apt on debian and ubuntu, each only when Available;
// script on every host. All use the real runner, log through logger, and echo
// install output exactly when logger is enabled at debug level. host answers
// the managers' host queries (tests replace it).
std::map<std::string, std::shared_ptr<PackageManager>> Default(const core::Context& ctx,
                                                               const log::Logger& logger,
                                                               const osinfo::OS& os,
                                                               const HostQueries& host = {});

}  // namespace vessin::pkgmgr
