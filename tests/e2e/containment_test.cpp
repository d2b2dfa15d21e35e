// What a repository (or the host) can make vessin do beyond what a reviewer
// of the repository expects: special files that would block, sources that
// leave the repository, a --render-to sandbox that leaks, option-like package
// names, secrets on command lines and in errors, and paths the user did not
// mean.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/repo_world.hpp"
#include "e2e/workstation.hpp"
#include "support/archive_builder.hpp"
#include "support/http_server.hpp"

namespace vessin::e2e {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A checkout (no remote) with a user configuration pointing at it; each test
// writes its machine, profile and applications.
class Contain : public ::testing::Test {
 public:
  Sandbox Sb;
  std::string repo() const { return Sb.root() + "/repo"; }
  std::string home(const std::string& rel) const { return Sb.home() + "/" + rel; }
  std::string outside(const std::string& rel) const { return Sb.root() + "/outside/" + rel; }

  void w(const std::string& rel, const std::string& text) {
    Sb.writeFile(repo() + "/" + rel, text);
  }
  void link(const std::string& target, const std::string& rel) {
    std::filesystem::create_directories(std::filesystem::path(repo() + "/" + rel).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), (repo() + "/" + rel).c_str()), 0) << rel;
  }
  // Machine m whose profile holds the applications.
  void machine(const std::string& m, const std::string& apps) {
    w("machines/" + m + ".yaml", "profile: " + m + "\n");
    w("profiles/" + m + ".yaml", "applications: [" + apps + "]\n");
  }
  RunResult apply(const std::string& m, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"apply", "--no-pull", "--machine", m};
    args.insert(args.end(), extra.begin(), extra.end());
    return Sb.run(args);
  }

  void SetUp() override {
    ASSERT_EQ(Sb.runProgram({"git", "init", "-q", "-b", "main", repo()}).Status, 0);
    Sb.writeFile("config/vessin/config.yaml", "repo:\n    path: " + repo() + "\nmachine: box\n");
    Sb.writeFile(outside("id_rsa"), "PRIVATE KEY\n", 0600);
  }
};

// A FIFO where a file was recorded: every command that looks at it ends at
// once (well within a second) instead of waiting for a writer forever.
TEST_F(Contain, FifoAtARecordedDestinationNeverBlocks) {
  machine("box", "a");
  w("apps/a/app.yaml", "configs:\n    - strategy: copy\n      src: f\n      dst: ~/f.txt\n");
  w("apps/a/f", "hi\n");
  ASSERT_EQ(apply("box", {"--configs-only"}).Status, 0);
  ASSERT_EQ(::unlink(home("f.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo(home("f.txt").c_str(), 0644), 0);

  struct Case {
    std::vector<std::string> Args;
    std::string Input;
    int Status;
    std::string StdoutPart, StderrPart;
  };
  const Case cases[] = {
      {{"status"}, "", 0, "modified  " + home("f.txt"), ""},
      {{"status", "--count"}, "", 0, "1\n", ""},
      {{"apply", "--no-pull", "--configs-only"},
       "",
       1,
       "",
       "refusing to replace other at " + home("f.txt")},
      {{"fix"}, "m\n", 0, "(now a other)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args[0] + (c.Args.size() > 1 ? " " + c.Args[1] : ""));
    auto started = std::chrono::steady_clock::now();
    // A regression hangs: the wait kills it and the checks below fail.
    RunResult r = Sb.start(c.Args, c.Input)->wait(10s);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 1s);
    EXPECT_EQ(r.Status, c.Status) << r.Err;
    EXPECT_TRUE(has(r.Out, c.StdoutPart)) << r.Out;
    EXPECT_TRUE(has(r.Err, c.StderrPart)) << r.Err;
  }
  EXPECT_TRUE(lockIsFree(Sb.statePath() + ".lock"));
  struct stat st {};
  ASSERT_EQ(::lstat(home("f.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A link committed in the repository that leads out of it is refused for
// every kind of source; one that stays inside works.
TEST_F(Contain, SourcesThatLeaveTheRepositoryAreRefused) {
  struct Case {
    std::string Name;
    std::function<void(Contain&)> Prepare;
    std::string Config;  // one configs entry
    std::string Dst;     // below home; must not appear
  };
  const Case cases[] = {
      {"copy of a link to a private key",
       [](Contain& t) { t.link(t.outside("id_rsa"), "apps/app/key"); },
       "    - strategy: copy\n      src: key\n      dst: ~/key\n", "key"},
      {"relative link climbing out",
       [](Contain& t) { t.link("../../../outside/id_rsa", "apps/app/key"); },
       "    - strategy: copy\n      src: key\n      dst: ~/key\n", "key"},
      {"template source", [](Contain& t) { t.link(t.outside("id_rsa"), "apps/app/t.tmpl"); },
       "    - strategy: template\n      src: t.tmpl\n      dst: ~/t\n", "t"},
      {"leaf of a copied tree",
       [](Contain& t) {
         t.w("apps/app/tree/plain", "ok\n");
         t.link(t.outside("id_rsa"), "apps/app/tree/key");
       },
       "    - strategy: copy\n      src: tree\n      dst: ~/tree\n", "tree/key"},
      {"directory link as the tree",
       [](Contain& t) { t.link(t.Sb.root() + "/outside", "apps/app/tree"); },
       "    - strategy: copy\n      src: tree\n      dst: ~/tree\n", "tree/id_rsa"},
      {"symlink item whose source leaves",
       [](Contain& t) { t.link(t.outside("id_rsa"), "apps/app/key"); },
       "    - strategy: symlink\n      src: key\n      dst: ~/key\n", "key"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string m = "m" + std::to_string(n++);
    std::filesystem::remove_all(repo() + "/apps/app");
    c.Prepare(*this);
    w("apps/app/app.yaml", "configs:\n" + c.Config);
    machine(m, "app");
    RunResult r = apply(m, {"--configs-only"});
    EXPECT_EQ(r.Status, 1) << r.Err;
    EXPECT_TRUE(has(r.Err, "source outside the repository")) << r.Err;
    EXPECT_FALSE(Sb.exists(home(c.Dst)));
  }

  // Links inside the repository, to a file and to a shared directory, work.
  std::filesystem::remove_all(repo() + "/apps/app");
  w("shared/real", "shared\n");
  link("../../shared/real", "apps/app/key");
  link("../../shared", "apps/app/tree");
  w("apps/app/app.yaml",
    "configs:\n    - strategy: copy\n      src: key\n      dst: ~/key\n"
    "    - strategy: copy\n      src: tree\n      dst: ~/tree\n");
  machine("inside", "app");
  RunResult r = apply("inside", {"--configs-only"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(Sb.readFile(home("key")), "shared\n");
  EXPECT_EQ(Sb.readFile(home("tree/real")), "shared\n");
}

// fix's back-port (answer m) writes only inside the repository, never
// through a link; one that changes nothing says so and commits nothing.
TEST(ContainFix, BackPortStaysInsideTheRepository) {
  RepoWorld w({{"profiles/work.yaml", "applications: [a]\n"},
               {"apps/a/app.yaml",
                "configs:\n"
                "    - strategy: copy\n      src: out\n      dst: ~/out\n"
                "    - strategy: copy\n      src: in\n      dst: ~/in\n"
                "    - strategy: copy\n      src: same\n      dst: ~/same\n"},
               {"apps/a/out", "v1\n"},
               {"apps/a/real/in", "v1\n"},
               {"apps/a/same", "v1\n"}});
  Sandbox& sb = w.Sb;
  ASSERT_EQ(::symlink("real/in", (w.Repo + "/apps/a/in").c_str()), 0);
  w.git({"add", "-A"});
  w.git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "link"});
  RunResult first = sb.run({"apply", "--no-pull", "--configs-only"});
  ASSERT_EQ(first.Status, 0) << first.Err;
  // The repository's author turns a plain source into a link out of it.
  const std::string target = sb.root() + "/outside/target";
  sb.writeFile(target, "untouched\n");
  ASSERT_EQ(::unlink((w.Repo + "/apps/a/out").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), (w.Repo + "/apps/a/out").c_str()), 0);
  for (const char* f : {"out", "in", "same"})
    sb.writeFile(sb.home() + "/" + f, "machine\n");
  sb.writeFile(w.Repo + "/apps/a/same", "machine\n");

  RunResult r = sb.run({"fix", "--no-push"}, "m\nm\nm\n");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(sb.readFile(target), "untouched\n");
  EXPECT_TRUE(has(r.Out, "can't resolve src (")) << r.Out;
  EXPECT_TRUE(has(r.Out, "outside " + std::filesystem::canonical(w.Repo).string())) << r.Out;
  // Through a link inside the repository: the file it names is updated and
  // the link stays a link.
  EXPECT_EQ(sb.readFile(w.Repo + "/apps/a/real/in"), "machine\n");
  struct stat st {};
  ASSERT_EQ(::lstat((w.Repo + "/apps/a/in").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(has(r.Out, "apps/a/same already holds this content; nothing to commit")) << r.Out;
  EXPECT_FALSE(has(r.Err, "exit 1")) << r.Err;
  EXPECT_EQ(w.git({"log", "-1", "--format=%s"}), "fix: back-port machine drift (1 file(s))\n");
  EXPECT_EQ(w.git({"diff", "--name-only", "HEAD~1", "HEAD"}), "apps/a/real/in\n");

  // Nothing left to commit at all: said plainly, no failing git commit.
  sb.writeFile(sb.home() + "/same", "again\n");
  sb.writeFile(w.Repo + "/apps/a/same", "again\n");
  w.git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qam", "same"});
  RunResult again = sb.run({"fix", "--no-push"}, "s\nm\n");
  EXPECT_EQ(again.Status, 0) << again.Err;
  EXPECT_TRUE(has(again.Out, "nothing to commit")) << again.Out;
  EXPECT_FALSE(has(again.Err, "git commit")) << again.Err;
  EXPECT_EQ(w.git({"log", "-1", "--format=%s"}), "same\n");
}

// --render-to writes only inside its sandbox, installs nothing, runs no
// handler, and refuses a sandbox another user could tamper with.
TEST_F(Contain, RenderToIsASandbox) {
  const std::string sandbox = Sb.root() + "/sandbox";
  const std::string marker = outside("ran");
  const std::string log = Sb.root() + "/calls.log";
  for (const char* tool : {"apt-get", "sudo", "curl", "gpg", "tee", "mkdir"})
    Sb.addFake(tool, "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> " + log + "\n");
  w("apps/ok/app.yaml",
    "install:\n    apt:\n        packages: [vim]\n    script:\n        run: touch " + marker +
        "\nhandlers:\n    h:\n        run: touch " + marker +
        "\nconfigs:\n    - strategy: copy\n      src: f\n      dst: ~/.okrc\n      notify: [h]\n");
  w("apps/ok/f", "ok\n");
  machine("box", "ok");
  RunResult r = apply("box", {"--render-to", sandbox});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(Sb.readFile(sandbox + "/.okrc"), "ok\n");
  EXPECT_FALSE(Sb.exists(marker)) << "a script or handler ran";
  EXPECT_FALSE(Sb.exists(log)) << Sb.readFile(log);
  EXPECT_TRUE(has(r.Err, "install skipped (--configs-only)")) << r.Err;
  EXPECT_TRUE(has(r.Err, "handlers skipped (--render-to)")) << r.Err;

  struct Case {
    std::string Name;
    std::string Dst;
    std::function<bool(Contain&, const std::string& dir)> Prepare;  // false: skip
    std::string Error;
  };
  auto none = [](Contain&, const std::string&) { return true; };
  const Case cases[] = {
      {"absolute destination", outside("abs"), none, "is outside the sandbox"},
      {"home and ..", "~/../escape", none, "is outside the sandbox"},
      {"link planted in the sandbox", "~/.config/app.conf",
       [](Contain& t, const std::string& dir) {
         std::filesystem::create_directories(t.outside("planted"));
         return ::symlink(t.outside("planted").c_str(), (dir + "/.config").c_str()) == 0;
       },
       "is outside the sandbox"},
      {"sandbox writable by others", "~/x",
       [](Contain&, const std::string& dir) { return ::chmod(dir.c_str(), 0777) == 0; },
       "writable by other users (mode 0777)"},
      {"sandbox owned by another user", "~/x",
       [](Contain&, const std::string& dir) {
         return ::geteuid() == 0 && ::chown(dir.c_str(), 65534, 65534) == 0;
       },
       "owned by uid 65534"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string dir = Sb.root() + "/sandbox" + std::to_string(n);
    std::string m = "esc" + std::to_string(n++);
    std::filesystem::create_directories(dir);
    if (!c.Prepare(*this, dir)) {
      std::cout << "[ skipped  ] " << c.Name << ": needs root\n";
      continue;
    }
    w("apps/" + m + "/app.yaml",
      "configs:\n    - strategy: copy\n      src: f\n      dst: " + c.Dst + "\n");
    w("apps/" + m + "/f", "escaped\n");
    machine(m, m);
    RunResult e = apply(m, {"--render-to", dir});
    EXPECT_EQ(e.Status, 1) << e.Err;
    EXPECT_TRUE(has(e.Err, c.Error)) << e.Err;
    EXPECT_TRUE(treeOf(Sb.root() + "/outside").count("abs") == 0);
    EXPECT_FALSE(Sb.exists(Sb.root() + "/escape"));
    EXPECT_FALSE(Sb.exists(outside("planted/app.conf")));
  }
}

// The bundled demo renders into its sandbox as before.
TEST(ContainDemo, DemoStillWorks) {
  Sandbox sb;
  RunResult r =
      sb.runProgram({"bash", std::string(sourceDir()) + "/scripts/demo.sh", vessinBinary()});
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
}

// A package name that an install command would read as an option is refused
// when the repository is loaded, before any manager runs; apt-get gets "--"
// before the names it is given.
TEST_F(Contain, OptionLikePackageNamesAreRefused) {
  const std::string log = Sb.root() + "/calls.log";
  for (const char* tool : {"apt-get", "sudo", "curl", "gpg", "tee", "mkdir", "brew"})
    Sb.addFake(tool, "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> " + log + "\n");
  struct Case {
    std::string Install;
    std::string Error;
  };
  const Case cases[] = {
      {"apt:\n        packages: [vim, \"-oDpkg::Pre-Invoke::=touch /tmp/pwned\"]",
       "install.apt.packages[1]: invalid name \"-oDpkg::Pre-Invoke::=touch /tmp/pwned\""},
      {"apt:\n        packages: [\"vim git\"]", "install.apt.packages[0]: invalid name"},
      {"brew:\n        tap: [\"--force\"]", "install.brew.tap[0]: invalid name"},
      {"brew:\n        cask: [\"a\\tb\"]", "install.brew.cask[0]: invalid name"},
      {"brew:\n        packages: [\"-v\"]", "install.brew.packages[0]: invalid name"},
      {"mas:\n        apps:\n            \"../../Users/me\": 1", "install.mas: invalid label"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Install);
    std::string m = "pkg" + std::to_string(n++);
    w("apps/" + m + "/app.yaml", "install:\n    " + c.Install + "\n");
    machine(m, m);
    RunResult r = apply(m);
    EXPECT_EQ(r.Status, 1) << r.Err;
    EXPECT_TRUE(has(r.Err, c.Error)) << r.Err;
    EXPECT_FALSE(Sb.exists(log)) << Sb.readFile(log);
  }
  w("apps/good/app.yaml", "install:\n    apt:\n        packages: [vim]\n");
  machine("good", "good");
  RunResult r = apply("good");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(has(Sb.readFile(log), "apt-get install -y -- vim\n")) << Sb.readFile(log);
}

// A rendered install script carries a secret: it is never in a process's
// arguments while the script runs, and a template error never shows it.
TEST_F(Contain, SecretsStayOffArgvAndOutOfErrors) {
  const std::string secret = "S3CR3T-e2e-41f7";
  Sb.setEnv("E2E_TOKEN", secret);
  for (const char* tool : {"apt-get", "sudo", "curl", "gpg", "tee", "mkdir"})
    Sb.addFake(tool, "#!/bin/sh\nexit 0\n");
  w("profiles/box.yaml",
    "applications: [s]\nvars:\n    token:\n        secret:\n            provider: env\n"
    "            ref: E2E_TOKEN\n");
  w("machines/box.yaml", "profile: box\n");
  // The script records its own command line and its parent's while it runs.
  w("apps/s/app.yaml",
    "install:\n    script:\n        run: |\n"
    "            echo '{{ resolve .token }}' > \"$HOME/used\"\n"
    "            tr '\\0' ' ' < /proc/$$/cmdline > \"$HOME/own\"\n"
    "            tr '\\0' ' ' < /proc/$PPID/cmdline > \"$HOME/parent\"\n"
    "            ps -eo args > \"$HOME/ps\" 2>/dev/null || true\n");
  RunResult r = apply("box");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(Sb.readFile(home("used")), secret + "\n");
  std::string own = Sb.readFile(home("own"));
  EXPECT_TRUE(has(own, "sh ")) << own;
  EXPECT_FALSE(has(own, secret)) << own;
  EXPECT_FALSE(has(Sb.readFile(home("parent")), secret));
  if (Sb.exists(home("ps"))) {
    EXPECT_FALSE(has(Sb.readFile(home("ps")), secret));
  }
  EXPECT_FALSE(has(r.Err, secret)) << r.Err;
  // The temporary script is gone.
  std::string script = own.substr(own.find(' ') + 1);
  script = script.substr(0, script.find(' '));
  EXPECT_FALSE(Sb.exists(script)) << script;

  w("apps/t/app.yaml",
    "configs:\n    - strategy: template\n      src: t.tmpl\n      dst: ~/t.txt\n");
  w("apps/t/t.tmpl", "{{ range resolve .token }}x{{ end }}\n");
  w("profiles/tm.yaml",
    "applications: [t]\nvars:\n    token:\n        secret:\n            provider: env\n"
    "            ref: E2E_TOKEN\n");
  w("machines/tm.yaml", "profile: tm\n");
  RunResult e = apply("tm", {"--configs-only"});
  EXPECT_EQ(e.Status, 1) << e.Err;
  EXPECT_TRUE(has(e.Err, "range can't iterate over [redacted]")) << e.Err;
  EXPECT_FALSE(has(e.Err, secret)) << e.Err;
}

// Paths the user did not mean: a relative state_path, no HOME, "./" archive
// entries, empty --only/--skip names.
TEST_F(Contain, PathsMeanWhatTheUserMeant) {
  machine("box", "a");
  w("apps/a/app.yaml", "configs:\n    - strategy: copy\n      src: f\n      dst: ~/f.txt\n");
  w("apps/a/f", "hi\n");

  // state_path relative to the configuration file, whatever the working
  // directory; a stray state file there is never read.
  Sb.writeFile("config/vessin/config.yaml",
               "repo:\n    path: " + repo() + "\nmachine: box\nstate_path: st/state.json\n");
  const std::string cwd = Sb.root() + "/elsewhere";
  Sb.writeFile(cwd + "/st/state.json", "not json");
  RunResult r = Sb.runProgram({vessinBinary(), "apply", "--no-pull", "--configs-only"}, "", cwd);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(Sb.exists(Sb.configHome() + "/vessin/st/state.json"));
  EXPECT_EQ(Sb.readFile(cwd + "/st/state.json"), "not json");
  RunResult count = Sb.runProgram({vessinBinary(), "status", "--count"}, "", cwd);
  EXPECT_EQ(count.Out, "0\n") << count.Err;

  // No home directory: refused before anything is read or written.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(value ? "HOME empty" : "HOME unset");
    Sb.setEnv("HOME", value);
    RunResult n = Sb.runProgram({vessinBinary(), "apply", "--no-pull", "--configs-only"}, "", cwd);
    EXPECT_EQ(n.Status, 1);
    EXPECT_EQ(n.Err, "vessin: HOME is not set\n");
    EXPECT_FALSE(Sb.exists(cwd + "/~"));
    EXPECT_EQ(Sb.runProgram({vessinBinary(), "version"}, "", cwd).Status, 0);
  }
  Sb.setEnv("HOME", Sb.home());

  // Empty names in --only and --skip.
  for (const char* flag : {"--only", "--skip"}) {
    RunResult e = Sb.run({"apply", "--no-pull", "--configs-only", flag, ""});
    EXPECT_EQ(e.Status, 1);
    EXPECT_EQ(e.Err, "vessin: " + std::string(flag) + ": empty app name\n");
  }

  // Archive entries under "./" are recorded under clean paths.
  testing::HttpServer server;
  server.route("/a.tar", testing::HttpResponse::ok(testing::buildArchive(
                             "tar", {{"./a/./b.txt", "b\n"}, {"./c.txt", "c\n"}})));
  machine("arc", "arc");
  w("apps/arc/app.yaml", "configs:\n    - strategy: unarchive\n      url: " + server.url("/a.tar") +
                             "\n      dst: ~/arc\n");
  RunResult a = apply("arc", {"--configs-only"});
  ASSERT_EQ(a.Status, 0) << a.Err;
  std::string state = Sb.readFile(Sb.configHome() + "/vessin/st/state.json");
  EXPECT_TRUE(has(state, "\"" + home("arc/a/b.txt") + "\"")) << state;
  EXPECT_TRUE(has(state, "\"" + home("arc/c.txt") + "\"")) << state;
  EXPECT_FALSE(has(state, "/./")) << state;
  EXPECT_EQ(Sb.readFile(home("arc/a/b.txt")), "b\n");
}

}  // namespace
}  // namespace vessin::e2e
