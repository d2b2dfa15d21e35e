#pragma once

#include <memory>
#include <string>
#include <vector>

#include "yaml/node.hpp"

namespace vessin::yaml {

// Writes a document node (or any node as the root of one) back as YAML text:
// block style with four-space indentation, keys in document order, comments
// and blank lines where they were, untouched scalars exactly as written and
// new scalars quoted only when they must be. Flow collections stay in flow
// style unless they hold comments. The text parses back to the same tree.
std::string emit(const Node& doc);

// Several documents, separated by "---" lines.
std::string emitAll(const std::vector<std::unique_ptr<Node>>& docs);

// True when `text` can be written as a plain scalar in the given context
// (and would read back as the same text, not a number, boolean or null).
bool plainSafe(std::string_view text, bool flow);

}  // namespace vessin::yaml
