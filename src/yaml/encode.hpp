#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "yaml/node.hpp"

// Building node trees from program values, for writing documents.
namespace vessin::yaml {

// A value as a node, written as the reference writes it: null as "null",
// floats in their shortest form (.inf, -.inf, .nan), times in RFC 3339,
// maps with their keys in order; text is quoted only when it must be.
std::unique_ptr<Node> fromValue(const core::Value& v);

// A block sequence of texts.
std::unique_ptr<Node> stringList(const std::vector<std::string>& items);

}  // namespace vessin::yaml
