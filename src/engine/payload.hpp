#pragma once

#include "dag/payload.hpp"

// The graph's payload records under the engine's names, which build and run
// the nodes that carry them.
namespace vessin::engine {

using installItem = dag::installItem;
using installPayload = dag::installPayload;
using configPayload = dag::configPayload;
using NodePayload = dag::NodePayload;

}  // namespace vessin::engine
