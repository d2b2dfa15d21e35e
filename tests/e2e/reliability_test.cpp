// Apply under faults and load: killed at any moment, run several times at
// once, read while it writes, and interrupted while it waits on the network,
// a handler or a package manager.
#include <gtest/gtest.h>
#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/workstation.hpp"
#include "support/http_server.hpp"

namespace vessin::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string lastLine(const std::string& s) {
  std::string t = s;
  while (!t.empty() && t.back() == '\n')
    t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// SIGKILL at points spread over the length of an apply that changes every one
// of a few hundred files. After each kill: the state file is a whole old or
// new document, every destination is absent, old or new (never a mix), the
// lock is free, and the next apply converges to exactly what an uninterrupted
// run produces. The version alternates, so kills land on first writes (absent
// to new) and on replacements (old to new).
// An environment setting as a positive count, or `fallback`. `make crash-long`
// raises the kill points and the files per application through these.
int countFromEnv(const char* name, int fallback) {
  const char* v = std::getenv(name);
  int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

TEST(Reliability, KilledApplyLeavesWholeFilesAndTheNextRunConverges) {
  Sandbox sb;
  Workstation::Shape shape;
  shape.FilesPerApp = countFromEnv("VESSIN_CRASH_FILES", shape.FilesPerApp);
  Workstation ws(sb, shape);
  const int kKillPoints = countFromEnv("VESSIN_CRASH_POINTS", 20);

  // A first uninterrupted run measures how long an apply takes here.
  ws.write('A');
  auto t0 = Clock::now();
  ws.converge('A');
  auto runTime = Clock::now() - t0;
  resetHome(sb);

  int before = 0, during = 0, after = 0, leftoverTemps = 0;
  int seenAbsent = 0, seenOld = 0, seenNew = 0;
  char current = 0;  // the version on disk; 0 = nothing yet
  for (int i = 0; i < kKillPoints; i++) {
    char next = current == 'A' ? 'B' : 'A';
    SCOPED_TRACE(std::string("kill point ") + std::to_string(i) + " towards " + next);
    ws.write(next);
    auto oldHashes = ws.recordedHashes();
    auto delay = runTime * (i + 1) / (kKillPoints + 1);

    std::unique_ptr<Process> p = sb.start(Workstation::applyArgs());
    std::this_thread::sleep_for(delay);
    p->signal(SIGKILL);
    RunResult killed = p->wait(60s);

    // The kernel drops a dead process's lock: the next run need not wait.
    EXPECT_TRUE(lockIsFree(ws.lockPath()));
    auto hashes = ws.recordedHashes();
    if (hashes) {
      bool whole = (oldHashes && *hashes == *oldHashes) || *hashes == ws.hashesOf(next);
      EXPECT_TRUE(whole) << "state file is neither the old nor the new document";
    }
    auto oldTree = current == 0 ? std::map<std::string, std::string>() : ws.expected(current);
    auto newTree = ws.expected(next);
    auto onDisk = treeOf(sb.home());
    int absent = 0, old = 0, fresh = 0;
    for (const auto& [rel, body] : newTree) {
      auto it = onDisk.find(rel);
      if (it == onDisk.end()) {
        absent++;
      } else if (it->second == body) {
        fresh++;
      } else if (oldTree.count(rel) != 0 && it->second == oldTree.at(rel)) {
        old++;
      } else {
        ADD_FAILURE() << rel << " holds neither its old nor its new content";
      }
    }
    for (const auto& [rel, body] : onDisk) {
      bool temp = rel.size() > 11 && rel.compare(rel.size() - 11, 11, ".vessin-tmp") == 0;
      if (temp) leftoverTemps++;
      EXPECT_TRUE(temp || newTree.count(rel) != 0) << "unexpected file " << rel;
    }
    seenAbsent += absent;
    seenOld += old;
    seenNew += fresh;
    leftoverTemps += static_cast<int>(filesEndingIn(sb.stateHome(), ".vessin-tmp").size());
    if (fresh == 0) {
      before++;
    } else if (fresh == static_cast<int>(newTree.size())) {
      after++;
    } else {
      during++;
    }
    EXPECT_TRUE(killed.Status == 128 + SIGKILL || killed.Status == 0) << killed.Err;

    // The next run starts at once and leaves what an uninterrupted one would,
    // temporaries of the killed run included in what it cleans up by reuse.
    auto t1 = Clock::now();
    ws.converge(next);
    EXPECT_TRUE(filesEndingIn(sb.stateHome(), ".vessin-tmp").empty());
    runTime = (runTime + (Clock::now() - t1)) / 2;
    current = next;
    if (HasFatalFailure()) return;
  }
  std::cout << "[ figures  ] kill points " << kKillPoints << ": before the first write " << before
            << ", among the writes " << during << ", after the last write " << after
            << "; destinations seen absent " << seenAbsent << ", old " << seenOld << ", new "
            << seenNew << "; temporaries left by killed runs " << leftoverTemps << "\n";
  RecordProperty("kill_points", kKillPoints);
  RecordProperty("kills_among_writes", during);
  // Spread over the run's length, some kills must land while files change.
  EXPECT_GT(during, 0) << "no kill landed while the files were being written";
}

// Two, then four applies started together on the same state: they take the
// lock in turn, all succeed, and the result is one apply's. In the last round
// each of the four applies a different application, so a run that saved a
// state read before another run's save would lose that run's files.
TEST(Reliability, OverlappingAppliesAllSucceedWithOneApplysResult) {
  Sandbox sb;
  Workstation ws(sb, {});
  struct Round {
    char Version;
    std::vector<std::vector<std::string>> Only;  // per process; empty = everything
  };
  const Round rounds[] = {
      {'A', {{}, {}}},
      {'B', {{}, {}, {}, {}}},
      {'A', {{"--only", "bulk0"}, {"--only", "bulk1"}, {"--only", "bulk2"}, {"--only", "wide"}}},
  };
  int runs = 0;
  for (const Round& round : rounds) {
    SCOPED_TRACE(std::to_string(round.Only.size()) + " at once towards " + round.Version);
    ws.write(round.Version);
    std::vector<std::unique_ptr<Process>> procs;
    for (const auto& only : round.Only) {
      std::vector<std::string> args = Workstation::applyArgs();
      args.insert(args.end(), only.begin(), only.end());
      procs.push_back(sb.start(args));
    }
    for (auto& p : procs) {
      RunResult r = p->wait(300s);
      EXPECT_EQ(r.Status, 0) << r.Err;
      EXPECT_EQ(r.Err.find("moved aside"), std::string::npos) << r.Err;
      runs++;
    }
    ws.expectExactly(round.Version);
  }
  std::cout << "[ figures  ] concurrent applies run: " << runs << "\n";
}

// status and plan read without the lock: while applies rewrite every file
// and the state, they must never fail or see half a state file.
TEST(Reliability, StatusAndPlanDuringAppliesNeverSeeATornState) {
  Sandbox sb;
  Workstation ws(sb, {});
  ws.write('A');
  ws.converge('A');
  const std::string tracked = "summary  " + std::to_string(ws.expected('A').size()) + " tracked";

  std::atomic<bool> done{false};
  std::vector<RunResult> applies;
  std::thread writer([&] {
    for (char v : {'B', 'A', 'B', 'A'}) {
      ws.write(v);
      applies.push_back(sb.run(Workstation::applyArgs()));
    }
    done = true;
  });
  int reads = 0;
  const std::regex count("^[0-9]+\n$");
  while (!done) {
    RunResult status = sb.run({"status"});
    EXPECT_EQ(status.Status, 0) << status.Err;
    EXPECT_NE(status.Out.find(tracked), std::string::npos) << status.Out;
    RunResult n = sb.run({"status", "--count"});
    EXPECT_EQ(n.Status, 0) << n.Err;
    EXPECT_TRUE(std::regex_match(n.Out, count)) << n.Out;
    RunResult plan = sb.run({"plan"});
    EXPECT_EQ(plan.Status, 0) << plan.Err;
    reads += 3;
  }
  writer.join();
  for (const auto& r : applies)
    EXPECT_EQ(r.Status, 0) << r.Err;
  ws.expectExactly('A');
  std::cout << "[ figures  ] reads during applies: " << reads << "\n";
  EXPECT_GT(reads, 0);
}

// Hundreds of template nodes in one graph level run at once, twice (first
// writes, then replacements). The thread sanitizer build runs this against
// its own binary.
TEST(Reliability, WideLevelAppliesAndReapplies) {
  Sandbox sb;
  Workstation ws(sb, {0, 0, 400});
  ws.write('A');
  ws.converge('A');
  ws.write('B');
  ws.converge('B');
}

// SIGINT while apply waits on something outside it. Each case names the
// machine to apply and how to tell that the wait has begun; the process the
// wait runs in (if any) writes its pid to a file first.
class Cancel : public ::testing::Test {
 protected:
  Sandbox sb_;
  testing::HttpServer server_;
  std::string repo() const { return sb_.root() + "/repo"; }

  void SetUp() override {
    // Headers after a minute: the request simply hangs.
    testing::HttpResponse stall = testing::HttpResponse::ok("late");
    stall.HeaderDelay = 60s;
    server_.route("/stall.bin", stall);
    ASSERT_EQ(sb_.runProgram({"git", "init", "-q", "-b", "main", repo()}).Status, 0);
    sb_.writeFile("config/vessin/config.yaml", "repo:\n    path: " + repo() + "\nmachine: box\n");
    auto w = [&](const std::string& rel, const std::string& text) {
      sb_.writeFile(repo() + "/" + rel, text);
    };
    for (const char* m : {"download", "handler", "install"}) {
      w(std::string("machines/") + m + ".yaml", std::string("profile: ") + m + "\n");
      w(std::string("profiles/") + m + ".yaml", std::string("applications: [plain, ") + m + "]\n");
    }
    w("apps/plain/app.yaml", "configs:\n    - strategy: copy\n      src: f\n      dst: ~/plain\n");
    w("apps/plain/f", "plain\n");
    w("apps/download/app.yaml", "configs:\n    - strategy: download\n      url: " +
                                    server_.url("/stall.bin") + "\n      dst: ~/stalled\n");
    w("apps/handler/app.yaml",
      "configs:\n    - strategy: copy\n      src: f\n      dst: ~/hooked\n"
      "      notify: [slow]\nhandlers:\n    slow:\n"
      "        run: echo $$ > \"$HOME/wait.pid\"; sleep 60; echo done > \"$HOME/late\"\n");
    w("apps/handler/f", "hooked\n");
    w("apps/install/app.yaml", "install:\n    apt:\n        packages: [vessin-slow-fake]\n");
    // A package manager that takes its time and leaves a grandchild behind
    // for the cancellation to find.
    // The apt manager's helpers for signing keys and source lists: stand-ins
    // that only record, so nothing reaches the network or /etc/apt.
    for (std::string tool : {"curl", "gpg", "tee", "mkdir"}) {
      std::string drain = tool == "gpg" || tool == "tee" ? "cat > /dev/null\n" : "";
      sb_.addFake(tool,
                  "#!/bin/sh\n" + drain + "echo \"" + tool + " $*\" >> \"$HOME/calls.log\"\n");
    }
    // Runs as whoever runs the tests, options dropped.
    sb_.addFake(
        "sudo",
        "#!/bin/sh\nwhile [ $# -gt 0 ]; do case \"$1\" in -*) shift;; *) break;; esac; done\n"
        "[ $# -gt 0 ] && exec \"$@\"\nexit 0\n");
    sb_.addFake("apt-get",
                "#!/bin/sh\necho $$ > \"$HOME/wait.pid\"\nsleep 60 &\nwait\n"
                "echo done > \"$HOME/late\"\n");
  }
};

TEST_F(Cancel, InterruptEndsTheWaitTheChildrenAndTheRun) {
  struct Case {
    std::string Machine;
    bool ConfigsOnly;
    bool ChildProcess;  // the wait runs in a child that writes wait.pid
  };
  const Case cases[] = {
      {"download", true, false},
      {"handler", true, true},
      {"install", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Machine);
    resetHome(sb_);
    std::vector<std::string> args{"setsid",    vessinBinary(), "apply",
                                  "--no-pull", "--machine",    c.Machine};
    if (c.ConfigsOnly) args.emplace_back("--configs-only");
    // setsid: no controlling terminal, as under CI, whatever runs the tests.
    std::unique_ptr<Process> p = sb_.startProgram(args);

    bool waiting = false;
    for (int i = 0; i < 1200 && !waiting; i++) {
      std::this_thread::sleep_for(50ms);
      waiting = c.ChildProcess ? sb_.exists(sb_.home() + "/wait.pid")
                               : server_.requestCount("/stall.bin") > 0;
    }
    ASSERT_TRUE(waiting) << p->wait(1s).Err;
    std::this_thread::sleep_for(200ms);
    p->signal(SIGINT);
    auto t0 = Clock::now();
    RunResult r = p->wait(60s);
    EXPECT_LT(Clock::now() - t0, 20s);
    EXPECT_EQ(r.Status, 130) << r.Err;
    EXPECT_EQ(lastLine(r.Err), "vessin: cancelled") << r.Err;

    if (c.ChildProcess) {
      int pgid = std::stoi(sb_.readFile(sb_.home() + "/wait.pid"));
      std::vector<int> live;
      for (int i = 0; i < 100; i++) {
        live = liveMembers(pgid);
        if (live.empty()) break;
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_TRUE(live.empty()) << live.size() << " processes of the waiting child live on";
      EXPECT_FALSE(sb_.exists(sb_.home() + "/late"));
      ::unlink((sb_.home() + "/wait.pid").c_str());
    }
    EXPECT_TRUE(lockIsFree(sb_.statePath() + ".lock"));
    EXPECT_FALSE(sb_.exists(sb_.home() + "/stalled"));
    EXPECT_TRUE(filesEndingIn(sb_.home(), ".vessin-tmp").empty());
    if (sb_.exists(sb_.statePath())) {
      nlohmann::json doc = nlohmann::json::parse(sb_.readFile(sb_.statePath()), nullptr, false);
      ASSERT_FALSE(doc.is_discarded());
      EXPECT_EQ(doc["last_applied"]["success"], false);
    }
    // Nothing is left half-done for the next run.
    RunResult next = sb_.run(
        {"apply", "--no-pull", "--configs-only", "--only", "plain", "--machine", c.Machine});
    EXPECT_EQ(next.Status, 0) << next.Err;
  }
}

}  // namespace
}  // namespace vessin::e2e
