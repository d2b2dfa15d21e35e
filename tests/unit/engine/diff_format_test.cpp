/*
 * Compares the text FormatChange builds for a FileChange with a full expected diff, one table row
 * per shape of change. Each row pairs a before and after side with a DiffFormat, and one loop
 * formats the row and compares it byte for byte, so spacing and colour codes count too. A last
 * test asks DiffBuffers directly and expects no hunks for equal input.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/diff.hpp"
#include "git/buffer_diff.hpp"

namespace vessin::engine {
namespace {

// Both sides are regular files with mode 0, so rows built here vary in text alone and expect no
// mode lines.
FileChange fileChange(std::string oldText, std::string newText) {
  return FileChange{"/h/f", "app", DiffSide{fs::kindRegular, std::move(oldText), 0},
                    DiffSide{fs::kindRegular, std::move(newText), 0}, false};
}

TEST(DiffFormat, UnifiedOutputForEachShape) {
  struct Case {
    const char* Name;
    FileChange Change;
    // Braced values are, in order: colour, show secrets, the secret strings, and reversed output.
    DiffFormat Format;
    std::string Want;
  } cases[] = {
      {"last line loses its newline",
       fileChange("a\nb\n", "a\nb"),
       {},
       "--- a/h/f\n+++ b/h/f\n@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n"},
      {"context is three lines",
       fileChange("1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nX\n6\n7\n8\n9\n"),
       {},
       "--- a/h/f\n+++ b/h/f\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+X\n 6\n 7\n 8\n"},
      {"a file replaced by a link",
       FileChange{"/h/f", "app", DiffSide{fs::kindRegular, "x\n", 0},
                  DiffSide{fs::kindSymlink, "/r/f", 0}, false},
       {},
       "--- a/h/f\n+++ b/h/f\n@@ -1 +1 @@\n-x\n+link /h/f -> /r/f\n"},
      {"a directory in the way",
       FileChange{"/h/f", "app", DiffSide{fs::kindDir, "", 0}, DiffSide{fs::kindRegular, "x\n", 0},
                  false},
       {},
       "--- a/h/f\n+++ b/h/f\n@@ -1 +1 @@\n-directory /h/f\n+x\n"},
      {"only the mode",
       FileChange{"/h/f", "app", DiffSide{fs::kindRegular, "", 0644},
                  DiffSide{fs::kindRegular, "", 0600}, true},
       {},
       "old mode 0644\nnew mode 0600\n--- a/h/f\n+++ b/h/f\n"},
      {"reversed, the disk side missing",
       FileChange{"/h/f", "app", DiffSide{fs::kindMissing, "", 0},
                  DiffSide{fs::kindRegular, "x\n", 0}, false},
       DiffFormat{false, false, {}, true}, "--- a/h/f\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n"},
      {"binary",
       fileChange(std::string("a\0b", 3), std::string("a\0c", 3)),
       {},
       "--- a/h/f\n+++ b/h/f\nBinary files a/h/f and b/h/f differ\n"},
      // Each line of a secret that spans lines hides its line.
      {"secrets, one and several lines",
       fileChange("k=old\n", "k=pw1\n-----BEGIN-----\nAAAA\n-----END-----\nplain\n"),
       DiffFormat{false, false, {"pw1", "-----BEGIN-----\nAAAA\n-----END-----"}, false},
       "--- a/h/f\n+++ b/h/f\n@@ -1 +1,5 @@\n-k=old\n+<secret redacted>\n+<secret redacted>\n"
       "+<secret redacted>\n+<secret redacted>\n+plain\n"},
      {"secrets shown", fileChange("k=old\n", "k=pw1\n"), DiffFormat{false, true, {"pw1"}, false},
       "--- a/h/f\n+++ b/h/f\n@@ -1 +1 @@\n-k=old\n+k=pw1\n"},
      {"colour", fileChange("a\nb\n", "a\nc\n"), DiffFormat{true, false, {}, false},
       "\33[1m--- a/h/f\33[0m\n\33[1m+++ b/h/f\33[0m\n\33[36m@@ -1,2 +1,2 @@\33[0m\n a\n"
       "\33[31m-b\33[0m\n\33[32m+c\33[0m\n"},
  };
  for (const Case& c : cases) {
    auto got = FormatChange(c.Change, c.Format);
    // Stops the table at the first error, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.Name << ": " << got.error().message();
    EXPECT_EQ(*got, c.Want) << c.Name;
  }
}

TEST(DiffFormat, EqualBuffersHaveNoHunks) {
  auto d = git::DiffBuffers("same\n", "same\n");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Binary);
  EXPECT_TRUE(d->Hunks.empty());
}

}  // namespace
}  // namespace vessin::engine
