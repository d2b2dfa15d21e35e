// Reconcile end to end on a temporary repository, with every outside effect
// going through an injected host: a recording runner, a logger that keeps its
// lines, a fixed host, no package managers and a fixed clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <string>
#include <vector>

#include "core/fsys.hpp"
#include "engine/reconcile.hpp"
#include "state/state.hpp"
#include "unit/engine/run_fixture.hpp"

namespace vessin::engine {
namespace {

// A repository with one application "a" that copies f to home/f and notifies
// its handler h, a user configuration pointing at it, and a state path in the
// temporary directory.
struct HostWorld {
  testing::TempDir Dir;
  testsupport::LogLines Log;
  testing::RecordingRunner Runner;
  core::Time Clock = core::fromUnix(1765000000, 0);
  std::string Family = "unknown";

  HostWorld() {
    Dir.write("repo/machines/m.yaml", "profile: p\n");
    Dir.write("repo/profiles/p.yaml", "applications: [a]\n");
    app("configs:\n"
        "    - strategy: copy\n      src: f\n      dst: " +
        home("f") +
        "\n      notify: [h]\n"
        "handlers:\n    h:\n        run: echo fired\n");
    Dir.write("repo/apps/a/f", "x");
    Dir.write("config.yaml", "repo:\n    path: " + Dir / "repo" +
                                 "\nmachine: m\nstate_path: " + statePath() + "\n");
  }

  void app(const std::string& yaml) const { Dir.write("repo/apps/a/app.yaml", yaml); }
  std::string home(const std::string& rel) const { return Dir / ("home/" + rel); }
  std::string statePath() const { return Dir / "state/state.json"; }

  ApplyOptions opts() {
    ApplyOptions o;
    o.ConfigPath = Dir / "config.yaml";
    o.NoPull = true;
    o.Host.Runner = &Runner;
    o.Host.NewLogger = [this](bool) { return Log.logger(); };
    o.Host.Detect = [this] {
      osinfo::OS os;
      os.Family = Family;
      return os;
    };
    o.Host.NewManagers = [](const core::Context&, const log::Logger&, const osinfo::OS&) {
      return Managers{};
    };
    o.Host.Clock = [this] { return Clock; };
    return o;
  }

  // True when another open file description can take the state lock now.
  bool lockFree() const {
    core::fsys::UniqueFd fd(open((statePath() + ".lock").c_str(), O_RDWR | O_CLOEXEC));
    return fd && flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  }

  state::AppliedRun lastApplied() const {
    auto store = state::Load(statePath());
    EXPECT_TRUE(store) << store.error().message();
    return store ? (*store)->LastApplied() : state::AppliedRun{};
  }

  // Save fails at its first step: the temporary name is taken by a directory.
  void breakSave() const { Dir.write("state/state.json.vessin-tmp/keep", ""); }
};

TEST(ReconcileHost, SuccessRunsHandlersThroughTheHostAndRecordsTheRun) {
  HostWorld w;
  ASSERT_TRUE(Reconcile(core::Context::background(), w.opts()));
  EXPECT_EQ(w.Dir.read(w.home("f")), "x");
  EXPECT_EQ(w.Runner.commandLines(), std::vector<std::string>{"sh -c echo fired"});
  state::AppliedRun last = w.lastApplied();
  EXPECT_EQ(last.ProfileName, "p");
  EXPECT_TRUE(last.Success);
  EXPECT_EQ(last.Timestamp, core::toUTC(w.Clock));
  EXPECT_EQ(w.Log.matching("vessin: run complete").size(), 1u) << w.Log.all();
  EXPECT_TRUE(w.lockFree());
}

TEST(ReconcileHost, SaveFailureAfterSuccessIsTheResult) {
  HostWorld w;
  w.breakSave();
  core::Status st = Reconcile(core::Context::background(), w.opts());
  ASSERT_FALSE(st);
  std::string tmp = w.statePath() + ".vessin-tmp";
  EXPECT_EQ(st.error().message(), "save state: open " + tmp + ": open " + tmp + ": is a directory");
  EXPECT_TRUE(w.Log.matching("state save failed").empty());
  EXPECT_TRUE(w.lockFree());
}

TEST(ReconcileHost, SaveFailureAfterAFailedRunOnlyWarns) {
  HostWorld w;
  w.breakSave();
  w.app("configs:\n    - strategy: copy\n      src: missing\n      dst: " + w.home("f") + "\n");
  core::Status st = Reconcile(core::Context::background(), w.opts());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("config node \"config:a[0]\": read ", 0), 0u)
      << st.error().message();
  EXPECT_EQ(w.Log.matching("WARN state save failed").size(), 1u) << w.Log.all();
  EXPECT_EQ(w.Log.matching("vessin: run finished with errors").size(), 1u) << w.Log.all();
  EXPECT_TRUE(w.lockFree());
}

TEST(ReconcileHost, CancelDuringHandlersIsAFailedRun) {
  HostWorld w;
  core::Context ctx = core::Context::background().withCancel();
  w.Runner.setResponder(
      [&ctx](const run::Options& o) -> std::optional<testing::RecordingRunner::Answer> {
        if (o.Name == "sh") ctx.cancel();
        return std::nullopt;
      });
  core::Status st = Reconcile(ctx, w.opts());
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::isCancelled(st.error())) << st.error().message();
  EXPECT_FALSE(w.lastApplied().Success);
  EXPECT_EQ(w.Log.matching("vessin: run finished with errors").size(), 1u) << w.Log.all();
  EXPECT_TRUE(w.Log.matching("orphan").empty());
  EXPECT_TRUE(w.lockFree());
}

// Every way out of Reconcile after the lock was taken lets it go; the runs
// that end before the graph save nothing.
TEST(ReconcileHost, LockReleasedOnEveryPath) {
  struct Case {
    const char* Name;
    std::string AppYaml;  // empty: the default application
    std::string Family;
    bool CancelFirst;
    bool WantOk;
    bool WantSaved;
  };
  const Case cases[] = {
      {"success", "", "unknown", false, true, true},
      {"provider preflight fails", "", "darwin", false, false, false},
      {"secrets preflight fails",
       "vars:\n    k:\n        secret:\n            provider: env\n"
       "            ref: VESSIN_RECONCILE_HOST_TEST_UNSET\n",
       "unknown", false, false, false},
      {"graph cannot be built",
       "vars:\n    nothing: 1\n"
       "configs:\n    - strategy: copy\n      src: f\n      dst: x\n"
       "      for_each:\n          var: nothing\n          key_as: k\n"
       "          value_as: v\n",
       "unknown", false, false, false},
      {"node fails", "configs:\n    - strategy: copy\n      src: missing\n      dst: ~/x\n",
       "unknown", false, false, true},
      // An interrupt that comes before the lock is granted ends the run with
      // nothing changed, the state file included.
      {"cancelled before the graph", "", "unknown", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    HostWorld w;
    w.Family = c.Family;
    if (!c.AppYaml.empty()) w.app(c.AppYaml);
    core::Context ctx = core::Context::background().withCancel();
    if (c.CancelFirst) ctx.cancel();
    core::Status st = Reconcile(ctx, w.opts());
    EXPECT_EQ(static_cast<bool>(st), c.WantOk) << (st ? "" : st.error().message());
    EXPECT_TRUE(core::fsys::exists(w.statePath() + ".lock"));
    EXPECT_TRUE(w.lockFree());
    EXPECT_EQ(core::fsys::exists(w.statePath()), c.WantSaved);
  }
}

}  // namespace
}  // namespace vessin::engine
