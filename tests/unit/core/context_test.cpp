/*
 * Checks how a Context ends and how that end is seen. Cancellation and deadlines flow from parent
 * to child, the first cause is kept, and a waiter can learn of the end through done(), waitFor()
 * or a pollable descriptor.
 */
#include "core/context.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace vessin::core {
namespace {

// poll returns 0 on timeout and -1 on failure, and both count as not readable. A timeout of 0 asks
// for the state right now.
bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1;
}

TEST(Context, CancelPropagatesToDescendantsOnly) {
  Context root = Context::background();
  Context child = root.withCancel();
  Context grandchild = child.withCancel();
  Context sibling = root.withCancel();
  EXPECT_FALSE(grandchild.done());
  child.cancel(Error("stop", ErrorKind::Cancelled));
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.err()->message(), "stop");
  EXPECT_FALSE(sibling.done());
  EXPECT_FALSE(root.done());
  // The first cause wins.
  child.cancel();
  EXPECT_EQ(child.err()->message(), "stop");
}

TEST(Context, ChildOfCancelledParentStartsDone) {
  Context root = Context::background();
  root.cancel();
  Context child = root.withCancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(isCancelled(*child.err()));
}

TEST(Context, FdBecomesReadableOnCancel) {
  Context ctx = Context::background().withCancel();
  // Taken before the cancel, so the other thread has to wake a descriptor that is already being
  // watched.
  int fd = ctx.fd();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(readable(fd, 0));
  std::thread t([&] { ctx.cancel(); });
  EXPECT_TRUE(readable(fd, 5000));
  t.join();
  // An fd asked for after cancellation is readable at once.
  Context done = Context::background().withCancel();
  done.cancel();
  EXPECT_TRUE(readable(done.fd(), 0));
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  Context ctx = Context::background().withTimeout(std::chrono::milliseconds(20));
  // The 5 seconds are only a ceiling; the 20 ms deadline should end the wait long before.
  EXPECT_TRUE(ctx.waitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(isDeadlineExceeded(*ctx.err()));
  EXPECT_FALSE(isCancelled(*ctx.err()));
  // Cancelling a parent ends a deadline child early with the parent's cause.
  Context parent = Context::background().withCancel();
  Context timed = parent.withTimeout(std::chrono::hours(1));
  parent.cancel();
  EXPECT_TRUE(timed.waitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(isCancelled(*timed.err()));
}

}  // namespace
}  // namespace vessin::core
