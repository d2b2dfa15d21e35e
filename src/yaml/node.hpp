#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The document tree every YAML operation works on: parsing builds it, the
// decoders read it, the emitter writes it back, and the editing helpers below
// change it in place.
namespace vessin::yaml {

// Node kinds, numbered as the reference's YAML node model numbers them (a
// mapping is 4); some messages print the number.
enum class Kind { Document = 1, Sequence = 2, Mapping = 4, Scalar = 8, Alias = 16 };

enum class ScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// Standard tags in their short form.
inline constexpr std::string_view kNullTag = "!!null";
inline constexpr std::string_view kBoolTag = "!!bool";
inline constexpr std::string_view kStrTag = "!!str";
inline constexpr std::string_view kIntTag = "!!int";
inline constexpr std::string_view kFloatTag = "!!float";
inline constexpr std::string_view kTimestampTag = "!!timestamp";
inline constexpr std::string_view kSeqTag = "!!seq";
inline constexpr std::string_view kMapTag = "!!map";
inline constexpr std::string_view kBinaryTag = "!!binary";
inline constexpr std::string_view kMergeTag = "!!merge";

// One node. A document holds one root in `content`; a sequence its items; a
// mapping its keys and values alternately (key, value, key, value, ...).
// Nodes own their children; an alias points at the anchored node it repeats.
struct Node {
  yaml::Kind Kind = yaml::Kind::Scalar;
  // The tag in short form ("!!str", "!!int", "!local", or the full tag); for
  // nodes without an explicit tag, the tag the node resolves to.
  std::string Tag;
  // The tag was written in the source (or must be written by the emitter).
  bool ExplicitTag = false;
  // Scalar text (after unescaping and folding); an alias's anchor name.
  std::string Value;
  ScalarStyle Style = ScalarStyle::Plain;
  // A sequence or mapping written in flow style ([a, b], {k: v}).
  bool Flow = false;
  // A document that began with "---".
  bool ExplicitStart = false;
  std::string Anchor;
  Node* Alias = nullptr;
  std::vector<std::unique_ptr<Node>> Content;

  // Comment lines in source form ("# text"); several lines are joined by
  // "\n" and an empty line stands for a blank line of the source. Head
  // comments come before the node, the line comment after it on its line,
  // foot comments after the last entry of a collection (or a document).
  // Blank lines above the head comment (or above the node) are counted in
  // blankLinesBefore.
  int BlankLinesBefore = 0;
  std::string HeadComment;
  std::string LineComment;
  std::string FootComment;

  // 1-based position in the source; 0 for nodes made by the program.
  int Line = 0;
  int Column = 0;

  // How an untouched scalar was written, so it can be written back alike;
  // ignored once value or style changes.
  std::string Source;
  uint64_t SourceStamp = 0;

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The tag the decoders go by: "!!str" for quoted and block scalars without
  // an explicit tag, the explicit tag otherwise, or the tag the text resolves
  // to; an alias answers for its target.
  std::string shortTag() const;
  // A scalar the decoders read as text regardless of its content.
  bool indicatedString() const;
  // A scalar that resolves to null (~, null, empty plain text, !!null).
  bool isNullScalar() const;
  // The key node of a mapping pair, by pair index.
  const Node& key(size_t pair) const { return *Content[2 * pair]; }
  const Node& val(size_t pair) const { return *Content[2 * pair + 1]; }
  size_t pairCount() const { return Content.size() / 2; }
};

// A fingerprint of a scalar's value and style, stored with `source`.
uint64_t scalarStamp(const Node& n);

// --- Building and editing --------------------------------------------------

// A new plain scalar whose tag is what the text resolves to ("true" is a
// boolean, "fzf" text), as if it had been written unquoted.
std::unique_ptr<Node> newPlainScalar(std::string text);
// A new text scalar; the emitter quotes it only when it must.
std::unique_ptr<Node> newString(std::string text);
// A new empty block sequence or mapping.
std::unique_ptr<Node> newSequence();
std::unique_ptr<Node> newMapping();

// The value node of the first pair whose key is a scalar with this text, or
// null (also when `map` is not a mapping).
Node* findKey(Node& map, std::string_view key);
const Node* findKey(const Node& map, std::string_view key);
// The pair index of that key, or -1.
long findPair(const Node& map, std::string_view key);

// Inserts the pair at pair index `pos` (0 = first; pairCount() = last).
void insertPair(Node& map, size_t pos, std::unique_ptr<Node> key, std::unique_ptr<Node> value);
// Appends the pair at the end of the mapping.
void appendPair(Node& map, std::unique_ptr<Node> key, std::unique_ptr<Node> value);
// Removes the pair at pair index `pos`; its head comment passes to the pair
// that follows (or becomes the mapping's foot) so no comment is lost.
void removePair(Node& map, size_t pos);
// Appends an item at the end of a sequence.
void appendItem(Node& seq, std::unique_ptr<Node> item);
// Gives a scalar a new value and tag in plain style ("true" → !!bool true).
void setPlainScalar(Node& scalar, std::string text);

}  // namespace vessin::yaml
