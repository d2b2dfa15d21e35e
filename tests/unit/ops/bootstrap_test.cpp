#include "ops/bootstrap.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "log/console.hpp"
#include "ops/bootstrap_phase.hpp"
#include "run/runner.hpp"
#include "support/recording_runner.hpp"
#include "support/temp_dir.hpp"

namespace vessin::ops {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable (nullopt: removes it) and restores it on scope exit.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A LineReader over a pipe holding `input`; the write end stays open (so
// reads block) unless closeInput.
class PipeInput {
 public:
  explicit PipeInput(const std::string& input, bool closeInput = true) {
    EXPECT_EQ(::pipe(fds_), 0);
    EXPECT_EQ(::write(fds_[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    if (closeInput) closeWrite();
    Reader = std::make_unique<LineReader>(fds_[0]);
  }
  ~PipeInput() {
    closeWrite();
    ::close(fds_[0]);
  }
  void closeWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  std::unique_ptr<LineReader> Reader;

 private:
  int fds_[2] = {-1, -1};
};

log::Logger capture(const std::shared_ptr<std::string>& out) {
  return log::Logger(log::newHandler(
      [out](std::string_view line) {
        out->append(line);
        return core::ok();
      },
      log::kDebug, false));
}

// Runs git and expects success.
void git(const std::vector<std::string>& args) {
  run::Options o;
  o.Name = "git";
  o.Args = args;
  o.Env = {"GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@example.invalid", "GIT_COMMITTER_NAME=t",
           "GIT_COMMITTER_EMAIL=t@example.invalid", "GIT_CONFIG_NOSYSTEM=1"};
  auto [res, st] = run::defaultRunner().Run(core::Context::background(), o);
  ASSERT_TRUE(st) << st.error().message();
}

// A committed repository at dir with the given files.
void makeRepo(const testing::TempDir& tmp, const std::string& rel,
              const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [name, content] : files)
    tmp.write(rel + "/" + name, content);
  std::string dir = tmp / rel;
  git({"init", "-q", "-b", "main", dir});
  git({"-C", dir, "add", "."});
  git({"-C", dir, "commit", "-q", "-m", "init"});
}

TEST(DeriveSSHURL, Table) {
  struct Case {
    const char* Url;
    const char* Want;  // empty: error
    const char* Error;
  };
  const Case cases[] = {
      {"https://github.com/o/dots", "git@github.com:o/dots.git", ""},
      {"https://github.com/o/dots.git", "git@github.com:o/dots.git", ""},
      {"http://host/group/sub/repo", "git@host:group/sub/repo.git", ""},
      // The HTTPS login is dropped: SSH logs in as git.
      {"https://user@host/o/r", "git@host:o/r.git", ""},
      {"https://user:secret@host/o/r.git", "git@host:o/r.git", ""},
      // A port cannot be carried over: the caller must say.
      {"https://user@host:8443/me/dots.git", "",
       "URL names port 8443; the SSH address cannot be "
       "guessed from it"},
      {"http://host:8080/group/sub/repo", "",
       "URL names port 8080; the SSH address cannot be "
       "guessed from it"},
      {"https://[::1]:8443/o/r", "",
       "URL names port 8443; the SSH address cannot be guessed "
       "from it"},
      {"https://[::1]/o/r", "git@[::1]:o/r.git", ""},
      {"https://user@/o/r", "", "URL missing host/path separator"},
      {"https://github.com/", "", "URL missing host/path separator"},
      {"https://github.com", "", "URL missing host/path separator"},
      {"https:///o/r", "", "URL missing host/path separator"},
      {"git@github.com:o/r.git", "", "not an HTTPS URL"},
      {"file:///srv/r", "", "not an HTTPS URL"},
      {"", "", "not an HTTPS URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    auto got = deriveSSHURL(c.Url);
    if (*c.Want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.Want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.Error);
    }
  }
}

TEST(IsSSHURL, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"git@github.com:o/r.git", true},
      {"ssh://git@h:2222/o/r", true},
      {"host:o/r", true},
      {"https://h/o/r", false},
      {"file:///srv/r", false},
      {"/srv/r", false},
      {"", false},
      {"./a:b", false},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(isSSHURL(url), want) << url;
  }
}

TEST(CloneToken, Table) {
  struct Case {
    const char* Url;
    const char* Given;
    const char* Github;  // GITHUB_TOKEN, null when unset
    std::string Want;    // token, or "error" for a refusal
  };
  const Case cases[] = {
      {"https://github.com/o/r", "", "gh", "gh"},
      {"https://api.github.com/o/r", "", "gh", "gh"},
      {"https://github.com.evil.example/o/r", "", "gh", ""},
      {"https://gitlab.example/o/r", "", "gh", ""},
      {"https://gitlab.example/o/r", "mine", "gh", "mine"},
      {"https://github.com/o/r", "mine", "gh", "mine"},
      {"https://github.com/o/r", "", nullptr, ""},
      {"http://github.com/o/r", "", "gh", "error"},
      {"http://host/o/r", "mine", nullptr, "error"},
      {"http://host/o/r", "", "gh", ""},
      {"file:///srv/r", "", "gh", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Url) + " " + c.Given);
    auto got = cloneToken(c.Url, c.Given, c.Github);
    if (c.Want == "error") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "refusing to send a token over plain http (\"" +
                                           std::string(c.Url) +
                                           "\"); use the repository's https:// URL");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.Want);
    }
  }
}

TEST(ValidateBootstrapURL, Table) {
  const std::string sshHint =
      "; SSH only works after stage 8 rewrites the remote. Use https://... at bootstrap, or pass "
      "--no-rewrite-remote to keep HTTPS";
  struct Case {
    const char* Url;
    std::string Error;
  };
  const Case cases[] = {
      {"https://h/o/r", ""},
      {"http://h/o/r", ""},
      {"file:///srv/r", ""},
      {"git@github.com:o/r.git",
       "bootstrap requires an HTTPS URL (got \"git@github.com:o/r.git\")" + sshHint},
      {"ssh://git@h/o/r", "bootstrap requires an HTTPS URL (got \"ssh://git@h/o/r\")" + sshHint},
      {"ftp://h/r", "unsupported clone URL \"ftp://h/r\" (expected https:// or http://)"},
      {"/srv/r", "unsupported clone URL \"/srv/r\" (expected https:// or http://)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    auto st = validateBootstrapURL(c.Url);
    if (c.Error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.Error);
    }
  }
}

TEST(HasAccountRow, Table) {
  struct Case {
    const char* Out;
    bool Want;
  };
  const Case cases[] = {
      {"URL                 EMAIL          USER ID\n", false},
      {"", false},
      {"\n  \n", false},
      {"URL   EMAIL\nmy.example.com  me@example.invalid  ABC\n", true},
      {"  team.example.com me\n", true},
      {"URL\n   URL-like heading again\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Out);
    EXPECT_EQ(hasAccountRow(c.Out), c.Want);
  }
}

class GatherInputsTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  EnvVar home_{"HOME", tmp_ / "home"};
  std::string configPath_ = tmp_ / "config/vessin/config.yaml";
};

TEST_F(GatherInputsTest, Table) {
  const std::string urlPrompt =
      "config repo URL (HTTPS, e.g. https://github.com/you/dotfiles.git): ";
  const std::string machinePrompt =
      "machine name (must match a file under <repo>/machines/<name>.yaml): ";
  git({"init", "-q", tmp_ / "cloned"});
  ASSERT_EQ(::mkdir((tmp_ / "plain").c_str(), 0755), 0);
  struct Case {
    const char* Name;
    BootstrapFlags Flags;
    std::string Input;
    BootstrapInputs Want;
    std::string Prompts;
    std::string Error;
  };
  const std::string dots = tmp_ / "home/.dotfiles";
  const Case cases[] = {
      {"non-interactive with nothing",
       {.NonInteractive = true},
       "",
       {},
       "",
       "--non-interactive: missing required inputs (repo URL, machine name); pass --repo and "
       "--machine"},
      {"non-interactive on a clone needs only the machine",
       {.RepoPath = tmp_ / "cloned", .NonInteractive = true},
       "",
       {},
       "",
       "--non-interactive: missing required inputs (machine name); pass --repo and --machine"},
      {"flags only: no prompt, default path under home",
       {.Repo = "https://h/o/r", .Machine = "m", .NonInteractive = true},
       "",
       {"https://h/o/r", "m", dots},
       "",
       ""},
      {"home-relative repo path",
       {.Repo = "https://h/o/r", .Machine = "m", .RepoPath = "~/src/dots"},
       "",
       {"https://h/o/r", "m", tmp_ / "home/src/dots"},
       "",
       ""},
      {"both prompts, answers trimmed",
       {},
       "  https://h/o/r \t\n  box  \n",
       {"https://h/o/r", "box", dots},
       urlPrompt + machinePrompt,
       ""},
      {"URL prompt shown even when only the machine is missing; empty answer on a clone",
       {.RepoPath = tmp_ / "cloned"},
       "\nbox\n",
       {"", "box", tmp_ / "cloned"},
       urlPrompt + machinePrompt,
       ""},
      {"empty URL without a clone",
       {.Machine = "m", .RepoPath = tmp_ / "plain"},
       "   \n",
       {},
       urlPrompt,
       "repo URL is required"},
      {"blank machine name",
       {.Repo = "https://h/o/r"},
       "   \n",
       {},
       machinePrompt,
       "machine name is required"},
      {"input ends before the first answer", {}, "", {}, urlPrompt, "read repo URL: EOF"},
      {"last answer without a line feed",
       {},
       "https://h/o/r\nbox",
       {},
       urlPrompt + machinePrompt,
       "read machine name: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    PipeInput in(c.Input);
    std::ostringstream out;
    auto got = gatherInputs(core::Context::background(), configPath_, c.Flags, *in.Reader, out);
    EXPECT_EQ(out.str(), c.Prompts);
    if (c.Error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->RepoURL, c.Want.RepoURL);
      EXPECT_EQ(got->MachineName, c.Want.MachineName);
      EXPECT_EQ(got->RepoPath, c.Want.RepoPath);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.Error);
    }
  }
}

TEST_F(GatherInputsTest, UserConfigurationFillsWhatFlagsLeaveEmpty) {
  git({"init", "-q", tmp_ / "cloned"});
  tmp_.write("config/vessin/config.yaml", "repo:\n  url: https://h/o/from-file\n  path: " +
                                              tmp_ / "cloned" + "\nmachine: from-file\n");
  PipeInput in("");
  std::ostringstream out;
  BootstrapFlags flags;
  flags.Machine = "from-flag";
  flags.NonInteractive = true;
  auto got = gatherInputs(core::Context::background(), configPath_, flags, *in.Reader, out);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->RepoURL, "https://h/o/from-file");
  EXPECT_EQ(got->MachineName, "from-flag");
  EXPECT_EQ(got->RepoPath, tmp_ / "cloned");
  EXPECT_EQ(out.str(), "");
}

TEST_F(GatherInputsTest, RelativeRepoPathCountsFromTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  PipeInput in("");
  std::ostringstream out;
  BootstrapFlags flags{.Repo = "https://h/o/r", .Machine = "m", .RepoPath = "rel/dots"};
  auto got = gatherInputs(core::Context::background(), configPath_, flags, *in.Reader, out);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->RepoPath, std::string(cwd) + "/rel/dots");
}

TEST_F(GatherInputsTest, CancelledPromptReturnsAtOnce) {
  PipeInput in("", /*closeInput=*/false);
  std::ostringstream out;
  core::Context ctx = core::Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = gatherInputs(ctx, configPath_, {}, *in.Reader, out);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::isCancelled(got.error())) << got.error().message();
  EXPECT_EQ(got.error().message().rfind("read repo URL: ", 0), 0u) << got.error().message();
}

TEST(CloneIfNeeded, CloneThenKeepAndRefuseOthers) {
  testing::TempDir tmp;
  makeRepo(tmp, "origin", {{"machines/m.yaml", "profile: p\n"}});
  std::string url = "file://" + tmp / "origin";
  std::string dest = tmp / "dots";
  auto logs = std::make_shared<std::string>();
  const std::string token = "s3cret-token-value";
  ASSERT_TRUE(cloneIfNeeded(core::Context::background(), capture(logs), url, dest, token));
  EXPECT_EQ(tmp.read("dots/machines/m.yaml"), "profile: p\n");
  EXPECT_EQ(tmp.read("dots/.git/config").find(token), std::string::npos);

  ASSERT_TRUE(cloneIfNeeded(core::Context::background(), capture(logs), url, dest, token));
  EXPECT_EQ(*logs, "[vessin] INFO git clone url=" + url + " path=" + dest +
                       " branch=\"\"\n[vessin] INFO config repo cloned url=" + url + " path=" +
                       dest + "\n[vessin] INFO config repo already cloned path=" + dest + "\n");

  ASSERT_EQ(::mkdir((tmp / "plain").c_str(), 0755), 0);
  auto st = cloneIfNeeded(core::Context::background(), {}, url, tmp / "plain", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "path " + tmp / "plain" +
                                      " exists but is not a git repo; remove it or pass a "
                                      "different --repo-path");

  st = cloneIfNeeded(core::Context::background(), {}, "file://" + tmp / "none", tmp / "x", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message().rfind("clone file://" + tmp / "none" + " -> " + tmp / "x" + ": ", 0), 0u)
      << st.error().message();
}

TEST(WriteUserConfig, ExactTextModeAndFailures) {
  testing::TempDir tmp;
  std::string path = tmp / "a/b/config.yaml";
  ASSERT_TRUE(writeUserConfig(path, "/home/u/.dotfiles", "box"));
  EXPECT_EQ(tmp.read(path),
            "# Generated by vessin bootstrap. Edit by hand or re-run bootstrap.\nrepo:\n  path: "
            "/home/u/.dotfiles\nmachine: box\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((tmp / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A second run edits the file: its other keys and comments stay.
  tmp.write("a/b/config.yaml",
            "# mine\nrepo:\n  path: /old\n  branch: main\nmachine: box\nstate_path: ~/s.json\n");
  ASSERT_TRUE(writeUserConfig(path, "/r", "m", "https://h/o/r.git"));
  EXPECT_EQ(tmp.read(path),
            "# mine\nrepo:\n  path: /r\n  branch: main\n  url: https://h/o/r.git\nmachine: "
            "m\nstate_path: ~/s.json\n");

  // Values that would read as something else are quoted, on both paths.
  for (bool fresh : {true, false}) {
    SCOPED_TRACE(fresh);
    if (fresh) std::remove(path.c_str());
    ASSERT_TRUE(writeUserConfig(path, "/r: x", "null", "https://h/o/r.git#x"));
    auto cfg = config::Load(path);
    ASSERT_TRUE(cfg) << cfg.error().message() << "\n" << tmp.read(path);
    EXPECT_EQ(cfg->Machine, "null");
    EXPECT_EQ(cfg->Repo.Path, "/r: x");
    EXPECT_EQ(cfg->Repo.URL, "https://h/o/r.git#x");
  }

  tmp.write("a/b/config.yaml", "- a list\n");
  auto notMap = writeUserConfig(path, "/r", "m");
  ASSERT_FALSE(notMap);
  EXPECT_EQ(notMap.error().message(), "edit " + path + ": expected a mapping at the top");

  tmp.write("file", "x");
  auto failed = writeUserConfig(tmp / "file/sub/config.yaml", "/r", "m");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("mkdir " + tmp / "file/sub" + ": ", 0), 0u)
      << failed.error().message();
}

TEST(PersistBrewShellenv, ByShell) {
  struct Case {
    const char* Shell;
    const char* File;  // empty: nothing written
    const char* Before;
    std::string After;
    std::string Log;
  };
  const std::string zshLine = "eval \"$(/usr/local/bin/brew shellenv zsh)\"";
  const Case cases[] = {
      {"/bin/zsh", ".zprofile", nullptr, "\n" + zshLine + "\n", "INFO brew shellenv persisted"},
      {"/usr/bin/bash", ".bash_profile", "export A=1\n",
       "export A=1\n\neval \"$(/usr/local/bin/brew shellenv bash)\"\n",
       "INFO brew shellenv persisted"},
      {"/bin/zsh", ".zprofile", "# mine\n  eval \"$(/usr/local/bin/brew shellenv zsh)\"  # kept\n",
       "# mine\n  eval \"$(/usr/local/bin/brew shellenv zsh)\"  # kept\n",
       "DEBUG brew shellenv already present in rc file"},
      {"/usr/bin/fish", "", nullptr, "",
       "DEBUG brew shellenv: unsupported shell, skipping rc file write shell=/usr/bin/fish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Shell);
    testing::TempDir tmp;
    EnvVar home("HOME", tmp.path());
    EnvVar shell("SHELL", c.Shell);
    if (c.Before) tmp.write(c.File, c.Before);
    auto logs = std::make_shared<std::string>();
    ASSERT_TRUE(persistBrewShellenv("/usr/local", capture(logs)));
    EXPECT_NE(logs->find(c.Log), std::string::npos) << *logs;
    if (*c.File) {
      EXPECT_EQ(tmp.read(c.File), c.After);
      // Idempotent: a second run adds nothing.
      ASSERT_TRUE(persistBrewShellenv("/usr/local", {}));
      EXPECT_EQ(tmp.read(c.File), c.After);
    } else {
      EXPECT_FALSE(std::ifstream(tmp / ".zprofile").good());
      EXPECT_FALSE(std::ifstream(tmp / ".bash_profile").good());
    }
  }
}

// Fakes for the hooks; every call is recorded in `calls`.
struct FakeHooks {
  std::vector<std::string> Calls;
  std::vector<engine::ApplyOptions> Reconciled;
  std::vector<std::vector<domain::Application>> Installed;
  std::string Family{osinfo::kDebian};
  std::vector<domain::Application> Providers;
  std::string FailReconcile;  // "installs" or "configs" or "apply"
  bool FailInstalls = false;
  testing::RecordingRunner Runner;

  BootstrapHooks hooks() {
    BootstrapHooks h;
    h.Host.NewLogger = [](bool) { return log::Logger{}; };
    h.Host.Detect = [this] {
      osinfo::OS os;
      os.Family = Family;
      return os;
    };
    h.Reconcile = [this](const core::Context&, const engine::ApplyOptions& o) -> core::Status {
      std::string kind = o.InstallsOnly ? "installs" : o.ConfigsOnly ? "configs" : "apply";
      Calls.push_back("reconcile " + kind);
      Reconciled.push_back(o);
      if (FailReconcile == kind) return core::Error("boom");
      return core::ok();
    };
    h.RunInstalls = [this](const core::Context&, const std::vector<domain::Application>& apps,
                           const engine::Managers&, const log::Logger&,
                           const osinfo::OS&) -> core::Status {
      Calls.emplace_back("installs");
      Installed.push_back(apps);
      if (FailInstalls) return core::Error("boom");
      return core::ok();
    };
    h.Host.NewManagers = [](const core::Context&, const log::Logger&, const osinfo::OS&) {
      return engine::Managers{};
    };
    h.BootstrapApps = [this](const osinfo::OS&, const log::Logger&) { return Providers; };
    h.Keepalive = [this](const core::Context&, const log::Logger&) {
      Calls.emplace_back("keepalive start");
      return std::function<void()>([this] { Calls.emplace_back("keepalive stop"); });
    };
    h.LookPath = [this](const std::string& name) -> core::Result<std::string> {
      Calls.push_back("lookPath " + name);
      return core::Error("executable file not found in $PATH");
    };
    h.Host.Runner = &Runner;
    return h;
  }
};

domain::Application providerApp() {
  domain::Application a;
  a.Name = "1password";
  a.Install.Apt = domain::AptBlock{};
  a.Install.Apt->Packages = {"1password-cli"};
  return a;
}

TEST(PrepareHost, ByFamily) {
  struct Case {
    const char* Family;
    bool NoBrew;
    std::string Error;
    std::vector<std::string> Calls;
  };
  const Case cases[] = {
      {"debian", false, "", {"installs"}},
      {"ubuntu", true, "", {"installs"}},
      {"darwin", true, "", {}},
      {"fedora",
       false,
       "bootstrap: unsupported os family \"fedora\" (only darwin/debian/ubuntu today)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Family);
    FakeHooks f;
    osinfo::OS os;
    os.Family = c.Family;
    auto st = prepareHost(core::Context::background(), os, c.NoBrew, {}, f.hooks());
    EXPECT_EQ(f.Calls, c.Calls);
    EXPECT_TRUE(f.Runner.calls().empty());
    if (!c.Error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.Error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    if (c.Calls.empty()) continue;
    ASSERT_EQ(f.Installed.size(), 1u);
    ASSERT_EQ(f.Installed[0].size(), 1u);
    const auto& app = f.Installed[0][0];
    EXPECT_EQ(app.Name, "base");
    ASSERT_TRUE(app.Install.Apt);
    EXPECT_EQ(app.Install.Apt->Packages,
              (std::vector<std::string>{"git", "gnupg", "ca-certificates"}));
    EXPECT_EQ(app.Install.Managers(), std::vector<std::string>{"apt"});
  }
}

TEST(PrepareHost, DarwinInstallsBrewThenGit) {
  testing::TempDir tmp;
  EnvVar home("HOME", tmp.path());
  EnvVar shell("SHELL", "/bin/zsh");
  EnvVar path("PATH", "/usr/bin:/bin");
  FakeHooks f;
  osinfo::OS os;
  os.Family = osinfo::kDarwin;
  // The installer's command line reaches sh in a file that lives while it runs.
  std::string script;
  f.Runner.setResponder([&script](const run::Options& o) {
    std::ifstream in(o.Args.back());
    std::stringstream text;
    text << in.rdbuf();
    script = text.str();
    return std::optional<testing::RecordingRunner::Answer>();
  });
  ASSERT_TRUE(prepareHost(core::Context::background(), os, false, {}, f.hooks()));
  ASSERT_EQ(f.Runner.calls().size(), 1u);
  const run::Options call = f.Runner.calls()[0];
  EXPECT_EQ(call.Name, "sh");
  ASSERT_EQ(call.Args.size(), 1u);
  EXPECT_EQ(script.rfind("/bin/bash -c \"$(curl ", 0), 0u) << script;
  EXPECT_NE(script.find(" -fsSL https://"), std::string::npos) << script;
  EXPECT_EQ(call.Stdin, run::StdinInherit);
  EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(tmp.read(".zprofile"), "\neval \"$(/usr/local/bin/brew shellenv zsh)\"\n");
  EXPECT_EQ(f.Calls, std::vector<std::string>{"installs"});
  ASSERT_EQ(f.Installed.size(), 1u);
  ASSERT_EQ(f.Installed[0].size(), 1u);
  EXPECT_EQ(f.Installed[0][0].Name, "git");
  ASSERT_TRUE(f.Installed[0][0].Install.Brew);
  EXPECT_EQ(f.Installed[0][0].Install.Brew->Packages, std::vector<std::string>{"git"});

  // A failing installer stops before git, and an empty PATH stays empty.
  FakeHooks failing;
  failing.Runner.pushFailure("sh", 1, "no network");
  EnvVar emptyPath("PATH", "");
  auto st = prepareHost(core::Context::background(), os, false, {}, failing.hooks());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("install brew: ", 0), 0u) << st.error().message();
  EXPECT_NE(st.error().message().find("no network"), std::string::npos);
  EXPECT_TRUE(failing.Calls.empty());
  EXPECT_EQ(std::string(std::getenv("PATH")), "");
}

// A runner whose op waits until its context ends.
class HangingRunner : public run::Runner {
 public:
  std::pair<run::ProcessResult, core::Status> Run(const core::Context& ctx,
                                                  const run::Options&) override {
    ctx.waitFor(10s);
    return {run::ProcessResult{"", "", -1}, core::Error("op: killed")};
  }
};

TEST(WaitForOpSignin, Table) {
  const std::string advice =
      "; enable the desktop-app CLI integration (Settings \u2192 Developer \u2192 Integrate "
      "with 1Password CLI), or run `op account add` once on this host, then re-run vessin "
      "bootstrap. Pass --no-bootstrap-apps to skip this check.";
  const std::string noAgent =
      "SSH_AUTH_SOCK is empty; no SSH agent reachable from this process. Enable 1Password's SSH "
      "agent (Settings \u2192 Developer \u2192 Use the SSH agent), then re-run vessin "
      "bootstrap. Pass --no-rewrite-remote to keep the HTTPS clone URL and skip this check.";
  struct Case {
    const char* Name;
    bool OpOnPath;
    std::optional<testing::RecordingRunner::Answer> Answer;
    bool NoRewrite;
    const char* Sock;
    std::string Out;
    std::string Error;
  };
  const std::string heading = "URL   EMAIL   USER ID\n";
  const Case cases[] = {
      {"account found, agent set", true,
       testing::RecordingRunner::Answer{{heading + "my.example.com me ID\n", "", 0}, ""}, false,
       "/tmp/agent.sock",
       "1Password CLI: at least one account is registered\nSSH_AUTH_SOCK reachable\n", ""},
      {"heading only, empty stderr: no detail", true,
       testing::RecordingRunner::Answer{{heading, "", 0}, ""}, true, "", "",
       "1Password CLI has no registered accounts" + advice},
      {"op fails with stderr", true,
       testing::RecordingRunner::Answer{{"", "  [ERROR] not signed in \n", 1},
                                        "op: exit 1: [ERROR] not signed in"},
       true, "", "",
       "1Password CLI has no registered accounts (op stderr: [ERROR] not signed in)" + advice},
      {"rows but a failing op do not pass", true,
       testing::RecordingRunner::Answer{{heading + "row\n", "", 2}, "op: exit 2: "}, true, "", "",
       "1Password CLI has no registered accounts" + advice},
      {"op missing, no rewrite: agent not checked", false, std::nullopt, true, "",
       "1Password CLI ('op') not on PATH; skipping signin check\n", ""},
      {"op missing, empty agent socket", false, std::nullopt, false, "",
       "1Password CLI ('op') not on PATH; skipping signin check\n", noAgent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EnvVar sock("SSH_AUTH_SOCK", c.Sock);
    FakeHooks f;
    if (c.Answer) f.Runner.push(*c.Answer);
    BootstrapHooks h = f.hooks();
    if (c.OpOnPath) h.LookPath = [](const std::string&) { return std::string("/usr/bin/op"); };
    std::ostringstream out;
    auto st = waitForOpSignin(core::Context::background(), out, c.NoRewrite, h);
    EXPECT_EQ(out.str(), c.Out);
    if (c.OpOnPath) {
      EXPECT_EQ(f.Runner.commandLines(), std::vector<std::string>{"op account list"});
      EXPECT_EQ(f.Runner.calls()[0].Stdin, run::StdinNone);
    } else {
      EXPECT_TRUE(f.Runner.calls().empty());
    }
    if (c.Error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.Error);
    }
  }
}

TEST(WaitForOpSignin, DeadlineAndInterrupt) {
  HangingRunner hanging;
  FakeHooks f;
  BootstrapHooks h = f.hooks();
  h.Host.Runner = &hanging;
  h.LookPath = [](const std::string&) { return std::string("/usr/bin/op"); };
  h.SigninTimeout = 50ms;
  std::ostringstream out;
  auto st = waitForOpSignin(core::Context::background(), out, true, h);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message().rfind(
          "1Password CLI has no registered accounts (op account list timed out after 50ms); ", 0),
      0u)
      << st.error().message();
  EXPECT_FALSE(core::isCancelled(st.error()));

  // An interrupt during the check ends the command as a cancellation.
  h.SigninTimeout = 10s;
  core::Context ctx = core::Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  st = waitForOpSignin(ctx, out, true, h);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::isCancelled(st.error())) << st.error().message();
}

class BootstrapPhaseTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  std::string configPath_ = tmp_ / "config.yaml";
  std::unique_ptr<FakeHooks> f_ = std::make_unique<FakeHooks>();

  void SetUp() override {
    tmp_.write("repo/machines/withboot.yaml", "profile: p\nbootstrap: bp\n");
    tmp_.write("repo/machines/plain.yaml", "profile: p\n");
    tmp_.write("config.yaml", "repo:\n  path: " + tmp_ / "repo" + "\nmachine: plain\n");
  }

  core::Status phase(const std::string& machine, bool noRewrite, std::ostringstream& out) {
    return bootstrapPhase(core::Context::background(), out, configPath_, machine, true, noRewrite,
                          {}, f_->hooks());
  }
};

TEST_F(BootstrapPhaseTest, BootstrapProfileInstallsThenSignsInThenConfigs) {
  f_->Providers = {providerApp()};
  std::ostringstream out;
  ASSERT_TRUE(phase("withboot", true, out));
  EXPECT_EQ(f_->Calls,
            (std::vector<std::string>{"reconcile installs", "lookPath op", "reconcile configs"}));
  EXPECT_EQ(out.str(), "1Password CLI ('op') not on PATH; skipping signin check\n");
  ASSERT_EQ(f_->Reconciled.size(), 2u);
  for (const auto& o : f_->Reconciled) {
    EXPECT_EQ(o.ConfigPath, configPath_);
    EXPECT_EQ(o.Machine, "withboot");
    EXPECT_EQ(o.ProfileOverride, "bp");
    ASSERT_EQ(o.ExtraApps.size(), 1u);
    EXPECT_EQ(o.ExtraApps[0].Name, "1password");
    EXPECT_TRUE(o.NoPull);
    EXPECT_TRUE(o.Verbose);
    EXPECT_FALSE(o.DryRun);
    EXPECT_FALSE(o.Force);
    EXPECT_TRUE(o.Only.empty());
    EXPECT_TRUE(o.Skip.empty());
    EXPECT_TRUE(o.RenderTo.empty());
  }
  EXPECT_TRUE(f_->Reconciled[0].InstallsOnly);
  EXPECT_FALSE(f_->Reconciled[0].ConfigsOnly);
  EXPECT_TRUE(f_->Reconciled[0].NoResolveSecrets);
  EXPECT_FALSE(f_->Reconciled[1].InstallsOnly);
  EXPECT_TRUE(f_->Reconciled[1].ConfigsOnly);
  EXPECT_FALSE(f_->Reconciled[1].NoResolveSecrets);
}

// Every engine call of the phase runs on the bootstrap's own host.
TEST_F(BootstrapPhaseTest, EngineCallsRunOnTheBootstrapHost) {
  std::ostringstream out;
  ASSERT_TRUE(phase("withboot", true, out));
  ASSERT_EQ(f_->Reconciled.size(), 2u);
  for (const engine::ApplyOptions& o : f_->Reconciled) {
    EXPECT_EQ(o.Host.Runner, &f_->Runner);
    ASSERT_TRUE(o.Host.Detect);
    EXPECT_EQ(o.Host.Detect().Family, f_->Family);
  }
}

TEST_F(BootstrapPhaseTest, WithoutBootstrapProfile) {
  struct Case {
    const char* Name;
    bool Providers;
    std::vector<std::string> Calls;
  };
  const Case cases[] = {
      {"providers installed directly", true, {"installs", "lookPath op"}},
      {"nothing to install: only the check", false, {"lookPath op"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    f_ = std::make_unique<FakeHooks>();
    if (c.Providers) f_->Providers = {providerApp()};
    std::ostringstream out;
    ASSERT_TRUE(phase("plain", true, out));
    EXPECT_EQ(f_->Calls, c.Calls);
    if (c.Providers) {
      ASSERT_EQ(f_->Installed.size(), 1u);
      ASSERT_EQ(f_->Installed[0].size(), 1u);
      EXPECT_EQ(f_->Installed[0][0].Name, "1password");
    }
  }
}

TEST_F(BootstrapPhaseTest, Failures) {
  struct Case {
    const char* Name;
    std::string Machine;
    std::string FailReconcile;
    bool FailInstalls;
    bool NoRewrite;
    std::string Error;  // prefix
    std::vector<std::string> Calls;
  };
  const Case cases[] = {
      {"bootstrap profile install",
       "withboot",
       "installs",
       false,
       true,
       "install bootstrap profile \"bp\": boom",
       {"reconcile installs"}},
      {"provider install",
       "plain",
       "",
       true,
       true,
       "install bootstrap providers: boom",
       {"installs"}},
      {"configs-only apply returned unchanged",
       "withboot",
       "configs",
       false,
       true,
       "boom",
       {"reconcile installs", "lookPath op", "reconcile configs"}},
      {"agent check stops before the configs",
       "withboot",
       "",
       false,
       false,
       "SSH_AUTH_SOCK is empty",
       {"reconcile installs", "lookPath op"}},
      {"unknown machine", "nope", "", false, true, "load machine \"nope\": ", {}},
  };
  EnvVar sock("SSH_AUTH_SOCK", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    f_ = std::make_unique<FakeHooks>();
    f_->Providers = {providerApp()};
    f_->FailReconcile = c.FailReconcile;
    f_->FailInstalls = c.FailInstalls;
    std::ostringstream out;
    auto st = phase(c.Machine, c.NoRewrite, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind(c.Error, 0), 0u) << st.error().message();
    EXPECT_EQ(f_->Calls, c.Calls);
  }

  configPath_ = tmp_ / "missing.yaml";
  std::ostringstream out;
  auto st = phase("plain", true, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("load user config: read " + configPath_ + ": ", 0), 0u)
      << st.error().message();
}

// The whole command with fake engine and host hooks and a real local clone.
class RunBootstrapTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  EnvVar home_{"HOME", tmp_ / "home"};
  EnvVar sock_{"SSH_AUTH_SOCK", "/tmp/agent.sock"};
  EnvVar token_{"GITHUB_TOKEN", std::nullopt};
  std::string configPath_ = tmp_ / "home/.config/vessin/config.yaml";
  std::string repoPath_ = tmp_ / "home/.dotfiles";
  std::unique_ptr<FakeHooks> f_ = std::make_unique<FakeHooks>();

  void SetUp() override {
    makeRepo(tmp_, "origin", {{"machines/m.yaml", "profile: p\nbootstrap: bp\n"}});
  }

  core::Status run(const BootstrapFlags& flags, std::ostringstream& out,
                   const std::string& input = "") {
    PipeInput in(input);
    return runBootstrap(core::Context::background(), flags, configPath_, false, *in.Reader, out,
                        f_->hooks());
  }

  std::string origin() {
    run::Options o;
    o.Name = "git";
    o.Args = {"-C", repoPath_, "remote", "get-url", "origin"};
    auto [res, st] = run::defaultRunner().Run(core::Context::background(), o);
    return trimSpace(res.Stdout);
  }
};

TEST_F(RunBootstrapTest, CloneConfigPhaseAndRewrite) {
  std::ostringstream out;
  BootstrapFlags flags{.Repo = "file://" + tmp_ / "origin",
                       .Machine = "m",
                       .SshUrl = "git@example.invalid:o/dots.git",
                       .NonInteractive = true};
  ASSERT_TRUE(run(flags, out));
  EXPECT_EQ(f_->Calls,
            (std::vector<std::string>{"keepalive start", "installs", "reconcile installs",
                                      "lookPath op", "reconcile configs", "keepalive stop"}));
  EXPECT_EQ(out.str(), "config written: " + configPath_ +
                           "\n1Password CLI ('op') not on PATH; skipping signin check\n"
                           "SSH_AUTH_SOCK reachable\n"
                           "origin rewritten to git@example.invalid:o/dots.git\n"
                           "bootstrap done. Run `vessin apply` to materialise the rest of your "
                           "machine.\n");
  EXPECT_EQ(tmp_.read(configPath_),
            "# Generated by vessin bootstrap. Edit by hand or re-run bootstrap.\nrepo:\n  path: " +
                repoPath_ + "\n  url: file://" + tmp_ / "origin" + "\nmachine: m\n");
  EXPECT_EQ(origin(), "git@example.invalid:o/dots.git");
}

TEST_F(RunBootstrapTest, RerunDerivesFromTheURLOrFails) {
  git({"clone", "-q", "file://" + tmp_ / "origin", repoPath_});
  // A given HTTPS URL on an existing clone: nothing is fetched, the remote is derived.
  std::ostringstream out;
  BootstrapFlags flags{.Repo = "https://example.invalid/o/dots", .Machine = "m"};
  ASSERT_TRUE(run(flags, out));
  EXPECT_EQ(origin(), "git@example.invalid:o/dots.git");

  // A re-run finds origin on SSH already and leaves it.
  f_ = std::make_unique<FakeHooks>();
  std::ostringstream again;
  ASSERT_TRUE(run({}, again));
  EXPECT_EQ(origin(), "git@example.invalid:o/dots.git");
  EXPECT_EQ(again.str().find("origin rewritten"), std::string::npos) << again.str();

  // A configuration without a URL (as older runs wrote it): origin's HTTPS
  // URL is the source.
  const std::string noURL = "repo:\n  path: " + repoPath_ + "\nmachine: m\n";
  git({"-C", repoPath_, "remote", "set-url", "origin", "https://example.invalid/o/other"});
  std::ofstream(configPath_) << noURL;
  f_ = std::make_unique<FakeHooks>();
  std::ostringstream third;
  ASSERT_TRUE(run({}, third));
  EXPECT_EQ(origin(), "git@example.invalid:o/other.git");

  // Nothing to derive from: the rewrite fails, after the bootstrap phase has run.
  git({"-C", repoPath_, "remote", "set-url", "origin", "file:///srv/dots"});
  std::ofstream(configPath_) << noURL;
  f_ = std::make_unique<FakeHooks>();
  std::ostringstream last;
  auto st = run({}, last);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "derive SSH URL from \"file:///srv/dots\": not an HTTPS URL (pass --ssh-url to "
            "override)");
  EXPECT_EQ(f_->Calls,
            (std::vector<std::string>{"keepalive start", "installs", "reconcile installs",
                                      "lookPath op", "reconcile configs", "keepalive stop"}));
}

TEST_F(RunBootstrapTest, SkipsAndApply) {
  struct Case {
    const char* Name;
    BootstrapFlags Flags;
    std::vector<std::string> Calls;
    std::string LastLine;
  };
  const std::string url = "file://" + tmp_ / "origin";
  const Case cases[] = {
      {"--no-bootstrap-apps ignores --apply",
       {.Repo = url, .Machine = "m", .NoBootstrapApps = true, .Apply = true},
       {"keepalive start", "installs", "keepalive stop"},
       "bootstrap done (skipped bootstrap profile / signin / remote rewrite). Configure SSH "
       "manually, then `git -C " +
           repoPath_ + " remote set-url origin <ssh-url>` and run `vessin apply`.\n"},
      {"--apply chains a plain apply",
       {.Repo = url, .Machine = "m", .NoRewriteRemote = true, .Apply = true},
       {"keepalive start", "installs", "reconcile installs", "lookPath op", "reconcile configs",
        "reconcile apply", "keepalive stop"},
       "1Password CLI ('op') not on PATH; skipping signin check\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    f_ = std::make_unique<FakeHooks>();
    std::ostringstream out;
    ASSERT_TRUE(run(c.Flags, out));
    EXPECT_EQ(f_->Calls, c.Calls);
    std::string text = out.str();
    EXPECT_EQ(text.substr(text.size() - c.LastLine.size()), c.LastLine);
    EXPECT_EQ(origin(), url) << "the remote keeps the clone URL";
  }
  const engine::ApplyOptions& full = f_->Reconciled.back();
  EXPECT_EQ(full.ConfigPath, configPath_);
  EXPECT_TRUE(full.Machine.empty());
  EXPECT_TRUE(full.ProfileOverride.empty());
  EXPECT_TRUE(full.ExtraApps.empty());
  EXPECT_FALSE(full.NoPull || full.InstallsOnly || full.ConfigsOnly || full.NoResolveSecrets);
}

TEST_F(RunBootstrapTest, EarlyFailures) {
  ASSERT_EQ(::mkdir((tmp_ / "plain").c_str(), 0755), 0);
  struct Case {
    const char* Name;
    std::string Family;
    BootstrapFlags Flags;
    std::string Error;
    std::vector<std::string> Calls;
  };
  const std::string url = "file://" + tmp_ / "origin";
  const Case cases[] = {
      {"SSH URL refused before anything is installed",
       "debian",
       {.Repo = "git@github.com:o/r.git", .Machine = "m"},
       "bootstrap requires an HTTPS URL (got \"git@github.com:o/r.git\"); SSH only works after "
       "stage 8 rewrites the remote. Use https://... at bootstrap, or pass --no-rewrite-remote "
       "to keep HTTPS",
       {"keepalive start", "keepalive stop"}},
      {"unsupported family before cloning",
       "fedora",
       {.Repo = url, .Machine = "m"},
       "bootstrap: unsupported os family \"fedora\" (only darwin/debian/ubuntu today)",
       {"keepalive start", "keepalive stop"}},
      {"existing directory without .git, after the host preparation",
       "debian",
       {.Repo = url, .Machine = "m", .RepoPath = tmp_ / "plain"},
       "path " + tmp_ / "plain" +
           " exists but is not a git repo; remove it or pass a different --repo-path",
       {"keepalive start", "installs", "keepalive stop"}},
      {"missing inputs",
       "debian",
       {.NonInteractive = true},
       "--non-interactive: missing required inputs (repo URL, machine name); pass --repo and "
       "--machine",
       {"keepalive start", "keepalive stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    f_ = std::make_unique<FakeHooks>();
    f_->Family = c.Family;
    std::ostringstream out;
    auto st = run(c.Flags, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.Error);
    EXPECT_EQ(f_->Calls, c.Calls);
    EXPECT_FALSE(std::ifstream(repoPath_ + "/.git/config").good());
    EXPECT_FALSE(std::ifstream(configPath_).good());
  }
}

}  // namespace
}  // namespace vessin::ops
