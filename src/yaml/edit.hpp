#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "yaml/emitter.hpp"
#include "yaml/node.hpp"
#include "yaml/source.hpp"

namespace vessin::yaml {

// A YAML file opened for editing. Every edit changes the document tree and
// the file's text together: the text changes only on the lines the edit
// concerns, and everything else (indentation, wrapped scalars, spacing,
// comments, flow style, directives, document markers, line ends, a missing
// final newline) stays byte for byte. New lines copy the indentation and
// dash style of their neighbours. Each change to the text is checked by
// parsing it back: when the result would not read as the edited tree, the
// whole document is written from the tree instead, in the file's own
// indentation step.
class EditableFile {
 public:
  // Decodes the bytes (UTF-8, or UTF-16 with a byte order mark) and parses
  // every document; a malformed document fails as parseAll does.
  static core::Result<EditableFile> open(std::string_view bytes);

  const std::vector<std::unique_ptr<Node>>& documents() const { return docs_; }
  // The first document's root node; null when the file holds no document.
  Node* root();

  // The edits. Nodes passed in are nodes of this file's tree; they stay
  // valid across edits.
  // Appends a text item at the end of a sequence.
  void appendItem(Node& seq, std::string text);
  // Appends any node (a mapping, say) at the end of a sequence, written in
  // block style below the last item.
  void appendNode(Node& seq, std::unique_ptr<Node> item);
  // Removes the item at `index` of a sequence.
  void removeItem(Node& seq, size_t index);
  // Inserts a pair at pair index `pos` of a mapping (pairCount() = last).
  void insertPair(Node& map, size_t pos, std::unique_ptr<Node> key, std::unique_ptr<Node> value);
  // Removes the pair at pair index `pos`; comments above it stay where they
  // are, above the pair that followed it.
  void removePair(Node& map, size_t pos);
  // Gives the value of the pair at `pos` a new plain text ("true" reads as
  // a boolean).
  void setPlainValue(Node& map, size_t pos, std::string text);

  // The file's bytes after the edits, in the encoding it was read in.
  std::string bytes() const;
  // True once an edit could not be made on the text alone and the document
  // is written from the tree.
  bool rewritten() const { return rewritten_; }
  // The layout new nested blocks are given: the step and sequence style
  // found in the file, four spaces with indented sequences when it has no
  // nested block.
  const EmitStyle& style() const { return style_; }

 private:
  // One change to the text: `erase` bytes at `at` replaced by `insert`.
  struct Splice {
    size_t At = 0;
    size_t Erase = 0;
    std::string Insert;
  };

  // Commits a splice if the new text parses to the (already edited) tree;
  // otherwise marks the document for rewriting.
  void commit(const std::optional<Splice>& splice);
  std::optional<Splice> intoEmptyFlow(const SourceSpan& s, std::string entry) const;
  size_t extentEnd(const Node& n) const;
  bool breakAt(size_t i) const;
  bool endsWithBreak() const;
  size_t lineStart(size_t pos) const;
  size_t breakBefore(size_t pos) const;
  std::optional<size_t> lineEnd(size_t pos) const;
  std::optional<std::string> indentFor(size_t pos, bool dashAllowed) const;
  std::string breakBeforeText(size_t pos) const;
  std::string lines(std::string_view text, const std::string& indent, const std::string& eol) const;
  const SourceSpan* span(const Node& n) const;

  std::string text_;
  Encoding encoding_ = Encoding::Utf8;
  std::vector<std::unique_ptr<Node>> docs_;
  SourceSpans spans_;
  std::string eol_ = "\n";
  EmitStyle style_;
  bool rewritten_ = false;
  bool linesKnown_ = true;  // every line break is a line feed or carriage return
};

}  // namespace vessin::yaml
