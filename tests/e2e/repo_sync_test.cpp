// How the repository-editing commands meet the user's own Git work and a
// remote that moved on: real git, local bare remotes, recording apt-get.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/repo_world.hpp"

namespace vessin::e2e {
namespace {

std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n')
    t.pop_back();
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

// A world with an enabled app "tool", a disabled app "old", a notes file the
// user is editing, and stand-ins for apt-get and sudo.
struct EditWorld : RepoWorld {
  EditWorld()
      : RepoWorld({{"profiles/work.yaml", "applications: [tool]\n"},
                   {"apps/tool/app.yaml", "name: tool\n"},
                   {"apps/old/app.yaml", "name: old\ndisabled: true\n"},
                   {"apps/off/app.yaml", "name: off\ndisabled: true\n"},
                   {"notes.txt", "v1\n"}}) {
    Sb.addFake("apt-get", "#!/bin/sh\nexit 0\n");
    Sb.addFake("sudo", "#!/bin/sh\n[ \"$1\" = -E ] && shift\nexec \"$@\"\n");
  }

  // A commit made elsewhere and pushed to the remote.
  void pushFromElsewhere(const std::string& file, const std::string& body) {
    std::string other = Sb.root() + "/elsewhere";
    if (!Sb.exists(other)) run({"git", "clone", "-q", Remote, other});
    run({"git", "-C", other, "pull", "-q", "--ff-only"});
    Sb.writeFile(other + "/" + file, body);
    run({"git", "-C", other, "add", "-A"});
    run({"git", "-C", other, "commit", "-q", "-m", "elsewhere"});
    run({"git", "-C", other, "push", "-q"});
  }
};

TEST(RepoEdits, CommitOnlyWhatTheCommandWrote) {
  struct Case {
    std::vector<std::string> Args;
    std::string Committed;  // git show --name-status of the new commit
  };
  const Case cases[] = {
      {{"add", "fzf", "--apt", "fzf", "--flat", "--non-interactive"},
       "A\tapps/fzf/app.yaml\nM\tprofiles/work.yaml\n"},
      {{"disable", "tool"}, "M\tapps/tool/app.yaml\n"},
      {{"enable", "off"}, "M\tapps/off/app.yaml\n"},
      {{"remove", "old"}, "D\tapps/old/app.yaml\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args[0]);
    EditWorld w;
    // Work in progress: one staged change, one left in the working tree.
    w.Sb.writeFile(w.Repo + "/notes.txt", "v2 staged\n");
    w.git({"add", "notes.txt"});
    w.Sb.writeFile(w.Repo + "/draft.txt", "untracked\n");
    RunResult r = w.Sb.run(c.Args);
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(w.git({"show", "--name-status", "--format=", "HEAD"}), c.Committed);
    // The user's staged change is still staged, and never reached the remote.
    EXPECT_EQ(w.git({"diff", "--cached", "--name-only"}), "notes.txt\n");
    EXPECT_EQ(w.run({"git", "--git-dir", w.Remote, "show", "main:notes.txt"}), "v1\n");
    EXPECT_EQ(w.remoteLog(), w.log());
    EXPECT_EQ(w.git({"rev-parse", "HEAD"}),
              w.run({"git", "--git-dir", w.Remote, "rev-parse", "main"}));
  }
}

TEST(RepoEdits, EditingCommandsPullFirst) {
  EditWorld w;
  w.pushFromElsewhere("apps/tool/app.yaml", "name: tool\n# edited elsewhere\n");
  RunResult r = w.Sb.run({"disable", "tool"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  // The edit lands on top of the remote's commit: a fast-forward push.
  EXPECT_EQ(w.remoteLog(), "disable tool\nelsewhere\ninit\n");
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/tool/app.yaml"),
            "name: tool\ndisabled: true\n# edited elsewhere\n");
}

// The remote moves on between the pull and the push (a fetch mirror that lags
// behind the push URL): the push is refused, and the retry the message names
// brings the commit home once the mirror has caught up.
TEST(RepoEdits, RejectedPushNamesARecoveryThatWorks) {
  EditWorld w;
  const std::string mirror = w.Sb.root() + "/mirror.git";
  w.run({"git", "clone", "-q", "--bare", w.Remote, mirror});
  w.git({"remote", "set-url", "origin", mirror});
  w.git({"remote", "set-url", "--push", "origin", w.Remote});
  w.pushFromElsewhere("other.txt", "x\n");

  RunResult r = w.Sb.run({"enable", "off"});
  EXPECT_EQ(r.Status, 1);
  const std::string retry = "git -C " + w.Repo + " pull --rebase && git -C " + w.Repo + " push";
  EXPECT_NE(r.Err.find("[vessin] WARN git push failed; commit landed locally \u2014 push manually"),
            std::string::npos)
      << r.Err;
  EXPECT_NE(r.Err.find("\nvessin: git push (commit landed; retry: " + retry + "): git push " +
                       w.Repo + ": "),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(w.log(), "enable off\ninit\n");

  w.run({"git", "--git-dir", mirror, "fetch", "-q", w.Remote, "main:main"});
  RunResult fix = w.Sb.runProgram({"sh", "-c", retry});
  ASSERT_EQ(fix.Status, 0) << fix.Err;
  EXPECT_EQ(w.remoteLog(), "enable off\nelsewhere\ninit\n");
}

// Local commits plus a remote that moved on: apply and the editing commands
// say so in one line with the recovery, change nothing, and work after it.
TEST(RepoEdits, DivergedCheckoutGetsOneLineWithTheRecovery) {
  EditWorld w;
  w.Sb.writeFile(w.Repo + "/notes.txt", "local\n");
  w.git({"commit", "-q", "-am", "local"});
  w.pushFromElsewhere("other.txt", "x\n");
  const std::string recovery = "git -C " + w.Repo + " pull --rebase && git -C " + w.Repo + " push";
  const std::string pullLine = "git pull " + w.Repo +
                               ": cannot fast-forward: this checkout has commits the remote "
                               "does not have; run `" +
                               recovery + "`";

  RunResult r = w.Sb.run({"apply", "--configs-only"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(lastLine(r.Err), "vessin: git pull config repo: " + pullLine) << r.Err;
  EXPECT_EQ(r.Err.find("hint:"), std::string::npos) << r.Err;

  r = w.Sb.run({"disable", "tool"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(lastLine(r.Err), "vessin: sync config repo before editing: " + pullLine) << r.Err;
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/tool/app.yaml"), "name: tool\n");
  EXPECT_EQ(w.log(), "local\ninit\n");

  RunResult fix = w.Sb.runProgram({"sh", "-c", recovery});
  ASSERT_EQ(fix.Status, 0) << fix.Err;
  r = w.Sb.run({"apply", "--configs-only"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  r = w.Sb.run({"disable", "tool"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.remoteLog(), "disable tool\nlocal\nelsewhere\ninit\n");
}

}  // namespace
}  // namespace vessin::e2e
