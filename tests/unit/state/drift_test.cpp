/*
 * Exercises drift detection: what Detect answers for a destination path, given the entry a Store
 * holds for it and what is on disk now. The table test records an entry, disturbs the disk through
 * a callback and then asks Detect. The later tests cover stamps, which StampOf makes from a file's
 * stat data and its hash, and which StampHolds accepts only while both still match and the state
 * file was written later than the file changed. The last test carries stamps through Save and
 * Load, because Detect weighs them against the loaded state file.
 */
#include "state/drift.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/fsys.hpp"
#include "state/hash.hpp"
#include "support/temp_dir.hpp"

namespace vessin::state {
namespace {

using testing::TempDir;

TEST(Drift, StatusText) {
  // The value 9 belongs to no row above it, so String must have a fallback instead of assuming a
  // known status.
  const std::pair<DriftStatus, std::string_view> cases[] = {
      {DriftUntracked, "unknown"},
      {DriftNone, "none"},
      {DriftMissing, "missing"},
      {DriftModified, "modified"},
      {static_cast<DriftStatus>(9), "unknown"},
  };
  for (const auto& [s, want] : cases)
    EXPECT_EQ(String(s), want);
}

TEST(Drift, DetectComparesTheDiskWithTheEntry) {
  struct Case {
    const char* Name;
    const char* Strategy;  // nullptr: no entry
    // Changes the disk after the entry was recorded; dst and the link's source.
    std::function<void(const TempDir&, const std::string& dst, const std::string& src)> Change;
    DriftStatus Want;
  };
  auto none = [](const TempDir&, const std::string&, const std::string&) {};
  const Case cases[] = {
      {"no entry", nullptr, none, DriftUntracked},
      {"copy untouched", "copy", none, DriftNone},
      {"copy edited", "template",
       [](const TempDir& t, const std::string&, const std::string&) { t.write("dst", "edited"); },
       DriftModified},
      {"copy deleted", "copy",
       [](const TempDir&, const std::string& dst, const std::string&) { unlink(dst.c_str()); },
       DriftMissing},
      {"link untouched", "symlink", none, DriftNone},
      {"link target edited", "symlink",
       [](const TempDir& t, const std::string&, const std::string&) { t.write("src", "edited"); },
       DriftNone},
      {"link retargeted", "symlink",
       [](const TempDir& t, const std::string& dst, const std::string&) {
         // symlink fails when the name already exists, so the old link has to go first.
         unlink(dst.c_str());
         (void)!symlink((t / "other").c_str(), dst.c_str());
       },
       DriftModified},
      {"link removed", "symlink",
       [](const TempDir&, const std::string& dst, const std::string&) { unlink(dst.c_str()); },
       DriftMissing},
      // Editors that save by writing a new file and renaming it over the old one.
      {"link saved over as a file", "symlink",
       [](const TempDir& t, const std::string& dst, const std::string& src) {
         unlink(dst.c_str());
         // The new file contains exactly the old link's target path, so its hash equals the
         // recorded one. Only the change from link to regular file can reveal the drift.
         t.write("dst", src);
       },
       DriftModified},
      {"file replaced by a directory", "copy",
       [](const TempDir& t, const std::string& dst, const std::string&) {
         // A regular file cannot have children, so dst must go before dst/content can exist.
         unlink(dst.c_str());
         t.write("dst/content", "content");
       },
       DriftModified},
      {"file replaced by a link to the same content", "copy",
       [](const TempDir&, const std::string& dst, const std::string& src) {
         // src still holds "content", so reading through the link yields the recorded hash and a
         // copy entry counts as unchanged.
         unlink(dst.c_str());
         (void)!symlink(src.c_str(), dst.c_str());
       },
       DriftNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir tmp;
    std::string src = tmp.write("src", "content");
    std::string dst = tmp / "dst";
    Store store;
    // The null check comes first because building a std::string from a null pointer is undefined.
    if (c.Strategy != nullptr && std::string(c.Strategy) == "symlink") {
      ASSERT_EQ(symlink(src.c_str(), dst.c_str()), 0);
      // A link entry stores the hash of the target path, not of the target's bytes. That is why
      // editing src leaves the link at "none" while pointing it elsewhere gives "modified".
      store.Set(dst, {HashBytes(src), c.Strategy, "app", {}});
    } else if (c.Strategy != nullptr) {
      tmp.write("dst", "content");
      store.Set(dst, {HashBytes("content"), c.Strategy, "app", {}});
    }
    c.Change(tmp, dst, src);
    core::Result<DriftStatus> got = Detect(store, dst);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(String(*got), String(c.Want));
  }
}

TEST(Drift, PathThatCannotBeExaminedIsAnError) {
  TempDir tmp;
  std::string dst = tmp / "dst";
  // A link to itself can be examined with lstat, but following it fails with a loop error. That is
  // neither a missing nor a modified file, so Detect has to return an error.
  ASSERT_EQ(symlink(dst.c_str(), dst.c_str()), 0);
  Store store;
  store.Set(dst, {HashBytes("content"), "copy", "app", {}});
  core::Result<DriftStatus> got = Detect(store, dst);
  ASSERT_FALSE(got);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the
  // system's own error text is left unchecked.
  EXPECT_EQ(got.error().message().rfind("stat " + dst + ": ", 0), 0u) << got.error().message();
}

TEST(Drift, StampHoldsForTheSameFileWrittenBeforeTheState) {
  TempDir tmp;
  std::string dst = tmp.write("dst", "content");
  struct stat st {};
  ASSERT_EQ(lstat(dst.c_str(), &st), 0);
  std::string hash = HashBytes("content");
  FileEntry entry{hash, "copy", "app", {}};
  entry.Stamp = StampOf(st, hash);
  // One second past the change time makes the state file count as written after the file. The
  // "same tick" case sets both equal and expects a refusal, so the comparison must be strict.
  timespec later = st.st_ctim;
  later.tv_sec++;
  struct Case {
    const char* Name;
    std::function<void(struct stat&, FileEntry&, timespec&)> Change;
    bool Want;
  };
  const Case cases[] = {
      {"unchanged", [](struct stat&, FileEntry&, timespec&) {}, true},
      {"state written in the same tick",
       [](struct stat& s, FileEntry&, timespec& w) { w = s.st_ctim; }, false},
      {"other size", [](struct stat& s, FileEntry&, timespec&) { s.st_size++; }, false},
      {"other inode", [](struct stat& s, FileEntry&, timespec&) { s.st_ino++; }, false},
      {"written since", [](struct stat& s, FileEntry&, timespec&) { s.st_ctim.tv_nsec++; }, false},
      {"entry now names other content",
       [](struct stat&, FileEntry& e, timespec&) { e.Hash = HashBytes("other"); }, false},
      {"no stamp", [](struct stat&, FileEntry& e, timespec&) { e.Stamp.clear(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case works on fresh copies, so a failure points to the one fact that case changed.
    struct stat now = st;
    FileEntry e = entry;
    timespec written = later;
    c.Change(now, e, written);
    EXPECT_EQ(StampHolds(e, now, written), c.Want);
  }
  struct stat dir {};
  ASSERT_EQ(lstat(tmp.path().c_str(), &dir), 0);
  // Directories get an empty stamp, and the "no stamp" case shows that an empty stamp does not
  // hold.
  EXPECT_EQ(StampOf(dir, hash), "");
}

// A state file holding dst with `hash` and a stamp of `st` vouching for it,
// saved after the stamp's clock tick and loaded again.
std::unique_ptr<Store> stampedState(const TempDir& tmp, const std::string& dst,
                                    const struct stat& st, const std::string& hash) {
  Store store(tmp / "state.json");
  FileEntry entry{hash, "copy", "app", {}};
  entry.Stamp = StampOf(st, hash);
  store.Set(dst, entry);
  // File times advance in clock ticks of a few milliseconds. Without the pause the state file
  // could share the file's tick, and its stamp would be refused.
  usleep(20000);
  // ASSERT macros need a void function, so failures are only recorded here and the caller checks
  // for null.
  EXPECT_TRUE(store.Save());
  auto loaded = Load(tmp / "state.json");
  EXPECT_TRUE(loaded);
  return loaded ? std::move(*loaded) : nullptr;
}

TEST(Drift, DetectTrustsAStampUntilTheFileIsWritten) {
  TempDir tmp;
  std::string dst = tmp.write("dst", "content");
  struct stat st {};
  ASSERT_EQ(lstat(dst.c_str(), &st), 0);

  // A hash the file does not have, vouched for by its stamp: "none" shows the
  // stamp was trusted (reading would have said "modified").
  auto vouched = stampedState(tmp, dst, st, HashBytes("what the stamp vouches for"));
  ASSERT_TRUE(vouched);
  auto got = Detect(*vouched, dst);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(String(*got), "none");

  // The same size and the old modification time: only the change time tells.
  auto recorded = stampedState(tmp, dst, st, HashBytes("content"));
  ASSERT_TRUE(recorded);
  // The pause gives the rewrite a change time different from the one in the stamp.
  usleep(20000);
  tmp.write("dst", "CONTENT");
  const timespec times[2] = {st.st_atim, st.st_mtim};
  // utimensat restores the modification time but itself moves the change time to now. "CONTENT"
  // has the same 7 bytes in length as "content", so size does not help either.
  ASSERT_EQ(utimensat(AT_FDCWD, dst.c_str(), times, 0), 0);
  got = Detect(*recorded, dst);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(String(*got), "modified");
}

}  // namespace
}  // namespace vessin::state
