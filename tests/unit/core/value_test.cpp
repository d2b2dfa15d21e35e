/*
 * Covers the dynamic Value type, with its printing, type names and copy-on-write storage, and the
 * Time type with its formatting and parsing.
 */
#include "core/value.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace vessin::core {
namespace {

TEST(Value, PrintsLikeReference) {
  Value::Map inner{{"k", Value(Value::List{Value(true)})}};
  Value v(Value::List{Value(1), Value(), Value(1.5e6), Value("a b"), Value(inner)});
  EXPECT_EQ(v.toString(), "[1 <nil> 1.5e+06 a b map[k:[true]]]");
  // The largest uint64 would print as a negative number if it passed through a signed type.
  EXPECT_EQ(Value(uint64_t{18446744073709551615ULL}).toString(), "18446744073709551615");
  Value any = Value::anyMap({{Value(80), Value("http")}, {Value(22), Value("ssh")}});
  EXPECT_EQ(any.toString(), "map[22:ssh 80:http]");
}

TEST(Value, TypeNames) {
  EXPECT_EQ(Value().typeName(), "<nil>");
  EXPECT_EQ(Value(42).typeName(), "int");
  EXPECT_EQ(Value(uint64_t{1}).typeName(), "uint64");
  EXPECT_EQ(Value(1.0).typeName(), "float64");
  EXPECT_EQ(Value("s").typeName(), "string");
  EXPECT_EQ(Value(Value::List{}).typeName(), "[]interface {}");
  EXPECT_EQ(Value(Value::Map{}).typeName(), "map[string]interface {}");
  EXPECT_EQ(Value::anyMap({}).typeName(), "map[interface {}]interface {}");
}

TEST(Value, CopiesShareUntilWritten) {
  Value a(Value::Map{{"x", Value(1)}});
  Value b = a;
  // a and b share storage until this call, which must give b its own map before the write;
  // otherwise the new key would show up in a.
  b.mutableMap()["y"] = Value(2);
  EXPECT_EQ(a.asMap().size(), 1u);
  EXPECT_EQ(b.asMap().size(), 2u);
  EXPECT_NE(a, b);
  EXPECT_EQ(*b.find("y"), Value(2));
  EXPECT_EQ(a.find("y"), nullptr);
  // The type is part of equality, so an int and a float of the same number differ.
  EXPECT_NE(Value(1), Value(1.0));
}

// Walking down a tree by assigning a child to its parent: the child's storage
// belongs to the value being overwritten (found by the sanitizer build).
TEST(Value, AssigningAnEntryOfItselfKeepsTheEntry) {
  Value v(Value::Map{{"list", Value(Value::List{Value("a"), Value("b")})}});
  v = *v.find("list");
  ASSERT_TRUE(v.isList());
  EXPECT_EQ(v.toString(), "[a b]");
  Value m(Value::Map{{"inner", Value(Value::Map{{"k", Value("x")}})}});
  m = *m.find("inner");
  EXPECT_EQ(m.toString(), "map[k:x]");
}

TEST(Time, GoStringAndRFC3339) {
  // The seconds count UTC and the offset only shifts the display: 02:59:43 on the 15th less five
  // hours is 21:59:43 on the 14th. With an empty zone name the offset is printed twice.
  Time t{daysFromCivil(2001, 12, 15) * 86400 + int64_t{2} * 3600 + int64_t{59} * 60 + 43, 100000000,
         -5 * 3600, ""};
  EXPECT_EQ(formatGoString(t), "2001-12-14 21:59:43.1 -0500 -0500");
  EXPECT_EQ(formatRFC3339Nano(t), "2001-12-14T21:59:43.1-05:00");
  Time utc = fromUnix(daysFromCivil(2001, 12, 14) * 86400, 0);
  EXPECT_EQ(formatGoString(utc), "2001-12-14 00:00:00 +0000 UTC");
  // A default Time is the start of year 1, not the Unix epoch of 1970.
  EXPECT_EQ(formatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time{}.isZero());
  auto parsed = parseRFC3339("2001-12-14T21:59:43.1-05:00");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, t);
  EXPECT_EQ(parsed->OffsetSec, -5 * 3600);
  auto zero = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->isZero());
  EXPECT_FALSE(parseRFC3339("2001-13-01T00:00:00Z"));
  EXPECT_FALSE(parseRFC3339("yesterday"));
}

}  // namespace
}  // namespace vessin::core
