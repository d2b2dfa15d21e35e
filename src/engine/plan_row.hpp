#pragma once

#include <string>
#include <vector>

namespace vessin::engine {

// One printed line of a plan: what kind of node, its ID, the applications an
// install node serves, and the destination a config node writes.
struct PlanRow {
  std::string Kind;
  std::string ID;
  std::vector<std::string> Apps;
  std::string Dst;
};

}  // namespace vessin::engine
