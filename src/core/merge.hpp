#pragma once

#include <initializer_list>

#include "core/value.hpp"

namespace vessin::core {

// A new map holding the inputs' entries, later inputs winning; where an old
// and a new entry are both maps they merge by the same rule, anything else is
// replaced (lists are not concatenated, a null replaces). Null inputs are
// skipped and no input is modified; unmerged values are shared, not copied.
Value::Map Merge(std::initializer_list<const Value::Map*> maps);

}  // namespace vessin::core
