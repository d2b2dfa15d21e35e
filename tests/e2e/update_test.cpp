// The update command through the binary. apt-get is always a recording fake
// here: the real one would reach the package mirrors.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "e2e/harness.hpp"

namespace vessin::e2e {
namespace {

// A fake apt-get that appends its arguments to bin/apt-get.log and exits
// with `code`, printing "mirror down" on stderr when it fails.
void fakeAptGet(Sandbox& sb, int code = 0) {
  // The log line starts with DEBIAN_FRONTEND, so the log also proves how the variable was set. It
  // is written before the exit, so failing calls are recorded too, and appending keeps the calls
  // in order.
  sb.addFake("apt-get", "#!/bin/sh\necho \"$DEBIAN_FRONTEND $*\" >> \"" + sb.bin() +
                            "/apt-get.log\"\n"
                            "[ " +
                            std::to_string(code) + " -eq 0 ] || echo 'mirror down' >&2\nexit " +
                            std::to_string(code) + "\n");
}

// A user configuration pointing at repoPath.
void writeConfig(Sandbox& sb, const std::string& repoPath) {
  sb.writeFile("config/vessin/config.yaml", "repo:\n  path: " + repoPath + "\nmachine: m\n");
}

// Runs git in the sandbox and expects success.
void git(Sandbox& sb, const std::vector<std::string>& args, const std::string& cwd = "") {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = sb.runProgram(argv, "", cwd);
  // The assertion returns from this helper only; the calling test records the failure and goes on.
  ASSERT_EQ(r.Status, 0) << r.Err;
}

TEST(UpdateCommand, AllStagesSkippedRunNothing) {
  Sandbox sb;
  fakeAptGet(sb);
  // The fragment leaves a marker file if it is ever run.
  sb.writeFile("home/.config/update-commands.d/a.conf", "touch " + sb.root() + "/ran\n");
  // No user configuration at all: the pull stage would fail if it ran.
  RunResult r =
      sb.run({"update", "--no-pull", "--no-packages", "--no-system", "--no-custom", "-v"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_FALSE(sb.exists("bin/apt-get.log"));
  EXPECT_FALSE(sb.exists("ran"));
  EXPECT_EQ(r.Err.find("custom update"), std::string::npos) << r.Err;
}

TEST(UpdateCommand, RepositoryWithoutGitSkipsPullAndContinues) {
  Sandbox sb;
  fakeAptGet(sb);
  std::string repo = sb.root() + "/plain-repo";
  // The directory exists but holds no .git, which must count as a reason to skip and not as a
  // failure.
  ASSERT_EQ(::mkdir(repo.c_str(), 0755), 0);
  writeConfig(sb, repo);
  // The messages checked below are at DEBUG level, so -v is needed to see them.
  RunResult r = sb.run({"update", "-v", "--no-custom"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Err.find("[vessin] DEBUG config repo is not a git working tree; skipping pull "
                       "path=" +
                       repo + "\n"),
            std::string::npos)
      << r.Err;
  EXPECT_NE(r.Err.find("[vessin] DEBUG system updates: covered by apt upgrade in package stage\n"),
            std::string::npos)
      << r.Err;
  // Stage 2 ran after the skipped pull, as root without sudo.
  EXPECT_EQ(sb.readFile("bin/apt-get.log"),
            "noninteractive update\nnoninteractive upgrade -y\nnoninteractive autoremove -y\n");
}

TEST(UpdateCommand, PullsTheRepository) {
  Sandbox sb;
  std::string remote = sb.root() + "/remote.git";
  std::string repo = sb.root() + "/repo";
  std::string other = sb.root() + "/other";
  git(sb, {"init", "--bare", "-q", "-b", "main", remote});
  // Both clones are made while the remote is still empty, so the machine file pushed from the
  // second can reach the first only through the pull under test.
  git(sb, {"clone", "-q", remote, repo});
  git(sb, {"clone", "-q", remote, other});
  sb.writeFile("other/machines/m.yaml", "profile: p\n");
  git(sb, {"add", "."}, other);
  git(sb, {"commit", "-q", "-m", "machine"}, other);
  // HEAD:main names the remote branch outright, so the local branch name in the clone does not
  // matter.
  git(sb, {"push", "-q", "origin", "HEAD:main"}, other);
  writeConfig(sb, repo);

  RunResult r = sb.run({"update", "--no-packages", "--no-system", "--no-custom"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(sb.readFile("repo/machines/m.yaml"), "profile: p\n");
}

TEST(UpdateCommand, StageFailuresCarryTheirPrefix) {
  Sandbox sb;
  fakeAptGet(sb, 100);
  std::string repo = sb.root() + "/plain-repo";
  ASSERT_EQ(::mkdir(repo.c_str(), 0755), 0);
  writeConfig(sb, repo);
  sb.writeFile("home/.config/update-commands.d/a.conf", "touch " + sb.root() + "/ran\n");

  RunResult r = sb.run({"update"});
  EXPECT_EQ(r.Status, 1);
  // Log lines start with "[vessin] " and do not match the search, so the text is cut at the final
  // error. Its prefixes run from the stage through the step to the command, ending with what
  // apt-get wrote to stderr.
  EXPECT_EQ(r.Err.substr(r.Err.find("vessin: ")),
            "vessin: package updates: apt update: apt-get [update]: apt-get: exit 100: "
            "mirror down\n");
  EXPECT_FALSE(sb.exists("ran")) << "a failed stage ends the chain";

  // Without a user configuration the pull stage fails before anything else.
  sb.setEnv("XDG_CONFIG_HOME", sb.root() + "/nowhere");
  r = sb.run({"update"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err.rfind(
                "vessin: pull config repo: read " + sb.root() + "/nowhere/vessin/config.yaml: ", 0),
            0u)
      << r.Err;
}

TEST(UpdateCommand, FragmentsRunInNameOrder) {
  Sandbox sb;
  std::string log = sb.root() + "/order.log";
  std::string dir = "home/.config/update-commands.d/";
  // b.conf is written before a.conf, so running in order of creation would give a different log.
  // What follows the semicolon is the description, not part of the command.
  sb.writeFile(dir + "b.conf", "echo b >> " + log + ";second file\n");
  // Of these lines two are commands; the comment, the blank line and the one with only a
  // description run nothing.
  sb.writeFile(dir + "a.conf", "# comment\necho a1 >> " + log + "; first\n\necho a2 >> " + log +
                                   "\n;description only\n");
  // Neither of these may run: one name lacks the .conf ending, and the other is a directory that
  // has the ending but is not a fragment.
  sb.writeFile(dir + "notes.txt", "echo notes >> " + log + "\n");
  sb.writeFile(dir + "x.conf/inner.conf", "echo inner >> " + log + "\n");

  RunResult r = sb.run({"update", "--no-pull", "--no-packages", "--no-system"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(sb.readFile("order.log"), "a1\na2\nb\n");
  // A description is quoted when it is empty or holds a blank and bare otherwise, as in
  // desc=first.
  EXPECT_EQ(r.Err,
            "[vessin] INFO custom update fragment=a.conf desc=first cmd=\"echo a1 >> " + log +
                "\"\n"
                "[vessin] INFO custom update fragment=a.conf desc=\"\" cmd=\"echo a2 >> " +
                log +
                "\"\n"
                "[vessin] INFO custom update fragment=b.conf desc=\"second file\" cmd=\"echo b "
                ">> " +
                log + "\"\n");
}

TEST(UpdateCommand, FailingFragmentMessages) {
  struct Case {
    const char* Line;
    std::string Error;
  };
  // The error names the description when there is one and otherwise only the file. A command that
  // writes nothing to stderr leaves the message ending after the colon and blank.
  const Case cases[] = {
      {"echo oops >&2 && exit 3 ; d",
       "vessin: custom updates: custom update \"d\" (f.conf): sh: exit 3: oops\n"},
      {"echo oops >&2 && exit 3",
       "vessin: custom updates: custom update from f.conf: sh: exit 3: oops\n"},
      {"false", "vessin: custom updates: custom update from f.conf: sh: exit 1: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    // A new sandbox for each case keeps one case's fragments and marker files out of the next.
    Sandbox sb;
    // The line after the failing one and the whole next file each leave a marker, so both ways of
    // carrying on would show.
    sb.writeFile("home/.config/update-commands.d/f.conf",
                 std::string(c.Line) + "\ntouch " + sb.root() + "/later-line\n");
    sb.writeFile("home/.config/update-commands.d/g.conf", "touch " + sb.root() + "/later-file\n");
    RunResult r = sb.run({"update", "--no-pull", "--no-packages", "--no-system"});
    EXPECT_EQ(r.Status, 1);
    std::string err = r.Err.substr(r.Err.find("vessin: "));
    EXPECT_EQ(err, c.Error);
    EXPECT_FALSE(sb.exists("later-line"));
    EXPECT_FALSE(sb.exists("later-file"));
  }
}

}  // namespace
}  // namespace vessin::e2e
