#include "fs/journal.hpp"

#include <gtest/gtest.h>

#include "core/fsys.hpp"
#include "state/hash.hpp"
#include "support/temp_dir.hpp"

namespace vessin::fs {
namespace {

using testing::TempDir;

// One journalled run that writes each (path, bytes) in turn.
std::string journalWrites(const std::string& dir,
                          const std::vector<std::pair<std::string, std::string>>& writes, int keep,
                          const std::set<std::string>& pinned = {}) {
  std::string id = NewRunID();
  Journal j(dir, id, std::nullopt);
  for (const auto& [path, bytes] : writes) {
    EXPECT_TRUE(j.Keep(path));
    EXPECT_TRUE(j.Wrote(path, bytes));
    EXPECT_TRUE(core::fsys::writeFile(path, bytes, 0644));
  }
  EXPECT_TRUE(j.Finish("work", keep, pinned));
  return id;
}

TEST(Journal, KeepsWhatARunWroteBesideWhatItReplaced) {
  TempDir t;
  const std::string dir = t / "journal", a = t / "a";
  t.write("a", "before\n");
  std::string id = NewRunID();
  Journal j(dir, id, std::string("{}"));
  ASSERT_TRUE(j.Keep(a));
  ASSERT_TRUE(j.Wrote(a, "first\n"));
  ASSERT_TRUE(j.Wrote(a, "second\n"));  // the last write is what the file holds
  ASSERT_TRUE(j.Finish("work", 10));

  auto run = LoadRun(dir, id);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->Files.size(), 1u);
  EXPECT_EQ(*ReadBlob(dir, run->Files[0].Hash), "before\n");
  ASSERT_EQ(run->Wrote.size(), 1u);
  EXPECT_EQ(run->Wrote[0].Path, a);
  EXPECT_EQ(run->Wrote[0].Hash, state::HashBytes("second\n"));
  EXPECT_EQ(*ReadBlob(dir, run->Wrote[0].Hash), "second\n");
}

TEST(Journal, PruningKeepsBlobsARunOrThePinsStillNeed) {
  TempDir t;
  const std::string dir = t / "journal";
  journalWrites(dir, {{t / "a", "a1\n"}, {t / "b", "b1\n"}}, 1);
  // The first run is dropped: a1 stays pinned (the state still records it),
  // b1 and c1 stay as what later runs replaced.
  journalWrites(dir, {{t / "b", "b2\n"}, {t / "c", "c1\n"}}, 5);
  journalWrites(dir, {{t / "c", "c2\n"}}, 2, {state::HashBytes("a1\n")});
  auto runs = ListRuns(dir);
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->size(), 2u);
  EXPECT_TRUE(ReadBlob(dir, state::HashBytes("a1\n")));
  EXPECT_TRUE(ReadBlob(dir, state::HashBytes("b1\n")));
  EXPECT_TRUE(ReadBlob(dir, state::HashBytes("b2\n")));
  EXPECT_TRUE(ReadBlob(dir, state::HashBytes("c2\n")));
  EXPECT_TRUE(ReadBlob(dir, state::HashBytes("c1\n")));
  journalWrites(dir, {{t / "d", "d1\n"}}, 1);
  EXPECT_FALSE(ReadBlob(dir, state::HashBytes("a1\n"))) << "no longer pinned";
  EXPECT_FALSE(ReadBlob(dir, state::HashBytes("b2\n")));
  EXPECT_TRUE(ReadBlob(dir, state::HashBytes("d1\n")));
}

// The names in the blob directory.
std::vector<std::string> blobNames(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = core::fsys::readDir(dir + "/blobs");
  if (entries) {
    for (const auto& e : *entries)
      out.push_back(e.Name);
  }
  return out;
}

// What a run wrote goes into one pack, read back by hash; the pack of a run
// killed before its record was written serves too, until pruning keeps what
// is still pinned as blobs of their own.
TEST(Journal, WritesGoIntoOnePackPerRun) {
  TempDir t;
  const std::string dir = t / "journal";
  std::string id = journalWrites(dir, {{t / "a", "a1\n"}, {t / "b", "b1\n"}, {t / "c", "a1\n"}}, 5);
  EXPECT_EQ(blobNames(dir), std::vector<std::string>{id + ".pack"});
  for (const char* bytes : {"a1\n", "b1\n"})
    EXPECT_EQ(*ReadBlob(dir, state::HashBytes(bytes)), bytes);

  {
    Journal killed(dir, NewRunID(), std::nullopt);
    ASSERT_TRUE(killed.Keep(t / "d"));
    ASSERT_TRUE(killed.Wrote(t / "d", "d1\n"));
  }
  EXPECT_EQ(blobNames(dir).size(), 2u);
  EXPECT_EQ(*ReadBlob(dir, state::HashBytes("d1\n")), "d1\n");

  std::string last = journalWrites(dir, {{t / "e", "e1\n"}}, 1, {state::HashBytes("d1\n")});
  EXPECT_EQ(blobNames(dir), (std::vector<std::string>{last + ".pack", state::HashBytes("d1\n")}));
  EXPECT_EQ(*ReadBlob(dir, state::HashBytes("d1\n")), "d1\n");
  EXPECT_FALSE(ReadBlob(dir, state::HashBytes("b1\n")));
}

TEST(Journal, RecordsWithoutWritesStillLoad) {
  TempDir t;
  const std::string dir = t / "journal";
  t.write("journal/runs/20260101T000000.000000000Z.json",
          R"({"id":"20260101T000000.000000000Z","profile":"p","state":null,)"
          R"("files":[],"dirs":[],"packages":{}})");
  auto run = LoadRun(dir, "20260101T000000.000000000Z");
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->Wrote.empty());
}

}  // namespace
}  // namespace vessin::fs
