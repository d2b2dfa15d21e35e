/*
 * Drives the appliers that put links and rendered files in place, using real temporary
 * directories. A test prepares what sits at the destination, runs one operation and then checks
 * the result, the message and any backup left beside it. The real applier changes the disk, and
 * force decides whether it may move aside what is in the way. The dry-run applier takes the same
 * calls but only logs them. Both share the inspection of paths, and both take the time in backup
 * names from a clock that a test can replace.
 */
#include "fs/applier.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/fsys.hpp"
#include "core/path.hpp"
#include "core/time.hpp"
#include "fs/ops.hpp"
#include "log/console.hpp"
#include "state/hash.hpp"
#include "support/temp_dir.hpp"

namespace vessin::fs {
namespace {

using testing::TempDir;

// RightLink already points at the source the test will ask for, while OtherLink points somewhere
// else. Fifo stands for whatever is neither file, directory nor link.
enum class Before { Missing, RightLink, OtherLink, File, Dir, Fifo };
enum class Op { Link, Write };

// What sits at dst before the call: created below the temporary directory.
void prepare(const TempDir& tmp, Before s, const std::string& dst, const std::string& src) {
  // A fatal check in here leaves only this helper, and the calling test carries on.
  switch (s) {
    case Before::Missing:
      // Not even the parent directory is made, so the applier has to create it.
      break;
    case Before::RightLink:
      ASSERT_TRUE(core::fsys::mkdirAll(core::path::dir(dst), 0755));
      ASSERT_EQ(symlink(src.c_str(), dst.c_str()), 0);
      break;
    case Before::OtherLink:
      ASSERT_TRUE(core::fsys::mkdirAll(core::path::dir(dst), 0755));
      ASSERT_EQ(symlink("/old/target", dst.c_str()), 0);
      break;
    case Before::File:
      // The same place as dst, which the caller builds as "out/dst" below the same directory.
      tmp.write("out/dst", "old bytes");
      break;
    case Before::Dir:
      // Writing a file one level deeper turns dst itself into a directory that is not empty.
      tmp.write("out/dst/inner", "kept");
      break;
    case Before::Fifo:
      ASSERT_TRUE(core::fsys::mkdirAll(core::path::dir(dst), 0755));
      ASSERT_EQ(mkfifo(dst.c_str(), 0644), 0);
      break;
  }
}

// A failed lookup also counts as missing, so this fits comparisons but cannot tell an error from
// an absent path.
PathKind kindOf(const std::string& p) {
  core::Result<KindInfo> k = lstatKind(p);
  return k ? k->Kind : kindMissing;
}

std::vector<std::string> backupsOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : core::fsys::readDir(dir).value_or({})) {
    // Looser than the "dst.vessin-backup-" prefix the tests expect, so another leftover with this
    // start would upset the counts too. A directory that cannot be listed gives no names.
    if (e.Name.rfind("dst.vessin-", 0) == 0) out.push_back(e.Name);
  }
  return out;
}

TEST(RealApplier, OutcomeByWhatSitsAtTheDestination) {
  struct Case {
    const char* Name;
    // The qualifier is needed because the member has the same name as the enum.
    fs::Op Op;
    Before Setup;
    bool Force;
    std::string WantErr;  // {dst} stands for the destination
    bool WantBackup = false;
  };
  const std::string retarget =
      "refusing to retarget symlink {dst} (currently -> /old/target) (re-run with --force)";
  const std::string overwriteFile =
      "refusing to overwrite existing regular file at {dst} (re-run with --force)";
  const std::string overwriteDir =
      "refusing to overwrite existing directory at {dst} (re-run with --force)";
  const std::string replaceLink =
      "refusing to replace symlink at {dst} with regular file (re-run with --force)";
  const std::string other = "refusing to replace other at {dst}";
  const std::string dirRefused = "refusing to replace directory at {dst}";
  // Force does not open every door. A FIFO is refused with or without it, and a directory gives
  // way to a link but never to a written file. Writing over a regular file works without force and
  // keeps no backup, while force adds one. A link that is already right is left alone in both
  // modes.
  const Case cases[] = {
      {"link into nothing", Op::Link, Before::Missing, false, ""},
      {"link already right", Op::Link, Before::RightLink, false, ""},
      {"link already right, forced", Op::Link, Before::RightLink, true, ""},
      {"retarget refused", Op::Link, Before::OtherLink, false, retarget},
      {"retarget forced", Op::Link, Before::OtherLink, true, "", true},
      {"link over file refused", Op::Link, Before::File, false, overwriteFile},
      {"link over file forced", Op::Link, Before::File, true, "", true},
      {"link over directory refused", Op::Link, Before::Dir, false, overwriteDir},
      {"link over directory forced", Op::Link, Before::Dir, true, "", true},
      {"link over fifo", Op::Link, Before::Fifo, false, other},
      {"link over fifo, forced", Op::Link, Before::Fifo, true, other},
      {"write into nothing", Op::Write, Before::Missing, false, ""},
      {"write over file replaces it", Op::Write, Before::File, false, ""},
      {"write over file forced", Op::Write, Before::File, true, "", true},
      {"write over link refused", Op::Write, Before::OtherLink, false, replaceLink},
      {"write over link forced", Op::Write, Before::OtherLink, true, "", true},
      {"write over directory", Op::Write, Before::Dir, false, dirRefused},
      {"write over directory, forced", Op::Write, Before::Dir, true, dirRefused},
      {"write over fifo", Op::Write, Before::Fifo, false, other},
      {"write over fifo, forced", Op::Write, Before::Fifo, true, other},
  };
  const core::Context ctx = core::Context::background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir tmp;
    std::string src = tmp.write("src", "source");
    std::string dst = tmp / "out/dst";
    prepare(tmp, c.Setup, dst, src);
    struct stat before {};
    // Fails when nothing is there, leaving the zeroed struct. That does no harm, since the inode
    // is compared only for RightLink.
    lstat(dst.c_str(), &before);
    PathKind kindBefore = kindOf(dst);
    // Taken before the call, as the lower bound for the time in the backup's name.
    int64_t secBefore = core::timeNow().UnixSec;

    RealApplier a(log::Logger{}, c.Force);
    core::Status st = c.Op == Op::Link ? a.Symlink(ctx, src, dst)
                                       : a.WriteRendered(ctx, "copy", dst, "new bytes", 0640);
    std::vector<std::string> backups = backupsOf(tmp / "out");
    if (!c.WantErr.empty()) {
      ASSERT_FALSE(st);
      std::string want = c.WantErr;
      // Puts the real path in place of the five characters "{dst}". Each message in the table must
      // contain them, because replacing at a position that was not found throws.
      want.replace(want.find("{dst}"), 5, dst);
      EXPECT_EQ(st.error().message(), want);
      // A refusal must leave the destination as it was and create no backup.
      EXPECT_EQ(kindOf(dst), kindBefore);
      EXPECT_TRUE(backups.empty());
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    if (c.Op == Op::Link) {
      EXPECT_EQ(core::fsys::readLink(dst).value_or(""), src);
    } else {
      EXPECT_EQ(kindOf(dst), kindRegular);
      EXPECT_EQ(tmp.read("out/dst"), "new bytes");
    }
    // The same inode number shows that the link was kept and not removed and made again with the
    // same target.
    if (c.Setup == Before::RightLink) {
      struct stat after {};
      lstat(dst.c_str(), &after);
      EXPECT_EQ(after.st_ino, before.st_ino) << "the link was recreated";
    }
    // Fatal, because the block below reads the first entry.
    ASSERT_EQ(backups.size(), c.WantBackup ? 1u : 0u);
    if (c.WantBackup) {
      // Cutting the 18 characters of the prefix leaves the number of seconds, which has to lie
      // between the times before and after the call.
      std::string suffix = backups[0].substr(std::string("dst.vessin-backup-").size());
      int64_t sec = std::strtoll(suffix.c_str(), nullptr, 10);
      EXPECT_GE(sec, secBefore);
      EXPECT_LE(sec, core::timeNow().UnixSec);
      // The backup has the kind of what stood at dst, so a link is kept as a link and not as a
      // copy of its target.
      EXPECT_EQ(kindOf(tmp / ("out/" + backups[0])), kindBefore);
    }
  }
}

// Replaces a directory by a link, the link by a file and that file by another, so that each forced
// step moves a different kind of thing aside.
TEST(RealApplier, BackupsKeepWhatWasMovedAside) {
  TempDir tmp;
  const core::Context ctx = core::Context::background();
  RealApplier forced(log::Logger{}, true);
  std::string dst = tmp / "out/dst";

  tmp.write("out/dst/inner", "kept");
  // The target need not exist; the link is only stored and later read back.
  ASSERT_TRUE(forced.Symlink(ctx, "/new", dst));
  ASSERT_TRUE(forced.WriteRendered(ctx, "template", dst, "v2", 0644));
  ASSERT_TRUE(forced.WriteRendered(ctx, "template", dst, "v3", 0644));

  // Three backups within (most likely) one second: the later ones fall back
  // to nanosecond names; each keeps what it replaced.
  std::vector<std::string> backups = backupsOf(tmp / "out");
  ASSERT_EQ(backups.size(), 3u);
  int dirs = 0, links = 0, files = 0;
  for (const std::string& b : backups) {
    std::string p = tmp / ("out/" + b);
    // The kind identifies each backup, so the check does not depend on names or on the order of
    // the listing.
    switch (kindOf(p)) {
      case kindDir:
        dirs++;
        EXPECT_EQ(tmp.read("out/" + b + "/inner"), "kept");
        break;
      case kindSymlink:
        links++;
        EXPECT_EQ(core::fsys::readLink(p).value_or(""), "/new");
        break;
      case kindRegular:
        files++;
        EXPECT_EQ(tmp.read("out/" + b), "v2");
        break;
      default:
        ADD_FAILURE() << "unexpected backup kind for " << b;
    }
  }
  EXPECT_EQ(dirs + links + files, 3);
  EXPECT_EQ(tmp.read("out/dst"), "v3");
}

TEST(RealApplier, MissingDirectoryChainIsCreated0755) {
  // The umask takes bits away from the mode of each new directory, so it is fixed for exact
  // results: 0755 without the bits of 022 is still 0755. It belongs to the whole process and is
  // put back once the calls are done.
  mode_t old = umask(022);
  TempDir tmp;
  const core::Context ctx = core::Context::background();
  RealApplier a;
  ASSERT_TRUE(a.WriteRendered(ctx, "copy", tmp / "a/b/c/file", "x", 0600));
  ASSERT_TRUE(a.Symlink(ctx, "/t", tmp / "l/m/link"));
  umask(old);
  for (const char* d : {"a", "a/b", "a/b/c", "l", "l/m"}) {
    SCOPED_TRACE(d);
    struct stat st {};
    ASSERT_EQ(stat((tmp / d).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the permission bits and drops the file type, which st_mode stores in the same
    // number.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  struct stat st {};
  ASSERT_EQ(stat((tmp / "a/b/c/file").c_str(), &st), 0);
  // The mode passed in applies to the file alone; the directories above it got 0755 in the same
  // call.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(RealApplier, ParentThatIsAFileFails) {
  TempDir tmp;
  std::string file = tmp.write("file", "x");
  const core::Context ctx = core::Context::background();
  // Force is on, yet it covers only the destination itself. A parent that is a file is neither
  // moved nor replaced.
  RealApplier a(log::Logger{}, true);
  for (bool link : {true, false}) {
    core::Status st = link ? a.Symlink(ctx, "/t", file + "/sub/dst")
                           : a.WriteRendered(ctx, "copy", file + "/sub/dst", "x", 0644);
    ASSERT_FALSE(st);
    // The outer part names the directory that was wanted and the inner part the path element where
    // creation stopped.
    EXPECT_EQ(st.error().message(), "mkdir " + file + "/sub: mkdir " + file + ": not a directory");
  }
  EXPECT_EQ(tmp.read("file"), "x");
}

// Collects log lines in a string. The handler keeps a pointer to this object, so the object must
// stay in place and outlive each logger made from it.
struct Capture {
  std::string Text;
  log::Logger logger() {
    return log::Logger(log::newHandler(
        [this](std::string_view line) {
          Text += line;
          return core::ok();
        },
        log::kDebug, false));
  }
};

TEST(DryRunApplier, LogsWhatItWouldDoAndTouchesNothing) {
  TempDir tmp;
  std::string existing = tmp.write("keep", "unchanged");
  const core::Context ctx = core::Context::background();
  Capture cap;
  DryRunApplier dry(cap.logger());
  ASSERT_TRUE(dry.Symlink(ctx, "/s", tmp / "new/dir/link"));
  ASSERT_TRUE(dry.WriteRendered(ctx, "template", tmp / "new/file", "hello", 0644));
  ASSERT_TRUE(dry.WriteRendered(ctx, "", existing, "", 0750));
  // The byte count is the length of the content, 5 for "hello". The mode is spelled as in a
  // directory listing, so 0750 becomes rwx for 7, r-x for 5 and --- for 0.
  EXPECT_EQ(cap.Text, "[vessin] INFO would symlink src=/s dst=" + tmp.path() +
                          "/new/dir/link\n"
                          "[vessin] INFO would template dst=" +
                          tmp.path() +
                          "/new/file bytes=5 mode=-rw-r--r--\n"
                          "[vessin] INFO would write dst=" +
                          existing + " bytes=0 mode=-rwxr-x---\n");

  // Without a logger the calls must still succeed and still leave the disk alone.
  DryRunApplier silent;
  ASSERT_TRUE(silent.Symlink(ctx, "/s", tmp / "x/link"));
  ASSERT_TRUE(silent.WriteRendered(ctx, "copy", existing, "changed", 0644));

  std::vector<std::string> names;
  for (const auto& e : core::fsys::readDir(tmp.path()).value_or({}))
    names.push_back(e.Name);
  // The listing of the root shows that not even the parent directories "new" and "x" were made.
  EXPECT_EQ(names, std::vector<std::string>{"keep"});
  EXPECT_EQ(tmp.read("keep"), "unchanged");
}

// Both appliers look at the disk the same way: kind without following the
// final link, the link's target, and the content's hash with links followed.
TEST(Applier, InspectReportsKindTargetAndHash) {
  TempDir tmp;
  const core::Context ctx = core::Context::background();
  std::string file = tmp.write("file", "abc");
  std::string link = tmp / "link";
  std::string dangling = tmp / "dangling";
  std::string dir = tmp / "dir";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  // The target does not exist, so the link can be inspected but its content cannot be hashed.
  ASSERT_EQ(symlink((tmp / "gone").c_str(), dangling.c_str()), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::string fifo = tmp / "fifo";
  std::string toFifo = tmp / "to-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(symlink(fifo.c_str(), toFifo.c_str()), 0);
  const std::string abc = state::HashBytes("abc");
  struct Case {
    std::string Name, Path;
    bool WithHash;
    PathKind Kind;
    std::string Target, Hash, Error;
  };
  // Asking for a hash can turn success into failure: a directory reports its kind when only that
  // is wanted, but gives an error once its content is to be read. A dangling link is no error and
  // still reports its target. A FIFO itself is reported as another kind, while a link to one
  // fails.
  const std::vector<Case> cases{
      {"missing", tmp / "none", true, kindMissing, "", "", ""},
      {"file", file, true, kindRegular, "", abc, ""},
      {"file, kind only", file, false, kindRegular, "", "", ""},
      {"link", link, true, kindSymlink, file, abc, ""},
      {"dangling link", dangling, true, kindSymlink, tmp / "gone", "", ""},
      {"directory", dir, false, kindDir, "", "", ""},
      {"directory content", dir, true, kindDir, "", "",
       "hash " + dir + ": read " + dir + ": is a directory"},
      // Never opened: a FIFO without a writer would hold the open forever.
      {"fifo", fifo, true, kindOther, "", "", ""},
      {"link to a fifo", toFifo, true, kindSymlink, "", "",
       "hash " + toFifo + ": not a regular file"},
  };
  RealApplier real;
  DryRunApplier dry;
  // The casts give the list a single element type, so both appliers go through the same cases by
  // way of their common base.
  for (const Applier* a : {static_cast<const Applier*>(&real), static_cast<const Applier*>(&dry)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      core::Result<PathInfo> got = a->Inspect(ctx, c.Path, c.WithHash);
      if (!c.Error.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.Error);
        continue;
      }
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Kind, c.Kind);
      EXPECT_EQ(got->Target, c.Target);
      EXPECT_EQ(got->Hash, c.Hash);
    }
  }
}

// Backups are named from the applier's clock, so a run names every backup
// from its own time; the dry-run applier only says where it would move.
TEST(Applier, MoveAsideNamesBackupsFromTheClock) {
  TempDir tmp;
  const core::Context ctx = core::Context::background();
  // The second number is the nanosecond part. It appears in the longer name as 1767225600 *
  // 1000000000 + 5 = 1767225600000000005.
  const core::Time at = core::fromUnix(1767225600, 5);
  auto clock = [at] { return at; };
  std::string f = tmp.write("f", "one");

  Capture cap;
  DryRunApplier dry(cap.logger(), clock);
  core::Result<std::string> would = dry.MoveAside(ctx, f);
  ASSERT_TRUE(would) << would.error().message();
  // The dry run returns the name that the real applier uses further down, although it moves
  // nothing.
  EXPECT_EQ(*would, f + ".vessin-backup-1767225600");
  EXPECT_EQ(cap.Text, "[vessin] INFO would move aside path=" + f + " backup=" + *would + "\n");
  EXPECT_EQ(tmp.read("f"), "one");

  // Force is off here, so an explicit MoveAside does not depend on it.
  RealApplier real(log::Logger{}, false, clock);
  core::Result<std::string> first = real.MoveAside(ctx, f);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, f + ".vessin-backup-1767225600");
  EXPECT_EQ(tmp.read("f.vessin-backup-1767225600"), "one");
  // The file was renamed and not copied, so its old path is free again.
  EXPECT_FALSE(core::fsys::exists(f));

  // A forced write moves the old file aside under the same clock; the
  // seconds name is taken, so it gets the nanoseconds one.
  tmp.write("f", "two");
  RealApplier forced(log::Logger{}, true, clock);
  ASSERT_TRUE(forced.WriteRendered(ctx, "copy", f, "three", 0644));
  EXPECT_EQ(tmp.read("f.vessin-backup-1767225600000000005"), "two");
  EXPECT_EQ(tmp.read("f"), "three");

  // A missing path is an error and not a silent success, and callers can recognise it by its kind.
  core::Result<std::string> gone = real.MoveAside(ctx, tmp / "absent");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(core::isNotExist(gone.error()));
}

}  // namespace
}  // namespace vessin::fs
