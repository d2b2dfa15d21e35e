/*
 * Resolves the tags of document nodes and edits their trees in place. A mapping keeps keys and
 * values alternately in one vector, so pair i sits at 2i and 2i+1, and the pair functions insert
 * or erase two entries together to keep that order. Lookups go through findPair, while removal
 * also rehomes the comments above the lost key. Scalars carry a stamp of style and text that ties
 * them to their saved source form.
 */
#include "yaml/node.hpp"

#include <algorithm>

#include "yaml/resolve.hpp"

namespace vessin::yaml {

bool Node::indicatedString() const {
  if (Kind != Kind::Scalar) return false;
  // This holds for plain style too, which is how newString keeps a text such as "true" from being
  // read as a boolean.
  if (Tag == kStrTag) return true;
  return !ExplicitTag && Style != ScalarStyle::Plain;
}

std::string Node::shortTag() const {
  if (indicatedString()) return std::string(kStrTag);
  if (Kind == Kind::Alias) return Alias != nullptr ? Alias->shortTag() : std::string();
  if (ExplicitTag || !Tag.empty()) return Tag;
  switch (Kind) {
    case Kind::Mapping:
      return std::string(kMapTag);
    case Kind::Sequence:
      return std::string(kSeqTag);
    case Kind::Scalar:
      return std::string(resolvePlainTag(Value));
    default:
      return {};
  }
}

bool Node::isNullScalar() const {
  return Kind == Kind::Scalar && shortTag() == kNullTag;
}

uint64_t scalarStamp(const Node& n) {
  // FNV-1a over the style and the text.
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 1099511628211ULL;
  };
  // The style counts as well, so changing only the quoting also changes the stamp.
  mix(static_cast<unsigned char>(n.Style));
  for (char c : n.Value)
    mix(static_cast<unsigned char>(c));
  return h | 1;  // never 0, which marks "no source"
}

std::unique_ptr<Node> newPlainScalar(std::string text) {
  auto n = std::make_unique<Node>();
  n->Kind = Kind::Scalar;
  // The tag must be resolved before the text is moved away on the next line.
  n->Tag = resolvePlainTag(text);
  n->Value = std::move(text);
  return n;
}

std::unique_ptr<Node> newString(std::string text) {
  auto n = std::make_unique<Node>();
  n->Kind = Kind::Scalar;
  n->Tag = std::string(kStrTag);
  n->Value = std::move(text);
  return n;
}

std::unique_ptr<Node> newSequence() {
  auto n = std::make_unique<Node>();
  n->Kind = Kind::Sequence;
  n->Tag = std::string(kSeqTag);
  return n;
}

std::unique_ptr<Node> newMapping() {
  auto n = std::make_unique<Node>();
  n->Kind = Kind::Mapping;
  n->Tag = std::string(kMapTag);
  return n;
}

long findPair(const Node& map, std::string_view key) {
  if (map.Kind != Kind::Mapping) return -1;
  for (size_t i = 0; i < map.pairCount(); ++i) {
    const Node& k = map.key(i);
    // Style is not compared, so a quoted and an unquoted key match alike; among duplicates the
    // first wins.
    if (k.Kind == Kind::Scalar && k.Value == key) return static_cast<long>(i);
  }
  return -1;
}

Node* findKey(Node& map, std::string_view key) {
  long i = findPair(map, key);
  return i < 0 ? nullptr : map.Content[2 * static_cast<size_t>(i) + 1].get();
}

const Node* findKey(const Node& map, std::string_view key) {
  long i = findPair(map, key);
  return i < 0 ? nullptr : map.Content[2 * static_cast<size_t>(i) + 1].get();
}

void insertPair(Node& map, size_t pos, std::unique_ptr<Node> key, std::unique_ptr<Node> value) {
  if (pos > map.pairCount()) pos = map.pairCount();
  auto at = map.Content.begin() + static_cast<long>(2 * pos);
  // The value goes in first and the key then lands before it at the same index. The iterator is
  // renewed because an insertion may reallocate the vector.
  at = map.Content.insert(at, std::move(value));
  map.Content.insert(at, std::move(key));
}

void appendPair(Node& map, std::unique_ptr<Node> key, std::unique_ptr<Node> value) {
  insertPair(map, map.pairCount(), std::move(key), std::move(value));
}

// The comments above a removed pair move to the pair that follows it.
static void passHeadOn(Node& from, Node& to) {
  if (from.HeadComment.empty()) {
    to.BlankLinesBefore = std::max(to.BlankLinesBefore, from.BlankLinesBefore);
    return;
  }
  std::string head = from.HeadComment;
  // The blank lines above the next pair now stand below the moved comment: "# a" passed to a pair
  // with one blank line and "# b" gives "# a", an empty line, "# b".
  head.append(static_cast<size_t>(to.BlankLinesBefore), '\n');
  if (!to.HeadComment.empty()) head += "\n" + to.HeadComment;
  to.HeadComment = std::move(head);
  to.BlankLinesBefore = from.BlankLinesBefore;
}

void removePair(Node& map, size_t pos) {
  if (pos >= map.pairCount()) return;
  // The key is taken out first because its comments are still needed after the erase.
  std::unique_ptr<Node> key = std::move(map.Content[2 * pos]);
  auto at = map.Content.begin() + static_cast<long>(2 * pos);
  map.Content.erase(at, at + 2);
  if (pos < map.pairCount()) {
    passHeadOn(*key, *map.Content[2 * pos]);
  } else if (!key->HeadComment.empty()) {
    std::string foot = std::string(static_cast<size_t>(key->BlankLinesBefore), '\n');
    foot += key->HeadComment;
    // The removed pair stood above the existing foot, so its comment goes in front.
    map.FootComment = map.FootComment.empty() ? foot : foot + "\n" + map.FootComment;
  }
}

void appendItem(Node& seq, std::unique_ptr<Node> item) {
  seq.Content.push_back(std::move(item));
}

void setPlainScalar(Node& scalar, std::string text) {
  scalar.Kind = Kind::Scalar;
  scalar.Tag = resolvePlainTag(text);
  scalar.ExplicitTag = false;
  scalar.Style = ScalarStyle::Plain;
  scalar.Value = std::move(text);
  scalar.Source.clear();
  // No computed stamp is ever 0, so the old source form cannot match again.
  scalar.SourceStamp = 0;
  scalar.Content.clear();
  scalar.Flow = false;
}

}  // namespace vessin::yaml
