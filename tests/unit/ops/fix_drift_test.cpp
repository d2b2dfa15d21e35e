/*
 * Covers both halves of handling drift: finding files that no longer match the recorded hash, and
 * showing a drift and asking what to do about it. The search runs on real files and links in a
 * temporary directory; the prompt reads from a pipe and prints into a memory stream. ask wraps
 * that setup for the answer tests, while the cancellation test builds its own because it must keep
 * the pipe open.
 */
#include "ops/fix_drift.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "state/hash.hpp"
#include "support/temp_dir.hpp"

namespace vessin::ops {
namespace {

using testing::TempDir;

state::FileEntry entry(const std::string& hash, const std::string& strategy) {
  return state::FileEntry{hash, strategy, "app", {}};
}

TEST(FindDrifts, ComparesByStrategyAndSorts) {
  TempDir t;
  std::string same = t.write("same", "abc");
  std::string edited = t.write("edited", "new");
  std::string gone = t / "gone";
  std::string link = t / "link";
  std::string moved = t / "moved";
  std::string notLink = t.write("not-link", "file");
  ASSERT_EQ(symlink("/target/a", link.c_str()), 0);
  ASSERT_EQ(symlink("/target/elsewhere", moved.c_str()), 0);

  state::Store store;
  store.Set(same, entry(state::HashBytes("abc"), "copy"));
  store.Set(edited, entry(state::HashBytes("old"), "template"));
  store.Set(gone, entry(state::HashBytes("x"), "copy"));
  // For a symlink the hash is of the link's target text, so /target/a need not exist.
  store.Set(link, entry(state::HashBytes("/target/a"), "symlink"));
  store.Set(moved, entry(state::HashBytes("/target/b"), "symlink"));
  // A link entry whose path is now a plain file (an editor saved over it) is a drift.
  store.Set(notLink, entry(state::HashBytes("/target/c"), "symlink"));
  // A path that cannot be examined at all is not.
  std::string loop = t / "loop";
  // The link points at itself, so following it fails with ELOOP, not as a missing file would.
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  store.Set(loop, entry(state::HashBytes("x"), "copy"));

  std::vector<Drift> got = findDrifts(store);
  // Seven entries go in; same and link match and loop cannot be examined, which leaves four,
  // sorted by path.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Dst, edited);
  EXPECT_EQ(got[0].Strategy, "template");
  EXPECT_EQ(got[0].SourceApp, "app");
  EXPECT_EQ(got[0].Recorded, state::HashBytes("old"));
  EXPECT_EQ(got[0].OnDisk, state::HashBytes("new"));
  EXPECT_EQ(got[1].Dst, gone);
  EXPECT_EQ(got[1].OnDisk, "");
  EXPECT_EQ(got[2].Dst, moved);
  EXPECT_EQ(got[2].OnDisk, state::HashBytes("/target/elsewhere"));
  // Still a link, only with another target, so no kind is reported; not-link below has changed its
  // type and gets one.
  EXPECT_EQ(got[2].OnDiskKind, "");
  EXPECT_EQ(got[3].Dst, notLink);
  EXPECT_EQ(got[3].OnDisk, "");
  EXPECT_EQ(got[3].OnDiskKind, "regular file");
}

TEST(PrintDrift, BlockWithShortHashes) {
  // Sixteen digits are cut to twelve; the three of abc below are printed whole.
  Drift d{"/h/.gitconfig", "copy", "git", "0123456789abcdef", "fedcba9876543210", ""};
  EXPECT_EQ(printDrift(d),
            "\ndrift: /h/.gitconfig\n"
            "  app:       git\n"
            "  strategy:  copy\n"
            "  recorded:  0123456789ab\n"
            "  on-disk:   fedcba987654\n");
  d.Recorded = "abc";
  d.OnDisk = "";
  EXPECT_EQ(printDrift(d),
            "\ndrift: /h/.gitconfig\n"
            "  app:       git\n"
            "  strategy:  copy\n"
            "  recorded:  abc\n"
            "  on-disk:   (file missing)\n");
  d.OnDiskKind = "directory";
  EXPECT_EQ(printDrift(d),
            "\ndrift: /h/.gitconfig\n"
            "  app:       git\n"
            "  strategy:  copy\n"
            "  recorded:  abc\n"
            "  on-disk:   (now a directory)\n");
}

// Runs the prompt over the input (a pipe closed after it) and collects what
// it printed.
struct Asked {
  core::Result<FixChoice> Choice;
  std::string Printed;
};

// The input is written before anyone reads, so it must fit in the pipe's buffer or write would
// block.
Asked ask(const std::string& input, std::size_t maxLine = std::size_t{64} * 1024) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  LineReader in(fds[0], maxLine);
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  auto choice = promptFixDecision(core::Context::background(), in, out);
  std::fclose(out);
  // buf and len are final only after fclose, and the text is copied before buf is freed.
  Asked a{std::move(choice), std::string(buf, len)};
  std::free(buf);
  close(fds[0]);
  return a;
}

TEST(PromptFixDecision, AnswersTable) {
  const std::string q = "  [g]it / [m]achine / [s]kip / [q]uit > ";
  const std::string bad = "  unrecognized choice; want g/m/s/q\n";
  struct Case {
    std::string Input;
    FixChoice Want;
    // How often the question is printed: once, plus once for each rejected answer. For maybe
    // without a line feed, the second read finds the end of input, which quits, so the count is 2.
    int Prompts;
  } cases[] = {
      {"g\n", FixChoice::Git, 1},         {"GIT\n", FixChoice::Git, 1},
      {"M\n", FixChoice::Machine, 1},     {" machine \n", FixChoice::Machine, 1},
      {"\n", FixChoice::Skip, 1},         {"s\n", FixChoice::Skip, 1},
      {"skip\r\n", FixChoice::Skip, 1},   {"q\n", FixChoice::Quit, 1},
      {"Quit\n", FixChoice::Quit, 1},     {"", FixChoice::Quit, 1},
      {"m", FixChoice::Machine, 1},  // a last line without a line feed still counts
      {"yes\nx\ng\n", FixChoice::Git, 3}, {"maybe", FixChoice::Quit, 2},
      {"3\n", FixChoice::Merge, 1},       {" Merge\n", FixChoice::Merge, 1},
      {"d\n", FixChoice::Diff, 1},
  };
  for (const Case& c : cases) {
    Asked a = ask(c.Input);
    ASSERT_TRUE(a.Choice) << c.Input;
    EXPECT_EQ(*a.Choice, c.Want) << c.Input;
    std::string want = q;
    for (int i = 1; i < c.Prompts; i++)
      want += bad + q;
    EXPECT_EQ(a.Printed, want) << c.Input;
  }
}

TEST(PromptFixDecision, OverlongLineQuits) {
  // Twenty bytes exceed the limit of 8. The valid g on the next line must not be taken as the
  // answer.
  Asked a = ask(std::string(20, 'g') + "\ng\n", 8);
  ASSERT_TRUE(a.Choice);
  EXPECT_EQ(*a.Choice, FixChoice::Quit);
}

TEST(PromptFixDecision, CancellationIsAnError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  LineReader in(fds[0]);
  auto ctx = core::Context::background().withCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.cancel();
  });
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  auto got = promptFixDecision(ctx, in, out);
  // Joined before the asserts, since a failed one returns from the test and destroying a joinable
  // thread ends the process.
  t.join();
  std::fclose(out);
  std::free(buf);
  close(fds[0]);
  close(fds[1]);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::isCancelled(got.error()));
}

}  // namespace
}  // namespace vessin::ops
