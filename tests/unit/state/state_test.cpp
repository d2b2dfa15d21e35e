/*
 * Covers the life of a state file: loading, saving through a temporary file and a rename, locking
 * against other processes, sharing one Store between threads, and choosing the default path. The
 * load and save tests compare exact error texts and directory listings, so stray files and changed
 * wording both show up. The locking tests probe the lock file through a separate open or fork
 * children that report progress over pipes. In those tests a child's start byte must be read
 * before its lock byte, since both arrive on the same pipe.
 */
#include "state/state.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "core/fsys.hpp"
#include "state/codec.hpp"
#include "state/drift.hpp"
#include "support/temp_dir.hpp"

namespace vessin::state {
namespace {

using testing::TempDir;

core::Time at(const char* rfc3339) {
  // Text that does not parse becomes the zero time instead of failing the test here.
  return core::parseRFC3339(rfc3339).value_or(core::Time{});
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be read looks the same as an empty one.
  for (const auto& e : core::fsys::readDir(dir).value_or({}))
    names.push_back(e.Name);
  return names;
}

// Whether another open of the lock file could take the lock right now.
bool lockIsFree(const std::string& lockPath) {
  // A flock lock belongs to the open file, not to the process, so a fresh open conflicts even with
  // a lock held by this same process. Without O_CREAT a missing lock file gives false, so true
  // also proves that the file exists.
  int fd = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  // Closing also drops the lock the probe may just have taken.
  close(fd);
  return free;
}

TEST(StateLoad, MissingFileGivesAFreshStoreAndCreatesNothing) {
  TempDir tmp;
  auto store = Load(tmp / "sub/state.json");
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ((*store)->Path(), tmp / "sub/state.json");
  EXPECT_TRUE((*store)->Files().empty());
  AppliedRun last = (*store)->LastApplied();
  EXPECT_TRUE(last.Timestamp.isZero());
  EXPECT_EQ(last.ProfileName, "");
  EXPECT_FALSE(last.Success);
  EXPECT_FALSE((*store)->Locked());
  // Not even the parent directory "sub" or a lock file may appear from a plain Load.
  EXPECT_TRUE(listDir(tmp.path()).empty());
}

TEST(StateLoad, DocumentsOnDisk) {
  struct Case {
    const char* Name;
    std::string Text;
    std::string WantErr;  // with {p} for the path; empty for success
    std::size_t Files = 0;
  };
  // Offsets in decode errors count from zero: in {"files":{] ten characters precede the bracket,
  // so it is reported at offset 10.
  const Case cases[] = {
      {"schema absent reads as 1", R"({"files":{"/a":{"hash":"h"}}})", "", 1},
      {"schema 0 reads as 1", R"({"schema_version":0,"files":null})", "", 0},
      {"schema 1 with unknown keys", R"({"schema_version":1,"extra":true,"files":{}})", "", 0},
      {"schema 2 is refused", R"({"schema_version":2})",
       "state {p}: schema version 2 not supported (want 1)"},
      {"negative schema is refused", R"({"schema_version":-1})",
       "state {p}: schema version -1 not supported (want 1)"},
      {"empty file", "", "decode {p}: unexpected end of JSON input"},
      {"malformed file", "{\"files\":{]", "decode {p}: invalid character ']' at offset 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir tmp;
    std::string p = tmp.write("state.json", c.Text);
    auto store = Load(p);
    if (!c.WantErr.empty()) {
      ASSERT_FALSE(store);
      std::string want = c.WantErr;
      // Each error text in the table contains {p} exactly once; find would return npos without it
      // and replace would throw.
      want.replace(want.find("{p}"), 3, p);
      EXPECT_EQ(store.error().message(), want);
      continue;
    }
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ((*store)->Files().size(), c.Files);
    ASSERT_TRUE((*store)->Save());
    State back;
    // Zeroed so that the 1 expected below cannot be a value State started out with. Saving must
    // write version 1 even when the loaded text had 0 or no version.
    back.SchemaVersion = 0;
    ASSERT_TRUE(decodeState(tmp.read("state.json"), back));
    EXPECT_EQ(back.SchemaVersion, 1);
  }
}

TEST(StateLoad, UnreadableFileIsAReadError) {
  TempDir tmp;
  // A directory at the path opens for reading but fails on read, which separates a read error from
  // the missing file that Load accepts.
  ASSERT_TRUE(core::fsys::mkdirAll(tmp / "state.json", 0755));
  auto store = Load(tmp / "state.json");
  ASSERT_FALSE(store);
  std::string p = tmp / "state.json";
  EXPECT_EQ(store.error().message(), "read " + p + ": read " + p + ": is a directory");
}

TEST(StateSave, WritesTheEncodedDocumentAndReadsBack) {
  TempDir tmp;
  // Neither "deep" nor "er" exists yet, so Save has to create the parents.
  std::string p = tmp / "deep/er/state.json";
  auto store = Load(p);
  ASSERT_TRUE(store);
  (*store)->Set("/home/u/.zshrc", {"aa", "copy", "zsh", at("2026-04-05T06:07:08.9+02:00")});
  (*store)->Set("/home/u/.vimrc", {"bb", "symlink", "vim", at("2026-04-05T06:07:08Z")});
  (*store)->Set("/gone", {"cc", "copy", "x", {}});
  (*store)->Delete("/gone");
  (*store)->Delete("/never-there");
  (*store)->SetLastApplied({"laptop", at("2026-04-05T04:07:09.5Z"), true});
  ASSERT_TRUE((*store)->Save());

  State want;
  want.LastApplied = (*store)->LastApplied();
  want.Files = (*store)->Files();
  EXPECT_EQ(tmp.read("deep/er/state.json"), *encodeState(want));
  // The listing must hold the state file alone: the temporary has been renamed, and a Store from
  // plain Load leaves no lock file.
  EXPECT_EQ(listDir(tmp / "deep/er"), std::vector<std::string>{"state.json"});
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With 022,
  // for instance, 0600 & ~022 is still 0600.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~mask);

  auto again = Load(p);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Files().size(), 2u);
  std::optional<FileEntry> zsh = (*again)->Get("/home/u/.zshrc");
  ASSERT_TRUE(zsh);
  EXPECT_EQ(zsh->Hash, "aa");
  EXPECT_EQ(zsh->SourceApp, "zsh");
  // The original +02:00 offset and the fraction survive the round trip; the time is not converted
  // to UTC.
  EXPECT_EQ(core::formatRFC3339Nano(zsh->AppliedAt), "2026-04-05T06:07:08.9+02:00");
  EXPECT_FALSE((*again)->Get("/gone"));
  EXPECT_EQ((*again)->LastApplied().ProfileName, "laptop");
}

// A file written in the same tick of the file clock as the state file would
// stay untrusted, and be read by every status, until the next save. A change
// time a little ahead of the clock stands for such a file here.
TEST(StateSave, TheStateFileIsNewerThanEveryStampSetBeforeTheSave) {
  const std::string hash(64, 'a');
  for (bool source : {false, true}) {
    SCOPED_TRACE(source ? "source stamp" : "destination stamp");
    TempDir tmp;
    auto store = Load(tmp / "state.json");
    ASSERT_TRUE(store);
    tmp.write("file", "written by this run");
    struct stat st {};
    ASSERT_EQ(stat((tmp / "file").c_str(), &st), 0);
    // Linux stamps files from this coarse clock. Moving 2 ms ahead of it yields a change time that
    // a state file written immediately could fail to pass, so Save has to ensure the file it
    // leaves is later.
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME_COARSE, &st.st_ctim), 0);
    st.st_ctim.tv_nsec += 2000000;
    // Nanoseconds must stay below one second: 999000000 plus 2000000 becomes 1000000 in the next
    // second.
    if (st.st_ctim.tv_nsec >= 1000000000) {
      st.st_ctim.tv_sec++;
      st.st_ctim.tv_nsec -= 1000000000;
    }
    FileEntry entry{hash, "copy", "app", {}};
    (source ? entry.SourceStamp : entry.Stamp) = StampOf(st, hash);
    (*store)->Set(tmp / "file", entry);
    ASSERT_TRUE((*store)->Save());

    auto again = Load(tmp / "state.json");
    ASSERT_TRUE(again);
    // The stamp is checked against the reloaded store's WrittenAt, so this holds only if the saved
    // file is strictly newer than st's change time.
    EXPECT_TRUE(
        StampHolds(source ? entry.SourceStamp : entry.Stamp, hash, st, (*again)->WrittenAt()));
  }
}

TEST(StateStamp, ChangeTimeIsTheThirdField) {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_ctim = {1700000000, 5};
  // The field is in nanoseconds: 1700000000 seconds times 1000000000, plus 5.
  EXPECT_EQ(StampChangeTime(StampOf(st, "abc")), int64_t{1700000000000000005});
  // In order: no fields, too few fields, a third field that is no number, and a number with
  // trailing text, which must not be read as 3.
  for (const char* notAStamp : {"", "1 2", "1 2 x 4 5 ab", "1 2 3x 4"}) {
    EXPECT_FALSE(StampChangeTime(notAStamp)) << notAStamp;
  }
}

TEST(StateSave, AStoreWithoutPathCannotBeSaved) {
  Store s;
  core::Status st = s.Save();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "state: store has no path");
}

TEST(StateSave, FailedRenameKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir tmp;
  // A non-empty directory where the file should go makes the rename fail.
  tmp.write("state.json/keep", "old contents");
  // Built directly from the path, because Load would already fail on a directory.
  Store s(tmp / "state.json");
  s.Set("/a", {"h", "copy", "a", {}});
  core::Status st = s.Save();
  ASSERT_FALSE(st);
  std::string p = tmp / "state.json";
  EXPECT_EQ(st.error().message(), "rename " + p + ".vessin-tmp -> " + p + ": rename " + p +
                                      ".vessin-tmp " + p + ": is a directory");
  EXPECT_EQ(tmp.read("state.json/keep"), "old contents");
  // The temporary must be removed on the failure path too.
  EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"state.json"});
}

TEST(StateSave, RefusesASymlinkAtTheTemporaryName) {
  TempDir tmp;
  std::string p = tmp.write("state.json", "{}");
  std::string victim = tmp.write("victim", "precious");
  ASSERT_EQ(symlink(victim.c_str(), (p + ".vessin-tmp").c_str()), 0);
  Store s(p);
  core::Status st = s.Save();
  ASSERT_FALSE(st);
  // This is the loop error that open gives when told not to follow a link. Following it would have
  // overwritten the victim with state data.
  EXPECT_EQ(st.error().message(), "open " + p + ".vessin-tmp: open " + p +
                                      ".vessin-tmp: too many levels of symbolic links");
  EXPECT_EQ(tmp.read("victim"), "precious");
  EXPECT_EQ(tmp.read("state.json"), "{}");
  // The failed Save also clears away the link at the temporary name, but not the file it pointed
  // to.
  EXPECT_EQ(listDir(tmp.path()), (std::vector<std::string>{"state.json", "victim"}));
}

TEST(StateLock, LoadAndLockHoldsTheLockUntilRelease) {
  TempDir tmp;
  std::string p = tmp / "a/b/state.json";
  {
    auto store = LoadAndLock(p);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_TRUE((*store)->Locked());
    struct stat st {};
    ASSERT_EQ(lstat((p + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(lockIsFree(p + ".lock"));
    EXPECT_TRUE((*store)->Release());
    EXPECT_FALSE((*store)->Locked());
    EXPECT_TRUE(lockIsFree(p + ".lock"));
    EXPECT_TRUE((*store)->Release());  // a second release is a no-op

    // The first store is still alive but released, so it must not stand in the way of a second
    // lock on the same path.
    auto again = LoadAndLock(p);
    ASSERT_TRUE(again);
    EXPECT_FALSE(lockIsFree(p + ".lock"));
  }
  // Destroying a store that still holds the lock drops it.
  EXPECT_TRUE(lockIsFree(p + ".lock"));
  EXPECT_TRUE(core::fsys::exists(p + ".lock"));  // the lock file stays
  EXPECT_FALSE(core::fsys::exists(p));           // nothing saved
}

TEST(StateLock, FailuresBeforeAndAfterTheLock) {
  TempDir tmp;
  // A regular file used as a parent directory makes the mkdir step fail, before any lock file can
  // be opened.
  std::string file = tmp.write("file", "x");
  auto underFile = LoadAndLock(file + "/state.json");
  ASSERT_FALSE(underFile);
  EXPECT_EQ(underFile.error().message(), "mkdir state dir: mkdir " + file + ": not a directory");

  std::string p = tmp / "state.json";
  ASSERT_EQ(symlink(file.c_str(), (p + ".lock").c_str()), 0);
  auto linked = LoadAndLock(p);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            "open lock " + p + ".lock: open " + p + ".lock: too many levels of symbolic links");

  // Here the lock can be taken and the failure comes afterwards, from decoding the empty file. The
  // lock must not outlive the failed call, as no Store is returned that could release it.
  std::string q = tmp.write("q/state.json", "");
  auto bad = LoadAndLock(q);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "decode " + q + ": unexpected end of JSON input");
  EXPECT_TRUE(lockIsFree(q + ".lock"));
}

// ---- two processes ----

bool readByteWithin(int fd, char want, int timeoutMs) {
  struct pollfd pfd {
    fd, POLLIN, 0
  };
  // A timeout gives false here. When the other end has closed, poll still reports the descriptor
  // as ready, but the read returns 0 bytes and the result is false as well.
  if (poll(&pfd, 1, timeoutMs) != 1) return false;
  char c = 0;
  return read(fd, &c, 1) == 1 && c == want;
}

// A child process that announces 'S' before it calls LoadAndLock and 'L' once
// it holds the lock, then waits for a command: 'r' releases and exits, 'x'
// (or the parent going away) exits still holding it.
struct Locker {
  pid_t Pid = -1;
  int Events = -1;
  int Commands = -1;

  void send(char c) const { (void)!write(Commands, &c, 1); }
  int finish() const {
    // Closing the command pipe before waiting lets a child that is still reading a command see end
    // of file, provided no other process holds that end open. The raw wait status is returned, and
    // 0 means a normal exit with code 0.
    close(Commands);
    close(Events);
    int status = 0;
    waitpid(Pid, &status, 0);
    return status;
  }
};

Locker startLocker(const std::string& path) {
  // ev carries events from child to parent, and cmd carries commands the other way. If a pipe or
  // the fork fails, Pid is -1, which callers must check.
  int ev[2], cmd[2];
  if (pipe(ev) != 0 || pipe(cmd) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(ev[0]);
    // The child must drop its own copy of the write end, or its read below would never see the
    // parent going away.
    close(cmd[1]);
    char c = 'S';
    (void)!write(ev[1], &c, 1);
    auto store = LoadAndLock(path);
    if (!store) _exit(2);
    c = 'L';
    (void)!write(ev[1], &c, 1);
    // After any byte but 'r', or end of file, the store is not released, and _exit runs no
    // destructors. The lock then ends only because the kernel closes the descriptors, which is the
    // case the "exit" run needs.
    if (read(cmd[0], &c, 1) == 1 && c == 'r') (void)(*store)->Release();
    _exit(0);
  }
  // Without the parent's copy of the write end, Events reaches end of file once the child is gone.
  close(ev[1]);
  close(cmd[0]);
  return {pid, ev[0], cmd[1]};
}

TEST(StateLock, SecondProcessWaitsUntilTheFirstReleasesOrExits) {
  for (const char* how : {"release", "exit"}) {
    SCOPED_TRACE(how);
    TempDir tmp;
    std::string p = tmp / "state.json";
    std::optional<Locker> holderChild;
    std::unique_ptr<Store> holder;
    if (std::string(how) == "release") {
      auto s = LoadAndLock(p);
      ASSERT_TRUE(s);
      holder = std::move(*s);
    } else {
      holderChild = startLocker(p);
      ASSERT_GT(holderChild->Pid, 0);
      ASSERT_TRUE(readByteWithin(holderChild->Events, 'S', 10000));
      ASSERT_TRUE(readByteWithin(holderChild->Events, 'L', 10000));
    }

    Locker waiter = startLocker(p);
    ASSERT_GT(waiter.Pid, 0);
    // Waiting for 'S' first means the 400 ms below are not spent on the child's startup.
    ASSERT_TRUE(readByteWithin(waiter.Events, 'S', 10000));
    EXPECT_FALSE(readByteWithin(waiter.Events, 'L', 400)) << "took a lock that is held";

    if (holder) {
      // The waiter was forked while this process held the lock and inherited its descriptor.
      // Closing one copy does not end a flock lock, so the waiter gets through only if Release
      // unlocks explicitly.
      EXPECT_TRUE(holder->Release());
    } else {
      // The byte is needed: the waiter inherited this pipe's write end when it was forked, so
      // closing it here alone would not give the holder end of file.
      holderChild->send('x');
      EXPECT_EQ(holderChild->finish(), 0);
    }
    EXPECT_TRUE(readByteWithin(waiter.Events, 'L', 10000)) << "never got the lock";
    waiter.send('r');
    EXPECT_EQ(waiter.finish(), 0);
    EXPECT_TRUE(lockIsFree(p + ".lock"));
  }
}

// A waiter says so at once, naming the holder's pid, and only once; the
// holder's pid leaves the lock file with the lock.
TEST(StateLock, WaitIsToldAtOnceWithTheHoldersPid) {
  TempDir tmp;
  std::string p = tmp / "state.json";
  Locker holder = startLocker(p);
  ASSERT_GT(holder.Pid, 0);
  ASSERT_TRUE(readByteWithin(holder.Events, 'S', 10000));
  ASSERT_TRUE(readByteWithin(holder.Events, 'L', 10000));

  core::Context ctx = core::Context::background().withCancel();
  std::vector<long> told;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration firstAfter{};
  std::thread stopper([&] {
    // With polls 100 ms apart, 1.5 seconds leave room for about 15 attempts, so a notice repeated
    // on each poll would show up in told.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ctx.cancel();
  });
  auto store = LoadAndLock(ctx, p, [&](long pid) {
    if (told.empty()) firstAfter = std::chrono::steady_clock::now() - start;
    told.push_back(pid);
  });
  // Joined before the ASSERT below can return early, since destroying a joinable thread ends the
  // program.
  stopper.join();
  EXPECT_FALSE(store) << "took a lock that is held";
  ASSERT_EQ(told, std::vector<long>{holder.Pid});
  // The old notice came after a full second; polls are 100 ms apart.
  EXPECT_LT(firstAfter, std::chrono::milliseconds(500));

  holder.send('r');
  EXPECT_EQ(holder.finish(), 0);
  auto size = core::fsys::statPath(p + ".lock");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->st_size, 0) << "the released lock still names its holder";
}

// ---- within one process ----

TEST(StateStore, ConcurrentGetAndSetKeepEveryEntry) {
  Store s;
  constexpr int kThreads = 8, kEach = 300;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < kEach; i++) {
        std::string dst = "/f/" + std::to_string(t) + "/" + std::to_string(i);
        s.Set(dst, {std::to_string(i), "copy", "app", {}});
        std::optional<FileEntry> e = s.Get(dst);
        // A wrong read is recorded as an extra key and checked after the threads have finished.
        // Each thread writes only its own keys, so it must read back exactly what it has just set.
        if (!e || e->Hash != std::to_string(i)) s.Set("/mismatch", {});
        // Takes a snapshot of the whole map six times per thread, at i = 0, 50 and so on to 250,
        // while others are writing.
        if (i % 50 == 0) (void)s.Files().size();
      }
    });
  }
  for (auto& th : threads)
    th.join();
  std::map<std::string, FileEntry> files = s.Files();
  // 8 threads times 300 keys make 2400 distinct entries, and a lost update would lower the count.
  EXPECT_EQ(files.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(files.count("/mismatch"), 0u);
}

TEST(StateDefaultPath, FollowsTheEnvironment) {
  struct Case {
    const char* Xdg;  // nullptr: unset
    const char* Home;
    std::string Want;
  };
  // XDG_STATE_HOME wins over HOME, an empty value counts as unset, and a trailing slash is not
  // doubled. With neither set, the result is a name relative to the working directory.
  const Case cases[] = {
      {"/x/st/", "/home/u", "/x/st/vessin/state.json"},
      {"", "/home/u", "/home/u/.local/state/vessin/state.json"},
      {nullptr, "/home/u", "/home/u/.local/state/vessin/state.json"},
      {nullptr, nullptr, "vessin.state.json"},
      {"", "", "vessin.state.json"},
  };
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // The value is copied because a later setenv may invalidate the pointer from getenv. An unset
    // variable stays distinct from an empty one.
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto put = [](const char* name, const char* v) {
    if (v) {
      setenv(name, v, 1);
    } else {
      unsetenv(name);
    }
  };
  std::optional<std::string> xdg = saved("XDG_STATE_HOME"), home = saved("HOME");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    put("XDG_STATE_HOME", c.Xdg);
    put("HOME", c.Home);
    // EXPECT keeps going after a mismatch, so the environment is still restored below for later
    // tests.
    EXPECT_EQ(DefaultPath(), c.Want);
  }
  put("XDG_STATE_HOME", xdg ? xdg->c_str() : nullptr);
  put("HOME", home ? home->c_str() : nullptr);
}

}  // namespace
}  // namespace vessin::state
