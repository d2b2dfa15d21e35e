#pragma once

#include "dag/payload.hpp"

// The graph's payload records under the engine's names, which build and run
// the nodes that carry them.
namespace vessin::engine {

using InstallItem = dag::InstallItem;
using InstallPayload = dag::InstallPayload;
using ConfigPayload = dag::ConfigPayload;
using NodePayload = dag::NodePayload;

}  // namespace vessin::engine
