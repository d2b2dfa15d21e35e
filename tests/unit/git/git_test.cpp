#include "git/git.hpp"

#include <git2.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fsys.hpp"
#include "log/console.hpp"
#include "support/recording_runner.hpp"
#include "support/temp_dir.hpp"

// libgit2 1.5 loses the regular-expression match data it makes while creating
// a remote (pcre2 match data that is never freed); the leak checker of the
// sanitizer build must not count that against us.
// The sanitizer runtime looks this hook up by its reserved name.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "leak:libpcre2-8.so\n";
}

namespace vessin::git {
namespace {

struct LogCapture {
  std::string Text;
  log::Logger logger() {
    return log::Logger(log::newHandler(
        [this](std::string_view line) {
          Text += line;
          return core::ok();
        },
        log::kDebug, false));
  }
};

// A loopback HTTP server that answers every request with 401 and a Basic
// challenge, keeping each request's header block.
class ChallengeServer {
 public:
  explicit ChallengeServer(std::function<void()> onRequest = {})
      : onRequest_(std::move(onRequest)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_, 8) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || pipe(stop_) != 0) {
      ADD_FAILURE() << "cannot start the test server";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ChallengeServer() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listen_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }
  std::string url(const std::string& rest) const {
    return "http://127.0.0.1:" + std::to_string(port_) + rest;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      if (onRequest_) onRequest_();
      const std::string resp =
          "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"t\"\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(c, resp.data(), resp.size());
      close(c);
    }
  }

  std::function<void()> onRequest_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

// Every test gets git without system or global configuration and with a fixed
// identity; the in-process client gets empty configuration search paths.
class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setEnv("GIT_CONFIG_NOSYSTEM", "1");
    setEnv("GIT_CONFIG_GLOBAL", "/dev/null");
    setEnv("GIT_TERMINAL_PROMPT", "0");
    for (const char* who : {"AUTHOR", "COMMITTER"}) {
      setEnv(std::string("GIT_") + who + "_NAME", "Test");
      setEnv(std::string("GIT_") + who + "_EMAIL", "test@example.com");
    }
    git_libgit2_init();
    const std::string empty = dir_.path() + "/no-config";
    for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL,
                      GIT_CONFIG_LEVEL_PROGRAMDATA}) {
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, empty.c_str());
    }
  }
  void TearDown() override {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
    git_libgit2_shutdown();
  }

  void setEnv(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }

  // Runs git with the arguments; a failure fails the test. Returns stdout.
  std::string run(std::vector<std::string> args) {
    run::Options o;
    o.Name = "git";
    o.Args = std::move(args);
    auto [res, st] = run::OS().Run(core::Context::background(), o);
    EXPECT_TRUE(st) << st.error().message();
    return res.Stdout;
  }
  std::string in(const std::string& repo, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", repo});
    return run(std::move(args));
  }
  void commitFile(const std::string& repo, const std::string& rel, const std::string& content) {
    dir_.write(repo.substr(dir_.path().size() + 1) + "/" + rel, content);
    in(repo, {"add", "--", rel});
    in(repo, {"commit", "-q", "-m", "write " + rel});
  }
  // A repository with README on main and dev.txt on dev; main is checked out.
  std::string makeOrigin() {
    std::string origin = dir_ / "origin";
    run({"init", "-q", "-b", "main", origin});
    commitFile(origin, "README", "main\n");
    in(origin, {"checkout", "-q", "-b", "dev"});
    commitFile(origin, "dev.txt", "dev\n");
    in(origin, {"checkout", "-q", "main"});
    return origin;
  }
  std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);)
      out.push_back(l);
    return out;
  }

  testing::TempDir dir_;
  core::Context ctx_ = core::Context::background();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(GitTest, CloneDefaultBranchOrOnlyTheNamedOne) {
  const std::string origin = makeOrigin();
  struct Case {
    const char* Name;
    std::string Url;
    std::string Branch;
    std::string WantHead;
    std::vector<std::string> WantRemoteRefs;
  };
  const std::vector<std::string> all = {"refs/remotes/origin/HEAD", "refs/remotes/origin/dev",
                                        "refs/remotes/origin/main"};
  const Case cases[] = {
      {"file URL, default branch", "file://" + origin, "", "main", all},
      {"plain path, default branch", origin, "", "main", all},
      {"file URL, one branch", "file://" + origin, "dev", "dev", {"refs/remotes/origin/dev"}},
      {"plain path, one branch", origin, "dev", "dev", {"refs/remotes/origin/dev"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string dest = dir_ / ("clone" + std::to_string(n++));
    LogCapture log;
    Git g{log.logger(), nullptr};
    core::Status st = g.Clone(ctx_, c.Url, dest, c.Branch, "");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(in(dest, {"symbolic-ref", "HEAD"}), "refs/heads/" + c.WantHead + "\n");
    EXPECT_EQ(lines(in(dest, {"for-each-ref", "--format=%(refname)", "refs/remotes"})),
              c.WantRemoteRefs);
    EXPECT_EQ(in(dest, {"remote", "get-url", "origin"}), c.Url + "\n");
    // The checked-out branch tracks its remote branch, so a later pull works.
    EXPECT_EQ(in(dest, {"rev-parse", "--abbrev-ref", "@{upstream}"}),
              "origin/" + c.WantHead + "\n");
    EXPECT_EQ(in(dest, {"status", "--porcelain"}), "");
    EXPECT_EQ(core::fsys::exists(dest + "/dev.txt"), c.WantHead == "dev");
    EXPECT_EQ(log.Text, "[vessin] INFO git clone url=" + c.Url + " path=" + dest +
                            " branch=" + (c.Branch.empty() ? "\"\"" : c.Branch) + "\n");
  }
}

TEST_F(GitTest, CloneFailures) {
  const std::string origin = makeOrigin();
  struct Case {
    const char* Name;
    std::string Url;
    std::string Branch;
  };
  const Case cases[] = {
      {"branch that does not exist", "file://" + origin, "nope"},
      {"branch name that is no reference", "file://" + origin, "a:b"},
      {"repository that does not exist", "file://" + (dir_ / "missing"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string dest = dir_ / "failed";
    core::Status st = Git{}.Clone(ctx_, c.Url, dest, c.Branch, "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("git clone " + c.Url + ": ", 0), 0u)
        << st.error().message();
    EXPECT_FALSE(core::fsys::exists(dest + "/.git"));
  }
}

TEST_F(GitTest, CloneStopsWhenContextEnds) {
  const std::string origin = makeOrigin();
  auto cancelled = ctx_.withCancel();
  cancelled.cancel();
  core::Status st = Git{}.Clone(cancelled, "file://" + origin, dir_ / "c", "", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "git clone file://" + origin + ": context canceled");
  EXPECT_TRUE(core::isCancelled(st.error()));
  EXPECT_FALSE(core::fsys::exists(dir_ / "c"));

  // Cancelled while the remote is being asked for credentials.
  auto live = ctx_.withCancel();
  ChallengeServer server([&] { live.cancel(); });
  const std::string url = server.url("/repo.git");
  st = Git{}.Clone(live, url, dir_ / "d", "", "token");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "git clone " + url + ": context canceled");
  EXPECT_TRUE(core::isCancelled(st.error()));
}

TEST_F(GitTest, CloneSendsTokenAsBasicAuthAndNeverLogsIt) {
  struct Case {
    const char* Name;
    std::string Token;
    std::vector<std::optional<std::string>> WantAuth;  // Authorization header per request
  };
  const Case cases[] = {
      {"token", "s3cret", {std::nullopt, "Basic eDpzM2NyZXQ="}},
      {"no token", "", {std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ChallengeServer server;
    const std::string url = server.url("/private.git");
    LogCapture log;
    core::Status st = Git{log.logger(), nullptr}.Clone(ctx_, url, dir_ / "p", "", c.Token);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("git clone " + url + ": ", 0), 0u);
    std::vector<std::optional<std::string>> auth;
    for (const auto& req : server.requests()) {
      auto at = req.find("\r\nAuthorization: ");
      if (at == std::string::npos) {
        auth.emplace_back(std::nullopt);
      } else {
        at += 17;
        auth.emplace_back(req.substr(at, req.find("\r\n", at) - at));
      }
    }
    EXPECT_EQ(auth, c.WantAuth);
    EXPECT_NE(log.Text.find("git clone url=" + url), std::string::npos);
    if (!c.Token.empty()) {
      EXPECT_EQ(log.Text.find(c.Token), std::string::npos);
      EXPECT_EQ(st.error().message().find(c.Token), std::string::npos);
    }
  }
}

TEST_F(GitTest, SetRemoteURLLeavesExactlyOneURL) {
  const std::string repo = dir_ / "repo";
  run({"init", "-q", "-b", "main", repo});
  in(repo, {"remote", "add", "origin", "https://example.com/a.git"});
  in(repo, {"config", "--add", "remote.origin.url", "https://example.com/b.git"});
  LogCapture log;
  core::Status st =
      Git{log.logger(), nullptr}.SetRemoteURL(repo, "origin", "git@example.com:u/a.git");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(in(repo, {"config", "--get-all", "remote.origin.url"}), "git@example.com:u/a.git\n");
  EXPECT_EQ(in(repo, {"config", "--get-all", "remote.origin.fetch"}),
            "+refs/heads/*:refs/remotes/origin/*\n");
  EXPECT_EQ(log.Text,
            "[vessin] INFO git remote set-url name=origin url=git@example.com:u/a.git "
            "path=" +
                repo + "\n");
}

TEST_F(GitTest, SetRemoteURLFailures) {
  const std::string repo = dir_ / "repo";
  run({"init", "-q", "-b", "main", repo});
  in(repo, {"remote", "add", "origin", "https://example.com/a.git"});
  dir_.write("repo/sub/f", "");
  const std::string configBefore = dir_.read("repo/.git/config");
  struct Case {
    const char* Name;
    std::string Path;
    std::string Remote;
    std::string WantPrefix;
  };
  const Case cases[] = {
      {"missing remote", repo, "upstream", "remote \"upstream\" not configured in " + repo},
      {"remote name is a prefix of another", repo, "orig",
       "remote \"orig\" not configured in " + repo},
      {"not a repository", dir_ / "none", "origin", "open " + (dir_ / "none") + ": "},
      {"no search in parent directories", repo + "/sub", "origin", "open " + repo + "/sub: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    LogCapture log;
    core::Status st = Git{log.logger(), nullptr}.SetRemoteURL(c.Path, c.Remote, "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind(c.WantPrefix, 0), 0u) << st.error().message();
    EXPECT_EQ(log.Text, "");
  }
  EXPECT_EQ(dir_.read("repo/.git/config"), configBefore);
}

TEST_F(GitTest, PullFastForwardsOnly) {
  const std::string origin = makeOrigin();
  const std::string work = dir_ / "work";
  run({"clone", "-q", origin, work});
  commitFile(origin, "new.txt", "new\n");
  LogCapture log;
  Git g{log.logger(), nullptr};
  ASSERT_TRUE(g.Pull(ctx_, work));
  EXPECT_EQ(dir_.read("work/new.txt"), "new\n");
  EXPECT_EQ(log.Text, "[vessin] INFO git pull path=" + work + "\n");

  // Both sides move on: no fast-forward, no merge.
  commitFile(origin, "theirs.txt", "t\n");
  commitFile(work, "mine.txt", "m\n");
  const std::string head = in(work, {"rev-parse", "HEAD"});
  core::Status st = g.Pull(ctx_, work);
  ASSERT_FALSE(st);
  const std::string msg = st.error().message();
  // One line naming the way out, not git's advice.
  EXPECT_EQ(msg, "git pull " + work +
                     ": cannot fast-forward: this checkout has commits the remote does not have; "
                     "run `git -C " +
                     work + " pull --rebase && git -C " + work + " push`");
  EXPECT_EQ(in(work, {"rev-parse", "HEAD"}), head);
  EXPECT_TRUE(g.Diverged(ctx_, work));

  // Without local commits, a failure keeps git's own words.
  in(work, {"reset", "-q", "--hard", "HEAD~1"});
  dir_.write("work/theirs.txt", "in the way\n");
  st = g.Pull(ctx_, work);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("git pull " + work + ": git: exit 1: ", 0), 0u)
      << st.error().message();
  EXPECT_FALSE(g.Diverged(ctx_, work));
}

TEST_F(GitTest, PullNeedsAWorkingTree) {
  testing::RecordingRunner rec;
  Git g{{}, &rec};
  const std::string plain = dir_ / "plain";
  dir_.write("plain/f", "");
  core::Status st = g.Pull(ctx_, plain);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "git pull " + plain + ": not a git working tree: stat " + plain +
                                      "/.git: no such file or directory");
  EXPECT_TRUE(core::isNotExist(st.error()));
  EXPECT_TRUE(rec.calls().empty());

  // A .git file (a linked working tree) is accepted.
  dir_.write("linked/.git", "gitdir: /elsewhere\n");
  ASSERT_TRUE(g.Pull(ctx_, dir_ / "linked"));
  EXPECT_EQ(rec.commandLines(),
            std::vector<std::string>{"git -C " + (dir_ / "linked") + " pull --ff-only"});
}

TEST_F(GitTest, CommandsRunWithExactArgumentsAndPlainOptions) {
  testing::RecordingRunner rec;
  LogCapture log;
  Git g{log.logger(), &rec};
  const std::string p = "/repo";
  ASSERT_TRUE(g.Commit(ctx_, p, "add foo", {"apps/foo/app.yaml", "profiles/p.yaml"}));
  ASSERT_TRUE(g.Commit(ctx_, p, "remove foo", {}));
  ASSERT_TRUE(g.Push(ctx_, p));
  ASSERT_TRUE(g.RemoveTree(ctx_, dir_.path(), "apps/gone"));
  // Only paths that exist are added (none here); the commit names them all.
  EXPECT_EQ(rec.commandLines(), (std::vector<std::string>{
                                    "git -C /repo commit -m add foo -- apps/foo/app.yaml "
                                    "profiles/p.yaml",
                                    "git -C /repo commit -m remove foo",
                                    "git -C /repo push",
                                    "git -C " + dir_.path() + " rm -r -- apps/gone",
                                }));
  EXPECT_EQ(rec.calls()[0].Args[4], "add foo");  // the message is one argument
  for (const auto& o : rec.calls()) {
    EXPECT_EQ(o.Stdin, run::StdinNone);
    EXPECT_TRUE(o.Env.empty());
    EXPECT_FALSE(o.Stream);
  }
  EXPECT_EQ(log.Text,
            "[vessin] INFO git commit message=\"add foo\" path=/repo\n"
            "[vessin] INFO git commit message=\"remove foo\" path=/repo\n"
            "[vessin] INFO git push path=/repo\n");
}

TEST_F(GitTest, RunnerFailuresAreWrapped) {
  struct Case {
    const char* Name;
    std::function<core::Status(const Git&)> Call;
    std::string Want;
  };
  const Case cases[] = {
      {"add", [&](const Git& g) { return g.Commit(ctx_, dir_.path(), "m", {"."}); },
       "git add: git: exit 1: boom"},
      {"commit", [&](const Git& g) { return g.Commit(ctx_, "/r", "m", {}); },
       "git commit: git: exit 1: boom"},
      {"push", [&](const Git& g) { return g.Push(ctx_, "/r"); }, "git push /r: git: exit 1: boom"},
      {"rm", [&](const Git& g) { return g.RemoveTree(ctx_, "/r", "apps/x"); },
       "git rm -r apps/x: git: exit 1: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::RecordingRunner rec;
    rec.pushFailure("git", 1, "boom");
    core::Status st = c.Call(Git{{}, &rec});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.Want);
    EXPECT_EQ(rec.calls().size(), 1u);
  }
}

TEST_F(GitTest, CommitWithAndWithoutPaths) {
  const std::string repo = dir_ / "repo";
  run({"init", "-q", "-b", "main", repo});
  commitFile(repo, "README", "r\n");
  dir_.write("repo/a.txt", "a\n");
  dir_.write("repo/b.txt", "b\n");
  Git g;
  ASSERT_TRUE(g.Commit(ctx_, repo, "add a", {"a.txt"}));
  EXPECT_EQ(in(repo, {"log", "-1", "--format=%s"}), "add a\n");
  EXPECT_EQ(in(repo, {"show", "--name-only", "--format=", "HEAD"}), "a.txt\n");
  EXPECT_EQ(in(repo, {"status", "--porcelain"}), "?? b.txt\n");

  in(repo, {"add", "b.txt"});
  ASSERT_TRUE(g.Commit(ctx_, repo, "staged b", {}));
  EXPECT_EQ(in(repo, {"show", "--name-only", "--format=%s", "HEAD"}), "staged b\n\nb.txt\n");

  // Staged work stays staged and out of a commit that names its paths; a
  // path removed from disk is committed as removed.
  dir_.write("repo/b.txt", "b2\n");
  in(repo, {"add", "b.txt"});
  std::filesystem::remove(std::string(dir_ / "repo/a.txt"));
  dir_.write("repo/c.txt", "c\n");
  ASSERT_TRUE(g.Commit(ctx_, repo, "c and a", {"c.txt", "a.txt"}));
  EXPECT_EQ(in(repo, {"show", "--name-status", "--format=", "HEAD"}), "D\ta.txt\nA\tc.txt\n");
  EXPECT_EQ(in(repo, {"status", "--porcelain"}), "M  b.txt\n");

  core::Status st = g.Commit(ctx_, repo, "m", {"missing.txt"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "git commit: git: exit 1: error: pathspec 'missing.txt' did not match any file(s) "
            "known to git");
  in(repo, {"commit", "-q", "-m", "b2"});
  st = g.Commit(ctx_, repo, "nothing", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("git commit: git: exit 1: ", 0), 0u) << st.error().message();
}

TEST_F(GitTest, PushToLocalBareRemote) {
  const std::string origin = makeOrigin();
  const std::string bare = dir_ / "remote.git";
  run({"clone", "-q", "--bare", origin, bare});
  const std::string work = dir_ / "work";
  run({"clone", "-q", bare, work});
  commitFile(work, "pushed.txt", "p\n");
  Git g;
  ASSERT_TRUE(g.Push(ctx_, work));
  EXPECT_EQ(in(bare, {"rev-parse", "main"}), in(work, {"rev-parse", "HEAD"}));

  // The remote moved on meanwhile: the push is rejected.
  const std::string other = dir_ / "other";
  run({"clone", "-q", bare, other});
  commitFile(other, "o.txt", "o\n");
  in(other, {"push", "-q"});
  commitFile(work, "late.txt", "l\n");
  core::Status st = g.Push(ctx_, work);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("git push " + work + ": git: exit 1: ", 0), 0u)
      << st.error().message();
}

TEST_F(GitTest, RemoveTreeDeletesIgnoredAndUntrackedFilesToo) {
  const std::string repo = dir_ / "repo";
  run({"init", "-q", "-b", "main", repo});
  commitFile(repo, ".gitignore", "*.log\n");
  commitFile(repo, "apps/x/app.yaml", "name: x\n");
  commitFile(repo, "apps/y/app.yaml", "name: y\n");
  dir_.write("repo/apps/x/debug.log", "ignored\n");
  dir_.write("repo/apps/x/notes.txt", "untracked\n");
  Git g;
  ASSERT_TRUE(g.RemoveTree(ctx_, repo, "apps/x"));
  EXPECT_FALSE(core::fsys::exists(repo + "/apps/x"));
  EXPECT_TRUE(core::fsys::exists(repo + "/apps/y/app.yaml"));
  EXPECT_EQ(in(repo, {"status", "--porcelain"}), "D  apps/x/app.yaml\n");

  // Nothing tracked there: git rm fails and nothing is deleted.
  dir_.write("repo/apps/z/notes.txt", "untracked\n");
  core::Status st = g.RemoveTree(ctx_, repo, "apps/z");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "git rm -r apps/z: git: exit 128: fatal: pathspec 'apps/z' did not match any files");
  EXPECT_TRUE(core::fsys::exists(repo + "/apps/z/notes.txt"));
}

}  // namespace
}  // namespace vessin::git
