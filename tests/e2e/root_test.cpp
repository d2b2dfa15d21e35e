/*
 * Runs the vessin program in a throwaway sandbox and checks exit status, stdout and stderr for the
 * root command and its global flags. Each test builds its own sandbox, so nothing carries over
 * between tests. Only the quiet test writes a repository and user configuration, since it is the
 * one that really applies files.
 */
#include <gtest/gtest.h>

#include <regex>

#include "e2e/harness.hpp"

namespace vessin::e2e {
namespace {

TEST(RootCommand, NoArgumentsPrintsHelpAndSucceeds) {
  Sandbox sb;
  RunResult r = sb.run({});
  EXPECT_EQ(r.Status, 0);
  EXPECT_NE(r.Out.find("vessin reconciles a workstation"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("version"), std::string::npos);
  EXPECT_EQ(r.Err, "");
}

TEST(RootCommand, VersionGoesToStdoutOnly) {
  // The last entry puts the flag behind a real command: the version must win over running apply.
  const std::vector<std::string> ways[] = {
      {"version", "ignored", "args"}, {"--version"}, {"-V"}, {"apply", "--version"}};
  Sandbox sb;
  for (const auto& args : ways) {
    SCOPED_TRACE(args.front());
    RunResult r = sb.run(args);
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Err, "");
    EXPECT_TRUE(std::regex_match(r.Out, std::regex("snapshot-[0-9a-f]{8}\n"))) << r.Out;
  }
}

// -q leaves the warnings and errors of a run and drops its information.
TEST(RootCommand, QuietShowsWarningsAndErrorsOnly) {
  Sandbox sb;
  sb.writeFile("repo/apps/git/app.yaml",
               "configs:\n    - src: gitconfig\n      dst: ~/.gitconfig\n      strategy: copy\n");
  sb.writeFile("repo/apps/git/gitconfig", "[user]\n");
  sb.writeFile("repo/profiles/work.yaml", "applications: [git]\n");
  sb.writeFile("repo/machines/box.yaml", "profile: work\n");
  sb.writeFile("config/vessin/config.yaml",
               "repo:\n    path: " + sb.root() + "/repo\nmachine: box\n");
  sb.writeFile("home/.gitconfig", "by hand\n");  // moved aside, with a warning

  RunResult quiet = sb.run({"-q", "apply", "--configs-only", "--no-pull"});
  EXPECT_EQ(quiet.Status, 0) << quiet.Err;
  EXPECT_EQ(quiet.Out, "");
  // regex_match must cover all of stderr and `[^\n]*` stops at the line end, so a second warning
  // or a stray INFO line fails the test.
  EXPECT_TRUE(std::regex_match(
      quiet.Err,
      std::regex(
          "\\[vessin\\] WARN existing file was not written by vessin; moved aside [^\n]*\n")))
      << quiet.Err;

  // Must come after the quiet run: the first apply to meet the hand-written .gitconfig moves it
  // aside, and that warning is what the quiet run checks.
  RunResult loud = sb.run({"apply", "--configs-only", "--no-pull"});
  EXPECT_EQ(loud.Status, 0) << loud.Err;
  EXPECT_NE(loud.Err.find("[vessin] INFO vessin: run complete"), std::string::npos) << loud.Err;

  // version succeeds by itself, so status 1 here comes from the flag clash alone.
  RunResult both = sb.run({"-q", "-v", "version"});
  EXPECT_EQ(both.Status, 1);
  EXPECT_EQ(both.Err, "vessin: --quiet and --verbose exclude each other\n");
}

TEST(RootCommand, ParseErrorsAreOneLineWithoutUsage) {
  struct Case {
    std::vector<std::string> Args;
    std::string Want;
  };
  const Case cases[] = {
      {{"nosuchcmd"}, "vessin: unknown command \"nosuchcmd\" for \"vessin\"\n"},
      {{"--bogus"}, "vessin: unknown flag: --bogus\n"},
      {{"version", "--bogus"}, "vessin: unknown flag: --bogus\n"},
  };
  Sandbox sb;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args.front());
    RunResult r = sb.run(c.Args);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, c.Want);
    EXPECT_EQ(r.Out, "");
  }
}

TEST(RootCommand, GlobalFlagsAreAcceptedAfterTheCommand) {
  Sandbox sb;
  // This sandbox defines no machine "m", so the flags only have to parse for version to succeed.
  RunResult r = sb.run({"version", "-v", "--config", "", "--machine", "m"});
  EXPECT_EQ(r.Status, 0) << r.Err;
}

}  // namespace
}  // namespace vessin::e2e
