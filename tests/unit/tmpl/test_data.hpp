#pragma once

#include "core/time.hpp"
#include "core/value.hpp"

namespace vessin::tmpl::testing {

// Variables of the language tables: the values the reference decodes from
//   i: 42, n: -7, u: 18446744073709551615, f: 3.5, s: "héllo", e: "", el: [],
//   b: true, nul: ~, l: [1, "a", ~, 2.5, true], sl: [b, a, c],
//   m: {a: 1, b: "x", c: ~}, im: {1: one, 2: two, 10: ten}, d: 2001-12-14
inline core::Value::Map sampleVars() {
  using core::Value;
  core::Time d = core::fromUnix(core::daysFromCivil(2001, 12, 14) * 86400, 0);
  return Value::Map{
      {"i", Value(42)},
      {"n", Value(-7)},
      {"u", Value(uint64_t{18446744073709551615ULL})},
      {"f", Value(3.5)},
      {"s", Value("h\xC3\xA9llo")},
      {"e", Value("")},
      {"el", Value(Value::List{})},
      {"b", Value(true)},
      {"nul", Value()},
      {"l", Value(Value::List{Value(1), Value("a"), Value(), Value(2.5), Value(true)})},
      {"sl", Value(Value::List{Value("b"), Value("a"), Value("c")})},
      {"m", Value(Value::Map{{"a", Value(1)}, {"b", Value("x")}, {"c", Value()}})},
      {"im", Value::anyMap(
                 {{Value(1), Value("one")}, {Value(2), Value("two")}, {Value(10), Value("ten")}})},
      {"d", Value(d)},
  };
}

}  // namespace vessin::tmpl::testing
