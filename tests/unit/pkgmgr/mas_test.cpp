/*
 * Checks the commands, log lines and error texts that the Mas manager produces, without running a
 * program. A Fixture wires a Mas to a RecordingRunner, a LogCapture and the queries of a FakeHost;
 * a test calls Install, Uninstall or Update and then compares the recorded commands and captured
 * lines. Failures have to be set on the runner before the call, since they decide how a command is
 * answered. The expected commands include stdin mode, streaming flag and prefix, so a change in
 * one of these fails a test too.
 */
#include "pkgmgr/mas.hpp"

#include <gtest/gtest.h>

#include "support/recording_runner.hpp"
#include "unit/pkgmgr/support.hpp"

namespace vessin::pkgmgr {
namespace {

using testsupport::Cmd;
using testsupport::failing;
using testsupport::FakeHost;
using testsupport::LogCapture;
using testsupport::recorded;

// The map is ordered by label, not by id, and the log lines expected from Uninstall follow that
// order.
domain::InstallBlock masBlock(std::map<std::string, int64_t> apps) {
  domain::InstallBlock b;
  b.Mas = domain::MasBlock{std::move(apps)};
  return b;
}

// Mas keeps a pointer to Runner, and the logger's sink captures the address of Log, so a Fixture
// has to stay where it was constructed. A copy would still report into the original.
struct Fixture {
  testing::RecordingRunner Runner;
  LogCapture Log;
  pkgmgr::Mas Mas;
  explicit Fixture(bool stream, const FakeHost& host = {}) {
    Mas.Runner = &Runner;
    Mas.Logger = Log.logger();
    Mas.Stream = stream;
    // queries() copies the host's sets into its closures, so the temporary FakeHost of the default
    // argument may be gone once the constructor returns.
    Mas.Host = host.queries();
  }
};

TEST(Mas, InstallPassesIdsInAscendingNumericOrderInOneCommand) {
  struct Case {
    const char* Name;
    domain::InstallBlock Block;
    bool Stream;
    // Maps a whole command line, joined with spaces, to the error text it fails with; with an
    // empty map each command succeeds.
    std::map<std::string, std::string> Failures;
    std::vector<Cmd> Want;
    std::vector<std::string> WantLog;
    std::string WantErr;
  };
  const Case cases[] = {
      {"ids sorted by number, not by label or text",
       masBlock(
           {{"Xcode", 497799835}, {"Bear", 1091189122}, {"Amphetamine", 937984704}, {"Zed", 5}}),
       true,
       {},
       {{"mas", {"install", "5", "497799835", "937984704", "1091189122"}, 0, {}, true, "mas"}},
       {"INFO mas install apps=\"map[Amphetamine:937984704 Bear:1091189122 Xcode:497799835 "
        "Zed:5]\" ids=\"[5 497799835 937984704 1091189122]\""},
       ""},
      {"an id under two labels is passed twice; failure names the sorted ids",
       masBlock({{"B", 20}, {"A", 20}, {"C", 3}}),
       false,
       {{"mas install 3 20 20", "not signed in"}},
       {{"mas", {"install", "3", "20", "20"}, 0, {}, false, "mas"}},
       {R"(INFO mas install apps="map[A:20 B:20 C:3]" ids="[3 20 20]")"},
       "mas install [3 20 20]: mas: exit 1: not signed in"},
      {"empty apps", masBlock({}), true, {}, {}, {}, ""},
      {"no mas section", domain::InstallBlock{}, true, {}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Fixture r(c.Stream);
    r.Runner.setResponder(failing(c.Failures));
    core::Status st = r.Mas.Install(core::Context::background(), c.Block);
    EXPECT_EQ(recorded(r.Runner.calls()), c.Want);
    EXPECT_EQ(r.Log.Lines, c.WantLog);
    // A successful Status has no error to read, hence the guard. An empty WantErr therefore means
    // that success is expected.
    EXPECT_EQ(st ? "" : st.error().message(), c.WantErr);
  }
}

TEST(Mas, UninstallMovesPresentBundlesToTheTrashAndWarnsForMissingOnes) {
  FakeHost host;
  host.Existing = {"/Applications/Final Cut Pro.app", "/Applications/Xcode.app"};
  Fixture r(true, host);
  // The key must equal the recorded command line character for character, so the same script
  // builder supplies it. The expected commands below spell the script out by hand, which keeps its
  // wording under test.
  r.Runner.setResponder(failing(
      {{"osascript -e " + finderDeleteScript("/Applications/Xcode.app"), "Finder got an error"}}));
  core::Status st = r.Mas.Uninstall(
      core::Context::background(),
      masBlock({{"Xcode", 497799835}, {"Missing App", 7}, {"Final Cut Pro", 424389933}}));

  // Streaming is on in the fixture, yet both commands are expected unstreamed and without a
  // prefix. The missing bundle has no command here.
  const std::vector<Cmd> want{
      {"osascript",
       {"-e",
        "tell application \"Finder\" to delete (POSIX file \"/Applications/Final Cut Pro.app\") "
        "as alias"},
       0,
       {},
       false,
       ""},
      {"osascript",
       {"-e",
        R"(tell application "Finder" to delete (POSIX file "/Applications/Xcode.app") as alias)"},
       0,
       {},
       false,
       ""},
  };
  EXPECT_EQ(recorded(r.Runner.calls()), want);
  // Values with a space are quoted and others are bare, as in app="Final Cut Pro" and app=Xcode.
  // The INFO line for Xcode is expected although its deletion fails.
  const std::vector<std::string> wantLog{
      "INFO mas uninstall (move to Trash) app=\"Final Cut Pro\" id=424389933 "
      "path=\"/Applications/Final Cut Pro.app\"",
      "WARN mas: app not at expected path; remove from /Applications by hand app=\"Missing App\" "
      "id=7 tried=\"/Applications/Missing App.app\"",
      "INFO mas uninstall (move to Trash) app=Xcode id=497799835 path=/Applications/Xcode.app",
  };
  EXPECT_EQ(r.Log.Lines, wantLog);
  ASSERT_FALSE(st);
  // Only the failed deletion is named; the missing bundle adds nothing to the error.
  EXPECT_EQ(st.error().message(),
            "mas uninstall Xcode (id=497799835): osascript: exit 1: Finder got an error");
}

TEST(Mas, UninstallOfMissingBundlesOnlyWarnsAndSucceeds) {
  Fixture r(true);
  core::Status st = r.Mas.Uninstall(core::Context::background(), masBlock({{"Gone", 1}}));
  EXPECT_TRUE(st);
  EXPECT_TRUE(r.Runner.calls().empty());
  ASSERT_EQ(r.Log.Lines.size(), 1U);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the line free.
  EXPECT_EQ(r.Log.Lines[0].rfind("WARN mas: app not at expected path", 0), 0U);
}

TEST(Mas, UpdateRunsOneQuietUpgrade) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    Fixture r(true);
    // Queues exit status 1 with this error text for the mas command; the pass without it expects
    // success.
    if (fail) r.Runner.pushFailure("mas", 1, "offline");
    core::Status st = r.Mas.Update(core::Context::background());
    EXPECT_EQ(recorded(r.Runner.calls()),
              (std::vector<Cmd>{{"mas", {"upgrade"}, 0, {}, false, ""}}));
    EXPECT_EQ(r.Log.Lines, std::vector<std::string>{"INFO mas upgrade"});
    EXPECT_EQ(st ? "" : st.error().message(), fail ? "mas upgrade: mas: exit 1: offline" : "");
  }
}

TEST(Mas, AvailableOnlyOnMacOSWithMasOnPath) {
  struct Case {
    bool MacOs;
    bool OnPath;
    bool Want;
  };
  // Each condition is dropped once while the other holds, so neither can stand in for the other.
  for (const auto& c :
       {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    SCOPED_TRACE(::testing::Message() << "macOS=" << c.MacOs << " onPath=" << c.OnPath);
    FakeHost host;
    host.MacOs = c.MacOs;
    if (c.OnPath) host.OnPath.insert("mas");
    Mas mas;
    mas.Host = host.queries();
    EXPECT_EQ(mas.Available(core::Context::background()), c.Want);
  }
#ifndef __APPLE__
  // The real host queries: off macOS the answer is false whatever PATH holds.
  EXPECT_FALSE(Mas{}.Available(core::Context::background()));
#endif
}

}  // namespace
}  // namespace vessin::pkgmgr
