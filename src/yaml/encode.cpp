#include "yaml/encode.hpp"

#include <cmath>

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
  return core::formatFloatV(f);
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
      auto map = newMapping();
      for (const auto& [k, e] : v.asAnyMap())
        appendPair(*map, fromValue(k), fromValue(e));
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
