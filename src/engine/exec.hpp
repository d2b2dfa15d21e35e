#pragma once

#include <string>

#include "core/context.hpp"
#include "core/result.hpp"
#include "dag/graph.hpp"
#include "domain/application.hpp"
#include "engine/types.hpp"

namespace vessin::engine {

// Runs an install node's batch through its manager.
core::Status execInstall(const core::Context& ctx, RunContext& run, const dag::Node& node);
// One block holding the manager's own sub-block merged over the items.
domain::InstallBlock mergeInstallItems(const std::string& manager,
                                       const std::vector<installItem>& items);
// The block with its script's run text rendered when it holds "{{".
core::Result<domain::InstallBlock> renderInstallBlock(const core::Context& ctx, RunContext& run,
                                                      const std::string& app,
                                                      const domain::InstallBlock& block);

// Materialises one config node.
core::Status execConfig(const core::Context& ctx, RunContext& run, const dag::Node& node);
// Write (false), skip as unchanged (true) or refuse (error).
core::Result<bool> planMutation(RunContext& run, const std::string& dst, const std::string& hash,
                                const std::string& strategy);

}  // namespace vessin::engine
