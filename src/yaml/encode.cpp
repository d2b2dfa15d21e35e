#include "yaml/encode.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/format.hpp"
#include "core/time.hpp"

namespace vessin::yaml {

namespace {

std::unique_ptr<Node> scalar(std::string text, std::string_view tag) {
  auto n = std::make_unique<Node>();
  n->Kind = Kind::Scalar;
  n->Tag = std::string(tag);
  n->Value = std::move(text);
  return n;
}

std::string floatText(double f) {
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  // The shortest text of a whole float ("880", "0", "-0") reads back as an
  // integer: the value would change kind, and a float key could collide with
  // an integer key of the same value. ".0" keeps it a float.
  std::string text = core::formatFloatV(f);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

// Keys are written in the order the reference writer uses: booleans, then
// numbers by value whatever their kind, then text, then the rest.
int writeRank(core::Value::Kind k) {
  using K = core::Value::Kind;
  switch (k) {
    case K::Null:
      return 0;
    case K::Bool:
      return 1;
    case K::Int:
    case K::Uint:
    case K::Float:
      return 2;
    case K::String:
      return 3;
    default:
      return 4;
  }
}

double numberOf(const core::Value& v) {
  if (v.isInt()) return static_cast<double>(v.asInt());
  if (v.isUint()) return static_cast<double>(v.asUint());
  return v.asFloat();
}

bool writtenBefore(const core::Value& a, const core::Value& b) {
  int ra = writeRank(a.kind()), rb = writeRank(b.kind());
  if (ra != rb) return ra < rb;
  if (ra == 2) {
    // NaN first, so that the order stays strict.
    double x = numberOf(a), y = numberOf(b);
    if (std::isnan(x) != std::isnan(y)) return std::isnan(x);
    if (x != y && !std::isnan(x)) return x < y;
  }
  return core::Value::keyLess(a, b);
}

}  // namespace

std::unique_ptr<Node> fromValue(const core::Value& v) {
  using K = core::Value::Kind;
  switch (v.kind()) {
    case K::Null:
      return scalar("null", kNullTag);
    case K::Bool:
      return scalar(v.asBool() ? "true" : "false", kBoolTag);
    case K::Int:
      return scalar(std::to_string(v.asInt()), kIntTag);
    case K::Uint:
      return scalar(std::to_string(v.asUint()), kIntTag);
    case K::Float:
      return newPlainScalar(floatText(v.asFloat()));
    case K::String:
      return newString(v.asString());
    case K::Time:
      return scalar(core::formatRFC3339Nano(v.asTime()), kTimestampTag);
    case K::List: {
      auto seq = newSequence();
      for (const core::Value& e : v.asList())
        appendItem(*seq, fromValue(e));
      return seq;
    }
    case K::Map: {
      auto map = newMapping();
      for (const auto& [k, e] : v.asMap())
        appendPair(*map, newString(k), fromValue(e));
      return map;
    }
    case K::AnyMap: {
      std::vector<const core::Value::AnyMap::value_type*> entries;
      for (const auto& entry : v.asAnyMap())
        entries.push_back(&entry);
      std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
        return writtenBefore(a->first, b->first);
      });
      auto map = newMapping();
      for (const auto* entry : entries)
        appendPair(*map, fromValue(entry->first), fromValue(entry->second));
      return map;
    }
  }
  return scalar("null", kNullTag);
}

std::unique_ptr<Node> stringList(const std::vector<std::string>& items) {
  auto seq = newSequence();
  for (const std::string& s : items)
    appendItem(*seq, newString(s));
  return seq;
}

}  // namespace vessin::yaml
