#include "core/ignore.hpp"

#include <gtest/gtest.h>

namespace vessin::core {
namespace {

// Each row: the patterns, a path below the root, whether it is a directory,
// and whether it is excluded. The verdicts agree with git check-ignore for
// the same lines in a .gitignore at the root.
TEST(IgnoreRules, FollowsGitignoreSemantics) {
  struct Case {
    std::vector<std::string> Patterns;
    std::string Path;
    bool IsDir;
    bool Excluded;
  };
  const Case cases[] = {
      // A name without a slash matches at any depth.
      {{"*.log"}, "a.log", false, true},
      {{"*.log"}, "deep/er/a.log", false, true},
      {{"*.log"}, "a.log.txt", false, false},
      {{"cache"}, "x/cache/blob", false, true},
      // "*" and "?" stay within one element.
      {{"a/*.txt"}, "a/b/c.txt", false, false},
      {{"a/*.txt"}, "a/c.txt", false, true},
      {{"?.txt"}, "ab.txt", false, false},
      {{"[ab].txt"}, "b.txt", false, true},
      {{"[!ab].txt"}, "b.txt", false, false},
      // A slash anchors at the root.
      {{"/top.txt"}, "top.txt", false, true},
      {{"/top.txt"}, "sub/top.txt", false, false},
      {{"sub/x"}, "other/sub/x", false, false},
      // "**" in its three positions.
      {{"**/build"}, "a/b/build/out.o", false, true},
      {{"**/build"}, "build", false, true},
      {{"logs/**"}, "logs/2024/a.txt", false, true},
      {{"logs/**"}, "logs", false, false},
      {{"a/**/z"}, "a/z", false, true},
      {{"a/**/z"}, "a/b/c/z", false, true},
      {{"a/**/z"}, "b/a/z", false, false},
      // A trailing slash matches directories only.
      {{"tmp/"}, "tmp", false, false},
      {{"tmp/"}, "tmp/file", false, true},
      {{"tmp/"}, "tmp", true, true},
      // Negation: the last match wins, but not below an excluded directory.
      {{"*.log", "!keep.log"}, "keep.log", false, false},
      {{"*.log", "!keep.log"}, "drop.log", false, true},
      {{"!keep.log", "*.log"}, "keep.log", false, true},
      {{"dir/", "!dir/keep"}, "dir/keep", false, true},
      // Comments, blanks and escapes.
      {{"# note", "", "\\#hash"}, "#hash", false, true},
      {{"# note"}, "# note", false, false},
      {{"\\!bang"}, "!bang", false, true},
      {{"*"}, ".hidden", false, true},
      {{}, "anything", false, false},
  };
  for (const auto& c : cases) {
    std::string lines;
    for (const auto& p : c.Patterns)
      lines += p + " | ";
    SCOPED_TRACE(lines + c.Path);
    EXPECT_EQ(IgnoreRules(c.Patterns).Excluded(c.Path, c.IsDir), c.Excluded);
  }
}

}  // namespace
}  // namespace vessin::core
