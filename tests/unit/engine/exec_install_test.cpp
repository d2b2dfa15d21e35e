/*
 * Exercises install execution from the merging of applications' blocks to the manager call, with
 * recording managers in place of real ones. Small builders make install items, installNode wraps
 * them in a graph node, and execInstall runs that node against a RunWorld, which holds the run
 * state, the captured log and a recording command runner. A manager must be put into PkgMgrs
 * before execInstall is called, because the node carries only its name. The tests then read back
 * the recorded blocks, the run's counters, the log lines and the error text. A non-additive
 * manager gets one merged call, an additive one a call per item.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/exec.hpp"
#include "unit/engine/run_fixture.hpp"

namespace vessin::engine {
namespace {

using testsupport::RunWorld;

// A package manager that records the blocks it is asked to install and fails
// the call whose number (counted from 1) is failOn.
class RecordingManager : public pkgmgr::PackageManager {
 public:
  // With the default failOn of 0 no call fails, since the count compared with it is at least 1 by
  // then.
  RecordingManager(std::string name, bool additive, int failOn = 0)
      : name_(std::move(name)), additive_(additive), failOn_(failOn) {}
  bool Additive() const override { return additive_; }
  bool Available(const core::Context&) const override { return true; }
  // The block is recorded before the failure check, so a failing call appears in blocks() too.
  // With failOn 2, the second call leaves two recorded blocks and returns the error.
  core::Status Install(const core::Context&, const domain::InstallBlock& block) const override {
    std::lock_guard<std::mutex> lock(mu_);
    blocks_.push_back(block);
    // The manager's name is part of the text, so a test can see where execInstall puts its own
    // prefix in front of the manager's message.
    if (static_cast<int>(blocks_.size()) == failOn_) return core::Error(name_ + ": exit 1: boom");
    return core::ok();
  }
  std::string Name() const override { return name_; }
  core::Status Uninstall(const core::Context&, const domain::InstallBlock&) const override {
    return core::ok();
  }
  core::Status Update(const core::Context&) const override { return core::ok(); }
  // Returns a copy made under the lock, so a caller can index or loop over the result without
  // holding mu_.
  std::vector<domain::InstallBlock> blocks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return blocks_;
  }

 private:
  std::string name_;
  bool additive_;
  int failOn_;
  // Both members are mutable because Install is const in the interface but has to record its call.
  mutable std::mutex mu_;
  mutable std::vector<domain::InstallBlock> blocks_;
};

// Builds an item with a filled Apt block beside the Brew one, so each brew test also shows that
// merging picks only the named manager's part.
InstallItem brewItem(const std::string& app, std::vector<std::string> packages,
                     std::vector<std::string> casks = {}, std::vector<std::string> taps = {}) {
  InstallItem it{app, {}};
  it.Block.Brew = domain::BrewBlock{std::move(packages), std::move(casks), std::move(taps)};
  it.Block.Apt = domain::AptBlock{{"ignored"}, {}, {}};  // other managers' blocks stay out
  return it;
}

InstallItem aptItem(const std::string& app, std::vector<std::string> packages,
                    std::vector<domain::AptKey> keys = {}) {
  InstallItem it{app, {}};
  it.Block.Apt = domain::AptBlock{std::move(packages), std::move(keys), {}};
  return it;
}

InstallItem masItem(const std::string& app, std::map<std::string, int64_t> apps) {
  InstallItem it{app, {}};
  it.Block.Mas = domain::MasBlock{std::move(apps)};
  return it;
}

// Tests that need Sudo or Creates set them on the returned item.
InstallItem scriptItem(const std::string& app, const std::string& run) {
  InstallItem it{app, {}};
  it.Block.Script = domain::ScriptBlock{run, "", {}, false};
  return it;
}

TEST(MergeInstallItems, BrewConcatenatesAndDropsRepeats) {
  // Packages arrive as jq, git, then git, fd, then jq. The first sight of a name fixes its place,
  // which leaves jq, git, fd. Casks and taps go through the same steps in lists of their own.
  domain::InstallBlock b = mergeInstallItems(
      "brew", {brewItem("a", {"jq", "git"}, {"kitty"}, {"t/x"}), brewItem("b", {"git", "fd"}),
               brewItem("c", {"jq"}, {"kitty", "zed"}, {"t/x", "t/y"})});
  ASSERT_TRUE(b.Brew.has_value());
  EXPECT_FALSE(b.Apt.has_value());
  EXPECT_EQ(b.Brew->Packages, (std::vector<std::string>{"jq", "git", "fd"}));
  EXPECT_EQ(b.Brew->Cask, (std::vector<std::string>{"kitty", "zed"}));
  EXPECT_EQ(b.Brew->Tap, (std::vector<std::string>{"t/x", "t/y"}));

  // Three applications with the same package: once, at its first position.
  b = mergeInstallItems(
      "brew", {brewItem("a", {"git"}), brewItem("b", {"git", "jq"}), brewItem("c", {"git"})});
  EXPECT_EQ(b.Brew->Packages, (std::vector<std::string>{"git", "jq"}));
}

// Packages are compared by name, but keys are passed on one for one: two items with the same key
// give two entries, while the repeated git is listed once.
TEST(MergeInstallItems, AptKeepsRepeatedKeysButNotPackages) {
  domain::AptKey key{"https://example.invalid/key.asc", "/etc/apt/keyrings/x.gpg"};
  domain::InstallBlock b = mergeInstallItems(
      "apt", {aptItem("a", {"curl", "git"}, {key}), aptItem("b", {"git"}, {key})});
  ASSERT_TRUE(b.Apt.has_value());
  EXPECT_EQ(b.Apt->Packages, (std::vector<std::string>{"curl", "git"}));
  // This has to be an ASSERT, because the next line indexes the second key.
  ASSERT_EQ(b.Apt->Keys.size(), 2u);
  EXPECT_EQ(b.Apt->Keys[1].Path, key.Path);
}

// Mas applications are merged by name rather than appended. Xcode is 1 in the first item and 9 in
// the second, so 9 stays, and Keynote, which only the first item has, keeps its 2.
TEST(MergeInstallItems, MasLaterItemWinsAndOthersAreEmpty) {
  domain::InstallBlock b = mergeInstallItems(
      "mas", {masItem("a", {{"Xcode", 1}, {"Keynote", 2}}), masItem("b", {{"Xcode", 9}})});
  ASSERT_TRUE(b.Mas.has_value());
  EXPECT_EQ(b.Mas->Apps, (std::map<std::string, int64_t>{{"Keynote", 2}, {"Xcode", 9}}));

  // Script blocks have no merged form: the result is empty even for a single item. Scripts
  // therefore have to reach their manager item by item.
  EXPECT_TRUE(mergeInstallItems("script", {scriptItem("a", "echo")}).IsEmpty());
  EXPECT_FALSE(mergeInstallItems("script", {scriptItem("a", "echo")}).Script.has_value());
}

// Builds the node as execInstall expects it, with an InstallPayload that names the manager. The ID
// is quoted in error messages, so the "install:" prefix matters to the Failures test.
dag::Node installNode(const std::string& manager, std::vector<InstallItem> items) {
  dag::Node n;
  n.ID = "install:" + manager;
  n.Kind = dag::NodeKind::Install;
  n.Payload = InstallPayload{manager, std::move(items)};
  return n;
}

TEST(ExecInstall, BatchesOneCallPerManager) {
  RunWorld w;
  auto apt = std::make_shared<RecordingManager>("apt", false);
  w.Run->PkgMgrs["apt"] = apt;
  core::Status st = execInstall(core::Context::background(), *w.Run,
                                installNode("apt", {aptItem("a", {"git"}), aptItem("b", {"jq"})}));
  ASSERT_TRUE(st) << st.error().message();
  // Two applications, one call: the blocks were merged before the manager saw them.
  ASSERT_EQ(apt->blocks().size(), 1u);
  EXPECT_EQ(apt->blocks()[0].Apt->Packages, (std::vector<std::string>{"git", "jq"}));
  EXPECT_EQ(w.Run->Stats.InstallNodes, 1);
  EXPECT_EQ(w.Run->Stats.Errors, 0);
  // A successful install raises InstallNodes but not Changed.
  EXPECT_EQ(w.Run->Stats.Changed, 0);
  // The application list is quoted here because "[a b]" contains a space; a list with one name, as
  // in the next test, is printed bare.
  EXPECT_EQ(w.Log.lines(),
            (std::vector<std::string>{
                "[vessin] INFO install (batched) manager=apt apps=\"[a b]\" dry_run=false\n"}));
}

// Both modes end with success and still count the node, but the manager receives nothing. They
// differ in the log line: a dry run prints the usual install line with dry_run=true, while
// configs-only says the install was skipped.
TEST(ExecInstall, SkipsAndDescribesWithoutInstalling) {
  struct Case {
    bool DryRun, ConfigsOnly;
    std::string Line;
  };
  for (const Case& c : std::vector<Case>{
           {true, false, "[vessin] INFO install (batched) manager=script apps=[a] dry_run=true\n"},
           {false, true,
            "[vessin] INFO install skipped (--configs-only) manager=script apps=[a]\n"},
       }) {
    SCOPED_TRACE(c.Line);
    // DryRun is given to the fixture's constructor, whereas ConfigsOnly is set on the run
    // afterwards.
    RunWorld w(c.DryRun);
    w.Run->ConfigsOnly = c.ConfigsOnly;
    auto script = std::make_shared<RecordingManager>("script", true);
    w.Run->PkgMgrs["script"] = script;
    // A dry run must not even render: this text would not parse.
    core::Status st = execInstall(core::Context::background(), *w.Run,
                                  installNode("script", {scriptItem("a", "echo {{ broken")}));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(script->blocks().empty());
    EXPECT_EQ(w.Run->Stats.InstallNodes, 1);
    EXPECT_EQ(w.Log.lines(), std::vector<std::string>{c.Line});
  }
}

// An additive manager gets each item in a call of its own, in payload order, and the error names
// the application whose script failed instead of a number of applications.
TEST(ExecInstall, ScriptsRunOneByOneAndStopAtTheFirstFailure) {
  RunWorld w;
  auto script = std::make_shared<RecordingManager>("script", true, /*failOn=*/2);
  w.Run->PkgMgrs["script"] = script;
  core::Status st =
      execInstall(core::Context::background(), *w.Run,
                  installNode("script", {scriptItem("a", "echo a"), scriptItem("b", "echo b"),
                                         scriptItem("c", "echo c")}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "install via script for b: script: exit 1: boom");
  // The two blocks are a, which worked, and b, which failed; c was not handed over.
  ASSERT_EQ(script->blocks().size(), 2u);
  // Text without an action is handed over as written.
  EXPECT_EQ(script->blocks()[0].Script->Run, "echo a");
  EXPECT_EQ(w.Run->Stats.InstallNodes, 1);
  // One failed node counts as one error, with the script after the failure adding nothing.
  EXPECT_EQ(w.Run->Stats.Errors, 1);
}

// An unattended run asks sudo once whether it needs a password; when it
// does, each step that would escalate is left out and counted, the rest runs.
TEST(ExecInstall, UnattendedLeavesOutWhatNeedsASudoPassword) {
  struct Case {
    std::string Name;
    bool Unattended;
    bool ProbeFails;
    std::vector<std::string> Ran;  // the scripts handed to the manager
    // Counts the steps skipped over both execInstall calls, since they share one run.
    int64_t LeftOut;
    std::vector<std::string> Commands;
  };
  const bool root = ::getuid() == 0;  // apt escalates only for a normal user
  // In the first case "make install" is left out for any user, and the apt step only for a normal
  // one, which gives 2, or 1 as root. The probe is listed once although two nodes run, so its
  // answer is kept for the whole run. The attended case expects no command at all, so its prepared
  // failure is not used.
  const Case cases[] = {
      {"password needed", true, true, {"echo a", "true"}, root ? 1 : 2, {"sudo -n true"}},
      {"no password needed", true, false, {"echo a", "make install", "true"}, 0, {"sudo -n true"}},
      {"attended", false, true, {"echo a", "make install", "true"}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RunWorld w;
    w.Run->Unattended = c.Unattended;
    // Prepares the answer to the probe; without it the recording runner lets sudo succeed.
    if (c.ProbeFails) w.Runner.pushFailure("sudo", 1, "sudo: a password is required");
    auto script = std::make_shared<RecordingManager>("script", true);
    auto apt = std::make_shared<RecordingManager>("apt", false);
    w.Run->PkgMgrs["script"] = script;
    w.Run->PkgMgrs["apt"] = apt;
    // Sudo is set on the item, so this script counts as escalating whatever user runs the tests.
    InstallItem gated = scriptItem("tool", "make install");
    gated.Block.Script->Sudo = true;
    // Its creates path exists: the manager skips it without sudo.
    InstallItem done = scriptItem("done", "true");
    done.Block.Script->Sudo = true;
    done.Block.Script->Creates = w.Dir.path();
    // Only the middle script needs a password here. Leaving it out is not an error: the call
    // succeeds and the scripts around it keep their order.
    core::Status st = execInstall(core::Context::background(), *w.Run,
                                  installNode("script", {scriptItem("a", "echo a"), gated, done}));
    ASSERT_TRUE(st) << st.error().message();
    st = execInstall(core::Context::background(), *w.Run,
                     installNode("apt", {aptItem("a", {"git"})}));
    ASSERT_TRUE(st) << st.error().message();
    std::vector<std::string> ran;
    for (const auto& b : script->blocks())
      ran.push_back(b.Script->Run);
    EXPECT_EQ(ran, c.Ran);
    // LeftOut is 2 only when the apt step was dropped as well, so this one value also tells
    // whether the apt manager was called.
    EXPECT_EQ(apt->blocks().size(), c.LeftOut == 2 ? 0u : 1u);
    EXPECT_EQ(w.Run->LeftOut.load(), c.LeftOut);
    EXPECT_EQ(w.Runner.commandLines(), c.Commands);
    // The pattern includes manager=script and apps=[tool], so a warning about the apt step is not
    // counted here.
    EXPECT_EQ(w.Log
                  .matching("WARN install skipped: sudo needs a password and this run is "
                            "unattended manager=script apps=[tool]")
                  .size(),
              c.LeftOut > 0 ? 1u : 0u)
        << w.Log.all();
  }
}

// Each way to fail raises Errors by one, but InstallNodes goes up only once the payload type and
// the manager have been accepted. That is why the first two cases expect 0 and the failing batch
// expects 1.
TEST(ExecInstall, Failures) {
  struct Case {
    std::string Name;
    dag::Node Node;
    std::string Want;
    int64_t InstallNodes;
  };
  // Starts as a proper install node and then swaps the payload, so that the ID and the kind still
  // say install and only the payload type is wrong.
  dag::Node foreign = installNode("apt", {});
  foreign.Payload = ConfigPayload{};
  std::vector<Case> cases{
      {"foreign payload", foreign,
       "install node \"install:apt\": bad payload type engine.configPayload", 0},
      {"unregistered", installNode("brew", {brewItem("a", {"git"})}),
       R"(install node "install:brew": package manager "brew" not registered)", 0},
      {"batch fails", installNode("apt", {aptItem("a", {"git"}), aptItem("b", {"x"})}),
       "install via apt (2 apps): apt: exit 1: boom", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RunWorld w;
    // Only apt is registered, and it fails on its first call. The brew case therefore stops at the
    // lookup, and the batch case gets as far as Install.
    w.Run->PkgMgrs["apt"] = std::make_shared<RecordingManager>("apt", false, 1);
    core::Status st = execInstall(core::Context::background(), *w.Run, c.Node);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.Want);
    EXPECT_EQ(w.Run->Stats.Errors, 1);
    EXPECT_EQ(w.Run->Stats.InstallNodes, c.InstallNodes);
  }
}

// Rendering uses the variables of the application named in the call and returns a new block. The
// Apt package with the same template text comes back untouched, and so does the script of the
// input item.
TEST(RenderInstallBlock, RendersOnlyScriptsWithActions) {
  RunWorld w;
  w.Run->AppVars["a"] = Vars{{"version", "1.2"}};
  InstallItem it = scriptItem("a", "install-tool {{ .version }}");
  it.Block.Apt = domain::AptBlock{{"{{ .version }}"}, {}, {}};  // never rendered
  auto got = renderInstallBlock(core::Context::background(), *w.Run, "a", it.Block);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Script->Run, "install-tool 1.2");
  EXPECT_EQ(got->Apt->Packages, std::vector<std::string>{"{{ .version }}"});
  // The item passed in must stay as it was; the rendered text exists only in the result.
  EXPECT_EQ(it.Block.Script->Run, "install-tool {{ .version }}");

  auto script = std::make_shared<RecordingManager>("script", true);
  w.Run->PkgMgrs["script"] = script;
  // The template parses, but the variables of a have no nope, so it fails when executed. Rendering
  // comes before the manager call, which is why no block is recorded.
  core::Status st = execInstall(core::Context::background(), *w.Run,
                                installNode("script", {scriptItem("a", "run {{ .nope }}")}));
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix. What follows the prefix is the template engine's own
  // wording and is left open.
  EXPECT_EQ(st.error().message().rfind("install via script for a: render script: execute "
                                       "a:install.script: ",
                                       0),
            0u)
      << st.error().message();
  EXPECT_TRUE(script->blocks().empty());
}

}  // namespace
}  // namespace vessin::engine
