/*
 * Checks an update run from the order of its stages down to what the stages do: calling the
 * package managers, updating the system by OS family, and running custom commands from fragment
 * files. runUpdate gets stage functions that only note their names, the managers are FakeManager
 * objects, and commands go to a RecordingRunner whose command lines are compared. Log output is
 * collected in a string and compared whole, so its wording, field order and quoting are part of
 * what is checked.
 */
#include "ops/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "log/console.hpp"
#include "support/recording_runner.hpp"
#include "support/temp_dir.hpp"

namespace vessin::ops {
namespace {

// A logger whose lines (without colour, debug included) land in *out.
log::Logger capture(const std::shared_ptr<std::string>& out) {
  // The lambda holds its own copy of the shared pointer, so the string lives at least as long as
  // the handler that writes to it.
  return log::Logger(log::newHandler(
      [out](std::string_view line) {
        out->append(line);
        return core::ok();
      },
      log::kDebug, false));
}

// A line is split at its first semicolon and both halves are trimmed, which also takes off the \r
// of a CRLF ending. A line with no command before the semicolon is dropped, and a # starts a
// comment even when indented.
TEST(ParseCustomUpdateFile, LinesTable) {
  struct Case {
    const char* Name;
    const char* Data;
    std::vector<std::pair<std::string, std::string>> Want;  // cmd, desc
  };
  const Case cases[] = {
      {"command and description",
       "brew upgrade --greedy;Greedy casks\n",
       {{"brew upgrade --greedy", "Greedy casks"}}},
      {"split at the first semicolon only",
       "echo a; echo b; echo c",
       {{"echo a", "echo b; echo c"}}},
      {"no semicolon: all command", "  npm -g update  \r\n", {{"npm -g update", ""}}},
      {"comments, blanks and empty commands run nothing",
       "# header\n\n   \n;only a description\n  # indented comment\n  ;  \n",
       {}},
      {"file order kept, trailing text without line feed",
       "first ; one\n\nsecond\nthird;three",
       {{"first", "one"}, {"second", ""}, {"third", "three"}}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::pair<std::string, std::string>> got;
    // Flattened into pairs so that the whole list can be compared at once, including its order and
    // length.
    for (const auto& l : parseCustomUpdateFile(c.Data))
      got.emplace_back(l.Cmd, l.Desc);
    EXPECT_EQ(got, c.Want);
  }
}

// The keep-alive starts after the pull and stops last, also when a later stage fails. A failed
// pull therefore leaves neither "start" nor "stop". Each stage puts its own prefix before the
// error, so "boom" from packages becomes "package updates: boom".
TEST(RunUpdate, StagesSkipsAndPrefixes) {
  struct Case {
    const char* Name;
    // True skips a stage: {true, false, true, false} leaves out pull and system, while packages
    // and custom run.
    UpdateFlags Flags;
    std::string Failing;  // stage that fails with "boom"
    std::vector<std::string> Want;
    std::string Error;
  };
  const Case cases[] = {
      {"all stages", {}, "", {"pull", "start", "packages", "system", "custom", "stop"}, ""},
      {"all skipped: keep-alive still started and stopped",
       {true, true, true, true},
       "",
       {"start", "stop"},
       ""},
      {"pull fails before the keep-alive", {}, "pull", {"pull"}, "pull config repo: boom"},
      {"packages fail",
       {},
       "packages",
       {"pull", "start", "packages", "stop"},
       "package updates: boom"},
      {"system fails",
       {},
       "system",
       {"pull", "start", "packages", "system", "stop"},
       "system updates: boom"},
      {"custom fails",
       {true, false, true, false},
       "custom",
       {"start", "packages", "custom", "stop"},
       "custom updates: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> seen;
    auto stageFn = [&](const std::string& name) {
      // The name is captured by value because the parameter is gone once stageFn returns. seen and
      // c outlive the stages, so references to them are enough.
      return [&seen, &c, name]() -> core::Status {
        // Noted before the failure is returned, so the failing stage still appears in the expected
        // list.
        seen.push_back(name);
        if (c.Failing == name) return core::Error("boom");
        return core::ok();
      };
    };
    // The last member starts the keep-alive and returns the function that stops it; runUpdate has
    // to call that function on each path after the start.
    UpdateStages stages{stageFn("pull"), stageFn("packages"), stageFn("system"), stageFn("custom"),
                        [&] {
                          seen.emplace_back("start");
                          return std::function<void()>([&] { seen.emplace_back("stop"); });
                        }};
    core::Status st = runUpdate(c.Flags, stages);
    EXPECT_EQ(seen, c.Want);
    if (c.Error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.Error);
    }
  }
}

// A manager that records its Update calls and can be told to fail.
class FakeManager : public pkgmgr::PackageManager {
 public:
  // The call list is borrowed and must outlive the manager. All fakes in a test share one list,
  // which is how the order across managers becomes visible.
  FakeManager(std::string name, std::vector<std::string>* calls, bool fail)
      : name_(std::move(name)), calls_(calls), fail_(fail) {}
  bool Additive() const override { return false; }
  bool Available(const core::Context&) const override { return true; }
  core::Status Install(const core::Context&, const domain::InstallBlock&) const override {
    return core::ok();
  }
  std::string Name() const override { return name_; }
  core::Status Uninstall(const core::Context&, const domain::InstallBlock&) const override {
    return core::ok();
  }
  core::Status Update(const core::Context&) const override {
    calls_->push_back(name_);
    // The error is wrapped in a Status so that both arms of the conditional have a common type.
    return fail_ ? core::Status(core::Error(name_ + ": exit 1: down")) : core::ok();
  }

 private:
  std::string name_;
  std::vector<std::string>* calls_;
  bool fail_;
};

// The managers are inserted out of order, but the map sorts them by name: apt, brew, mas, script.
// When brew fails, apt has already run and the other two are not reached.
TEST(UpdateManagers, NameOrderAndFirstFailureStops) {
  std::vector<std::string> calls;
  std::map<std::string, std::shared_ptr<pkgmgr::PackageManager>> m;
  for (std::string name : {"script", "mas", "apt", "brew"})
    m[name] = std::make_shared<FakeManager>(name, &calls, name == "brew");
  auto st = updateManagers(core::Context::background(), {}, "darwin", m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "brew update: brew: exit 1: down");
  EXPECT_EQ(calls, (std::vector<std::string>{"apt", "brew"}));

  calls.clear();
  // Only brew is swapped for a working one, so now all four must run.
  m["brew"] = std::make_shared<FakeManager>("brew", &calls, false);
  ASSERT_TRUE(updateManagers(core::Context::background(), {}, "darwin", m));
  EXPECT_EQ(calls, (std::vector<std::string>{"apt", "brew", "mas", "script"}));
}

// Having no managers is a success, with the family named in the log.
TEST(UpdateManagers, NoneOnlyLogs) {
  auto out = std::make_shared<std::string>();
  ASSERT_TRUE(updateManagers(core::Context::background(), capture(out), "arch", {}));
  EXPECT_EQ(*out,
            "[vessin] INFO update: no package managers available for this family "
            "family=arch\n");
}

// On darwin a normal user gets sudo and inherited stdin, while uid 0 runs the tool directly
// without stdin. debian and ubuntu run nothing and log why; fedora runs nothing and logs nothing.
TEST(UpdateSystem, ByFamilyAndUser) {
  struct Case {
    const char* Family;
    uid_t Uid;
    std::vector<std::string> Want;  // command lines
    // Read only for recorded calls, so the 0 in rows without a command has no effect.
    int StdinMode;
    std::string Log;
  };
  const Case cases[] = {
      {"darwin",
       501,
       {"sudo softwareupdate -i -a"},
       run::StdinInherit,
       "[vessin] INFO softwareupdate sudo=true\n"},
      {"darwin",
       0,
       {"softwareupdate -i -a"},
       run::StdinNone,
       "[vessin] INFO softwareupdate sudo=false\n"},
      {"debian",
       501,
       {},
       0,
       "[vessin] DEBUG system updates: covered by apt upgrade in package stage\n"},
      {"ubuntu",
       0,
       {},
       0,
       "[vessin] DEBUG system updates: covered by apt upgrade in package stage\n"},
      {"fedora", 501, {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Family) + " uid " + std::to_string(c.Uid));
    testing::RecordingRunner runner;
    auto out = std::make_shared<std::string>();
    osinfo::OS os;
    os.Family = c.Family;
    ASSERT_TRUE(updateSystem(core::Context::background(), capture(out), os, runner, c.Uid));
    EXPECT_EQ(runner.commandLines(), c.Want);
    EXPECT_EQ(*out, c.Log);
    for (const auto& call : runner.calls()) {
      EXPECT_EQ(call.Stdin, c.StdinMode);
      EXPECT_FALSE(call.Stream);
    }
  }
}

// No prefix is added at this level; runUpdate puts "system updates: " in front.
TEST(UpdateSystem, RunnerErrorReturnedUnchanged) {
  testing::RecordingRunner runner;
  // The failure is queued for sudo because uid 501 reaches softwareupdate through it.
  runner.pushFailure("sudo", 1, "no password");
  osinfo::OS os;
  os.Family = "darwin";
  auto st = updateSystem(core::Context::background(), {}, os, runner, 501);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sudo: exit 1: no password");
}

TEST(UpdateCustom, SortedConfFragmentsOnly) {
  testing::TempDir dir;
  // b.conf is written before a.conf, so the expected order can only come from sorting by name.
  dir.write("frags/b.conf", "echo b1;second file\n");
  dir.write("frags/a.conf", "# first\necho a1 ; one\necho a2\n");
  dir.write("frags/notes.txt", "echo notes\n");
  // A directory whose name ends in .conf must be skipped and not entered, or "echo inner" would
  // show up below.
  ASSERT_EQ(::mkdir((dir / "frags/x.conf").c_str(), 0755), 0);
  dir.write("frags/x.conf/inner.conf", "echo inner\n");
  testing::RecordingRunner runner;
  auto out = std::make_shared<std::string>();
  ASSERT_TRUE(updateCustomIn(core::Context::background(), capture(out), runner, dir / "frags"));
  // Each command goes to its own sh -c, without its description.
  EXPECT_EQ(runner.commandLines(),
            (std::vector<std::string>{"sh -c echo a1", "sh -c echo a2", "sh -c echo b1"}));
  for (const auto& call : runner.calls()) {
    EXPECT_EQ(call.Stdin, run::StdinInherit);
    // A fragment that prompts on the terminal must be seen doing it.
    EXPECT_TRUE(call.Stream);
  }
  // A missing description is logged as an empty quoted value.
  EXPECT_EQ(*out,
            "[vessin] INFO custom update fragment=a.conf desc=one cmd=\"echo a1\"\n"
            "[vessin] INFO custom update fragment=a.conf desc=\"\" cmd=\"echo a2\"\n"
            "[vessin] INFO custom update fragment=b.conf desc=\"second file\" cmd=\"echo b1\"\n");
}

// With a description the message quotes it and gives the file in parentheses; without one it names
// the file only.
TEST(UpdateCustom, FailureMessagesStopTheStage) {
  struct Case {
    const char* Fragment;
    std::string Error;
  };
  const Case cases[] = {
      {"false;d\necho never\n", "custom update \"d\" (f.conf): sh: exit 1: bad"},
      {"false\necho never\n", "custom update from f.conf: sh: exit 1: bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Fragment);
    testing::TempDir dir;
    dir.write("f.conf", c.Fragment);
    // Neither the second line of f.conf nor this later file may run after the failure.
    dir.write("g.conf", "echo later file\n");
    testing::RecordingRunner runner;
    runner.pushFailure("sh", 1, "bad");
    auto st = updateCustomIn(core::Context::background(), {}, runner, dir.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.Error);
    EXPECT_EQ(runner.commandLines(), std::vector<std::string>{"sh -c false"});
  }
}

// A missing directory is normal and leaves a debug line, while a path that exists but can't be
// listed is an error.
TEST(UpdateCustom, MissingAndUnreadableDirectory) {
  testing::TempDir dir;
  testing::RecordingRunner runner;
  auto out = std::make_shared<std::string>();
  std::string missing = dir / "none";
  ASSERT_TRUE(updateCustomIn(core::Context::background(), capture(out), runner, missing));
  EXPECT_EQ(*out, "[vessin] DEBUG custom update: no fragment dir path=" + missing + "\n");

  // A file where the directory should be cannot be listed.
  std::string file = dir.write("plain", "x");
  auto st = updateCustomIn(core::Context::background(), {}, runner, file);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read " + file + ": open " + file + ": not a directory");
  EXPECT_TRUE(runner.calls().empty());
}

}  // namespace
}  // namespace vessin::ops
