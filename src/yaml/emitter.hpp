#pragma once

#include <memory>
#include <string>
#include <vector>

#include "yaml/node.hpp"

namespace vessin::yaml {

// How nested blocks are laid out: the indentation step, and whether a
// sequence that is a mapping's value is indented below its key ("k:\n  - a")
// or written at the key's column ("k:\n- a").
struct EmitStyle {
  int Indent = 4;
  bool IndentSequences = true;
};

// Writes a document node (or any node as the root of one) as YAML text:
// block style, keys in document order, comments and blank lines where they
// were, untouched scalars as written and new scalars quoted only when they
// must be. Flow collections stay in flow style unless they hold comments.
// The text parses back to the same tree. Editing a file keeps its own text
// instead (see yaml/edit.hpp); this writes new documents.
std::string emit(const Node& doc, const EmitStyle& style = {});

// Several documents, separated by "---" lines.
std::string emitAll(const std::vector<std::unique_ptr<Node>>& docs, const EmitStyle& style = {});

// A text value as a new scalar is written: plain when that reads back as the
// same text, else quoted.
std::string textScalar(std::string_view text, bool flow);

// True when `text` can be written as a plain scalar in the given context
// (and would read back as the same text, not a number, boolean or null).
bool plainSafe(std::string_view text, bool flow);

}  // namespace vessin::yaml
