// clone through the binary from a local repository (file:// URL).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e/harness.hpp"
#include "e2e/repo_world.hpp"

namespace vessin::e2e {
namespace {

// A repository world whose remote also has a branch "dev" with one more commit.
struct CloneWorld : RepoWorld {
  std::string url = "file://" + remote;

  CloneWorld() : RepoWorld({{"vessin.yaml", "main\n"}}) {
    git({"checkout", "-q", "-b", "dev"});
    sb.writeFile(repo + "/dev.txt", "dev\n");
    git({"add", "dev.txt"});
    git({"commit", "-q", "-m", "dev work"});
    git({"push", "-q", "origin", "dev"});
    run({"git", "--git-dir", remote, "tag", "v1", "main"});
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
    std::vector<std::string> args{"clone", w.url};
    if (emptyArg) args.push_back("");
    RunResult r = w.sb.run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string dest = w.sb.home() + "/.dotfiles";
    EXPECT_EQ(r.out, "cloned " + w.url + " -> " + dest + "\n");
    EXPECT_EQ(w.sb.readFile(dest + "/vessin.yaml"), "main\n");
    EXPECT_FALSE(w.sb.exists(dest + "/dev.txt"));
    EXPECT_EQ(w.in(dest, {"branch", "--show-current"}), "main\n");
    EXPECT_EQ(w.in(dest, {"remote", "get-url", "origin"}), w.url + "\n");
    EXPECT_NE(r.err.find("[vessin] INFO git clone url=" + w.url + " path=" + dest),
              std::string::npos)
        << r.err;
  }
}

TEST(CloneCommand, BranchAndTildePath) {
  CloneWorld w;
  RunResult r = w.sb.run({"clone", "--branch", "dev", w.url, "~/src/dots"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string dest = w.sb.home() + "/src/dots";
  EXPECT_EQ(r.out, "cloned " + w.url + " -> " + dest + "\n");
  EXPECT_EQ(w.sb.readFile(dest + "/dev.txt"), "dev\n");
  EXPECT_EQ(w.in(dest, {"branch", "--show-current"}), "dev\n");
  EXPECT_EQ(w.in(dest, {"for-each-ref", "--format=%(refname)", "refs/remotes"}),
            "refs/remotes/origin/dev\n");

  // A tag is looked up as a branch, so the clone fails.
  r = w.sb.run({"clone", "--branch", "v1", w.url, w.sb.root() + "/tagged"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
  EXPECT_EQ(last.rfind("vessin: git clone " + w.url + ": ", 0), 0u) << r.err;
  EXPECT_FALSE(w.sb.exists(w.sb.root() + "/tagged/dev.txt"));
}

TEST(CloneCommand, RefusesExistingDestinationsAndBadCounts) {
  CloneWorld w;
  ASSERT_EQ(mkdir((w.sb.home() + "/.dotfiles").c_str(), 0755), 0);
  w.sb.writeFile("somefile", "x");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"clone", w.url},
       "path " + w.sb.home() +
           "/.dotfiles already exists; remove it first or pick a different path"},
      {{"clone", w.url, w.sb.root() + "/somefile"},
       "path " + w.sb.root() +
           "/somefile already exists; remove it first or pick a different path"},
      {{"clone"}, "accepts between 1 and 2 arg(s), received 0"},
      {{"clone", w.url, "a", "b"}, "accepts between 1 and 2 arg(s), received 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    RunResult r = w.sb.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vessin: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Nothing was fetched into the empty directory.
  EXPECT_FALSE(w.sb.exists(w.sb.home() + "/.dotfiles/.git"));
  EXPECT_FALSE(w.sb.exists(w.sb.root() + "/a"));
}

}  // namespace
}  // namespace vessin::e2e
