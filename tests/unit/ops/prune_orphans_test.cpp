/*
 * Runs pruneOrphans on real files and a state store, with pipes for the answers and memory streams
 * for what it prints. World builds matching files, store entries and an orphan list; the tests
 * then check that a path agreed to is gone from both disk and store, and that one refused stays in
 * both. The last test covers releaseAfter, which joins the result of an operation with the result
 * of giving up a lock.
 */
#include "ops/prune_orphans.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "core/fsys.hpp"
#include "state/hash.hpp"
#include "support/temp_dir.hpp"

namespace vessin::ops {
namespace {

using testing::TempDir;

// Captures what a FILE* received.
class Captured {
 public:
  // buf_ and len_ are declared before file_, so they are set to null and 0 before the stream is
  // opened on them.
  Captured() : file_(open_memstream(&buf_, &len_)) {}
  ~Captured() {
    if (file_) std::fclose(file_);
    std::free(buf_);
  }
  std::FILE* file() { return file_; }
  // buf_ and len_ are current only after a flush, and a later write may move the buffer, hence the
  // copy.
  std::string text() {
    std::fflush(file_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* file_;
};

// A pipe holding the input, closed after it.
int inputFd(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  // The read end belongs to the caller. The data stays readable after the write end is closed, and
  // then comes the end of input.
  return fds[0];
}

struct World {
  TempDir T;
  state::Store Store;
  std::vector<std::string> Orphans;

  explicit World(int n) {
    for (int i = 0; i < n; i++) {
      std::string name = "o" + std::to_string(i);
      Orphans.push_back(T.write(name, name));
      // The recorded hash h is not the hash of the content, so these files do not match their
      // record unless a test stores the real one.
      Store.Set(Orphans.back(), state::FileEntry{"h", "copy", "app" + std::to_string(i), {}});
    }
  }
};

TEST(PruneOrphans, AnswersAcceptOnlyY) {
  struct Case {
    std::string Input;
    // Whether each orphan is expected to go, in list order. A missing answer means no, as with the
    // empty input.
    std::vector<bool> Removed;
  } cases[] = {
      {"y\nY\n", {true, true}},     {" y \t\nn\n", {true, false}},
      {"n\ny", {false, true}},  // a last answer without a line feed still counts
      {"yy\nno\n", {false, false}}, {"\n", {false, false}},
      {"", {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Input);
    World w(2);
    int fd = inputFd(c.Input);
    LineReader in(fd);
    Captured out, err;
    auto got = pruneOrphans(core::Context::background(), w.Store, w.Orphans, false,
                            PruneIO{in, out.file(), err.file()});
    close(fd);
    ASSERT_TRUE(got) << got.error().message();
    int removed = 0;
    for (std::size_t i = 0; i < 2; i++) {
      EXPECT_EQ(core::fsys::exists(w.Orphans[i]), !c.Removed[i]) << i;
      EXPECT_EQ(w.Store.Get(w.Orphans[i]).has_value(), !c.Removed[i]) << i;
      removed += c.Removed[i] ? 1 : 0;
    }
    EXPECT_EQ(got->Pruned, removed);
    EXPECT_EQ(got->Kept, 2 - removed);
    EXPECT_EQ(out.text(), "2 orphan(s):\n  " + w.Orphans[0] + "  (was managed by app0)\n  " +
                              w.Orphans[1] + "  (was managed by app1)\ndelete " + w.Orphans[0] +
                              "? [y/N] delete " + w.Orphans[1] + "? [y/N] ");
    EXPECT_EQ(err.text(), "");
  }
}

TEST(PruneOrphans, ReadFailureStopsBeforeAnyRemoval) {
  World w(2);
  TempDir dir;
  // A directory can be opened for reading, but read on it fails with EISDIR, which gives an error
  // instead of the end of input.
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  LineReader in(fd);
  Captured out, err;
  auto got = pruneOrphans(core::Context::background(), w.Store, w.Orphans, false,
                          PruneIO{in, out.file(), err.file()});
  close(fd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read prompt: read /dev/stdin: is a directory");
  EXPECT_TRUE(core::fsys::exists(w.Orphans[0]));
  EXPECT_TRUE(w.Store.Get(w.Orphans[0]).has_value());
}

// --yes asks nothing. What is as recorded goes; a directory that took a
// file's place, or anything edited, is moved aside whole, never deleted.
TEST(PruneOrphans, YesRemovesWithoutAsking) {
  World w(1);
  // Replaces the entry World made with the true hash of the content o0, so this file is as
  // recorded and is deleted without a backup.
  w.Store.Set(w.Orphans[0], state::FileEntry{state::HashBytes("o0"), "copy", "app0", {}});
  TempDir extra;
  std::string full = extra / "full";
  extra.write("full/keep", "k");
  std::string gone = extra / "gone";
  std::string empty = extra / "empty";
  ASSERT_TRUE(core::fsys::mkdirAll(empty, 0755));
  for (const std::string& p : {full, gone, empty}) {
    w.Orphans.push_back(p);
    w.Store.Set(p, state::FileEntry{"h", "copy", "x", {}});
  }
  // An empty input would mean no at every question, so four removals show that the answers were
  // not consulted.
  LineReader in(inputFd(""));
  Captured out, err;
  auto got = pruneOrphans(core::Context::background(), w.Store, w.Orphans, true,
                          PruneIO{in, out.file(), err.file()});
  ASSERT_TRUE(got) << got.error().message();
  // The count includes gone, which was never on disk: its entry is dropped all the same.
  EXPECT_EQ(got->Pruned, 4);
  EXPECT_EQ(got->Kept, 0);
  EXPECT_EQ(out.text().find("delete"), std::string::npos) << out.text();
  EXPECT_EQ(err.text(), "");
  EXPECT_FALSE(core::fsys::exists(full));
  EXPECT_FALSE(core::fsys::exists(empty));
  EXPECT_FALSE(core::fsys::exists(w.Orphans[0]));
  std::vector<std::string> backups;
  auto entries = core::fsys::readDir(extra.path());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries)
    backups.push_back(e.Name);
  ASSERT_EQ(backups.size(), 2u);  // empty and full, moved aside
  EXPECT_EQ(core::fsys::readFile(extra.path() + "/" + backups[1] + "/keep").value_or(""), "k");
  EXPECT_EQ(core::fsys::readDir(w.T.path())->size(), 0u);  // o0 removed, no backup
  EXPECT_TRUE(w.Store.Files().empty());
}

TEST(ReleaseAfter, ReleaseFailureOnlyReplacesSuccess) {
  struct Case {
    bool ResultOk, ReleaseOk;
    std::string Want;  // empty: success
  } cases[] = {
      {true, true, ""},
      {true, false, "release state lock: close: bad file descriptor"},
      {false, true, "save state: boom"},
      {false, false, "save state: boom"},
  };
  for (const Case& c : cases) {
    // The release must run once in each case, also when the operation has failed; its own error
    // shows only if there was no earlier one.
    int calls = 0;
    auto release = [&]() -> core::Status {
      calls++;
      if (c.ReleaseOk) return core::ok();
      return core::Error("close: bad file descriptor");
    };
    core::Status result = c.ResultOk ? core::ok() : core::Status(core::Error("save state: boom"));
    core::Status got = releaseAfter(std::move(result), release);
    EXPECT_EQ(calls, 1);
    if (c.Want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.Want);
    }
  }
}

}  // namespace
}  // namespace vessin::ops
