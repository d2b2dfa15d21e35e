/*
 * Checks how the Script manager turns a block's run text into an sh command, what it logs and when
 * it skips. The command line holds just the path of a file, so captureScripts sets a responder
 * that reads that file while the command is being answered; once Install has returned, the file
 * has to be gone. The path is replaced with a fixed placeholder before commands are compared. One
 * check leaves Runner unset and runs sh for real.
 */
#include "pkgmgr/script.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/recording_runner.hpp"
#include "unit/pkgmgr/support.hpp"

namespace vessin::pkgmgr {
namespace {

using testsupport::Cmd;
using testsupport::FakeHost;
using testsupport::LogCapture;
using testsupport::recorded;

domain::InstallBlock scriptBlock(std::string run, std::string creates, bool sudo) {
  domain::InstallBlock b;
  b.Script = domain::ScriptBlock{std::move(run), std::move(creates), {"darwin"}, sudo};
  return b;
}

// While a command runs, reads the script file it was given (its last
// argument) and records "<mode> <text>"; the list fills as the runner is called.
std::vector<std::string>& captureScripts(testing::RecordingRunner& runner) {
  // Static, so that the responder, which captures nothing, can reach the same list as the caller.
  // Each call clears it, so a reference from an earlier call then shows the new entries.
  static std::vector<std::string> seen;
  seen.clear();
  runner.setResponder([](const run::Options& o) -> std::optional<testing::RecordingRunner::Answer> {
    struct stat st {};
    std::string path = o.Args.empty() ? "" : o.Args.back();
    // A file that cannot be found is recorded and not failed here; the entry then shows up as a
    // difference when the caller compares the list.
    if (::stat(path.c_str(), &st) != 0) {
      seen.push_back("missing " + path);
      return std::nullopt;
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The mask drops the file type bits and the rest is printed in octal, so a file of mode 0600
    // holding echo hi gives "600 echo hi".
    seen.push_back(fmt::format("{:o} {}", st.st_mode & 0777, text.str()));
    return std::nullopt;
  });
  return seen;
}

std::string home() {
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

TEST(Script, InstallCommandInputAndEcho) {
  struct Case {
    const char* Name;
    domain::InstallBlock Block;
    bool Interactive;
    bool Stream;
    // FakeHost compares paths as exact strings, so an existing file is given in expanded form. For
    // creates=~/.done the path under home() counts, while a literal "~/.done" in this set does not
    // and the script still runs.
    std::set<std::string> Existing;
    // The third value of a command is its stdin mode and the fifth its streaming flag. Interactive
    // gives mode 1 and turns streaming on; sudo also gives mode 1 but leaves streaming as
    // configured.
    std::vector<Cmd> Want;
    std::vector<std::string> WantLog;
  };
  const Case cases[] = {
      {"plain script: no input, not echoed",
       scriptBlock("echo hi", "", false),
       false,
       false,
       {},
       {{"sh", {"<script>"}, 0, {}, false, "script"}},
       {"INFO script install creates=\"\" len=7 sudo=false interactive=false"}},
      {"Stream echoes it",
       scriptBlock("echo hi", "/opt/x", false),
       false,
       true,
       {},
       {{"sh", {"<script>"}, 0, {}, true, "script"}},
       {"INFO script install creates=/opt/x len=7 sudo=false interactive=false"}},
      {"Interactive gets the terminal and always echoes",
       scriptBlock("read a", "", false),
       true,
       false,
       {},
       {{"sh", {"<script>"}, 1, {}, true, "script"}},
       {"INFO script install creates=\"\" len=6 sudo=false interactive=true"}},
      {"sudo without Interactive: terminal input, echoed only with Stream",
       scriptBlock("make install", "/usr/local/bin/x", true),
       false,
       false,
       {},
       {{"sudo", {"sh", "<script>"}, 1, {}, false, "script"}},
       {"WARN script: sudo escalation creates=/usr/local/bin/x",
        "INFO script install creates=/usr/local/bin/x len=12 sudo=true interactive=false"}},
      {"sudo with Stream",
       scriptBlock("make install", "", true),
       false,
       true,
       {},
       {{"sudo", {"sh", "<script>"}, 1, {}, true, "script"}},
       {"WARN script: sudo escalation creates=\"\"",
        "INFO script install creates=\"\" len=12 sudo=true interactive=false"}},
      {"creates under ~/ that exists skips the script",
       scriptBlock("touch ~/.done", "~/.done", true),
       false,
       true,
       {home() + "/.done"},
       {},
       {"INFO script skipped (creates exists) creates=~/.done"}},
      {"creates under ~/ that does not exist runs it",
       scriptBlock("touch ~/.done", "~/.done", false),
       false,
       false,
       {"~/.done", home() + "/.other"},
       {{"sh", {"<script>"}, 0, {}, false, "script"}},
       {"INFO script install creates=~/.done len=13 sudo=false interactive=false"}},
      {"empty run text", scriptBlock("", "", true), true, true, {}, {}, {}},
      {"no script section", domain::InstallBlock{}, true, true, {}, {}, {}},
  };
  // The ~/ cases above built their paths from home(); without HOME they would check the wrong
  // path.
  ASSERT_FALSE(home().empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::RecordingRunner runner;
    LogCapture log;
    FakeHost host;
    host.Existing = c.Existing;
    Script s;
    s.Runner = &runner;
    s.Logger = log.logger();
    s.Interactive = c.Interactive;
    s.Stream = c.Stream;
    s.Host = host.queries();
    // Has to come before Install, because it sets the responder that fills seen.
    std::vector<std::string>& seen = captureScripts(runner);
    // A skipped script, an empty text and a block without a script section count as success too.
    EXPECT_TRUE(s.Install(core::Context::background(), c.Block));
    std::vector<Cmd> got = recorded(runner.calls());
    // By reference, because the path cannot be known in advance and is overwritten before the
    // comparison.
    for (Cmd& cmd : got) {
      // The script's text is in a private file, gone once the run is over.
      EXPECT_FALSE(std::filesystem::exists(cmd.Args.back())) << cmd.Args.back();
      cmd.Args.back() = "<script>";
    }
    EXPECT_EQ(got, c.Want);
    std::vector<std::string> wantSeen;
    // An empty Want means that no file may have been read either. The test also guards the access
    // to Script, which is unset in the last case.
    if (!c.Want.empty()) wantSeen.push_back("600 " + c.Block.Script->Run);
    EXPECT_EQ(seen, wantSeen);
    EXPECT_EQ(log.Lines, c.WantLog);
  }
}

TEST(Script, InstallFailureAndRealShell) {
  testing::RecordingRunner runner;
  runner.pushFailure("sh", 3, "boom");
  Script s;
  s.Runner = &runner;
  core::Status st = s.Install(core::Context::background(), scriptBlock("false", "", false));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "script install: sh: exit 3: boom");

  // With the real runner the text reaches sh whole, through its file.
  Script real;
  // exit 4 is reached only if the quotes, the substitution and the space survive; a failed
  // comparison would end with status 1. The script prints no error output, so nothing follows the
  // last colon of the message.
  st = real.Install(core::Context::background(),
                    scriptBlock("test \"$(printf '%s' 'a b')\" = 'a b' && exit 4", "", false));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "script install: sh: exit 4: ");
}

TEST(Script, UninstallOnlyWarnsAndUpdateDoesNothing) {
  testing::RecordingRunner runner;
  LogCapture log;
  Script s;
  s.Runner = &runner;
  s.Logger = log.logger();
  EXPECT_TRUE(s.Uninstall(core::Context::background(), scriptBlock("rm -rf x", "x", true)));
  EXPECT_TRUE(s.Uninstall(core::Context::background(), domain::InstallBlock{}));
  EXPECT_TRUE(s.Update(core::Context::background()));
  EXPECT_TRUE(runner.calls().empty());
  // One line is expected for the two Uninstall calls together, and none for Update.
  EXPECT_EQ(
      log.Lines,
      std::vector<std::string>{
          "WARN script: no automatic uninstall; revert the original script's effects by hand"});
}

}  // namespace
}  // namespace vessin::pkgmgr
