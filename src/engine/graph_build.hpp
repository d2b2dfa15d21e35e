#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/value.hpp"
#include "dag/graph.hpp"
#include "domain/application.hpp"
#include "engine/plan_row.hpp"
#include "engine/types.hpp"
#include "log/logger.hpp"
#include "osinfo/osinfo.hpp"
#include "pkgmgr/manager.hpp"

namespace vessin::engine {

using Managers = std::map<std::string, std::shared_ptr<pkgmgr::PackageManager>>;

// The graph of a run: one batched install node per manager in use and one
// config node per config item (or per for_each entry). appVars may be null.
core::Result<dag::Graph> BuildGraph(const std::vector<domain::Application>& apps,
                                    const std::map<std::string, Vars>* appVars,
                                    const Managers& managers, const log::Logger& logger,
                                    const osinfo::OS& os);

// The managers an application uses on this host: its primary, then the
// additive ones (a script whose os list excludes the host is left out).
std::vector<std::string> pickManagers(const domain::Application& app, const Managers& managers,
                                      const log::Logger& logger, const osinfo::OS& os);

// The first registered non-additive manager of the application; warns about
// the others it drops. Empty when there is none.
std::string pickPrimary(const domain::Application& app, const Managers& managers,
                        const log::Logger& logger);

// The members mapped through f, sorted ascending.
std::vector<std::string> setToSorted(const std::set<std::string>& set,
                                     const std::function<std::string(const std::string&)>& f);

// The value at a dotted path in the variables. A missing key yields an error
// wrapping varPathNotFound() (test it with isVarPathNotFound).
core::Result<core::Value> resolveVarPath(const Vars& vars, const std::string& path);
bool isVarPathNotFound(const core::Error& e);

// The destination of a config node without bindings: dst home-expanded, or
// the drop-in file name "%02d-%s" under the drop-in directory.
std::string computeDst(const dag::Node& node, const ConfigPayload& payload);

// The row the plan command prints for a node (levels must be computed first).
PlanRow NodePlanRow(const dag::Node& node);

// The type name of a payload for "bad payload type %T" messages.
// "<nil>", "engine.installPayload" or "engine.configPayload".
std::string payloadTypeName(const NodePayload& payload);

}  // namespace vessin::engine
