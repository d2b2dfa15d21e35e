#include "yaml/node.hpp"

#include <algorithm>

#include "yaml/resolve.hpp"

namespace vessin::yaml {

bool Node::indicatedString() const {
  if (kind != Kind::Scalar) return false;
  if (tag == kStrTag) return true;
  return !explicitTag && style != ScalarStyle::Plain;
}

std::string Node::shortTag() const {
  if (indicatedString()) return std::string(kStrTag);
  if (kind == Kind::Alias) return alias != nullptr ? alias->shortTag() : std::string();
  if (explicitTag || !tag.empty()) return tag;
  switch (kind) {
    case Kind::Mapping:
      return std::string(kMapTag);
    case Kind::Sequence:
      return std::string(kSeqTag);
    case Kind::Scalar:
      return std::string(resolvePlainTag(value));
    default:
      return {};
  }
}

bool Node::isNullScalar() const {
  return kind == Kind::Scalar && shortTag() == kNullTag;
}

uint64_t scalarStamp(const Node& n) {
  // FNV-1a over the style and the text.
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 1099511628211ULL;
  };
  mix(static_cast<unsigned char>(n.style));
  for (char c : n.value)
    mix(static_cast<unsigned char>(c));
  return h | 1;  // never 0, which marks "no source"
}

std::unique_ptr<Node> newPlainScalar(std::string text) {
  auto n = std::make_unique<Node>();
  n->kind = Kind::Scalar;
  n->tag = resolvePlainTag(text);
  n->value = std::move(text);
  return n;
}

std::unique_ptr<Node> newString(std::string text) {
  auto n = std::make_unique<Node>();
  n->kind = Kind::Scalar;
  n->tag = std::string(kStrTag);
  n->value = std::move(text);
  return n;
}

std::unique_ptr<Node> newSequence() {
  auto n = std::make_unique<Node>();
  n->kind = Kind::Sequence;
  n->tag = std::string(kSeqTag);
  return n;
}

std::unique_ptr<Node> newMapping() {
  auto n = std::make_unique<Node>();
  n->kind = Kind::Mapping;
  n->tag = std::string(kMapTag);
  return n;
}

long findPair(const Node& map, std::string_view key) {
  if (map.kind != Kind::Mapping) return -1;
  for (size_t i = 0; i < map.pairCount(); ++i) {
    const Node& k = map.key(i);
    if (k.kind == Kind::Scalar && k.value == key) return static_cast<long>(i);
  }
  return -1;
}

Node* findKey(Node& map, std::string_view key) {
  long i = findPair(map, key);
  return i < 0 ? nullptr : map.content[2 * static_cast<size_t>(i) + 1].get();
}

const Node* findKey(const Node& map, std::string_view key) {
  long i = findPair(map, key);
  return i < 0 ? nullptr : map.content[2 * static_cast<size_t>(i) + 1].get();
}

void insertPair(Node& map, size_t pos, std::unique_ptr<Node> key, std::unique_ptr<Node> value) {
  if (pos > map.pairCount()) pos = map.pairCount();
  auto at = map.content.begin() + static_cast<long>(2 * pos);
  at = map.content.insert(at, std::move(value));
  map.content.insert(at, std::move(key));
}

void appendPair(Node& map, std::unique_ptr<Node> key, std::unique_ptr<Node> value) {
  insertPair(map, map.pairCount(), std::move(key), std::move(value));
}

// The comments above a removed pair move to the pair that follows it.
static void passHeadOn(Node& from, Node& to) {
  if (from.headComment.empty()) {
    to.blankLinesBefore = std::max(to.blankLinesBefore, from.blankLinesBefore);
    return;
  }
  std::string head = from.headComment;
  head.append(static_cast<size_t>(to.blankLinesBefore), '\n');
  if (!to.headComment.empty()) head += "\n" + to.headComment;
  to.headComment = std::move(head);
  to.blankLinesBefore = from.blankLinesBefore;
}

void removePair(Node& map, size_t pos) {
  if (pos >= map.pairCount()) return;
  std::unique_ptr<Node> key = std::move(map.content[2 * pos]);
  auto at = map.content.begin() + static_cast<long>(2 * pos);
  map.content.erase(at, at + 2);
  if (pos < map.pairCount()) {
    passHeadOn(*key, *map.content[2 * pos]);
  } else if (!key->headComment.empty()) {
    std::string foot = std::string(static_cast<size_t>(key->blankLinesBefore), '\n');
    foot += key->headComment;
    map.footComment = map.footComment.empty() ? foot : foot + "\n" + map.footComment;
  }
}

void appendItem(Node& seq, std::unique_ptr<Node> item) {
  seq.content.push_back(std::move(item));
}

void setPlainScalar(Node& scalar, std::string text) {
  scalar.kind = Kind::Scalar;
  scalar.tag = resolvePlainTag(text);
  scalar.explicitTag = false;
  scalar.style = ScalarStyle::Plain;
  scalar.value = std::move(text);
  scalar.source.clear();
  scalar.sourceStamp = 0;
  scalar.content.clear();
  scalar.flow = false;
}

}  // namespace vessin::yaml
