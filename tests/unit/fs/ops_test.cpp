#include "fs/ops.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/fsys.hpp"
#include "support/temp_dir.hpp"

namespace vessin::fs {
namespace {

using testing::TempDir;

TEST(FsOps, LstatKindClassifiesWithoutFollowingLinks) {
  TempDir tmp;
  tmp.write("file", "x");
  ASSERT_EQ(symlink("dir", (tmp / "link").c_str()), 0);
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0644), 0);
  struct Case {
    const char* Name;
    PathKind Kind;
    std::string_view Text;
    std::string Target;
  };
  const Case cases[] = {
      {"file", kindRegular, "regular file", ""},
      {"link", kindSymlink, "symlink", "dir"},
      {"dir", kindDir, "directory", ""},
      {"fifo", kindOther, "other", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    core::Result<KindInfo> got = lstatKind(tmp / c.Name);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Kind, c.Kind);
    EXPECT_EQ(kindText(got->Kind), c.Text);
    EXPECT_EQ(got->Target, c.Target);
  }
  core::Result<KindInfo> missing = lstatKind(tmp / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::isNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "lstat " + tmp / "none" + ": no such file or directory");
  EXPECT_EQ(kindText(kindMissing), "missing");
  EXPECT_EQ(kindText(static_cast<PathKind>(42)), "other");
}

TEST(FsOps, TwoBackupsInOneSecondGetSecondsThenNanoseconds) {
  TempDir tmp;
  const core::Time now = core::fromUnix(1767225600, 123456789);
  std::string p = tmp.write("f", "first");
  core::Result<std::string> b1 = backupAt(p, now);
  ASSERT_TRUE(b1) << b1.error().message();
  EXPECT_EQ(*b1, p + ".vessin-backup-1767225600");
  tmp.write("f", "second");
  core::Result<std::string> b2 = backupAt(p, now);
  ASSERT_TRUE(b2) << b2.error().message();
  EXPECT_EQ(*b2, p + ".vessin-backup-1767225600123456789");
  EXPECT_EQ(tmp.read(*b1), "first");
  EXPECT_EQ(tmp.read(*b2), "second");
  EXPECT_FALSE(core::fsys::exists(p));

  core::Result<std::string> gone = backupAt(p, core::fromUnix(5, 0));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "backup " + p + " -> " + p + ".vessin-backup-5: rename " + p +
                                        " " + p + ".vessin-backup-5: no such file or directory");
}

TEST(FsOps, WriteAtomicReplacesAndCleansUpOnFailure) {
  TempDir tmp;
  mode_t old = umask(022);
  std::string p = tmp / "f";
  ASSERT_TRUE(writeAtomic(p, "one", 0604));
  ASSERT_TRUE(writeAtomic(p, "two", 04751));  // special bits are not applied
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  umask(old);
  EXPECT_EQ(tmp.read("f"), "two");
  EXPECT_EQ(st.st_mode & 07777, 0751u) << "the file takes the new temporary file's bits";

  // A non-empty directory at the destination makes the rename fail.
  std::string d = tmp.write("d/inner", "kept");
  std::string dir = tmp / "d";
  core::Status st1 = writeAtomic(dir, "x", 0644);
  ASSERT_FALSE(st1);
  EXPECT_EQ(st1.error().message(), "rename " + dir + ".vessin-tmp -> " + dir + ": rename " + dir +
                                       ".vessin-tmp " + dir + ": is a directory");
  EXPECT_FALSE(core::fsys::exists(dir + ".vessin-tmp"));
  EXPECT_EQ(tmp.read("d/inner"), "kept");

  // A symlink at the temporary name is refused, not followed, and removed.
  std::string victim = tmp.write("victim", "precious");
  ASSERT_EQ(symlink(victim.c_str(), (p + ".vessin-tmp").c_str()), 0);
  core::Status st2 = writeAtomic(p, "evil", 0644);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), "write " + p + ".vessin-tmp: open " + p +
                                       ".vessin-tmp: too many levels of symbolic links");
  EXPECT_EQ(tmp.read("victim"), "precious");
  EXPECT_EQ(tmp.read("f"), "two");
  struct stat lst {};
  EXPECT_NE(lstat((p + ".vessin-tmp").c_str(), &lst), 0);
}

TEST(FsOps, PermissionText) {
  const std::pair<mode_t, std::string> cases[] = {
      {0644, "-rw-r--r--"}, {0755, "-rwxr-xr-x"}, {0600, "-rw-------"},
      {0, "----------"},    {0777, "-rwxrwxrwx"}, {04711, "-rwx--x--x"},
  };
  for (const auto& [mode, want] : cases)
    EXPECT_EQ(permissionText(mode), want) << std::oct << mode;
}

}  // namespace
}  // namespace vessin::fs
