/*
 * Merges maps recursively: mergeInto walks one input's entries, and mergeValue settles the keys
 * both sides hold, calling mergeInto again for nested maps.
 */
#include "core/merge.hpp"

namespace vessin::core {

static void mergeInto(core::Value::Map& out, const core::Value::Map& in);

static core::Value mergeValue(const core::Value& old, const core::Value& now) {
  if (!old.isMap() || !now.isMap()) return now;
  // The merge works on a copy, since the old map may still be shared with an input.
  core::Value::Map merged = old.asMap();
  mergeInto(merged, now.asMap());
  return core::Value(std::move(merged));
}

static void mergeInto(core::Value::Map& out, const core::Value::Map& in) {
  for (const auto& [k, v] : in) {
    auto it = out.find(k);
    if (it == out.end()) {
      out.emplace(k, v);
    } else {
      it->second = mergeValue(it->second, v);
    }
  }
}

core::Value::Map Merge(std::initializer_list<const core::Value::Map*> maps) {
  core::Value::Map out;
  for (const core::Value::Map* m : maps) {
    if (m != nullptr) mergeInto(out, *m);
  }
  return out;
}

}  // namespace vessin::core
