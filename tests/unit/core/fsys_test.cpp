/*
 * Exercises file reading, descriptor ownership, full writes, atomic replacement and absolute paths
 * against real files, pipes and /proc. Files live in a TempDir made by each test that needs one,
 * so the tests do not depend on each other. The failure cases check what is left on disk as well
 * as the error.
 */
#include "core/fsys.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace vessin::core::fsys {
namespace {

using testing::TempDir;

// Sizes around the read buffer and the file's own size: every byte comes
// back once, whether the content ends inside or exactly at a read.
TEST(ReadFile, ReturnsEveryByteWhateverTheSize) {
  TempDir tmp;
  for (std::size_t size : {0UL, 1UL, 4096UL, 65535UL, 65536UL, 65537UL, 300UL * 1024 + 7}) {
    SCOPED_TRACE(size);
    std::string content;
    // Neither 4096 nor 65536 is a multiple of 26, so a block of that size that was lost or read
    // twice would break the letter cycle.
    for (std::size_t i = 0; i < size; i++)
      content.push_back(static_cast<char>('a' + i % 26));
    auto got = readFile(tmp.write("f", content));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, content);
  }
}

// Kernel files report a size of zero yet have content.
TEST(ReadFile, ReadsFilesThatReportNoSize) {
  auto got = readFile("/proc/self/status");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_NE(got->find("Name:"), std::string::npos);
  EXPECT_NE(got->find("VmPeak:"), std::string::npos);
}

TEST(ReadFile, MissingFileIsNotExist) {
  TempDir tmp;
  auto got = readFile(tmp / "absent");
  ASSERT_FALSE(got);
  EXPECT_TRUE(isNotExist(got.error()));
}

TEST(UniqueFd, OwnsExactlyOneDescriptor) {
  // F_GETFD fails on a closed descriptor. The answer holds only while nothing else opens a file,
  // since the kernel reuses the lowest free number.
  auto isOpen = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): a moved-from descriptor is empty
    EXPECT_EQ(b.get(), fds[0]);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(fds[0]));
  }
  EXPECT_FALSE(isOpen(fds[0])) << "closed when the last owner went away";

  UniqueFd w(fds[1]);
  int raw = w.release();
  EXPECT_FALSE(w);
  EXPECT_TRUE(isOpen(raw)) << "release gives the descriptor up without closing it";
  // Takes the raw descriptor back, so that the close() below has something to close.
  w.reset(raw);
  EXPECT_TRUE(w.close());
  EXPECT_FALSE(isOpen(raw));
  EXPECT_TRUE(w.close()) << "closing an empty UniqueFd succeeds";
}

// More than a pipe holds, so the writer sees short writes and waits on the reader.
TEST(WriteAll, WritesEverythingThroughShortWrites) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  std::string data(1 << 20, 'x');
  // The marks are 4099 bytes apart, out of step with the 8192-byte reads, so lost or swapped
  // chunks change the result.
  for (std::size_t i = 0; i < data.size(); i += 4099)
    data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    for (ssize_t n; (n = read(readEnd.get(), buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
  });
  Status st = writeAll(writeEnd.get(), data);
  // Must come before the join: read() reports the end only once the write end is closed, and the
  // reader would otherwise wait forever.
  writeEnd.reset();
  reader.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got, data);

  Status bad = writeAll(-1, "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad file descriptor");
}

TEST(WriteAtomic, ReplacesWholeOrNotAtAll) {
  TempDir tmp;
  std::string path = tmp.write("f", "old");
  std::string temp = path + ".vessin-tmp";
  AtomicStep step{};
  ASSERT_TRUE(writeAtomic(path, "new", {0640, true}, &step));
  EXPECT_EQ(tmp.read("f"), "new");
  EXPECT_FALSE(exists(temp));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The requested mode is still subject to the umask: under 077, for example, 0640 becomes 0600.
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old value straight
  // back.
  EXPECT_EQ(
      st.st_mode & 0777, 0640 & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());

  // A symlink planted at the temporary name is refused, not followed.
  std::string victim = tmp.write("victim", "safe");
  ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
  Status st1 = writeAtomic(path, "evil", {}, &step);
  ASSERT_FALSE(st1);
  EXPECT_EQ(step, AtomicStep::Open);
  // This is the text of ELOOP, the error open() gives for a symlink under O_NOFOLLOW.
  EXPECT_EQ(st1.error().message(), "open " + temp + ": too many levels of symbolic links");
  EXPECT_EQ(tmp.read("victim"), "safe");
  EXPECT_EQ(tmp.read("f"), "new");
  EXPECT_FALSE(lstatPath(temp)) << "the planted link is removed with the failed temporary";

  // A failed rename leaves the target alone and no temporary file behind.
  std::string dir = tmp / "d";
  tmp.write("d/keep", "");
  // A file cannot be renamed over a directory, so the failure comes after the temporary has been
  // created and the cleanup is tested too.
  Status st2 = writeAtomic(dir, "x", {}, &step);
  ASSERT_FALSE(st2);
  EXPECT_EQ(step, AtomicStep::Rename);
  // Only the start is compared, leaving the system's reason for the failure open.
  EXPECT_EQ(st2.error().message().rfind("rename " + dir + ".vessin-tmp " + dir + ": ", 0), 0u)
      << st2.error().message();
  EXPECT_FALSE(exists(dir + ".vessin-tmp"));
  EXPECT_EQ(tmp.read("d/keep"), "");
}

TEST(Absolute, CleansAndJoinsTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(absolute("/a/./b/../c/").value_or(""), "/a/c");
  EXPECT_EQ(absolute("x/../y").value_or(""), std::string(cwd) + "/y");
  EXPECT_EQ(absolute(".").value_or(""), std::string(cwd));
}

}  // namespace
}  // namespace vessin::core::fsys
