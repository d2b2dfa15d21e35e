/*
 * Implements the larger operations of the dynamic YAML value: writable access, lookup, rendering
 * as text, deep equality and key order. Copies share their lists and maps until a mutable accessor
 * detaches the value it is called on. Rendering and comparing switch on the kind and recurse into
 * containers. A map with mixed keys is sorted once, when it is built, so both can walk its entries
 * as stored.
 */
#include "core/value.hpp"

#include <algorithm>

#include "core/format.hpp"

namespace vessin::core {

// Integer keys 2 and 1 and a text key "b" end up as 1, 2, "b". The sort is stable and drops
// nothing: entries with equal keys all stay, in the order they came.
Value Value::anyMap(AnyMap entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return keyLess(a.first, b.first); });
  Value v;
  v.v_ = std::make_shared<const AnyMap>(std::move(entries));
  return v;
}

// A use count of one means no other value sees this list, so it is edited in place. The copy is
// one level deep: nested containers stay shared until their own mutable call. Ask again after
// copying the value, since a reference taken earlier writes into storage the copy now shares.
Value::List& Value::mutableList() {
  auto& p = std::get<ListPtr>(v_);
  if (p.use_count() > 1) p = std::make_shared<const List>(*p);
  return const_cast<List&>(*p);
}

Value::Map& Value::mutableMap() {
  auto& p = std::get<MapPtr>(v_);
  if (p.use_count() > 1) p = std::make_shared<const Map>(*p);
  return const_cast<Map&>(*p);
}

// The map's transparent std::less<> allows the lookup without building a std::string. An AnyMap
// yields null even when it holds that text key. The pointer leads into the map's storage and must
// not outlive it.
const Value* Value::find(std::string_view key) const {
  if (!isMap()) return nullptr;
  const Map& m = asMap();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::string Value::typeName() const {
  switch (kind()) {
    case Kind::Null:
      return "<nil>";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Uint:
      return "uint64";
    case Kind::Float:
      return "float64";
    case Kind::String:
      return "string";
    case Kind::Time:
      return "time.Time";
    case Kind::List:
      return "[]interface {}";
    case Kind::Map:
      return "map[string]interface {}";
    case Kind::AnyMap:
      return "map[interface {}]interface {}";
  }
  return "?";
}

static void appendValue(std::string& out, const Value& v);

static void appendEntry(std::string& out, const Value& k, const Value& v, bool first) {
  if (!first) out.push_back(' ');
  appendValue(out, k);
  out.push_back(':');
  appendValue(out, v);
}

// Text goes in without quotes, so a list of "a b" and a list of "a" and "b" both print as [a b].
static void appendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "<nil>";
      return;
    case Value::Kind::Bool:
      out += v.asBool() ? "true" : "false";
      return;
    case Value::Kind::Int:
      out += std::to_string(v.asInt());
      return;
    case Value::Kind::Uint:
      out += std::to_string(v.asUint());
      return;
    case Value::Kind::Float:
      out += formatFloatV(v.asFloat());
      return;
    case Value::Kind::String:
      out += v.asString();
      return;
    case Value::Kind::Time:
      out += formatGoString(v.asTime());
      return;
    case Value::Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.asList()) {
        if (!first) out.push_back(' ');
        first = false;
        appendValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.asMap()) {
        appendEntry(out, Value(k), e, first);
        first = false;
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::AnyMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.asAnyMap()) {
        appendEntry(out, k, e, first);
        first = false;
      }
      out.push_back(']');
      return;
    }
  }
}

std::string Value::toString() const {
  std::string out;
  appendValue(out, *this);
  return out;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Bool:
      return a.asBool() == b.asBool();
    case Value::Kind::Int:
      return a.asInt() == b.asInt();
    case Value::Kind::Uint:
      return a.asUint() == b.asUint();
    case Value::Kind::Float:
      return a.asFloat() == b.asFloat();
    case Value::Kind::String:
      return a.asString() == b.asString();
    case Value::Kind::Time:
      return a.asTime() == b.asTime();
    case Value::Kind::List:
      return a.asList() == b.asList();
    case Value::Kind::Map:
      return a.asMap() == b.asMap();
    // Pairs are compared by position; maps built from differently ordered entries still match
    // because anyMap sorted both.
    case Value::Kind::AnyMap:
      return a.asAnyMap() == b.asAnyMap();
  }
  return false;
}

// Keys of one kind order by value; keys of different kinds by a fixed rank of
// kinds, the order in which the reference prints a map with mixed keys.
static int keyRank(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null:
      return 0;
    case Value::Kind::Bool:
      return 1;
    case Value::Kind::Float:
      return 2;
    case Value::Kind::Int:
      return 3;
    case Value::Kind::String:
      return 4;
    case Value::Kind::Uint:
      return 5;
    case Value::Kind::Time:
      return 6;
    default:
      return 7;
  }
}

// Int and Uint keys are not compared as numbers: by rank, Int 900 comes before "a", and "a" before
// Uint 1.
bool Value::keyLess(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return keyRank(a.kind()) < keyRank(b.kind());
  switch (a.kind()) {
    case Kind::Bool:
      return !a.asBool() && b.asBool();
    case Kind::Int:
      return a.asInt() < b.asInt();
    case Kind::Uint:
      return a.asUint() < b.asUint();
    case Kind::Float:
      return a.asFloat() < b.asFloat();
    case Kind::String:
      return a.asString() < b.asString();
    case Kind::Time:
      return a.asTime().UnixSec < b.asTime().UnixSec ||
             (a.asTime().UnixSec == b.asTime().UnixSec && a.asTime().Nsec < b.asTime().Nsec);
    // Two nulls count as equal, as do two containers of one kind.
    default:
      return false;
  }
}

}  // namespace vessin::core
