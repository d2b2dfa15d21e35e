#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/time.hpp"

namespace vessin::core {

// One dynamic value of untyped YAML data (vars, overrides, for_each maps):
// null, bool, int64, uint64, double, text, time, list, a map with text keys,
// or a map with keys of any scalar kind (YAML allows integer keys in nested
// maps). Lists and maps are shared between copies and copied on write, so
// passing values around is cheap.
class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Float, String, Time, List, Map, AnyMap };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;
  // Entries in key order (see keyLess); keys are scalars.
  using AnyMap = std::vector<std::pair<Value, Value>>;

  Value() = default;
  Value(std::nullptr_t) {}                           // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}                           // NOLINT
  Value(int v) : v_(static_cast<int64_t>(v)) {}      // NOLINT
  Value(int64_t v) : v_(v) {}                        // NOLINT
  Value(uint64_t v) : v_(v) {}                       // NOLINT
  Value(double v) : v_(v) {}                         // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(core::Time t) : v_(std::move(t)) {}          // NOLINT
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}  // NOLINT
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}    // NOLINT
  // A map with non-text keys; entries are sorted here.
  static Value anyMap(AnyMap entries);

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  // Copies first: the source may live inside the value being replaced (for
  // example `v = *v.find("key")`), and must outlive the old contents.
  Value& operator=(const Value& other) {
    if (this != &other) {
      Value copy(other);
      v_ = std::move(copy.v_);
    }
    return *this;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isInt() const { return kind() == Kind::Int; }
  bool isUint() const { return kind() == Kind::Uint; }
  bool isFloat() const { return kind() == Kind::Float; }
  bool isString() const { return kind() == Kind::String; }
  bool isTime() const { return kind() == Kind::Time; }
  bool isList() const { return kind() == Kind::List; }
  // A map with text keys (what the program calls "a map").
  bool isMap() const { return kind() == Kind::Map; }
  bool isAnyMap() const { return kind() == Kind::AnyMap; }

  // Accessors; calling one for another kind is a programming error.
  bool asBool() const { return std::get<bool>(v_); }
  int64_t asInt() const { return std::get<int64_t>(v_); }
  uint64_t asUint() const { return std::get<uint64_t>(v_); }
  double asFloat() const { return std::get<double>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const core::Time& asTime() const { return std::get<core::Time>(v_); }
  const List& asList() const { return *std::get<ListPtr>(v_); }
  const Map& asMap() const { return *std::get<MapPtr>(v_); }
  const AnyMap& asAnyMap() const { return *std::get<AnyMapPtr>(v_); }

  // Writable access to a list or map; copies the shared storage first when
  // another value still refers to it.
  List& mutableList();
  Map& mutableMap();

  // The entry of a text-keyed map, or null when absent or not a map.
  const Value* find(std::string_view key) const;

  // Go's %T name: "<nil>", "bool", "int", "uint64", "float64", "string",
  // "time.Time", "[]interface {}", "map[string]interface {}",
  // "map[interface {}]interface {}".
  std::string typeName() const;

  // Go's %v text: <nil>, true, 42, 1e+06, text, [a b], map[k:v].
  std::string toString() const;

  // Deep equality (kinds must match; 1 and 1.0 differ).
  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

  // The order of keys in an AnyMap (and of map keys when printed).
  static bool keyLess(const Value& a, const Value& b);

 private:
  using ListPtr = std::shared_ptr<const List>;
  using MapPtr = std::shared_ptr<const Map>;
  using AnyMapPtr = std::shared_ptr<const AnyMap>;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, core::Time, ListPtr,
               MapPtr, AnyMapPtr>
      v_;
};

}  // namespace vessin::core
