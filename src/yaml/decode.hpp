#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/result.hpp"
#include "core/value.hpp"
#include "yaml/node.hpp"
#include "yaml/parser.hpp"
#include "yaml/resolve.hpp"

// Reading node trees into program values. Two flavours share one walker:
// untyped decoding into core::Value (as the reference decodes into an empty
// interface) and strict decoding into the program's records (unknown keys
// and wrong types are errors naming the line and the key). Both expand
// aliases (bounded), apply merge keys ("<<") and reject duplicate keys.
namespace vessin::yaml {

template <class T>
struct TypeName {
  // Records name themselves with a static kYamlType member.
  static std::string get() { return std::string(T::kYamlType); }
};

class Decoder {
 public:
  // One field of a record: its key and how to decode its value.
  using FieldFn = std::function<core::Status(const Node&)>;
  struct Field {
    std::string_view Key;
    FieldFn Decode;
  };

  // Any node as an untyped value; a mapping whose keys are all text becomes
  // a Value::Map, any other mapping an anyMap with typed keys.
  core::Result<core::Value> any(const Node& n);
  // A mapping into a text-keyed map: keys are taken as written, null keys
  // are dropped (the reference decodes `vars` and top-level documents so).
  core::Status stringMap(const Node& n, core::Value::Map& out);

  // Decodes a record from a mapping: every key must be one of `fields`.
  core::Status record(const Node& n, std::string_view typeName,
                      std::initializer_list<Field> fields);
  template <class T>
  FieldFn field(T& out) {
    return [this, &out](const Node& n) { return decode(n, out); };
  }

  // Decodes a node into `out` through the decodeInto overload for T after
  // following aliases; a null leaves `out` untouched.
  template <class T>
  core::Status decode(const Node& n, T& out);

  // True for a scalar that resolves to null; fails as scalar() does.
  core::Result<bool> nullScalar(const Node& n) const;
  // The resolved value of a scalar ("!!binary" data decoded).
  core::Result<Resolved> scalar(const Node& n) const;
  // "yaml: line L: cannot unmarshal !!seq into string (key name)".
  core::Error typeError(const Node& n, std::string_view target) const;
  // The node an alias stands for (the node itself otherwise).
  static const Node& target(const Node& n);
  // True when the node (through aliases) is a scalar that resolves to null.
  bool isNull(const Node& n) const;

  using KeyFn = std::function<core::Result<std::optional<core::Value>>(const Node&)>;
  using EntryFn = std::function<core::Status(const core::Value&, const Node&, const Node&)>;
  // Visits a mapping's entries as the target sees them: its own pairs in
  // order (keys mapped by keyOf; nothing = skip), then pairs merged in through
  // "<<" that are not present yet.
  core::Status mapping(const Node& n, const KeyFn& keyOf, const EntryFn& visit);
  // keyOf for text-keyed targets.
  core::Result<std::optional<core::Value>> textKey(const Node& n);

 private:
  struct KeyOrder {
    bool operator()(const core::Value& a, const core::Value& b) const;
  };
  using KeySet = std::set<core::Value, KeyOrder>;

  template <class T>
  core::Status decodeAlias(const Node& n, T& out);
  core::Status enter(const Node& n);
  void leave() { --depth_; }
  core::Status count(const Node& n);
  core::Status checkDuplicates(const Node& n) const;
  core::Status merge(const Node& parent, const Node& merge, const KeyFn& keyOf,
                     const EntryFn& visit);
  core::Result<core::Value> anyMapping(const Node& n);
  core::Error errorAt(const Node& n, std::string_view msg) const;

  int decodeCount_ = 0;
  int aliasCount_ = 0;
  int aliasDepth_ = 0;
  int depth_ = 0;
  std::unordered_set<const Node*> activeAliases_;
  KeySet* mergedFields_ = nullptr;
  std::string currentKey_;
};

// --- decodeInto overloads: one per target type; records add their own ---

core::Status decodeInto(Decoder& d, const Node& n, std::string& out);
core::Status decodeInto(Decoder& d, const Node& n, bool& out);
core::Status decodeInto(Decoder& d, const Node& n, int64_t& out);
core::Status decodeInto(Decoder& d, const Node& n, core::Value& out);
core::Status decodeInto(Decoder& d, const Node& n, core::Value::Map& out);

template <class T>
core::Status decodeInto(Decoder& d, const Node& n, std::vector<T>& out) {
  if (n.Kind != Kind::Sequence) return d.typeError(n, TypeName<std::vector<T>>::get());
  out.clear();
  out.reserve(n.Content.size());
  for (const auto& item : n.Content) {
    // A null item is dropped, as the reference drops it from typed lists.
    if (d.isNull(*item)) continue;
    T v{};
    VESSIN_TRY(d.decode(*item, v));
    out.push_back(std::move(v));
  }
  return core::ok();
}

template <class T>
core::Status decodeInto(Decoder& d, const Node& n, std::map<std::string, T>& out) {
  if (n.Kind != Kind::Mapping) return d.typeError(n, TypeName<std::map<std::string, T>>::get());
  out.clear();
  auto keyOf = [&d](const Node& k) { return d.textKey(k); };
  return d.mapping(n, keyOf, [&](const core::Value& k, const Node&, const Node& v) -> core::Status {
    T value{};
    VESSIN_TRY(d.decode(v, value));
    out[k.asString()] = std::move(value);
    return core::ok();
  });
}

template <class T>
core::Status decodeInto(Decoder& d, const Node& n, std::optional<T>& out) {
  out.emplace();
  return decodeInto(d, n, *out);
}

template <>
struct TypeName<std::string> {
  static std::string get() { return "string"; }
};
template <>
struct TypeName<bool> {
  static std::string get() { return "bool"; }
};
template <>
struct TypeName<int64_t> {
  static std::string get() { return "int64"; }
};
template <>
struct TypeName<core::Value::Map> {
  static std::string get() { return "map[string]interface {}"; }
};
template <class T>
struct TypeName<std::vector<T>> {
  static std::string get() { return "[]" + TypeName<T>::get(); }
};
template <class T>
struct TypeName<std::map<std::string, T>> {
  static std::string get() { return "map[string]" + TypeName<T>::get(); }
};
template <class T>
struct TypeName<std::optional<T>> {
  static std::string get() { return TypeName<T>::get(); }
};

template <class T>
core::Status Decoder::decode(const Node& n, T& out) {
  VESSIN_TRY(count(n));
  if (n.Kind == Kind::Alias) return decodeAlias(n, out);
  if (n.Kind == Kind::Document) return n.Content.empty() ? core::ok() : decode(*n.Content[0], out);
  if (n.Kind == Kind::Scalar) {
    VESSIN_TRY_ASSIGN(bool null, nullScalar(n));
    if (null) return core::ok();
  }
  VESSIN_TRY(enter(n));
  core::Status st = decodeInto(*this, n, out);
  leave();
  return st;
}

template <class T>
core::Status Decoder::decodeAlias(const Node& n, T& out) {
  if (activeAliases_.count(&n) != 0)
    return errorAt(n, "anchor '" + n.Value + "' value contains itself");
  activeAliases_.insert(&n);
  ++aliasDepth_;
  core::Status st = decode(*n.Alias, out);
  --aliasDepth_;
  activeAliases_.erase(&n);
  return st;
}

// Decodes the first document of the text into a record or other target:
// keys the record does not declare, values of the wrong type and text
// with no document or only comments ("empty document") are errors. Later documents are not read.
template <class T>
core::Status decodeStrict(std::string_view text, T& out) {
  VESSIN_TRY_ASSIGN(auto doc, parseFirst(text));
  if (!doc) return core::Error("empty document");
  Decoder d;
  return d.decode(*doc, out);
}

// Decodes the first document untyped: a mapping becomes a Value::Map whose
// keys are all text (null keys dropped), anything else what any() makes of
// it; text without a document, or an empty one, is a null Value.
core::Result<core::Value> decodeValue(std::string_view text);

}  // namespace vessin::yaml
