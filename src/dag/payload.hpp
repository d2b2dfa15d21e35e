#pragma once

#include <string>
#include <variant>
#include <vector>

#include "core/value.hpp"
#include "domain/application.hpp"

// What the nodes of a run's graph carry. Only domain records and values, so
// that the graph itself can hold them without knowing the engine.
namespace vessin::dag {

// One application's share of a batched install node.
struct InstallItem {
  std::string App;
  domain::InstallBlock Block;  // the whole block, all four sub-blocks
};

// The payload of an install node: one manager, its applications by name.
struct InstallPayload {
  std::string Manager;
  std::vector<InstallItem> Items;
};

// The payload of a config node: the item, and for one for_each entry the two
// bindings (key_as → the key, value_as → the value); empty otherwise.
struct ConfigPayload {
  domain::ConfigItem Item;
  core::Value::Map IterationBindings;
};

// A node's payload: none (a node made by hand), or one of the two above.
using NodePayload = std::variant<std::monostate, InstallPayload, ConfigPayload>;

}  // namespace vessin::dag
