/*
 * Runs the doctor command in a fresh sandboxed world and checks its report, which has one line per
 * check starting with ok, warn or fail. One test fixes the complete output for an untouched world.
 * The other is a table: each case damages one thing, runs doctor, and looks for one exact line
 * while nearly all the others must stay ok. The fake programs append their calls to a shared log,
 * which shows what doctor really ran. Within a case the damage comes first, then the optional lock
 * holder, and the expected line last, because it may need the holder's pid.
 */
#include <gtest/gtest.h>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/repo_world.hpp"

namespace vessin::e2e {
namespace {

// A healthy host: a checkout with remote and upstream, machine "box" whose one
// application reads a 1Password secret, and fake op and apt-get that record
// every call. op is signed in unless the file "signed-out" exists.
struct DoctorWorld : RepoWorld {
  // Set after the RepoWorld base and before the constructor body, so Sb is ready here and the
  // fakes below can embed the path.
  std::string Calls = Sb.root() + "/calls.log";

  DoctorWorld()
      : RepoWorld({{"profiles/work.yaml", "applications: [tok]\n"},
                   {"apps/tok/app.yaml",
                    "name: tok\nvars:\n    token:\n        secret:\n"
                    "            provider: 1password\n            ref: op://vault/tok/key\n"
                    "configs:\n    - strategy: template\n      src: rc.tmpl\n"
                    "      dst: ~/.config/tok/rc\n"},
                   {"apps/tok/rc.tmpl", "{{ resolve .token }}\n"}}) {
    // The call is logged before the marker file is tested, so a refused call is recorded too. The
    // marker is looked up on every call, which lets a case sign op out after the world is built.
    Sb.addFake("op", "#!/bin/sh\necho \"op $*\" >> " + Calls + "\nif [ -e " + Sb.root() +
                         "/signed-out ]; then echo 'not signed in' >&2; exit 1; fi\necho me\n");
    Sb.addFake("apt-get", "#!/bin/sh\necho \"apt-get $*\" >> " + Calls + "\n");
  }

  std::string config() const { return Sb.configHome() + "/vessin/config.yaml"; }
};

// Splits at newlines without a trailing empty entry: "a\nb\n" gives a and b. Blank lines in
// between are kept as empty strings.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // For an unterminated "ab", end becomes 2 and start then 3, which ends the loop.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(DoctorCommand, HealthyHostIsAllOk) {
  DoctorWorld w;
  RunResult r = w.Sb.run({"doctor"});
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Err, "");
  std::string home = w.Sb.home();
  EXPECT_EQ(r.Out, "ok    config: " + w.config() +
                       "\n"
                       "ok    repository: " +
                       w.Repo +
                       " has a remote and an upstream\n"
                       "ok    machine: \"box\" (profile \"work\", 1 applications)\n"
                       "ok    state: no state file yet; the lock is free\n"
                       "ok    git: /usr/bin/git\n"
                       "ok    apt: present\n"
                       "ok    secrets 1password: op is signed in\n"
                       "ok    destinations: 1 destination directories writable\n");
  // Only the sign-in question reached op; no package manager ran.
  EXPECT_EQ(w.Sb.readFile(w.Calls), "op whoami\n");
}

// Takes the state lock in a shell that writes its own pid into the lock file
// and then becomes a sleep, as a running vessin would hold it.
struct LockHolder {
  std::unique_ptr<Process> Proc;
  explicit LockHolder(const Sandbox& sb) {
    std::string lock = sb.statePath() + ".lock";
    // The append redirection creates the file without emptying it. The pid is written only once
    // flock has succeeded, so content in the file means the lock is held. The final exec keeps
    // both the pid and descriptor 9, so the sleep holds the lock under the pid that was written.
    Proc = sb.startProgram(
        {"sh", "-c", "exec 9>>" + lock + "; flock 9; echo $$ > " + lock + "; exec sleep 60"});
    // Waits up to 5 seconds (100 times 50 ms) for the pid to appear. This relies on the file
    // holding nothing beforehand, which the held lock case ensures by writing it empty.
    for (int i = 0; i < 100 && sb.readFile(lock).empty(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~LockHolder() {
    // Ending the sleep closes its descriptor and so frees the lock; the wait makes sure it is gone
    // before the sandbox is torn down.
    Proc->signal(SIGTERM);
    Proc->wait();
  }
};

TEST(DoctorCommand, BrokenSetupsNameTheirFix) {
  struct Case {
    const char* Name;
    std::function<void(DoctorWorld&)> Break;
    // A function, because the paths and the pid exist only once the case's world is running.
    std::function<std::string(const DoctorWorld&, const std::string& pid)> Line;
    int Status;
    bool HoldLock = false;
  };
  const std::vector<Case> cases = {
      {"no user configuration", [](DoctorWorld& w) { std::remove(w.config().c_str()); },
       [](const DoctorWorld& w, const std::string&) {
         return "fail  config: no user configuration at " + w.config() +
                "; fix: run `vessin clone <url>` and edit " + w.config() +
                ", or run `vessin bootstrap`";
       },
       1, false},
      {"repository without remote",
       [](DoctorWorld& w) {
         w.git({"remote", "remove", "origin"});
       },
       [](const DoctorWorld& w, const std::string&) {
         // A warning alone leaves the exit status at 0.
         return "warn  repository: " + w.Repo +
                " has no remote: changes are never pulled or pushed; fix: git -C " + w.Repo +
                " remote add origin <url> && git -C " + w.Repo + " push -u origin HEAD";
       },
       0, false},
      {"missing machine",
       [](DoctorWorld& w) {
         // The repository path is written again unchanged, so only the machine lookup fails.
         w.Sb.writeFile(w.config(), "repo:\n    path: " + w.Repo + "\nmachine: laptop\n");
       },
       [](const DoctorWorld& w, const std::string&) {
         return "fail  machine: no machine \"laptop\" in " + w.Repo +
                "; fix: set machine in the user configuration to one of [box], or add "
                "machines/laptop.yaml";
       },
       1, false},
      {"held lock", [](DoctorWorld& w) { w.Sb.writeFile(w.Sb.statePath() + ".lock", ""); },
       [](const DoctorWorld& w, const std::string& pid) {
         return "fail  state: the lock " + w.Sb.statePath() + ".lock is held by pid " + pid +
                "; fix: wait for that vessin to finish, or end it with `kill " + pid + "`";
       },
       1, true},
      {"git missing from PATH", [](DoctorWorld& w) { w.Sb.setEnv("PATH", w.Sb.bin()); },
       [](const DoctorWorld&, const std::string&) {
         // PATH now holds just the sandbox's bin directory, where op and apt-get must still be
         // found for their lines to stay ok.
         return std::string(
             "fail  git: git not found on PATH; fix: install git and put it on PATH");
       },
       1, false},
      {"op signed out", [](DoctorWorld& w) { w.Sb.writeFile("signed-out", ""); },
       [](const DoctorWorld&, const std::string&) {
         return std::string(
             "fail  secrets 1password: op is not signed in (op: exit 1: not signed in); fix: run "
             "`eval $(op signin)`");
       },
       1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    DoctorWorld w;
    c.Break(w);
    // Declared after the world, so it is destroyed first, while the sandbox still exists.
    std::optional<LockHolder> holder;
    if (c.HoldLock) holder.emplace(w.Sb);
    std::string pid = holder ? std::to_string(holder->Proc->pid()) : "";
    RunResult r = w.Sb.run({"doctor"});
    std::string want = c.Line(w, pid);
    EXPECT_EQ(r.Status, c.Status) << r.Out << r.Err;
    auto got = lines(r.Out);
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << r.Out;
    // The broken check is the only one that is not ok.
    for (const auto& line : got) {
      if (line.rfind("ok    ", 0) == 0 || line == want) continue;
      // Without git the repository can only be looked at, not asked.
      if (std::string(c.Name) == "git missing from PATH" &&
          line.rfind("warn  repository: cannot look for a remote", 0) == 0)
        continue;
      ADD_FAILURE() << "unexpected line: " << line;
    }
    if (c.Status == 1) {
      // Warnings are not counted: without git there is a repository warning as well, yet the total
      // stays 1.
      EXPECT_EQ(r.Err, "vessin: doctor: 1 check(s) failed\n");
    }
  }
}

}  // namespace
}  // namespace vessin::e2e
