// The bootstrap command through the binary on this Debian host.
//
// Nothing here may reach the network or write under /etc/apt: apt-get is a
// recording fake, and so are the tools of the signing-key and source-list
// command lines (curl, gpg, tee, and mkdir for /etc/apt paths), which the
// secret store's bootstrap application runs. Every test compares /etc/apt
// before and after. op is a fake because its real counterpart cannot run here.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "e2e/harness.hpp"
#include "support/http_server.hpp"

namespace vessin::e2e {
namespace {

using namespace std::chrono_literals;

// Names, sizes and modification times of everything in the apt directories
// the secret store's application would write to.
std::string aptSnapshot() {
  std::string out;
  for (const char* dir :
       {"/etc/apt/sources.list.d", "/etc/apt/keyrings", "/etc/apt/trusted.gpg.d"}) {
    std::set<std::string> rows;
    if (DIR* d = ::opendir(dir)) {
      while (dirent* e = ::readdir(d)) {
        struct stat st {};
        std::string path = std::string(dir) + "/" + e->d_name;
        ::lstat(path.c_str(), &st);
        rows.insert(path + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtime));
      }
      ::closedir(d);
    }
    for (const auto& r : rows)
      out += r + "\n";
  }
  return out;
}

bool debianHost() {
  std::ifstream f("/etc/os-release");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return ::access("/etc/debian_version", F_OK) == 0 &&
         (text.find("\nID=debian") != std::string::npos ||
          text.find("\nID=ubuntu") != std::string::npos);
}

// A fake that appends its arguments to bin/<name>.log, then runs `body`.
void recordingFake(Sandbox& sb, const std::string& name, const std::string& body) {
  sb.addFake(name, "#!/bin/sh\necho \"$*\" >> \"" + sb.bin() + "/" + name + ".log\"\n" + body);
}

// The sandbox every bootstrap test runs in, with the fakes described above.
class BootstrapTest : public ::testing::Test {
 protected:
  Sandbox sb_;
  std::string aptBefore_ = aptSnapshot();
  std::string origin_ = sb_.root() + "/origin";
  std::string url_ = "file://" + origin_;
  std::string repoPath_ = sb_.home() + "/.dotfiles";
  std::string configPath_ = sb_.configHome() + "/vessin/config.yaml";

  void SetUp() override {
    if (!debianHost()) GTEST_SKIP() << "needs a Debian or Ubuntu host";
    recordingFake(sb_, "apt-get", "exit 0\n");
    recordingFake(sb_, "curl", "echo 'fake key'\n");
    recordingFake(sb_, "gpg", "cat\n");
    recordingFake(sb_, "tee", "cat > /dev/null\n");
    recordingFake(sb_, "mkdir",
                  "case \"$*\" in *'/etc/apt'*) exit 0 ;; esac\nexec /bin/mkdir \"$@\"\n");
    // Not root: the apt commands go through sudo; run them as they are.
    sb_.addFake("sudo",
                "#!/bin/sh\nwhile [ \"${1#-}\" != \"$1\" ]; do shift; done\n"
                "[ $# -eq 0 ] || exec \"$@\"\n");
    opListing(
        "URL                EMAIL              USER ID\n"
        "my.example.com     me@example.invalid ABCDEF\n");
    sb_.setEnv("SSH_AUTH_SOCK", "");
    sb_.setEnv("GITHUB_TOKEN", std::nullopt);
    makeOrigin();
  }

  void TearDown() override { EXPECT_EQ(aptSnapshot(), aptBefore_) << "/etc/apt changed"; }

  // A fake op whose `account list` prints `listing` and records whether the
  // bootstrap profile's config file existed at that moment.
  void opListing(const std::string& listing) {
    sb_.writeFile("op-listing", listing);
    recordingFake(sb_, "op",
                  "if [ -e \"$HOME/.toolrc\" ]; then echo toolrc present; else echo toolrc "
                  "absent; fi >> \"" +
                      sb_.bin() + "/op.log\"\ncat \"" + sb_.root() + "/op-listing\"\n");
  }

  void git(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = sb_.runProgram(argv, "", cwd);
    ASSERT_EQ(r.Status, 0) << r.Err;
  }

  void makeOrigin() {
    sb_.writeFile("origin/machines/m.yaml", "profile: p\nbootstrap: bp\n");
    sb_.writeFile("origin/machines/plain.yaml", "profile: p\n");
    sb_.writeFile("origin/profiles/p.yaml", "applications:\n    - tools\n");
    sb_.writeFile("origin/profiles/bp.yaml", "applications:\n    - tools\n");
    sb_.writeFile("origin/apps/tools/app.yaml",
                  "name: tools\ninstall:\n    apt:\n        packages: [ripgrep]\nconfigs:\n"
                  "    - strategy: copy\n      src: files/toolrc\n      dst: ~/.toolrc\n");
    sb_.writeFile("origin/apps/tools/files/toolrc", "tool settings\n");
    git({"init", "-q", "-b", "main", origin_});
    git({"add", "."}, origin_);
    git({"commit", "-q", "-m", "repo"}, origin_);
  }

  std::string log(const std::string& name) {
    return sb_.exists("bin/" + name + ".log") ? sb_.readFile("bin/" + name + ".log") : "";
  }

  std::string originURL() {
    RunResult r = sb_.runProgram({"git", "-C", repoPath_, "remote", "get-url", "origin"});
    return r.Out;
  }
};

// Every regular file below dir whose content holds text.
std::vector<std::string> filesHolding(const std::string& dir, const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::ifstream f(it->path());
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (data.find(text) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

TEST_F(BootstrapTest, FreshHostThenRerun) {
  const std::string token = "tok-e2e-never-stored";
  sb_.setEnv("GITHUB_TOKEN", token);
  RunResult r = sb_.run({"bootstrap", "-v", "--repo", url_, "--machine", "m", "--non-interactive",
                         "--no-rewrite-remote"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "config written: " + configPath_ +
                       "\n1Password CLI: at least one account is registered\n"
                       "bootstrap done. Run `vessin apply` to materialise the rest of your "
                       "machine.\n");
  EXPECT_EQ(sb_.readFile(configPath_),
            "# Generated by vessin bootstrap. Edit by hand or re-run bootstrap.\nrepo:\n  path: " +
                repoPath_ + "\n  url: " + url_ + "\nmachine: m\n");
  EXPECT_NE(
      r.Err.find("[vessin] INFO config repo cloned url=" + url_ + " path=" + repoPath_ + "\n"),
      std::string::npos)
      << r.Err;
  EXPECT_EQ(sb_.readFile(repoPath_ + "/machines/m.yaml"), "profile: p\nbootstrap: bp\n");

  // The prerequisites come first, before anything of the repository.
  std::string apt = log("apt-get");
  EXPECT_EQ(apt.rfind("install -y -- git gnupg ca-certificates\n", 0), 0u) << apt;
  EXPECT_NE(apt.find("ripgrep"), std::string::npos) << apt;
  EXPECT_NE(apt.find("1password-cli"), std::string::npos) << apt;
  // The signing key and the source list went to the recording fakes only.
  EXPECT_NE(log("curl").find("1password"), std::string::npos);
  EXPECT_NE(log("tee").find("/etc/apt/keyrings/"), std::string::npos) << log("tee");
  EXPECT_NE(log("tee").find("/etc/apt/sources.list.d/1password.list"), std::string::npos);

  // Installs-only first (no config yet when op is asked), configs-only after.
  EXPECT_EQ(log("op"), "account list\ntoolrc absent\n");
  EXPECT_EQ(sb_.readFile(sb_.home() + "/.toolrc"), "tool settings\n");
  std::vector<std::string> summaries;
  for (auto pos = r.Err.find("INFO vessin: run complete"); pos != std::string::npos;
       pos = r.Err.find("INFO vessin: run complete", pos + 1)) {
    summaries.push_back(r.Err.substr(pos, r.Err.find('\n', pos) - pos));
  }
  ASSERT_EQ(summaries.size(), 2u) << r.Err;
  EXPECT_NE(summaries[0].find("profile=bp mode=applied"), std::string::npos) << summaries[0];
  EXPECT_NE(summaries[0].find("changed=0 errors=0"), std::string::npos) << summaries[0];
  EXPECT_NE(summaries[1].find("profile=bp mode=applied installs="), std::string::npos);
  EXPECT_NE(summaries[1].find("changed=1 errors=0"), std::string::npos) << summaries[1];
  EXPECT_EQ(originURL(), url_ + "\n");

  // The token went to the clone only.
  EXPECT_EQ(r.Out.find(token), std::string::npos);
  EXPECT_EQ(r.Err.find(token), std::string::npos);
  EXPECT_EQ(filesHolding(sb_.root(), token), std::vector<std::string>{});

  // A second run takes everything from the user configuration and keeps the
  // clone, and the user's own settings in that file.
  const std::string statePath = sb_.root() + "/my-state.json";
  std::string cfg = sb_.readFile(configPath_);
  sb_.writeFile(configPath_, cfg + "# where my state lives\nstate_path: " + statePath + "\n");
  r = sb_.run({"bootstrap", "--non-interactive", "--no-rewrite-remote"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(sb_.readFile(configPath_),
            cfg + "# where my state lives\nstate_path: " + statePath + "\n");
  EXPECT_TRUE(sb_.exists(statePath));  // the configs-only apply used it
  EXPECT_NE(r.Err.find("[vessin] INFO config repo already cloned path=" + repoPath_ + "\n"),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(r.Out.substr(r.Out.rfind("bootstrap done.")),
            "bootstrap done. Run `vessin apply` to materialise the rest of your machine.\n");
}

TEST_F(BootstrapTest, RefusalsBeforeAnythingIsInstalled) {
  struct Case {
    std::vector<std::string> Args;
    std::string Err;
  };
  const Case cases[] = {
      {{"bootstrap", "--non-interactive"},
       "vessin: --non-interactive: missing required inputs (repo URL, machine name); pass --repo "
       "and --machine\n"},
      {{"bootstrap", "--repo", "git@github.com:o/dots.git", "--machine", "m"},
       "vessin: bootstrap requires an HTTPS URL (got \"git@github.com:o/dots.git\"); SSH only "
       "works after stage 8 rewrites the remote. Use https://... at bootstrap, or pass "
       "--no-rewrite-remote to keep HTTPS\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args[1]);
    RunResult r = sb_.run(c.Args);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, c.Err);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(log("apt-get"), "");
    EXPECT_FALSE(sb_.exists(repoPath_));
    EXPECT_FALSE(sb_.exists(configPath_));
  }
}

TEST_F(BootstrapTest, SigninAndAgentChecks) {
  const std::string advice =
      "; enable the desktop-app CLI integration (Settings \u2192 Developer \u2192 Integrate "
      "with 1Password CLI), or run `op account add` once on this host, then re-run vessin "
      "bootstrap. Pass --no-bootstrap-apps to skip this check.\n";
  struct Case {
    const char* Name;
    std::string Op;  // fake op script body after the recording line
    std::vector<std::string> Extra;
    std::string Err;
  };
  const Case cases[] = {
      {"heading only",
       "echo 'URL   EMAIL   USER ID'\n",
       {"--no-rewrite-remote"},
       "vessin: 1Password CLI has no registered accounts" + advice},
      {"hangs",
       "exec sleep 30\n",
       {"--no-rewrite-remote"},
       "vessin: 1Password CLI has no registered accounts (op account list timed out after 5s)" +
           advice},
      {"no agent",
       "cat \"" + sb_.root() + "/op-listing\"\n",
       {},
       "vessin: SSH_AUTH_SOCK is empty; no SSH agent reachable from this process. Enable "
       "1Password's SSH agent (Settings \u2192 Developer \u2192 Use the SSH agent), then re-run "
       "vessin bootstrap. Pass --no-rewrite-remote to keep the HTTPS clone URL and skip this "
       "check.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    recordingFake(sb_, "op", c.Op);
    std::vector<std::string> args{"bootstrap", "--repo", url_, "--machine", "plain"};
    args.insert(args.end(), c.Extra.begin(), c.Extra.end());
    auto start = std::chrono::steady_clock::now();
    RunResult r = sb_.run(args);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err.substr(r.Err.rfind("vessin: ")), c.Err) << r.Err;
    EXPECT_EQ(log("op").rfind("account list\n", 0), 0u);
    // The providers were installed before the check; the remote is untouched.
    EXPECT_NE(log("apt-get").find("1password-cli"), std::string::npos);
    EXPECT_EQ(originURL(), url_ + "\n");
  }
}

TEST_F(BootstrapTest, RemoteRewrittenToTheDerivedSSHURL) {
  git({"clone", "-q", url_, repoPath_});
  sb_.setEnv("SSH_AUTH_SOCK", sb_.root() + "/agent.sock");
  struct Case {
    std::string Origin;  // what origin says before the run
    std::vector<std::string> Flags;
    std::string Err;     // empty: success
    std::string Remote;  // origin afterwards
  };
  const std::string derivedFrom = "\"https://me@git.example.invalid:8443/me/dots.git\"";
  const Case cases[] = {
      {url_,
       {"--repo", "https://git.example.invalid/me/dots"},
       "",
       "git@git.example.invalid:me/dots.git"},
      // A re-run finds origin on SSH already and leaves it.
      {"git@git.example.invalid:me/dots.git",
       {"--repo", "https://other.invalid/x/y"},
       "",
       "git@git.example.invalid:me/dots.git"},
      // Without --repo the HTTPS origin itself is the source.
      {"https://me@git.example.invalid/me/dots", {}, "", "git@git.example.invalid:me/dots.git"},
      // A port cannot be carried over: the user names the SSH URL.
      {"https://me@git.example.invalid:8443/me/dots.git",
       {"--repo", "https://me@git.example.invalid:8443/me/dots.git"},
       "vessin: derive SSH URL from " + derivedFrom +
           ": URL names port 8443; the SSH address cannot be guessed from it (pass --ssh-url "
           "to override)\n",
       "https://me@git.example.invalid:8443/me/dots.git"},
      {"https://me@git.example.invalid:8443/me/dots.git",
       {"--repo", "https://me@git.example.invalid:8443/me/dots.git", "--ssh-url",
        "ssh://git@git.example.invalid:2222/me/dots.git"},
       "",
       "ssh://git@git.example.invalid:2222/me/dots.git"},
      {url_,
       {"--repo", "https://git.example.invalid/"},
       "vessin: derive SSH URL from \"https://git.example.invalid/\": URL missing host/path "
       "separator (pass --ssh-url to override)\n",
       url_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Origin + " " + (c.Flags.empty() ? "" : c.Flags[1]));
    git({"-C", repoPath_, "remote", "set-url", "origin", c.Origin});
    std::remove(configPath_.c_str());  // no repo.url left from the case before
    std::vector<std::string> args{"bootstrap", "--machine", "plain", "--repo-path", repoPath_};
    args.insert(args.end(), c.Flags.begin(), c.Flags.end());
    RunResult r = sb_.run(args);
    EXPECT_EQ(r.Status, c.Err.empty() ? 0 : 1) << r.Err;
    if (c.Err.empty()) {
      const bool kept = c.Origin == c.Remote;
      EXPECT_EQ(r.Out.find("origin rewritten to "), kept ? std::string::npos : r.Out.find("origin"))
          << r.Out;
      EXPECT_EQ(r.Err.find("origin already uses SSH; leaving it"),
                kept ? r.Err.find("origin already") : std::string::npos)
          << r.Err;
      EXPECT_NE(r.Out.find("bootstrap done. Run `vessin apply`"), std::string::npos) << r.Out;
    } else {
      EXPECT_EQ(r.Err.substr(r.Err.rfind("vessin: ")), c.Err);
    }
    EXPECT_EQ(originURL(), c.Remote + "\n");
  }
}

// The installs-only phase runs with placeholder secrets: a script that uses a
// secret waits for the configs phase, which has the real one, so the file it
// writes (guarded by creates) never holds a placeholder.
TEST_F(BootstrapTest, ScriptUsingASecretWaitsForRealSecrets) {
  sb_.writeFile("origin/machines/sec.yaml", "profile: p\nbootstrap: bs\n");
  sb_.writeFile("origin/profiles/bs.yaml", "applications:\n    - npmrc\n    - plain\n");
  sb_.writeFile("origin/apps/npmrc/app.yaml",
                "name: npmrc\nvars:\n    token:\n        secret:\n            provider: env\n"
                "            ref: NPM_TOKEN\ninstall:\n    script:\n        run: \"printf '%s' "
                "'{{ resolve .token }}' > \\\"$HOME/.npmrc\\\"\"\n        creates: ~/.npmrc\n");
  sb_.writeFile("origin/apps/plain/app.yaml",
                "name: plain\ninstall:\n    script:\n        run: \"echo ran >> "
                "\\\"$HOME/plain.log\\\"\"\n");
  git({"add", "."}, origin_);
  git({"commit", "-q", "-m", "secret script"}, origin_);
  sb_.setEnv("NPM_TOKEN", "npm-real-token");
  RunResult r = sb_.run({"bootstrap", "--repo", url_, "--machine", "sec", "--non-interactive",
                         "--no-rewrite-remote"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(sb_.readFile(sb_.home() + "/.npmrc"), "npm-real-token");
  EXPECT_NE(r.Err.find("[vessin] INFO install script deferred: it uses a secret, and this run has "
                       "placeholders app=npmrc\n"),
            std::string::npos)
      << r.Err;
  EXPECT_NE(r.Err.find("running deferred install scripts"), std::string::npos) << r.Err;
  // A script without secrets ran once, in the installs phase.
  EXPECT_EQ(sb_.readFile(sb_.home() + "/plain.log"), "ran\n");
}

// A token goes over https only, and only to the host it is for: GITHUB_TOKEN
// to GitHub, never to another server. --token-stdin keeps it out of argv.
TEST_F(BootstrapTest, TokensStayWithTheirHost) {
  const std::string plain = "http://127.0.0.1:9/me/dots.git";
  const std::string refused = "vessin: refusing to send a token over plain http (\"" + plain +
                              "\"); use the repository's https:// URL\n";
  const std::vector<std::string> base{"bootstrap", "--repo", plain,
                                      "--machine", "m",      "--non-interactive"};
  std::vector<std::string> withFlag = base;
  withFlag.insert(withFlag.end(), {"--token", "flag-token"});
  std::vector<std::string> withStdin = base;
  withStdin.emplace_back("--token-stdin");
  for (const auto& [args, input] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {withFlag, ""}, {withStdin, "stdin-token\n"}}) {
    SCOPED_TRACE(args.back());
    RunResult r = sb_.run(args, input);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, refused);
    EXPECT_EQ(log("apt-get"), "");  // refused before anything was installed
  }
  RunResult help = sb_.run({"bootstrap", "--help"});
  EXPECT_NE(help.Out.find("--token-stdin"), std::string::npos) << help.Out;

  vessin::testing::HttpServer server;
  auto challenge = vessin::testing::HttpResponse::withStatus(401);
  challenge.Headers.emplace_back("WWW-Authenticate", "Basic realm=\"git\"");
  server.route("/me/dots.git/info/refs", challenge);
  sb_.setEnv("GITHUB_TOKEN", "github-only-token");
  RunResult r = sb_.run({"bootstrap", "--repo", server.url("/me/dots.git"), "--machine", "m",
                         "--non-interactive", "--no-bootstrap-apps"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("vessin: clone " + server.url("/me/dots.git")), std::string::npos) << r.Err;
  ASSERT_GE(server.requestCount(), 1);
  for (const auto& head : server.requestHeads()) {
    EXPECT_EQ(head.find("uthorization:"), std::string::npos) << head;
  }
}

TEST_F(BootstrapTest, PromptsAnsweredOnStandardInput) {
  RunResult r = sb_.run({"bootstrap", "--no-bootstrap-apps"}, "  " + url_ + "  \nm\n");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "config repo URL (HTTPS, e.g. https://github.com/you/dotfiles.git): "
            "machine name (must match a file under <repo>/machines/<name>.yaml): "
            "config written: " +
                configPath_ +
                "\nbootstrap done (skipped bootstrap profile / signin / remote rewrite). "
                "Configure SSH manually, then `git -C " +
                repoPath_ + " remote set-url origin <ssh-url>` and run `vessin apply`.\n");
  EXPECT_EQ(sb_.readFile(repoPath_ + "/machines/m.yaml"), "profile: p\nbootstrap: bp\n");
  EXPECT_EQ(log("op"), "");

  // A blank answer, and an input that ends before the answer.
  sb_.writeFile("config/vessin/config.yaml", "repo:\n  path: /nowhere\nmachine: \"\"\n");
  struct Case {
    std::string Input, Err;
  };
  for (const auto& c : {Case{"   \n", "vessin: machine name is required\n"},
                        Case{"", "vessin: read machine name: EOF\n"},
                        Case{"m", "vessin: read machine name: EOF\n"}}) {
    SCOPED_TRACE(c.Input);
    r = sb_.run({"bootstrap", "--no-bootstrap-apps", "--repo", url_}, c.Input);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, c.Err);
  }
}

TEST_F(BootstrapTest, InterruptDuringPromptExits130) {
  auto [prompted, r] = sb_.interruptAtPrompt({"bootstrap"}, "config repo URL (HTTPS", true);
  ASSERT_TRUE(prompted) << r.Out << r.Err;
  EXPECT_EQ(r.Status, 130);
  EXPECT_EQ(r.Err, "vessin: cancelled\n");
  EXPECT_EQ(log("apt-get"), "");
}

}  // namespace
}  // namespace vessin::e2e
