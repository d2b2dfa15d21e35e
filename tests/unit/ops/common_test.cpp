/*
 * Feeds LineReader from pipes to check how it splits bytes into lines, marks the end of input,
 * enforces its length limit and gives up once its context is cancelled.
 */
#include "ops/common.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace vessin::ops {
namespace {

TEST(LineReader, LinesPartialEndAndLimit) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string input = "yes\n  Y \nlast";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  // The longest line here is four bytes, so the limit of 8 stays idle until the ten digits further
  // down.
  LineReader r(fds[0], 8);
  auto ctx = core::Context::background();
  EXPECT_EQ(r.readLine(ctx)->Text, "yes");
  EXPECT_EQ(trimSpace(r.readLine(ctx)->Text), "Y");
  auto last = r.readLine(ctx);
  EXPECT_EQ(last->Text, "last");
  EXPECT_TRUE(last->Eof);
  auto after = r.readLine(ctx);
  EXPECT_EQ(after->Text, "");
  EXPECT_TRUE(after->Eof);
  close(fds[0]);

  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "0123456789\n", 11), 11);
  LineReader small(fds[0], 8);
  EXPECT_EQ(small.readLine(ctx).error().message(), "line too long");
  close(fds[0]);
  close(fds[1]);
}

TEST(LineReader, CancellationAbandonsTheRead) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  LineReader r(fds[0]);
  auto ctx = core::Context::background().withCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.cancel();
  });
  // Nothing is written and the write end stays open, so only the cancel from the thread can end
  // this read.
  auto got = r.readLine(ctx);
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::isCancelled(got.error()));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace vessin::ops
