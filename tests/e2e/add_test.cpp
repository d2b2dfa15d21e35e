// add through the binary: a configuration repository cloned from a local bare
// remote, real git for commit and push.

#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "e2e/repo_world.hpp"

namespace vessin::e2e {
namespace {

const char* const kProfile =
    "# Work profile\n"
    "name: work # the name\n"
    "description: 'Work laptop'\n"
    "\n"
    "applications:\n"
    "    # shells first\n"
    "    - zsh\n"
    "    - \"git\"\n"
    "vars:\n"
    "    editor: vim # default\n";

const char* const kProfileWithFzf =
    "# Work profile\n"
    "name: work # the name\n"
    "description: 'Work laptop'\n"
    "\n"
    "applications:\n"
    "    # shells first\n"
    "    - zsh\n"
    "    - \"git\"\n"
    "    - fzf\n"
    "vars:\n"
    "    editor: vim # default\n";

const char* const kAddedLog =
    "[vessin] INFO added app=fzf profile=work next=\"run `vessin apply` to install + materialize "
    "configs\"\n";

TEST(AddCommand, FlatNoPushCommitsLocally) {
  RepoWorld w({{"profiles/work.yaml", kProfile}});
  RunResult r = w.Sb.run({"add", "fzf", "--brew", "fzf", "--flat", "--no-push"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/fzf/app.yaml"),
            "name: fzf\ninstall:\n    brew:\n        packages:\n            - fzf\n");
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/profiles/work.yaml"), kProfileWithFzf);
  EXPECT_EQ(w.log(), "add fzf\ninit\n");
  EXPECT_EQ(w.git({"show", "--name-only", "--format=", "HEAD"}),
            "apps/fzf/app.yaml\nprofiles/work.yaml\n");
  EXPECT_EQ(w.git({"status", "--porcelain"}), "");
  EXPECT_EQ(w.remoteLog(), "init\n");
  EXPECT_NE(r.Err.find("[vessin] INFO git commit message=\"add fzf\""), std::string::npos) << r.Err;
  EXPECT_EQ(r.Err.find("git push"), std::string::npos) << r.Err;
  EXPECT_TRUE(r.Err.size() >= std::string(kAddedLog).size() &&
              r.Err.compare(r.Err.size() - std::string(kAddedLog).size(), std::string::npos,
                            kAddedLog) == 0)
      << r.Err;
}

TEST(AddCommand, PushesToRemoteAndPlacesInBucket) {
  RepoWorld w({{"profiles/work.yaml", kProfile}});
  RunResult r = w.Sb.run({"add", "fzf", "--in", "cli/shell", "--apt", "fzf,fzy", "--apt", "fd",
                          "--mas", "Xcode=497799835"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(
      w.Sb.readFile(w.Repo + "/apps/cli/shell/fzf/app.yaml"),
      "name: fzf\ninstall:\n    apt:\n        packages:\n            - fzf\n            - fzy\n"
      "            - fd\n    mas:\n        apps:\n            Xcode: 497799835\n");
  EXPECT_EQ(w.remoteLog(), "add fzf\ninit\n");
  EXPECT_EQ(w.git({"show", "--name-only", "--format=", "HEAD"}),
            "apps/cli/shell/fzf/app.yaml\nprofiles/work.yaml\n");
  EXPECT_NE(r.Err.find("[vessin] INFO git push path=" + w.Repo + "\n"), std::string::npos) << r.Err;
}

TEST(AddCommand, RefusedPushKeepsTheCommit) {
  RepoWorld w({{"profiles/work.yaml", kProfile}});
  w.Sb.writeFile(w.Remote + "/hooks/pre-receive", "#!/bin/sh\necho 'no pushes today' >&2\nexit 1\n",
                 0755);
  RunResult r = w.Sb.run({"add", "fzf", "--brew", "fzf", "--flat"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("[vessin] WARN git push failed; commit landed locally \u2014 push manually "
                       "err=\"git push " +
                       w.Repo + ": "),
            std::string::npos)
      << r.Err;
  const std::string last = "vessin: git push (commit landed; retry: git -C " + w.Repo +
                           " push): git push " + w.Repo + ": ";
  EXPECT_NE(r.Err.find("\n" + last), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("no pushes today"), std::string::npos) << r.Err;
  EXPECT_EQ(w.log(), "add fzf\ninit\n");
  EXPECT_EQ(w.remoteLog(), "init\n");
}

TEST(AddCommand, ProfileVariants) {
  const struct {
    const char* Label;
    const char* Profile;
    const char* After;  // the profile afterwards
    const char* Committed;
  } cases[] = {
      {"already listed: untouched", "applications:\n  - fzf  # two-space indent\n",
       "applications:\n  - fzf  # two-space indent\n", "apps/fzf/app.yaml\n"},
      {"no applications key", "name: work\n", "name: work\napplications:\n    - fzf\n",
       "apps/fzf/app.yaml\nprofiles/work.yaml\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    RepoWorld w({{"profiles/work.yaml", c.Profile}});
    RunResult r = w.Sb.run({"add", "fzf", "--cask", "fzf", "--non-interactive", "--no-push"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(w.Sb.readFile(w.Repo + "/profiles/work.yaml"), c.After);
    EXPECT_EQ(w.git({"show", "--name-only", "--format=", "HEAD"}), c.Committed);
  }
}

TEST(AddCommand, ToProfileAndBrokenProfile) {
  RepoWorld w(
      {{"profiles/work.yaml", kProfile}, {"profiles/home/play.yaml", "applications: zsh\n"}});
  RunResult r = w.Sb.run({"add", "fzf", "--brew", "fzf", "--flat", "--to-profile", "play"});
  EXPECT_EQ(r.Status, 1);
  // The checkout is brought up to its remote before anything is written.
  const std::string pulled = "[vessin] INFO git pull path=" + w.Repo + "\n";
  EXPECT_EQ(r.Err, pulled + "vessin: update profile " + w.Repo +
                       "/profiles/home/play.yaml: applications: expected a sequence\n");
  // What was written before the profile failure stays, uncommitted.
  EXPECT_TRUE(w.Sb.exists(w.Repo + "/apps/fzf/app.yaml"));
  EXPECT_EQ(w.git({"status", "--porcelain"}), "?? apps/\n");
  EXPECT_EQ(w.log(), "init\n");

  r = w.Sb.run({"add", "fd", "--brew", "fd", "--flat", "--to-profile", "nope"});
  EXPECT_EQ(r.Err, pulled + "vessin: resolve profile \"nope\": profile \"nope\": not found under " +
                       w.Repo + "/profiles (check the profile name and its file location)\n");
}

TEST(AddCommand, RejectedInputs) {
  RepoWorld w({{"profiles/work.yaml", kProfile}, {"apps/fzf/app.yaml", "name: fzf\n"}});
  const struct {
    std::vector<std::string> Args;
    std::string Err;
  } cases[] = {
      {{"add", "x", "--in", "./x", "--brew", "x"},
       R"(--in "./x": traversal segments are not allowed)"},
      {{"add", "x", "--in", "a/../b", "--brew", "x"},
       R"(--in "a/../b": traversal segments are not allowed)"},
      {{"add", "x", "--in", ".hidden", "--brew", "x"},
       R"(--in ".hidden": segment ".hidden" must not start with '.')"},
      {{"add", "x", "--in", "a//b", "--brew", "x"}, R"(--in "a//b": empty path segment)"},
      {{"add", "x", "--in", "my bucket", "--brew", "x"},
       R"(--in "my bucket": segment "my bucket" contains invalid character ' ' (allowed: [a-zA-Z0-9._-]))"},
      {{"add", "fzf", "--flat", "--brew", "fzf"},
       "apps/fzf already exists; use `vessin disable` + edit instead"},
      {{"add", "x", "--flat", "--mas", "Xcode=abc"},
       R"(install block: --mas "Xcode=abc": id "abc" is not numeric: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"add", "x", "--flat", "--mas", "Xcode"},
       R"(install block: --mas "Xcode": expected label=id)"},
      {{"add", "x", "--flat", "--mas", "Xcode=0"},
       R"(validate: application "x": install.mas["Xcode"]: app id must be positive (got 0))"},
      {{"add", "x", "--flat"}, R"(install block: unknown package manager "" (want brew/apt/mas))"},
      {{"add", "x", "--brew", "x"}, "bucket: read bucket: EOF"},
      {{"add", "x", "--flat", "--in", "a", "--brew", "x"}, "--in excludes --flat"},
      {{"add"}, "accepts 1 arg(s), received 0; missing <app>\nusage: vessin add <app> [flags]"},
      {{"add", "a", "b"}, "accepts 1 arg(s), received 2\nusage: vessin add <app> [flags]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Err);
    RunResult r = w.Sb.run(c.Args);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "vessin: " + c.Err + "\n");
    EXPECT_EQ(w.git({"status", "--porcelain"}), "");
  }
}

TEST(AddCommand, BadNamesFailBeforeTheConfiguration) {
  Sandbox sb;  // no configuration file at all
  const struct {
    const char* Name;
    const char* Err;
  } cases[] = {
      {"my app", R"(invalid app name "my app" (allowed: [a-zA-Z0-9._-]))"},
      {"a/b", R"(invalid app name "a/b" (no separators or traversal segments))"},
      {"..", R"(invalid app name ".." (no separators or traversal segments))"},
      {"", "app name is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RunResult r = sb.run({"add", c.Name, "--brew", "x", "--flat"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, std::string("vessin: ") + c.Err + "\n");
  }
  RunResult r = sb.run({"add", "fzf", "--brew", "x", "--flat"});
  EXPECT_EQ(r.Err, "vessin: read " + sb.configHome() + "/vessin/config.yaml: open " +
                       sb.configHome() +
                       "/vessin/config.yaml: no such file or directory (no user configuration "
                       "yet: run `vessin clone <url>` and check the machine it names, or `vessin "
                       "bootstrap` on a new machine)\n");
}

TEST(AddCommand, InteractiveAnswers) {
  RepoWorld w({{"profiles/work.yaml", kProfile}});
  RunResult r = w.Sb.run({"add", "fzf", "--no-push"}, " cli \nBrew\nfzf, fd\n\nsome/tap\n");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "bucket (empty for apps/<name>/, e.g. 'a' for apps/a/<name>/): "
            "Package manager? [brew/apt/mas]: "
            "brew formulas (comma-separated, blank for none): "
            "brew casks (comma-separated, blank for none): "
            "brew taps (comma-separated, blank for none): ");
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/cli/fzf/app.yaml"),
            "name: fzf\ninstall:\n    brew:\n        packages:\n            - fzf\n"
            "            - fd\n        tap:\n            - some/tap\n");

  // An empty bucket answer is flat placement; three blank brew answers leave nothing.
  r = w.Sb.run({"add", "bat", "--no-push"}, "\nbrew\n\n\n\n");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err,
            "vessin: install block is empty; declare at least one package via --brew/--apt/--mas "
            "or via the prompts\n");
  EXPECT_FALSE(w.Sb.exists(w.Repo + "/apps/bat"));
}

TEST(AddCommand, InterruptAtThePromptChangesNothing) {
  RepoWorld w({{"profiles/work.yaml", kProfile}});
  std::string headBefore = w.git({"rev-parse", "HEAD"});
  auto [prompted, r] = w.Sb.interruptAtPrompt({"add", "fzf", "--no-push"}, "bucket (", true);
  ASSERT_TRUE(prompted) << r.Out << r.Err;
  EXPECT_EQ(r.Status, 130);
  EXPECT_EQ(r.Err, "vessin: cancelled\n");
  EXPECT_FALSE(w.Sb.exists(w.Repo + "/apps/fzf"));
  EXPECT_EQ(w.git({"rev-parse", "HEAD"}), headBefore);
  EXPECT_EQ(w.git({"status", "--porcelain"}), "");
}

}  // namespace
}  // namespace vessin::e2e
