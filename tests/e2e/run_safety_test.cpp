// Runs that must never go on after an interrupt, never hang with the lock
// held, never move the checkout under another run and never report a failure
// as success; and the places where what vessin reports must match what it does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/repo_world.hpp"
#include "state/state.hpp"
#include "support/archive_builder.hpp"
#include "support/http_server.hpp"

namespace vessin::e2e {
namespace {

using namespace std::chrono_literals;
using vessin::testing::HttpResponse;
using vessin::testing::HttpServer;

// Holds the state lock the way a running vessin does: flock on the lock
// file, with the holder's pid written into it.
class HeldLock {
 public:
  explicit HeldLock(const Sandbox& sb) {
    std::filesystem::create_directories(sb.stateHome() + "/vessin");
    fd_ = ::open((sb.statePath() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    std::string pid = std::to_string(::getpid()) + "\n";
    EXPECT_EQ(::ftruncate(fd_, 0), 0);
    EXPECT_EQ(::pwrite(fd_, pid.data(), pid.size(), 0), static_cast<ssize_t>(pid.size()));
  }
  ~HeldLock() { release(); }
  void release() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string waitingLine() {
  return "waiting for another vessin (pid " + std::to_string(::getpid()) + ") to finish";
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Backups (".vessin-backup-…") anywhere below root.
std::vector<std::string> backupsBelow(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (contains(it->path().filename().string(), ".vessin-backup-")) {
      out.push_back(it->path().string());
    }
  }
  return out;
}

std::vector<std::string> pendingHandlers(const Sandbox& sb) {
  std::vector<std::string> out;
  auto store = state::Load(sb.statePath());
  EXPECT_TRUE(store) << store.error().message();
  if (!store) return out;
  for (const auto& p : (*store)->PendingHandlers())
    out.push_back(p.App + "/" + p.Name);
  return out;
}

// Ctrl-C while a writer waits for the lock ends it with nothing changed, and
// the wait names the process it waits for.
TEST(RunSafety, InterruptWhileWaitingForTheLockChangesNothing) {
  RepoWorld w(
      {{"profiles/work.yaml", "applications: [a]\n"},
       {"apps/a/app.yaml", "configs:\n    - strategy: copy\n      src: f\n      dst: ~/f\n"},
       {"apps/a/f", "f\n"}});
  // An orphan for prune to delete.
  std::string orphan = w.Sb.writeFile(w.Sb.home() + "/.orphan", "mine\n");
  {
    state::Store store(w.Sb.statePath());
    store.Set(orphan, state::FileEntry{"0", "copy", "gone", {}});
    ASSERT_TRUE(store.Save());
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"prune", "--yes"},
        std::vector<std::string>{"apply", "--configs-only", "--no-pull"}}) {
    SCOPED_TRACE(args[0]);
    HeldLock lock(w.Sb);
    auto p = w.Sb.start(args);
    ASSERT_TRUE(p->waitForOutput(waitingLine(), 10s));
    p->signal(SIGINT);
    RunResult r = p->wait(20s);
    lock.release();
    EXPECT_EQ(r.Status, 130) << r.Err;
    EXPECT_TRUE(contains(r.Err, "vessin: cancelled\n")) << r.Err;
    EXPECT_TRUE(w.Sb.exists(orphan));
    EXPECT_FALSE(w.Sb.exists(w.Sb.home() + "/f"));
  }
  auto store = state::Load(w.Sb.statePath());
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->Files().count(orphan), 1u);
}

// Commands that pull take the lock first, so a run in progress never sees
// HEAD move; once the lock is free they pull.
TEST(RunSafety, PullWaitsForTheLock) {
  RepoWorld w(
      {{"profiles/work.yaml", "applications: [a]\n"},
       {"apps/a/app.yaml", "configs:\n    - strategy: copy\n      src: f\n      dst: ~/f\n"},
       {"apps/a/f", "one\n"}});
  std::string other = w.Sb.root() + "/other";
  w.run({"git", "clone", "-q", w.Remote, other});
  w.run({"git", "-C", other, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q",
         "--allow-empty", "-m", "next"});
  w.run({"git", "-C", other, "push", "-q", "origin", "main"});
  std::string before = w.git({"rev-parse", "HEAD"});
  before.pop_back();  // the line feed

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"apply", "--configs-only"},
        std::vector<std::string>{"update", "--no-packages", "--no-system", "--no-custom"}}) {
    SCOPED_TRACE(args[0]);
    w.git({"reset", "-q", "--hard", before});
    HeldLock lock(w.Sb);
    auto p = w.Sb.start(args);
    ASSERT_TRUE(p->waitForOutput(waitingLine(), 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(w.git({"rev-parse", "HEAD"}), before + "\n");
    lock.release();
    RunResult r = p->wait(60s);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(w.git({"log", "-1", "--format=%s"}), "next\n");
  }
}

// A download that stops sending fails as stalled instead of hanging with the
// lock held; the environment shortens the limit.
TEST(RunSafety, StalledDownloadFails) {
  HttpServer server;
  server.route("/stuck.bin", HttpResponse::endlessBody(500ms));
  RepoWorld w({{"profiles/work.yaml", "applications: [a]\n"},
               {"apps/a/app.yaml", "configs:\n    - strategy: download\n      url: " +
                                       server.url("/stuck.bin") + "\n      dst: ~/stuck.bin\n"}});
  w.Sb.setEnv("VESSIN_FETCH_STALL_SECONDS", "2");
  auto start = std::chrono::steady_clock::now();
  RunResult r = w.Sb.run({"apply", "--configs-only", "--no-pull"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(r.Status, 1) << r.Err;
  EXPECT_TRUE(contains(r.Err, "fetch " + server.url("/stuck.bin") + ": stalled")) << r.Err;
  EXPECT_FALSE(w.Sb.exists(w.Sb.home() + "/stuck.bin"));
  server.stop();
}

// A handler owed a run fires on the next run that reaches the handler phase,
// whether it was left by a failed run or failed itself, and a failed handler
// fails the run.
TEST(RunSafety, HandlersStayPendingUntilTheyRunWell) {
  std::string h = "    h:\n        run: echo fired >> \"$HOME/fired\"; test ! -e \"$HOME/fail\"\n";
  RepoWorld w(
      {{"profiles/work.yaml", "applications: [a, b]\n"},
       {"apps/a/app.yaml",
        "configs:\n    - strategy: copy\n      src: f\n      dst: ~/a.conf\n"
        "      notify: [h]\nhandlers:\n" +
            h},
       {"apps/a/f", "1\n"},
       {"apps/b/app.yaml", "configs:\n    - strategy: copy\n      src: f\n      dst: ~/b.conf\n"},
       {"apps/b/f", "b\n"}});
  const std::vector<std::string> apply{"apply", "--configs-only", "--no-pull"};
  auto fired = [&] {
    return w.Sb.exists("home/fired") ? w.Sb.readFile("home/fired") : std::string();
  };
  ASSERT_EQ(w.Sb.run(apply).Status, 0);
  ASSERT_EQ(fired(), "fired\n");

  // a changes while b's file was edited by hand: the run fails, h waits.
  w.Sb.writeFile(w.Repo + "/apps/a/f", "2\n");
  w.Sb.writeFile("home/b.conf", "edited\n");
  RunResult r = w.Sb.run(apply);
  EXPECT_EQ(r.Status, 1) << r.Err;
  EXPECT_EQ(fired(), "fired\n");
  EXPECT_EQ(pendingHandlers(w.Sb), std::vector<std::string>{"a/h"});

  // b mended: h fires once although a's file is unchanged now.
  std::filesystem::remove(w.Sb.home() + "/b.conf");
  r = w.Sb.run(apply);
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(fired(), "fired\nfired\n");
  EXPECT_TRUE(pendingHandlers(w.Sb).empty());

  // h itself fails: exit 1, and it fires again on every run until it works.
  w.Sb.writeFile(w.Repo + "/apps/a/f", "3\n");
  w.Sb.writeFile("home/fail", "");
  r = w.Sb.run(apply);
  EXPECT_EQ(r.Status, 1) << r.Err;
  EXPECT_TRUE(contains(r.Err, "handler \"h\" of app \"a\" failed")) << r.Err;
  EXPECT_EQ(pendingHandlers(w.Sb), std::vector<std::string>{"a/h"});
  std::filesystem::remove(w.Sb.home() + "/fail");
  EXPECT_EQ(w.Sb.run(apply).Status, 0);
  EXPECT_EQ(w.Sb.run(apply).Status, 0);
  EXPECT_EQ(fired(), "fired\nfired\nfired\nfired\n");
  EXPECT_TRUE(pendingHandlers(w.Sb).empty());
}

// What the last run wrote is replaced when its item changes shape or a link
// is retargeted, without --force; what someone else put there is not.
TEST(RunSafety, ShapeChangesReplaceOwnFilesWithoutForce) {
  RepoWorld w({{"profiles/work.yaml", "applications: [a]\n"},
               {"apps/a/one", "one\n"},
               {"apps/a/two", "two {{ \"t\" }}\n"}});
  const std::string dst = w.Sb.home() + "/rc";
  auto item = [&](const std::string& strategy, const std::string& src) {
    w.Sb.writeFile(w.Repo + "/apps/a/app.yaml", "configs:\n    - strategy: " + strategy +
                                                    "\n      src: " + src + "\n      dst: ~/rc\n");
  };
  auto linkTarget = [&] {
    std::error_code ec;
    return std::filesystem::read_symlink(dst, ec).string();
  };
  const std::vector<std::string> apply{"apply", "--configs-only", "--no-pull"};
  struct Step {
    const char* Strategy;
    const char* Src;
    const char* Want;  // the link's target below the app, or the file's content
  };
  for (const Step& s : {Step{"symlink", "one", "one"}, Step{"copy", "one", "=one\n"},
                        Step{"symlink", "one", "one"}, Step{"symlink", "two", "two"},
                        Step{"template", "two", "=two t\n"}, Step{"symlink", "one", "one"}}) {
    SCOPED_TRACE(std::string(s.Strategy) + " " + s.Src);
    item(s.Strategy, s.Src);
    RunResult r = w.Sb.run(apply);
    ASSERT_EQ(r.Status, 0) << r.Err;
    if (s.Want[0] == '=') {
      EXPECT_EQ(linkTarget(), "");
      EXPECT_EQ(w.Sb.readFile(dst), s.Want + 1);
    } else {
      EXPECT_EQ(linkTarget(), w.Repo + "/apps/a/" + s.Want);
    }
  }
  EXPECT_TRUE(backupsBelow(w.Sb.home()).empty());

  // A link retargeted by hand is not the last run's work.
  std::filesystem::remove(dst);
  std::filesystem::create_symlink(w.Sb.root() + "/elsewhere", dst);
  item("copy", "one");
  RunResult r = w.Sb.run(apply);
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(contains(r.Err, "refusing to replace symlink at " + dst)) << r.Err;
  EXPECT_EQ(linkTarget(), w.Sb.root() + "/elsewhere");
}

// Orphans are the recorded files the current items no longer produce, leaves
// of a tree or an archive included, even below a destination as broad as
// the home directory; apply warns about the same ones prune offers, and a
// narrowed apply about none outside its selection.
TEST(RunSafety, DroppedLeavesAreOrphans) {
  using vessin::testing::buildArchive;
  HttpServer server;
  server.route("/v1.tar",
               HttpResponse::ok(buildArchive("tar", {{"keep", "k\n"}, {"drop", "d\n"}})));
  server.route("/v2.tar", HttpResponse::ok(buildArchive("tar", {{"keep", "k2\n"}})));
  auto pkgItem = [&](const std::string& v) {
    return "configs:\n    - strategy: unarchive\n      url: " + server.url("/" + v + ".tar") +
           "\n      dst: ~/opt\n";
  };
  RepoWorld w({{"profiles/work.yaml", "applications: [dots, pkg]\n"},
               {"apps/dots/app.yaml",
                "configs:\n    - strategy: copy\n      src: home\n      dst: \"~\"\n"},
               {"apps/dots/home/.keeprc", "k\n"},
               {"apps/dots/home/.config/gone.conf", "g\n"},
               {"apps/pkg/app.yaml", pkgItem("v1")}});
  const std::vector<std::string> apply{"apply", "--configs-only", "--no-pull"};
  RunResult r = w.Sb.run(apply);
  ASSERT_EQ(r.Status, 0) << r.Err;
  ASSERT_TRUE(w.Sb.exists("home/opt/drop"));

  std::filesystem::remove(w.Repo + "/apps/dots/home/.config/gone.conf");
  w.Sb.writeFile(w.Repo + "/apps/pkg/app.yaml", pkgItem("v2"));
  const std::string gone = w.Sb.home() + "/.config/gone.conf";
  const std::string drop = w.Sb.home() + "/opt/drop";
  r = w.Sb.run(apply);
  ASSERT_EQ(r.Status, 0) << r.Err;
  for (const std::string& path : {gone, drop}) {
    EXPECT_TRUE(contains(r.Err, "orphan: managed file no longer declared path=" + path)) << r.Err;
  }
  r = w.Sb.run({"apply", "--configs-only", "--no-pull", "--only", "pkg"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(contains(r.Err, "path=" + drop)) << r.Err;
  EXPECT_FALSE(contains(r.Err, "path=" + gone)) << r.Err;

  r = w.Sb.run({"prune", "--yes"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(contains(r.Err, "2 orphan(s):\n  " + gone + "  (was managed by dots)\n  " + drop +
                                  "  (was managed by pkg)\n"))
      << r.Err;
  EXPECT_TRUE(contains(r.Err, "pruned 2, kept 0\n")) << r.Err;
  EXPECT_FALSE(w.Sb.exists(gone));
  EXPECT_FALSE(w.Sb.exists(drop));
  EXPECT_EQ(w.Sb.readFile("home/.keeprc"), "k\n");
  EXPECT_EQ(w.Sb.readFile("home/opt/keep"), "k2\n");
  server.stop();
}

// A fragment that asks on the terminal shows its question while it waits.
TEST(RunSafety, UpdateFragmentPromptIsVisible) {
  Sandbox sb;
  sb.writeFile("home/.config/update-commands.d/token.conf",
               "printf 'Token please: ' && read t && echo \"got $t\" ; a token\n");
  const std::vector<std::string> args{"update", "--no-pull", "--no-packages", "--no-system"};
  Sandbox::Interrupted waiting = sb.interruptAtPrompt(args, "Token please: ", true);
  EXPECT_TRUE(waiting.Prompted) << waiting.Result.Out << waiting.Result.Err;
  EXPECT_EQ(waiting.Result.Status, 130);

  RunResult r = sb.run(args, "abc\n");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(contains(r.Out, "Token please: ")) << r.Out;
  EXPECT_TRUE(contains(r.Out, "got abc\n")) << r.Out;
}

// plan names the destinations of for_each entries as apply writes them.
TEST(RunSafety, PlanShowsRenderedForEachDestinations) {
  RepoWorld w({{"profiles/work.yaml", "applications: [inc]\nvars:\n    host: box\n"},
               {"apps/inc/app.yaml",
                "vars:\n    dirs:\n        x: ~/inc-x\n        y: ~/inc-y\n"
                "configs:\n    - strategy: template\n      src: inc.tmpl\n"
                "      dst: \"{{ .dir }}/{{.host}}.inc\"\n"
                "      for_each:\n          var: dirs\n          key_as: name\n"
                "          value_as: dir\n"},
               {"apps/inc/inc.tmpl", "{{ .name }}\n"}});
  RunResult plan = w.Sb.run({"plan"});
  ASSERT_EQ(plan.Status, 0) << plan.Err;
  RunResult r = w.Sb.run({"apply", "--configs-only", "--no-pull"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  for (const char* name : {"x", "y"}) {
    std::string path = w.Sb.home() + "/inc-" + name + "/box.inc";
    EXPECT_EQ(w.Sb.readFile(path), std::string(name) + "\n");
    EXPECT_TRUE(contains(plan.Out, "   " + path + "\n")) << plan.Out;
  }
  EXPECT_FALSE(contains(plan.Out, "{{")) << plan.Out;
}

// One ustar member whose name is taken byte for byte.
std::string rawTar(const std::string& name, const std::string& body) {
  std::string h(512, '\0');
  auto put = [&](std::size_t at, const std::string& text) { h.replace(at, text.size(), text); };
  auto octal = [](std::size_t v, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*zo", width - 1, v);
    return std::string(buf);
  };
  put(0, name);
  put(100, octal(0644, 8));
  put(108, octal(0, 8));
  put(116, octal(0, 8));
  put(124, octal(body.size(), 12));
  put(136, octal(0, 12));
  put(148, "        ");
  put(156, "0");
  put(257, std::string("ustar\0", 6));
  put(263, "00");
  unsigned sum = 0;
  for (char c : h)
    sum += static_cast<unsigned char>(c);
  put(148, octal(sum, 7) + std::string(1, '\0'));
  std::string out = h + body + std::string((512 - body.size() % 512) % 512, '\0');
  return out + std::string(1024, '\0');
}

// A tar entry named in Latin-1 is refused by name before anything is
// written, so the state never records a name that cannot be found again.
TEST(RunSafety, Latin1ArchiveNameIsRefused) {
  HttpServer server;
  server.route("/latin1.tar", HttpResponse::ok(rawTar("caf\xe9.txt", "x\n")));
  RepoWorld w({{"profiles/work.yaml", "applications: [pkg]\n"},
               {"apps/pkg/app.yaml", "configs:\n    - strategy: unarchive\n      url: " +
                                         server.url("/latin1.tar") + "\n      dst: ~/pkg\n"}});
  RunResult r = w.Sb.run({"apply", "--configs-only", "--no-pull"});
  EXPECT_EQ(r.Status, 1) << r.Err;
  EXPECT_TRUE(contains(r.Err, "archive entry \"caf\\xe9.txt\": name is not valid UTF-8")) << r.Err;
  EXPECT_FALSE(w.Sb.exists("home/pkg"));
  auto store = state::Load(w.Sb.statePath());
  ASSERT_TRUE(store);
  EXPECT_TRUE((*store)->Files().empty());
  server.stop();
}

}  // namespace
}  // namespace vessin::e2e
