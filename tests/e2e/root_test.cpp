#include <gtest/gtest.h>

#include <regex>

#include "e2e/harness.hpp"

namespace vessin::e2e {
namespace {

TEST(RootCommand, NoArgumentsPrintsHelpAndSucceeds) {
  Sandbox sb;
  RunResult r = sb.run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("vessin reconciles a workstation"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("version"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST(RootCommand, VersionGoesToStderrOnly) {
  Sandbox sb;
  RunResult r = sb.run({"version", "ignored", "args"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(r.err, std::regex("snapshot-[0-9a-f]{8}\n"))) << r.err;
}

TEST(RootCommand, ParseErrorsAreOneLineWithoutUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"nosuchcmd"}, "vessin: unknown command \"nosuchcmd\" for \"vessin\"\n"},
      {{"--bogus"}, "vessin: unknown flag: --bogus\n"},
      {{"version", "--bogus"}, "vessin: unknown flag: --bogus\n"},
  };
  Sandbox sb;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    RunResult r = sb.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.want);
    EXPECT_EQ(r.out, "");
  }
}

TEST(RootCommand, GlobalFlagsAreAcceptedAfterTheCommand) {
  Sandbox sb;
  RunResult r = sb.run({"version", "-v", "--config", "", "--machine", "m"});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace vessin::e2e
