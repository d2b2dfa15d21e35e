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

TEST(RootCommand, VersionGoesToStderrOnly) {
  Sandbox sb;
  RunResult r = sb.run({"version", "ignored", "args"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "");
  EXPECT_TRUE(std::regex_match(r.Err, std::regex("snapshot-[0-9a-f]{8}\n"))) << r.Err;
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
  RunResult r = sb.run({"version", "-v", "--config", "", "--machine", "m"});
  EXPECT_EQ(r.Status, 0) << r.Err;
}

}  // namespace
}  // namespace vessin::e2e
