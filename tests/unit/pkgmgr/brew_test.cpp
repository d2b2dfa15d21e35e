/*
 * Checks the brew commands that Install, Uninstall and Update issue, using a recording runner so
 * that brew itself is not started. Install adds taps, then formulae, then casks, and stops at the
 * first failure because later steps may depend on earlier ones. Uninstall first asks whether each
 * item is present, goes on after failures and returns them together. Update runs three fixed
 * commands and stops early like Install. Failures are injected by exact command line, and a result
 * is judged by commands, log lines and error text.
 */
#include "pkgmgr/brew.hpp"

#include <gtest/gtest.h>

#include "support/recording_runner.hpp"
#include "unit/pkgmgr/support.hpp"

namespace vessin::pkgmgr {
namespace {

using testsupport::Cmd;
using testsupport::failing;
using testsupport::LogCapture;
using testsupport::recorded;

// The order here is packages, casks, taps, while the commands run as taps, packages, casks; mind
// this when reading the rows below.
domain::InstallBlock brewBlock(std::vector<std::string> packages, std::vector<std::string> casks,
                               std::vector<std::string> taps) {
  domain::InstallBlock b;
  b.Brew = domain::BrewBlock{std::move(packages), std::move(casks), std::move(taps)};
  return b;
}

// Brew points at the Runner next to it, so a Fixture must not be copied or moved. Host stays at
// its default, as these tests do not ask what is on the path.
struct Fixture {
  testing::RecordingRunner Runner;
  LogCapture Log;
  pkgmgr::Brew Brew;
  explicit Fixture(bool stream) {
    Brew.Runner = &Runner;
    Brew.Logger = Log.logger();
    Brew.Stream = stream;
  }
};

TEST(Brew, InstallRunsTapsFormulaeAndCasksAsSingleLabelledCommands) {
  struct Case {
    const char* Name;
    domain::InstallBlock Block;
    bool Stream;
    // Maps a full command line to the error text it should produce; such a command exits with 1,
    // and lines not listed succeed.
    std::map<std::string, std::string> Failures;
    std::vector<Cmd> Want;
    std::vector<std::string> WantLog;
    std::string WantErr;
  };
  // Each tap gets a command of its own, whereas formulae share one and casks another, so one bad
  // name fails its whole group. The log line comes before the command, which is why a failing step
  // still appears in WantLog. List values with a blank inside are logged in quotes, single items
  // without.
  const Case cases[] = {
      {"only casks",
       brewBlock({}, {"iterm2", "firefox"}, {}),
       true,
       {},
       {{"brew", {"install", "--cask", "iterm2", "firefox"}, 0, {}, true, "brew"}},
       {"INFO brew install --cask cask=\"[iterm2 firefox]\""},
       ""},
      {"taps in order, then formulae, then casks; not echoed when Stream is off",
       brewBlock({"jq", "ripgrep"}, {"kitty"}, {"a/one", "b/two"}),
       false,
       {},
       {{"brew", {"tap", "a/one"}, 0, {}, false, "brew"},
        {"brew", {"tap", "b/two"}, 0, {}, false, "brew"},
        {"brew", {"install", "jq", "ripgrep"}, 0, {}, false, "brew"},
        {"brew", {"install", "--cask", "kitty"}, 0, {}, false, "brew"}},
       {"INFO brew tap tap=a/one", "INFO brew tap tap=b/two",
        "INFO brew install packages=\"[jq ripgrep]\"", "INFO brew install --cask cask=[kitty]"},
       ""},
      {"a failing first tap stops everything after it",
       brewBlock({"jq"}, {"kitty"}, {"a/one", "b/two"}),
       true,
       {{"brew tap a/one", "no such tap"}},
       {{"brew", {"tap", "a/one"}, 0, {}, true, "brew"}},
       {"INFO brew tap tap=a/one"},
       "brew tap a/one: brew: exit 1: no such tap"},
      {"a failing formula install stops before the casks",
       brewBlock({"jq", "nope"}, {"kitty"}, {}),
       true,
       {{"brew install jq nope", "no formula nope"}},
       {{"brew", {"install", "jq", "nope"}, 0, {}, true, "brew"}},
       {"INFO brew install packages=\"[jq nope]\""},
       "brew install [jq nope]: brew: exit 1: no formula nope"},
      {"a failing cask install",
       brewBlock({}, {"kitty"}, {}),
       false,
       {{"brew install --cask kitty", "download failed"}},
       {{"brew", {"install", "--cask", "kitty"}, 0, {}, false, "brew"}},
       {"INFO brew install --cask cask=[kitty]"},
       "brew install --cask [kitty]: brew: exit 1: download failed"},
      {"no brew section", domain::InstallBlock{}, true, {}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Fixture r(c.Stream);
    r.Runner.setResponder(failing(c.Failures));
    core::Status st = r.Brew.Install(core::Context::background(), c.Block);
    EXPECT_EQ(recorded(r.Runner.calls()), c.Want);
    EXPECT_EQ(r.Log.Lines, c.WantLog);
    // A good status is turned into an empty string, so an empty WantErr demands success.
    EXPECT_EQ(st ? "" : st.error().message(), c.WantErr);
  }
}

TEST(Brew, UninstallTestsPresenceAndCarriesOnAfterFailures) {
  struct Case {
    const char* Name;
    domain::InstallBlock Block;
    // A failing "brew list" line here means "not installed": the item is skipped and no error is
    // reported. With an empty map every query succeeds, so each item counts as present.
    std::map<std::string, std::string> Failures;
    std::vector<std::string> WantLines;
    std::vector<std::string> WantLog;
    std::string WantErr;
  };
  // In the last row jq fails to uninstall, fd succeeds, kitty fails and gone is absent. The result
  // joins the two real failures with a newline, in the order they happened, and says nothing of
  // gone.
  const Case cases[] = {
      {"a formula that is not installed is only queried",
       brewBlock({"jq"}, {}, {"a/one"}),
       {{"brew list --formula jq", "Error: No such keg"}},
       {"brew list --formula jq"},
       {},
       ""},
      {"present formula and cask are removed; taps stay",
       brewBlock({"jq"}, {"kitty"}, {"a/one"}),
       {},
       {"brew list --formula jq", "brew uninstall jq", "brew list --cask kitty",
        "brew uninstall --cask kitty"},
       {"INFO brew uninstall pkg=jq", "INFO brew uninstall --cask cask=kitty"},
       ""},
      {"failing formula uninstalls do not stop the casks; every failure is returned",
       brewBlock({"jq", "fd"}, {"kitty", "gone"}, {}),
       {{"brew uninstall jq", "in use"},
        {"brew list --cask gone", "not installed"},
        {"brew uninstall --cask kitty", "permission denied"}},
       {"brew list --formula jq", "brew uninstall jq", "brew list --formula fd",
        "brew uninstall fd", "brew list --cask kitty", "brew uninstall --cask kitty",
        "brew list --cask gone"},
       {"INFO brew uninstall pkg=jq", "INFO brew uninstall pkg=fd",
        "INFO brew uninstall --cask cask=kitty"},
       "brew uninstall jq: brew: exit 1: in use\n"
       "brew uninstall --cask kitty: brew: exit 1: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Stream is on here so that the loop below can show that Uninstall ignores it.
    Fixture r(true);
    r.Runner.setResponder(failing(c.Failures));
    core::Status st = r.Brew.Uninstall(core::Context::background(), c.Block);
    EXPECT_EQ(r.Runner.commandLines(), c.WantLines);
    for (const auto& call : recorded(r.Runner.calls())) {
      // Never echoed, whatever Stream says; no input, inherited environment.
      EXPECT_EQ(call, (Cmd{"brew", call.Args, 0, {}, false, ""}));
    }
    EXPECT_EQ(r.Log.Lines, c.WantLog);
    EXPECT_EQ(st ? "" : st.error().message(), c.WantErr);
  }
}

TEST(Brew, UpdateRunsThreeQuietStepsAndStopsAtTheFirstFailure) {
  struct Case {
    const char* Name;
    // Keys are whole command lines, so "brew upgrade" fails that step and leaves "brew update"
    // alone.
    std::map<std::string, std::string> Failures;
    std::vector<Cmd> Want;
    std::string WantErr;
  };
  // When upgrade fails, cleanup must be missing from the calls. The error shows the arguments in
  // brackets, as in "brew [upgrade]", and then the runner's own message.
  const Case cases[] = {
      {"all succeed",
       {},
       {{"brew", {"update"}, 0, {}, false, ""},
        {"brew", {"upgrade"}, 0, {}, false, ""},
        {"brew", {"cleanup"}, 0, {}, false, ""}},
       ""},
      {"upgrade fails",
       {{"brew upgrade", "conflict"}},
       {{"brew", {"update"}, 0, {}, false, ""}, {"brew", {"upgrade"}, 0, {}, false, ""}},
       "brew [upgrade]: brew: exit 1: conflict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Fixture r(true);
    r.Runner.setResponder(failing(c.Failures));
    core::Status st = r.Brew.Update(core::Context::background());
    EXPECT_EQ(recorded(r.Runner.calls()), c.Want);
    // Looking at the first entry is enough for both rows, since update comes before the step that
    // can fail.
    EXPECT_EQ(r.Log.Lines[0], "INFO brew args=[update]");
    EXPECT_EQ(st ? "" : st.error().message(), c.WantErr);
  }
}

// Only the path lookup decides. The Brew object gets no runner here, so the answer has to come
// from the host queries without starting a command.
TEST(Brew, AvailableWhenBrewIsOnPath) {
  for (bool onPath : {true, false}) {
    testsupport::FakeHost host;
    if (onPath) host.OnPath.insert("brew");
    Brew brew;
    brew.Host = host.queries();
    EXPECT_EQ(brew.Available(core::Context::background()), onPath);
  }
}

}  // namespace
}  // namespace vessin::pkgmgr
