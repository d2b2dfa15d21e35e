/*
 * Checks the parts of a three-way merge: joining two edited texts over their base, spotting
 * leftover conflict markers, and finding the base text. The merge goes through git merge-file. The
 * base is identified by the hash in the file entry, not by a file's name or age.
 */
#include "ops/three_way.hpp"

#include <gtest/gtest.h>

#include "core/context.hpp"
#include "fs/journal.hpp"
#include "state/hash.hpp"
#include "support/temp_dir.hpp"

namespace vessin::ops {
namespace {

using testing::TempDir;

TEST(MergeTexts, CleanAndConflictingMergesThroughGit) {
  // Seven lines leave unchanged ones between edits to the first and last, so those edits merge
  // separately or count as two conflicts.
  const std::string base = "1\n2\n3\n4\n5\n6\n7\n";
  struct Case {
    std::string Ours, Theirs, Want;
    int Conflicts;
  } cases[] = {
      {"one\n2\n3\n4\n5\n6\n7\n", "1\n2\n3\n4\n5\n6\nseven\n", "one\n2\n3\n4\n5\n6\nseven\n", 0},
      {base, base, base, 0},
      {"1\n2\n3\nmine\n5\n6\n7\n", "1\n2\n3\nyours\n5\n6\n7\n",
       "1\n2\n3\n<<<<<<< file on disk\nmine\n=======\nyours\n>>>>>>> repository\n5\n6\n7\n", 1},
      {"a\n2\n3\n4\n5\n6\nb\n", "x\n2\n3\n4\n5\n6\ny\n",
       "<<<<<<< file on disk\na\n=======\nx\n>>>>>>> repository\n2\n3\n4\n5\n6\n"
       "<<<<<<< file on disk\nb\n=======\ny\n>>>>>>> repository\n",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    auto m = mergeTexts(core::Context::background(), nullptr, c.Ours, base, c.Theirs);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Bytes, c.Want);
    EXPECT_EQ(m->Conflicts, c.Conflicts);
  }
  // The length 3 is given because a plain literal would end at the NUL and leave only "a".
  auto binary = mergeTexts(core::Context::background(), nullptr, std::string("a\0b", 3), "",
                           std::string("c\0d", 3));
  ASSERT_FALSE(binary);
  // rfind from position 0 can only match at the start, so this checks the prefix alone.
  EXPECT_EQ(binary.error().message().rfind("git merge-file: ", 0), 0u) << binary.error().message();
}

// An opening or closing marker is enough, with or without a label. Eight characters, a marker in
// mid-line or a lone "=======" don't count.
TEST(HasConflictMarkers, OnlyWholeMarkerLines) {
  struct Case {
    std::string Text;
    bool Want;
  } cases[] = {
      {"<<<<<<< file on disk\nx\n", true},
      {"a\n>>>>>>> repository", true},
      {"a\n<<<<<<<\n", true},
      {"a <<<<<<< b\n", false},
      {"<<<<<<<<\n", false},
      {"=======\n", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hasConflictMarkers(c.Text), c.Want) << c.Text;
}

TEST(MergeBase, JournalBlobThenAMatchingBackupThenNothing) {
  TempDir t;
  const std::string journal = t / "journal", dst = t / "f";
  state::FileEntry entry{state::HashBytes("written\n"), "copy", "app", {}};
  EXPECT_FALSE(mergeBase(journal, dst, entry));
  // A backup holding something else is no base; one holding what was written is.
  t.write("f.vessin-backup-1700000000", "edited\n");
  EXPECT_FALSE(mergeBase(journal, dst, entry));
  t.write("f.vessin-backup-1600000000", "written\n");
  // The older backup is chosen because its hash matches. Without a base, "-" would show as a
  // mismatch.
  EXPECT_EQ(mergeBase(journal, dst, entry).value_or("-"), "written\n");

  ASSERT_TRUE(fs::StoreBlob(journal, "merged in\n"));
  // Once Merged is set, its blob wins over the backup that still matches the written hash.
  entry.Merged = state::HashBytes("merged in\n");
  EXPECT_EQ(mergeBase(journal, dst, entry).value_or("-"), "merged in\n");
}

}  // namespace
}  // namespace vessin::ops
