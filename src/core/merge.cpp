#include "core/merge.hpp"

namespace vessin::core {

static void mergeInto(Value::Map& out, const Value::Map& in);

static Value mergeValue(const Value& old, const Value& now) {
  if (!old.isMap() || !now.isMap()) return now;
  Value::Map merged = old.asMap();
  mergeInto(merged, now.asMap());
  return Value(std::move(merged));
}

static void mergeInto(Value::Map& out, const Value::Map& in) {
  for (const auto& [k, v] : in) {
    auto it = out.find(k);
    if (it == out.end()) {
      out.emplace(k, v);
    } else {
      it->second = mergeValue(it->second, v);
    }
  }
}

Value::Map Merge(std::initializer_list<const Value::Map*> maps) {
  Value::Map out;
  for (const Value::Map* m : maps) {
    if (m != nullptr) mergeInto(out, *m);
  }
  return out;
}

}  // namespace vessin::core
