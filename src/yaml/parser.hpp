#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "yaml/node.hpp"

namespace vessin::yaml {

// Collections nested deeper than this are rejected, so that no input can
// exhaust the stack of the recursive readers and writers.
inline constexpr int kMaxDepth = 1000;

// Parses every document of the text into document nodes (none for text
// without a document), keeping styles, anchors, positions and comments.
// Fails with "yaml: line L, column C: <problem>" on malformed input.
core::Result<std::vector<std::unique_ptr<Node>>> parseAll(std::string_view text);

// Parses the first document only; what follows it is not read. Null when the
// text holds no document at all.
core::Result<std::unique_ptr<Node>> parseFirst(std::string_view text);

}  // namespace vessin::yaml
