// What a person sees during long work: the progress line of apply on a
// terminal, package-manager output as it arrives with -v, and the notice of
// a command waiting for another one's state lock.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "e2e/repo_world.hpp"

namespace vessin::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kErase = "\r\33[K";

int count(const std::string& s, std::string_view text) {
  int n = 0;
  for (auto p = s.find(text); p != std::string::npos; p = s.find(text, p + 1))
    n++;
  return n;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Four config items in two levels.
RepoWorld configWorld() {
  return RepoWorld(
      {{"profiles/work.yaml", "applications: [a, b, c]\n"},
       {"apps/a/app.yaml",
        "configs:\n    - strategy: copy\n      src: f\n      dst: ~/.a\n"
        "    - strategy: copy\n      src: f\n      dst: ~/.a2\n"},
       {"apps/a/f", "a\n"},
       {"apps/b/app.yaml",
        "depends_on: [a]\nconfigs:\n    - strategy: copy\n      src: f\n"
        "      dst: ~/.b\n"},
       {"apps/b/f", "b\n"},
       {"apps/c/app.yaml", "configs:\n    - strategy: symlink\n      src: f\n      dst: ~/.c\n"},
       {"apps/c/f", "c\n"}});
}

TEST(Feedback, ApplyDrawsOneProgressLineOnATerminal) {
  RepoWorld w = configWorld();
  w.Sb.setEnv("NO_COLOR", "1");
  w.Sb.setEnv("TERM", "xterm");
  // script(1) gives the run a terminal for its standard streams.
  std::string cmd = shellQuote(vessinBinary()) + " apply --no-pull --configs-only";
  RunResult r = w.Sb.runProgram({"script", "-qec", cmd, "/dev/null"});
  ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
  // The terminal turns each line feed into CR LF.
  std::string out;
  for (std::size_t i = 0; i < r.Out.size(); i++) {
    if (r.Out.compare(i, 2, "\r\n") == 0) continue;
    out.push_back(r.Out[i]);
  }
  EXPECT_NE(out.find(std::string(kErase) + "apply 0/4"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kErase) + "apply 4/4"), std::string::npos) << out;
  EXPECT_NE(out.find("config:b[0]"), std::string::npos) << out;
  // Every log line starts on a clean line: the progress line was erased first.
  for (auto p = out.find("[vessin] "); p != std::string::npos; p = out.find("[vessin] ", p + 1)) {
    bool clean = p == 0 || out[p - 1] == '\n' ||
                 (p >= kErase.size() && out.compare(p - kErase.size(), kErase.size(), kErase) == 0);
    EXPECT_TRUE(clean) << "log line after progress text at " << p << ":\n" << out;
  }
  // The summary comes last, with the progress line gone.
  std::size_t summary = out.find("INFO vessin: run complete");
  ASSERT_NE(summary, std::string::npos) << out;
  EXPECT_EQ(out.find('\n', summary), out.size() - 1) << out;
  EXPECT_LT(out.rfind(kErase), summary);
  EXPECT_EQ(out.find("apply ", summary), std::string::npos);

  // Without a terminal, no trace of it.
  RunResult plain = w.Sb.run({"apply", "--no-pull", "--configs-only"});
  ASSERT_EQ(plain.Status, 0) << plain.Err;
  EXPECT_EQ(plain.Err.find('\r'), std::string::npos) << plain.Err;
  EXPECT_EQ(plain.Err.find("apply 0/"), std::string::npos) << plain.Err;
  // Nor on a terminal that cannot redraw a line.
  w.Sb.setEnv("TERM", "dumb");
  RunResult dumb = w.Sb.runProgram({"script", "-qec", cmd, "/dev/null"});
  ASSERT_EQ(dumb.Status, 0) << dumb.Out;
  EXPECT_EQ(dumb.Out.find("\33[K"), std::string::npos) << dumb.Out;
}

// A world whose one application installs a package through a fake apt-get
// that prints a line, waits for the file "go", then prints another.
struct AptWorld {
  RepoWorld W{{{"profiles/work.yaml", "applications: [tool]\n"},
               {"apps/tool/app.yaml",
                "install:\n    apt:\n        packages: [tool]\n"
                "configs:\n    - strategy: copy\n      src: conf\n      dst: ~/.tool.conf\n"},
               {"apps/tool/conf", "x=1\n"}}};
  std::string Go = W.Sb.root() + "/go";

  AptWorld() {
    W.Sb.addFake("sudo",
                 "#!/bin/sh\nwhile [ \"${1#-}\" != \"$1\" ]; do shift; done\n"
                 "[ $# -eq 0 ] || exec \"$@\"\n");
    W.Sb.addFake("apt-get",
                 "#!/bin/sh\ncase \"$*\" in *install*) ;; *) exit 0 ;; esac\n"
                 "echo 'Reading package lists...'\n"
                 "while [ ! -e " +
                     Go +
                     " ]; do sleep 0.05; done\n"
                     "echo 'Setting up tool'\necho 'W: a warning' >&2\n");
    W.Sb.addFake("dpkg-query", "#!/bin/sh\nexit 1\n");
  }
};

TEST(Feedback, VerbosePackageOutputStreamsLineByLine) {
  AptWorld a;
  auto p = a.W.Sb.start({"apply", "--no-pull", "-v"});
  // The first line is out while apt-get still runs; its standard output
  // is echoed on ours, its standard error on ours.
  ASSERT_TRUE(p->waitForOutput("[apt] Reading package lists...\n", 60s, true));
  EXPECT_FALSE(p->waitForOutput("Setting up tool", 300ms, true));
  a.W.Sb.writeFile(a.Go, "");
  RunResult r = p->wait();
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("[apt] Setting up tool\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Err.find("[apt] W: a warning\n"), std::string::npos) << r.Err;
  // Without -v nothing of it shows.
  RunResult quiet = a.W.Sb.run({"apply", "--no-pull"});
  ASSERT_EQ(quiet.Status, 0) << quiet.Err;
  EXPECT_EQ(quiet.Err.find("Reading package lists"), std::string::npos) << quiet.Err;
  EXPECT_EQ(quiet.Out.find("Reading package lists"), std::string::npos) << quiet.Out;

  // With --json the streamed output stays off the document: all of it goes
  // to standard error.
  RunResult j = a.W.Sb.run({"apply", "--no-pull", "-v", "--json"});
  ASSERT_EQ(j.Status, 0) << j.Err;
  EXPECT_EQ(j.Out.rfind('{', 0), 0u) << j.Out;
  EXPECT_EQ(j.Out.find("Setting up"), std::string::npos) << j.Out;
  EXPECT_NE(j.Err.find("[apt] Setting up tool\n"), std::string::npos) << j.Err;
}

// Two real runs: the second waits for the first's lock, says so at once
// naming the first's pid, says it once, and runs after the first is done.
TEST(Feedback, WaitingForTheStateLockIsToldOnce) {
  AptWorld a;
  Sandbox& sb = a.W.Sb;
  auto first = sb.start({"apply", "--no-pull", "-v"});
  ASSERT_TRUE(first->waitForOutput("[apt] Reading package lists...", 60s, true));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"apply", "--no-pull", "--configs-only"},
        std::vector<std::string>{"undo"}}) {
    SCOPED_TRACE(args[0]);
    auto second = sb.start(args);
    std::string line =
        "waiting for another vessin (pid " + std::to_string(first->pid()) + ") to finish\n";
    ASSERT_TRUE(second->waitForOutput(line, 30s));
    // Still waiting, and said only once.
    EXPECT_FALSE(second->waitForOutput("run complete", 1500ms));
    second->signal(SIGINT);
    RunResult r = second->wait(30s);
    EXPECT_EQ(r.Status, 130) << r.Err;
    EXPECT_EQ(count(r.Err, "waiting for another vessin"), 1) << r.Err;
  }
  auto second = sb.start({"apply", "--no-pull", "--configs-only"});
  ASSERT_TRUE(second->waitForOutput("waiting for another vessin (pid ", 30s));
  sb.writeFile(a.Go, "");
  RunResult r1 = first->wait();
  RunResult r2 = second->wait();
  EXPECT_EQ(r1.Status, 0) << r1.Err;
  EXPECT_EQ(r2.Status, 0) << r2.Err;
  EXPECT_EQ(count(r2.Err, "waiting for another vessin"), 1) << r2.Err;
  EXPECT_NE(r2.Err.find("run complete"), std::string::npos) << r2.Err;
}

}  // namespace
}  // namespace vessin::e2e
