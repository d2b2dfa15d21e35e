// clone through the binary from a local repository (file:// URL).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e/harness.hpp"
#include "e2e/repo_world.hpp"

namespace vessin::e2e {
namespace {

// A repository world whose remote also has a branch "dev" with one more commit.
struct CloneWorld : RepoWorld {
  // The base RepoWorld is constructed before this member, so Remote already holds its path when
  // the initializer reads it.
  std::string Url = "file://" + Remote;

  // The order matters: dev must be checked out before dev.txt is committed, so main never holds
  // that file. Tests then tell the branches apart by whether dev.txt exists.
  CloneWorld() : RepoWorld({{"vessin.yaml", "main\n"}}) {
    git({"checkout", "-q", "-b", "dev"});
    Sb.writeFile(Repo + "/dev.txt", "dev\n");
    git({"add", "dev.txt"});
    git({"commit", "-q", "-m", "dev work"});
    git({"push", "-q", "origin", "dev"});
    // The tag is made directly in the remote, so no push is needed, and v1 exists there as a tag
    // but not as a branch.
    run({"git", "--git-dir", Remote, "tag", "v1", "main"});
  }
  std::string in(const std::string& dest, std::vector<std::string> args) const {
    args.insert(args.begin(), {"git", "-C", dest});
    return run(args);
  }
};

TEST(CloneCommand, DefaultDestinationAndEmptySecondArgument) {
  for (bool emptyArg : {false, true}) {
    SCOPED_TRACE(emptyArg);
    CloneWorld w;
    std::vector<std::string> args{"clone", w.Url};
    // An empty destination must behave exactly like a missing one, so both rounds share the same
    // expectations.
    if (emptyArg) args.emplace_back("");
    RunResult r = w.Sb.run(args);
    ASSERT_EQ(r.Status, 0) << r.Err;
    const std::string dest = w.Sb.home() + "/.dotfiles";
    EXPECT_EQ(r.Out, "cloned " + w.Url + " -> " + dest + "\n");
    EXPECT_EQ(w.Sb.readFile(dest + "/vessin.yaml"), "main\n");
    EXPECT_FALSE(w.Sb.exists(dest + "/dev.txt"));
    EXPECT_EQ(w.in(dest, {"branch", "--show-current"}), "main\n");
    EXPECT_EQ(w.in(dest, {"remote", "get-url", "origin"}), w.Url + "\n");
    // The log line goes to stderr, which keeps stdout to the single result line compared above.
    EXPECT_NE(r.Err.find("[vessin] INFO git clone url=" + w.Url + " path=" + dest),
              std::string::npos)
        << r.Err;
  }
}

TEST(CloneCommand, BranchAndTildePath) {
  CloneWorld w;
  RunResult r = w.Sb.run({"clone", "--branch", "dev", w.Url, "~/src/dots"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  const std::string dest = w.Sb.home() + "/src/dots";
  EXPECT_EQ(r.Out, "cloned " + w.Url + " -> " + dest + "\n");
  EXPECT_EQ(w.Sb.readFile(dest + "/dev.txt"), "dev\n");
  EXPECT_EQ(w.in(dest, {"branch", "--show-current"}), "dev\n");
  // Exactly one remote-tracking ref shows that only the requested branch was fetched; a full clone
  // would list origin/main too.
  EXPECT_EQ(w.in(dest, {"for-each-ref", "--format=%(refname)", "refs/remotes"}),
            "refs/remotes/origin/dev\n");

  // A tag is looked up as a branch, so the clone fails.
  r = w.Sb.run({"clone", "--branch", "v1", w.Url, w.Sb.root() + "/tagged"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  // Takes the last line: starting at size() - 2 skips the final newline. For "a\nb\n" the search
  // starts at 2, finds the newline at 1 and yields "b\n". With no earlier newline, npos + 1 wraps
  // to 0 and the whole text is kept.
  const std::string last = r.Err.substr(r.Err.rfind('\n', r.Err.size() - 2) + 1);
  EXPECT_EQ(last.rfind("vessin: git clone " + w.Url + ": ", 0), 0u) << r.Err;
  EXPECT_FALSE(w.Sb.exists(w.Sb.root() + "/tagged/dev.txt"));
}

TEST(CloneCommand, RefusesExistingDestinationsAndBadCounts) {
  CloneWorld w;
  // The directory stays empty, so the first case shows that mere existence is enough for a
  // refusal.
  ASSERT_EQ(mkdir((w.Sb.home() + "/.dotfiles").c_str(), 0755), 0);
  w.Sb.writeFile("somefile", "x");
  const struct {
    std::vector<std::string> Args;
    std::string Err;
  } cases[] = {
      {{"clone", w.Url},
       "path " + w.Sb.home() +
           "/.dotfiles already exists; remove it first or pick a different path"},
      {{"clone", w.Url, w.Sb.root() + "/somefile"},
       "path " + w.Sb.root() +
           "/somefile already exists; remove it first or pick a different path"},
      {{"clone"}, "accepts between 1 and 2 arg(s), received 0"},
      {{"clone", w.Url, "a", "b"}, "accepts between 1 and 2 arg(s), received 3"},
  };
  // The cases share one world, which works because each run must fail without creating anything.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Err);
    RunResult r = w.Sb.run(c.Args);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "vessin: " + c.Err + "\n");
    EXPECT_EQ(r.Out, "");
  }
  // Nothing was fetched into the empty directory.
  EXPECT_FALSE(w.Sb.exists(w.Sb.home() + "/.dotfiles/.git"));
  EXPECT_FALSE(w.Sb.exists(w.Sb.root() + "/a"));
}

}  // namespace
}  // namespace vessin::e2e
