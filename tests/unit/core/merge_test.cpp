/*
 * Checks that Merge combines maps key by key and at depth, with later inputs winning, while lists,
 * scalars and nulls are replaced whole.
 */
#include "core/merge.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vessin::core {
namespace {

TEST(Merge, MergesMapsAndReplacesEverythingElse) {
  Value::Map a{{"a", Value(Value::Map{{"x", Value(1)}, {"y", Value(2)}})}, {"keep", Value("k")}};
  Value::Map b{{"a", Value(Value::Map{{"y", Value(3)}})}};
  Value::Map lists1{{"a", Value(Value::List{Value(1), Value(2)})}};
  Value::Map lists2{{"a", Value(Value::List{Value(3)})}};
  Value::Map scalar{{"a", Value("s")}};
  // A null value still counts: it replaces the map and the key stays. A null pointer in the input
  // list is different and is skipped.
  Value::Map null{{"a", Value()}};
  Value::Map mapOverScalar{{"a", Value(Value::Map{{"z", Value(true)}})}};
  struct Case {
    const char* What;
    std::initializer_list<const Value::Map*> In;
    std::string Want;
  } cases[] = {
      {"nested maps merge", {&a, &b}, "map[a:map[x:1 y:3] keep:k]"},
      {"lists replace", {&lists1, &lists2}, "map[a:[3]]"},
      {"scalar replaces map", {&a, &scalar}, "map[a:s keep:k]"},
      {"map replaces scalar", {&scalar, &mapOverScalar}, "map[a:map[z:true]]"},
      {"null replaces", {&a, &null}, "map[a:<nil> keep:k]"},
      {"absent inputs skipped", {nullptr, &b, nullptr}, "map[a:map[y:3]]"},
      {"no inputs", {}, "map[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // toString() prints keys in sorted order, so one string comparison covers the whole merged
    // tree.
    EXPECT_EQ(Value(Merge(c.In)).toString(), c.Want);
  }
  // Inputs are untouched.
  EXPECT_EQ(Value(a).toString(), "map[a:map[x:1 y:2] keep:k]");
}

}  // namespace
}  // namespace vessin::core
