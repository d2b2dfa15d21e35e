/*
 * Checks that errors keep their cause while text is added around them, and that the TRY macros
 * hand errors up unchanged. Each wrapping changes the message only: the kind and errno of the
 * innermost error can still be found from the outermost.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/result.hpp"

namespace vessin::core {
namespace {

TEST(Error, WrapComposesTextAndKeepsKindsReachable) {
  Error leaf = pathError("open", "/x", ENOENT);
  EXPECT_EQ(leaf.message(), "open /x: no such file or directory");
  // Each layer puts its text and a colon in front of the message it wraps, so the outermost step
  // reads first.
  Error outer = wrapf(wrap(leaf, "read config"), "load {}", "a");
  EXPECT_EQ(outer.message(), "load a: read config: open /x: no such file or directory");
  EXPECT_TRUE(isNotExist(outer));
  EXPECT_FALSE(isCancelled(outer));
  EXPECT_EQ(outer.findErrno(), ENOENT);

  Error c = wrap(cancelledError(), "git pull");
  EXPECT_TRUE(isCancelled(c));
  EXPECT_FALSE(isDeadlineExceeded(c));
  EXPECT_TRUE(isDeadlineExceeded(wrap(deadlineExceededError(), "op")));
}

TEST(Error, WrapTextUsesTheGivenTextAndKeepsTheChain) {
  Error leaf = pathError("open", "/x", ENOENT);
  Error outer = wrapText(leaf, "a -> " + leaf.message());
  EXPECT_EQ(outer.message(), "a -> open /x: no such file or directory");
  EXPECT_TRUE(isNotExist(outer));
  EXPECT_EQ(outer.findErrno(), ENOENT);
}

TEST(Error, JoinKeepsEveryCause) {
  // Only the second cause is a cancellation, so the kind check has to search all joined errors.
  Error j = join({Error("first"), wrap(cancelledError(), "second")});
  EXPECT_EQ(j.message(), "first\nsecond: context canceled");
  EXPECT_TRUE(isCancelled(j));
}

Result<int> parsePositive(int v) {
  if (v <= 0) return errorf("not positive: {}", v);
  return v;
}

Result<int> doubled(int v) {
  // On failure the macro returns from doubled() at once: -1 never reaches the multiplication,
  // while 4 gives 8.
  VESSIN_TRY_ASSIGN(int x, parsePositive(v));
  return x * 2;
}

Status check(int v) {
  VESSIN_TRY(parsePositive(v));
  return ok();
}

TEST(Result, TryMacrosPropagateErrors) {
  EXPECT_EQ(doubled(4).value(), 8);
  ASSERT_FALSE(doubled(-1));
  EXPECT_EQ(doubled(-1).error().message(), "not positive: -1");
  EXPECT_TRUE(check(1));
  EXPECT_EQ(check(0).error().message(), "not positive: 0");
}

}  // namespace
}  // namespace vessin::core
