/*
 * Checks PrefixWriter, which passes text to a sink line by line behind a prefix, and streamPrefix,
 * which builds the label for a descriptor. The writer holds an unfinished line until a later Write
 * completes it or Close ends it, so the last piece of text depends on Close. The label's colour
 * depends on the kind of file behind the descriptor.
 */
#include "run/prefix_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vessin::run {
namespace {

TEST(PrefixWriter, LinesAcrossWrites) {
  struct Case {
    const char* Name;
    // Each element is a separate Write. For "a\nb" and "c\n" the b is held until c arrives, which
    // gives the single line "[x] bc".
    std::vector<std::string> Writes;
    bool Close;
    std::string Want;
  };
  const Case cases[] = {
      {"split line joins", {"a\nb", "c\n"}, true, "[x] a\n[x] bc\n"},
      {"several lines in one write", {"one\ntwo\n"}, true, "[x] one\n[x] two\n"},
      {"last line gets a line feed on close", {"a\nrest"}, true, "[x] a\n[x] rest\n"},
      {"held line not shown before close", {"a\nrest"}, false, "[x] a\n"},
      {"carriage return is an ordinary byte", {"50%\r100%\n"}, true, "[x] 50%\r100%\n"},
      {"empty line keeps its prefix", {"\n"}, true, "[x] \n"},
      {"nothing written prints nothing", {}, true, ""},
      {"empty writes print nothing", {"", ""}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string got;
    PrefixWriter w(
        [&](std::string_view s) {
          got += s;
          return core::ok();
        },
        "[x] ");
    for (const auto& p : c.Writes) {
      auto [n, st] = w.Write(p);
      EXPECT_TRUE(st);
      // The count covers the caller's bytes, held text included and prefix excluded: "a\nrest"
      // returns 6 although only its first line has been passed on.
      EXPECT_EQ(n, p.size());
    }
    if (c.Close) {
      EXPECT_TRUE(w.Close());
    }
    EXPECT_EQ(got, c.Want);
  }
}

TEST(PrefixWriter, DestinationFailureReturnsZeroAndKeepsHeldText) {
  bool fail = true;
  std::string got;
  PrefixWriter w(
      [&](std::string_view s) -> core::Status {
        if (fail) return core::Error("broken pipe");
        got += s;
        return core::ok();
      },
      "[x] ");
  // Without a line feed nothing goes to the sink, so this succeeds although fail is already true.
  ASSERT_TRUE(w.Write("held").second);
  auto [n, st] = w.Write(" more\n");
  EXPECT_EQ(n, 0u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "broken pipe");
  fail = false;
  ASSERT_TRUE(w.Close());
  // The refused " more" was reported as 0 bytes taken and is not kept, while the text held before
  // it is still written by Close.
  EXPECT_EQ(got, "[x] held\n");
}

TEST(PrefixWriter, StreamPrefixFollowsColourRule) {
  // A regular file is never coloured.
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(streamPrefix("apt", fileno(f)), "[apt] ");
  fclose(f);
}

TEST(PrefixWriter, OrdinaryOutputGetsADimPrefixOnATerminal) {
  // /dev/null is a character device: colour is on for it, as for a terminal.
  unsetenv("NO_COLOR");
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(streamPrefix("apt", fd), "\33[91m[apt]\33[0m ");
  // The third argument swaps the source colour for dim; on a regular file, below, it adds no
  // escape codes.
  EXPECT_EQ(streamPrefix("apt", fd, true), "\33[2m[apt]\33[0m ");
  close(fd);
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(streamPrefix("apt", fileno(f), true), "[apt] ");
  fclose(f);
}

}  // namespace
}  // namespace vessin::run
