/*
 * Checks how apt-get work is planned and carried out. The first group of tests uses a recording
 * runner and a made-up host, then compares commands, log lines and error text; nothing is executed
 * there. The shell tests run the generated sh lines for real inside a temporary directory, with
 * fake curl and sudo programs, and look at the files left behind. Install goes through keys,
 * source lists, an index refresh if either was written, and then packages. Without root or sudo it
 * fails before the first command, unless there is nothing to do.
 */
#include "pkgmgr/apt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fsys.hpp"
#include "support/recording_runner.hpp"
#include "support/temp_dir.hpp"
#include "unit/pkgmgr/support.hpp"

namespace vessin::pkgmgr {
namespace {

using testsupport::Cmd;
using testsupport::failing;
using testsupport::FakeHost;
using testsupport::LogCapture;
using testsupport::recorded;

#if defined(__aarch64__)
// Source lines name an architecture, and the expected text takes it from the compile target: arm64
// for aarch64, amd64 for anything else.
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "amd64";
#endif

// Expected on apt-get commands but not on the sh lines. It keeps package configuration from
// stopping to ask questions, and sudo needs -E to pass it on.
const std::vector<std::string> kFrontend{"DEBIAN_FRONTEND=noninteractive"};

// aptBlock({}) still sets the apt section, only with nothing in it. That differs from a default
// InstallBlock, which has no section, and the install table covers both.
domain::InstallBlock aptBlock(std::vector<std::string> packages,
                              std::vector<domain::AptKey> keys = {},
                              std::vector<domain::AptRepo> repos = {}) {
  domain::InstallBlock b;
  b.Apt = domain::AptBlock{std::move(packages), std::move(keys), std::move(repos)};
  return b;
}

// kRepo below names this same keyring file in its last field, so the source line refers to the key
// that kKey installs.
const domain::AptKey kKey{"https://example.test/key.asc", "/etc/apt/keyrings/example.gpg"};
const domain::AptRepo kRepo{"example", "https://example.test/deb", "stable", "main",
                            "/etc/apt/keyrings/example.gpg"};
// The full file content, final newline included. A source list holding exactly this counts as
// current and is not written again.
std::string repoLine() {
  return std::string("deb [arch=") + kArch +
         " signed-by=/etc/apt/keyrings/example.gpg] https://example.test/deb stable main\n";
}

// Has no sudo on its path. Tests get a normal user without sudo by changing Uid to 1000 on this
// host.
FakeHost root() {
  FakeHost h;
  h.Uid = 0;
  h.OnPath = {"apt-get"};
  return h;
}

FakeHost userWithSudo() {
  FakeHost h;
  h.Uid = 1000;
  h.OnPath = {"apt-get", "sudo"};
  return h;
}

// Apt points at the Runner beside it, so a Fixture must stay where it was built; a copy would
// still point into the first one. Runner and Log are declared before Apt and therefore outlive it
// during destruction.
struct Fixture {
  testing::RecordingRunner Runner;
  LogCapture Log;
  pkgmgr::Apt Apt;
  Fixture(const FakeHost& host, bool stream) {
    Apt.Runner = &Runner;
    Apt.Logger = Log.logger();
    Apt.Stream = stream;
    Apt.Host = host.queries();
  }
};

TEST(AptCommands, ShellQuoteAndSourceLine) {
  // Inside single quotes the shell treats nothing as special except the closing quote. Each quote
  // in the input therefore closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'. Empty input must give '' or the argument would vanish from the command
  // line.
  const std::pair<std::string, std::string> quotes[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"a b $HOME `x` \"q\"", "'a b $HOME `x` \"q\"'"},
  };
  for (const auto& [in, want] : quotes)
    EXPECT_EQ(shellQuote(in), want) << in;

  // With an empty component the blank before it goes too, so the line ends right after "stable".
  domain::AptRepo noComponent = kRepo;
  noComponent.Component = "";
  EXPECT_EQ(aptSourceLine(kRepo, "amd64"),
            "deb [arch=amd64 signed-by=/etc/apt/keyrings/example.gpg] https://example.test/deb "
            "stable main\n");
  EXPECT_EQ(aptSourceLine(noComponent, "arm64"),
            "deb [arch=arm64 signed-by=/etc/apt/keyrings/example.gpg] https://example.test/deb "
            "stable\n");
}

TEST(AptCommands, KeyAndRepoCommandLines) {
  // The steps are joined with && and temporary files rather than a pipe, since a pipe would report
  // the status of its last command and let tee run after a failed download. The trap removes the
  // temporary directory on success and failure alike.
  EXPECT_EQ(aptKeyCommand(kKey, false),
            "mkdir -p '/etc/apt/keyrings' && d=$(mktemp -d) && trap 'rm -rf \"$d\"' EXIT && "
            "curl -fsSL 'https://example.test/key.asc' > \"$d/key\" && "
            "gpg --dearmor < \"$d/key\" > \"$d/key.gpg\" && "
            "tee '/etc/apt/keyrings/example.gpg' < \"$d/key.gpg\" > /dev/null");
  // Only mkdir and tee get sudo; download and conversion stay with the normal user. The file is
  // written by tee because a redirection would be opened by the calling shell, without root
  // rights.
  EXPECT_EQ(aptKeyCommand(kKey, true),
            "sudo mkdir -p '/etc/apt/keyrings' && d=$(mktemp -d) && trap 'rm -rf \"$d\"' EXIT && "
            "curl -fsSL 'https://example.test/key.asc' > \"$d/key\" && "
            "gpg --dearmor < \"$d/key\" > \"$d/key.gpg\" && "
            "sudo tee '/etc/apt/keyrings/example.gpg' < \"$d/key.gpg\" > /dev/null");
  // The directory made is the keyring directory, whatever directory the path names.
  EXPECT_EQ(aptKeyCommand({"u", "/usr/share/keyrings/x.gpg"}, false, "/k").substr(0, 16),
            "mkdir -p '/k' &&");
  // With '%s' printf copies the line as it is, so percent signs or backslashes in it are not
  // interpreted, and no newline is added beyond its own.
  EXPECT_EQ(aptRepoCommand("deb x y\n", "/etc/apt/sources.list.d/x.list", false),
            "printf '%s' 'deb x y\n' | tee '/etc/apt/sources.list.d/x.list' > /dev/null");
  EXPECT_EQ(aptRepoCommand("deb x y\n", "/etc/apt/sources.list.d/x.list", true),
            "printf '%s' 'deb x y\n' | sudo tee '/etc/apt/sources.list.d/x.list' > /dev/null");
}

TEST(Apt, InstallCommandsByHostAndState) {
  // Both the keyring file and an identical source list exist, so Install has nothing to write and
  // therefore no reason to refresh the index.
  FakeHost current = root();
  current.Existing = {kKey.Path};
  current.Files = {{"/etc/apt/sources.list.d/example.list", repoLine()}};
  // The list exists with other content and the key is missing, so both get written, followed by a
  // single refresh.
  FakeHost stale = userWithSudo();
  stale.Files = {{"/etc/apt/sources.list.d/example.list", "deb old\n"}};
  FakeHost noSudo = root();
  noSudo.Uid = 1000;

  // In Want the expected command carries name, arguments, a number, extra environment, the stream
  // flag and a label. The number is 1 in the rows that go through sudo and 0 in those run as root.
  // The "--" ends option parsing, so a package name starting with a dash cannot be taken for an
  // option.
  struct Case {
    const char* Name;
    FakeHost Host;
    bool Stream;
    domain::InstallBlock Block;
    std::vector<Cmd> Want;
    std::vector<std::string> WantLog;
    std::string WantErr;
  };
  const Case cases[] = {
      {"root with only packages: one command, no index refresh",
       root(),
       true,
       aptBlock({"jq", "curl"}),
       {{"apt-get", {"install", "-y", "--", "jq", "curl"}, 0, kFrontend, true, "apt"}},
       {"INFO apt-get install packages=\"[jq curl]\" sudo=false"},
       ""},
      {"current key and source list: no refresh, only the install",
       current,
       false,
       aptBlock({"example"}, {kKey}, {kRepo}),
       {{"apt-get", {"install", "-y", "--", "example"}, 0, kFrontend, false, "apt"}},
       {"DEBUG apt key already present path=/etc/apt/keyrings/example.gpg",
        "DEBUG apt repo already current path=/etc/apt/sources.list.d/example.list",
        "INFO apt-get install packages=[example] sudo=false"},
       ""},
      {"normal user with sudo: new key, stale source list, refresh, install",
       stale,
       true,
       aptBlock({"example"}, {kKey}, {kRepo}),
       {{"sh", {"-c", aptKeyCommand(kKey, true)}, 1, {}, true, "apt"},
        {"sh",
         {"-c", aptRepoCommand(repoLine(), "/etc/apt/sources.list.d/example.list", true)},
         1,
         {},
         true,
         "apt"},
        {"sudo", {"-E", "apt-get", "update"}, 1, kFrontend, true, "apt"},
        {"sudo", {"-E", "apt-get", "install", "-y", "--", "example"}, 1, kFrontend, true, "apt"}},
       {"INFO apt key install url=https://example.test/key.asc path=/etc/apt/keyrings/example.gpg",
        "INFO apt repo install name=example path=/etc/apt/sources.list.d/example.list",
        "INFO apt-get update", "INFO apt-get install packages=[example] sudo=true"},
       ""},
      {"a key alone, as root: written, then the index is refreshed",
       root(),
       false,
       aptBlock({}, {kKey}),
       {{"sh", {"-c", aptKeyCommand(kKey, false)}, 0, {}, false, "apt"},
        {"apt-get", {"update"}, 0, kFrontend, false, "apt"}},
       {"INFO apt key install url=https://example.test/key.asc path=/etc/apt/keyrings/example.gpg",
        "INFO apt-get update"},
       ""},
      {"normal user without sudo fails before running anything",
       noSudo,
       true,
       aptBlock({"jq"}, {kKey}),
       {},
       {},
       "apt requires root: re-run as root or install sudo"},
      {"an empty section needs neither root nor sudo", noSudo, true, aptBlock({}), {}, {}, ""},
      {"no apt section", noSudo, true, domain::InstallBlock{}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Fixture r(c.Host, c.Stream);
    core::Status st = r.Apt.Install(core::Context::background(), c.Block);
    EXPECT_EQ(recorded(r.Runner.calls()), c.Want);
    EXPECT_EQ(r.Log.Lines, c.WantLog);
    // An empty WantErr stands for success, because a good status is mapped to an empty string.
    EXPECT_EQ(st ? "" : st.error().message(), c.WantErr);
  }
}

TEST(Apt, InstallStopsAtTheFirstFailure) {
  // The recorder joins program and arguments with blanks, so a failure is selected by the whole
  // line, script text included.
  const std::string keyLine = "sh -c " + aptKeyCommand(kKey, false);
  const std::string repoCmd =
      "sh -c " + aptRepoCommand(repoLine(), "/etc/apt/sources.list.d/example.list", false);
  struct Case {
    const char* Name;
    std::string FailLine;
    std::vector<std::string> WantLines;
    std::string WantErr;
  };
  // A failed refresh removes the key and list again, because left in place they would look current
  // and the next Install would skip the refresh. A failed package install keeps them: the index
  // has been refreshed by then, so trying again needs the install alone.
  const Case cases[] = {
      {"key", keyLine, {keyLine}, "apt key /etc/apt/keyrings/example.gpg: sh: exit 1: boom"},
      {"repo", repoCmd, {keyLine, repoCmd}, "apt repo example: sh: exit 1: boom"},
      {"update",
       "apt-get update",
       // What this call wrote goes again, so the next call refreshes once more.
       {keyLine, repoCmd, "apt-get update",
        "sh -c rm -f -- '/etc/apt/keyrings/example.gpg' '/etc/apt/sources.list.d/example.list'"},
       "apt-get update: apt-get: exit 1: boom"},
      {"install",
       "apt-get install -y -- a b",
       {keyLine, repoCmd, "apt-get update", "apt-get install -y -- a b"},
       "apt-get install [a b]: apt-get: exit 1: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // This host has neither key nor source list, so without a failure the run would go through all
    // four steps.
    Fixture r(root(), false);
    r.Runner.setResponder(failing({{c.FailLine, "boom"}}));
    core::Status st =
        r.Apt.Install(core::Context::background(), aptBlock({"a", "b"}, {kKey}, {kRepo}));
    EXPECT_EQ(r.Runner.commandLines(), c.WantLines);
    EXPECT_EQ(st ? "" : st.error().message(), c.WantErr);
  }
}

TEST(Apt, UninstallRemovesPackagesOnly) {
  FakeHost noSudo = root();
  noSudo.Uid = 1000;
  // The last row succeeds without root or sudo: with no packages to remove there is no command to
  // run, so the privilege check must not reject it.
  struct Case {
    const char* Name;
    FakeHost Host;
    domain::InstallBlock Block;
    bool Fail;
    std::vector<Cmd> Want;
    std::string WantErr;
  };
  const Case cases[] = {
      {"root",
       root(),
       aptBlock({"a", "b"}, {kKey}, {kRepo}),
       false,
       {{"apt-get", {"remove", "-y", "--", "a", "b"}, 0, kFrontend, true, "apt"}},
       ""},
      {"user with sudo, failing",
       userWithSudo(),
       aptBlock({"a"}),
       true,
       {{"sudo", {"-E", "apt-get", "remove", "-y", "--", "a"}, 1, kFrontend, true, "apt"}},
       "apt-get remove [a]: sudo: exit 1: boom"},
      {"without sudo",
       noSudo,
       aptBlock({"a"}),
       false,
       {},
       "apt requires root: re-run as root or install sudo"},
      {"keys and repositories alone are never removed",
       noSudo,
       aptBlock({}, {kKey}, {kRepo}),
       false,
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Fixture r(c.Host, true);
    // This failure is tied to the program name, not to a whole line. The error text then names
    // sudo, the program actually started, rather than apt-get.
    if (c.Fail) r.Runner.pushFailure("sudo", 1, "boom");
    core::Status st = r.Apt.Uninstall(core::Context::background(), c.Block);
    EXPECT_EQ(recorded(r.Runner.calls()), c.Want);
    EXPECT_EQ(st ? "" : st.error().message(), c.WantErr);
    // Rows that expect no command are left out here, as they have no removal line to look at.
    if (!c.Want.empty()) {
      EXPECT_EQ(r.Log.Lines.at(0).rfind("INFO apt-get remove packages=", 0), 0U);
    }
  }
}

// Each block builds its own Fixture, so calls and log lines from one case cannot leak into the
// next.
TEST(Apt, UpdateRunsThreeStepsAndStopsAtTheFirstFailure) {
  {
    Fixture r(userWithSudo(), false);
    EXPECT_TRUE(r.Apt.Update(core::Context::background()));
    const std::vector<Cmd> want{
        {"sudo", {"-E", "apt-get", "update"}, 1, kFrontend, false, "apt"},
        {"sudo", {"-E", "apt-get", "upgrade", "-y"}, 1, kFrontend, false, "apt"},
        {"sudo", {"-E", "apt-get", "autoremove", "-y"}, 1, kFrontend, false, "apt"},
    };
    EXPECT_EQ(recorded(r.Runner.calls()), want);
    const std::vector<std::string> wantLog{"INFO apt-get args=[update] sudo=true",
                                           "INFO apt-get args=\"[upgrade -y]\" sudo=true",
                                           "INFO apt-get args=\"[autoremove -y]\" sudo=true"};
    EXPECT_EQ(r.Log.Lines, wantLog);
  }
  {
    Fixture r(root(), false);
    // The index update succeeds and the upgrade fails, so autoremove must be absent from the
    // recorded lines.
    r.Runner.setResponder(failing({{"apt-get upgrade -y", "held packages"}}));
    core::Status st = r.Apt.Update(core::Context::background());
    EXPECT_EQ(r.Runner.commandLines(),
              (std::vector<std::string>{"apt-get update", "apt-get upgrade -y"}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "apt-get [upgrade -y]: apt-get: exit 1: held packages");
  }
  {
    FakeHost noSudo = root();
    noSudo.Uid = 1000;
    Fixture r(noSudo, false);
    core::Status st = r.Apt.Update(core::Context::background());
    EXPECT_TRUE(r.Runner.calls().empty());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "apt requires root: re-run as root or install sudo");
  }
}

// Tries the four combinations; just the one with both the program and the marker file may report
// true. A failure prints the two flags as digits, such as 10 for apt-get without the marker.
TEST(Apt, AvailableNeedsAptGetAndDebianVersion) {
  for (bool onPath : {false, true}) {
    for (bool marker : {false, true}) {
      FakeHost host;
      if (onPath) host.OnPath.insert("apt-get");
      if (marker) host.Existing.insert("/etc/debian_version");
      Apt apt;
      apt.Host = host.queries();
      EXPECT_EQ(apt.Available(core::Context::background()), onPath && marker) << onPath << marker;
    }
  }
}

// Runs sh for real, with a PATH of fakes first, and only records everything
// else (apt-get is never run from here).
class ShellOnlyRunner : public run::Runner {
 public:
  explicit ShellOnlyRunner(std::vector<std::string> env) : env_(std::move(env)) {}
  std::pair<run::ProcessResult, core::Status> Run(const core::Context& ctx,
                                                  const run::Options& opts) override {
    // Only the first argument is kept, which shortens a script to "sh -c" and any apt-get call
    // through sudo to "sudo -E".
    Lines.push_back(opts.Name + (opts.Args.empty() ? "" : " " + opts.Args[0]));
    // Other programs report success without running, so Install carries on as if the index refresh
    // had worked.
    if (opts.Name != "sh") return {run::ProcessResult{}, core::ok()};
    // The options arrive const, so a copy takes the extra environment. Standard input is switched
    // off for the real shell, which keeps the script from waiting on the terminal.
    run::Options o = opts;
    o.Env.insert(o.Env.end(), env_.begin(), env_.end());
    o.Stdin = run::StdinNone;
    return os_.Run(ctx, o);
  }
  std::vector<std::string> Lines;

 private:
  std::vector<std::string> env_;
  run::OS os_;
};

// "hello key\n", armored.
constexpr const char* kArmored =
    "-----BEGIN PGP ARMORED FILE-----\n\naGVsbG8ga2V5Cg==\n=JJ6i\n-----END PGP ARMORED FILE-----\n";

// A temporary world for running the generated shell lines: fake curl and sudo
// on PATH (real sh, mkdir, mktemp, gpg and tee), keys and source lists below
// the temporary directory.
struct ShellWorld {
  // Must stay ahead of Bin, whose initialiser uses it; members are initialised in the order they
  // are declared.
  testing::TempDir Dir;
  std::string Bin = Dir / "bin";
  ShellWorld() {
    // The fake sudo appends its arguments to a log and then becomes the requested command, so the
    // privileged steps really happen, but with the rights of the test user.
    Dir.write("bin/sudo", "#!/bin/sh\necho \"$*\" >> '" + (Dir / "sudo.log") + "'\nexec \"$@\"\n",
              0755);
    // The placeholder files exist to make their directories; mktemp and gpg need them in place.
    Dir.write("tmp/.keep", "");
    Dir.write("gnupg/.keep", "");
  }
  // The generated line calls curl with -fsSL and then the URL, so "$2" is the URL. The body runs
  // after the logging, and its exit status becomes that of curl.
  void curl(const std::string& body) const {
    Dir.write("bin/curl",
              "#!/bin/sh\nprintf '%s\\n' \"$2\" >> '" + (Dir / "curl.log") + "'\n" + body, 0755);
  }
  // The fakes' directory comes first so that they win over installed programs. TMPDIR moves
  // mktemp's directory to where tmpEmpty can see it, and GNUPGHOME keeps gpg away from the user's
  // own keyring.
  std::vector<std::string> env() const {
    return {"PATH=" + Bin + ":/usr/bin:/bin", "TMPDIR=" + (Dir / "tmp"),
            "GNUPGHOME=" + (Dir / "gnupg")};
  }
  // The marker text tells an absent file from an empty one, which lets a test state that sudo was
  // not called at all.
  std::string read(const std::string& rel) const {
    auto r = core::fsys::readFile(Dir / rel);
    return r ? *r : "<missing>";
  }
  // True once the script's temporary directory is gone. A directory that cannot be read counts as
  // not empty.
  bool tmpEmpty() const {
    auto entries = core::fsys::readDir(Dir / "tmp");
    return entries && entries->size() == 1;  // only .keep
  }
};

TEST(AptKeyShell, KeyIsWrittenOnlyAfterDownloadAndDearmoringSucceed) {
  // The quoted 'EOF' stops the shell from expanding anything in the key text, which already ends
  // in a newline, so the closing EOF stands on a line of its own.
  const std::string serve = "cat <<'EOF'\n" + std::string(kArmored) + "EOF\n";
  struct Case {
    const char* Name;
    bool Sudo;
    std::string CurlBody;
    std::string Url;
    std::string KeyName;
    std::string WantErrPrefix;  // empty: success
  };
  // The chain ends with the status of the step that failed, so curl's 22 or 6 becomes the exit
  // code of sh. In the last row curl succeeds and gpg rejects the page with 2; its message is not
  // spelled out, as only a prefix is compared.
  const Case cases[] = {
      {"download succeeds", false, serve, "https://example.test/key.asc", "k.gpg", ""},
      {"download succeeds, through sudo", true, serve, "https://example.test/key.asc", "k.gpg", ""},
      {"single quotes and blanks in URL and path", true, serve,
       "https://example.test/it's a key.asc?x='1'", "o'brien's key.gpg", ""},
      {"failed download", false,
       "echo 'curl: (22) The requested URL returned error: 404' >&2\nexit 22\n",
       "https://example.test/missing.asc", "k.gpg",
       "sh: exit 22: curl: (22) The requested URL returned error: 404"},
      {"failed download, through sudo", true,
       "echo 'curl: (6) Could not resolve host' >&2\nexit 6\n", "https://nowhere.test/k.asc",
       "k.gpg", "sh: exit 6: curl: (6) Could not resolve host"},
      {"download that is not a key", false, "echo '<html>not found</html>'\n",
       "https://example.test/page", "k.gpg", "sh: exit 2: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ShellWorld w;
    w.curl(c.CurlBody);
    ShellOnlyRunner runner(w.env());
    FakeHost host = c.Sudo ? userWithSudo() : root();
    Apt apt;
    apt.Runner = &runner;
    apt.Host = host.queries();
    // Looks at the real disk, so the second Install below can see the key that the first one
    // wrote.
    apt.Host.PathExists = core::fsys::exists;
    // Has to be the parent of keyPath, because the script creates this directory and not the one
    // taken from the key's path.
    apt.KeyringDir = w.Dir / "keyrings";
    const std::string keyPath = w.Dir / ("keyrings/" + c.KeyName);

    core::Status st = apt.Install(core::Context::background(), aptBlock({}, {{c.Url, keyPath}}));

    // One line equal to the URL shows a single download whose quotes and blanks arrived as one
    // argument.
    EXPECT_EQ(w.read("curl.log"), c.Url + "\n");
    EXPECT_TRUE(w.tmpEmpty());
    if (c.WantErrPrefix.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(w.read("keyrings/" + c.KeyName), "hello key\n");
      EXPECT_EQ(runner.Lines,
                (std::vector<std::string>{"sh -c", c.Sudo ? "sudo -E" : "apt-get update"}));
      // The sudo apt-get refresh is missing from this log because the runner records it without
      // starting it.
      EXPECT_EQ(
          w.read("sudo.log"),
          c.Sudo ? "mkdir -p " + (w.Dir / "keyrings") + "\ntee " + keyPath + "\n" : "<missing>");
      // The written key now counts as present: nothing runs the second time.
      runner.Lines.clear();
      EXPECT_TRUE(apt.Install(core::Context::background(), aptBlock({}, {{c.Url, keyPath}})));
      EXPECT_TRUE(runner.Lines.empty());
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(),
                  ::testing::StartsWith("apt key " + keyPath + ": " + c.WantErrPrefix));
      EXPECT_FALSE(core::fsys::exists(keyPath));
      // With sudo, mkdir has already run when the download fails, so the log may exist; what must
      // not appear in it is the write of the key.
      EXPECT_EQ(w.read("sudo.log").find("tee"), std::string::npos);
      EXPECT_EQ(runner.Lines, std::vector<std::string>{"sh -c"});
    }
  }
}

TEST(AptRepoShell, SourceListIsWrittenIntactAndThenCurrent) {
  ShellWorld w;
  ShellOnlyRunner runner(w.env());
  for (bool sudo : {false, true}) {
    SCOPED_TRACE(sudo);
    Apt apt;
    apt.Runner = &runner;
    // The host is a temporary that ends with this statement, so the queries must not refer back to
    // it.
    apt.Host = (sudo ? userWithSudo() : root()).queries();
    apt.Host.ReadFile = core::fsys::readFile;
    apt.SourcesDir = w.Dir.path();
    // Quotes in the name, URL and key path, and a blank in the URL, would break a badly quoted
    // script. The two rounds use different names, so the second does not find the first one's
    // file.
    const domain::AptRepo repo{sudo ? "o'repo" : "plain", "https://example.test/it's deb", "stable",
                               "", "/keys/a'b.gpg"};
    runner.Lines.clear();
    ASSERT_TRUE(apt.Install(core::Context::background(), aptBlock({}, {}, {repo})));
    const std::string file = repo.Name + ".list";
    EXPECT_EQ(w.read(file), std::string("deb [arch=") + kArch +
                                " signed-by=/keys/a'b.gpg] https://example.test/it's deb stable\n");
    EXPECT_EQ(runner.Lines,
              (std::vector<std::string>{"sh -c", sudo ? "sudo -E" : "apt-get update"}));
    runner.Lines.clear();
    // The file on disk now equals the wanted line, so neither a write nor a refresh may follow.
    ASSERT_TRUE(apt.Install(core::Context::background(), aptBlock({}, {}, {repo})));
    EXPECT_TRUE(runner.Lines.empty());
  }
  // Holds just the write from the sudo round; the sources directory is not created by the script,
  // so there is no mkdir.
  EXPECT_EQ(w.read("sudo.log"), "tee " + (w.Dir / "o'repo.list") + "\n");
}

TEST(Apt, RepositoryNameMustStayInsideTheSourcesDirectory) {
  // The name becomes a file name in the sources directory, so "../../etc/cron.d/x" would write
  // elsewhere. The host is root, which rules out the privilege check as the cause of the error.
  for (const char* name : {"../../etc/cron.d/x", "a/b", "..", ""}) {
    SCOPED_TRACE(name);
    Fixture r(root(), false);
    domain::AptRepo repo = kRepo;
    repo.Name = name;
    core::Status st = r.Apt.Install(core::Context::background(), aptBlock({}, {}, {repo}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "apt repo " + std::string(name) + ": invalid repository name " +
                                        core::quote(name) + " (must be a plain file name)");
    EXPECT_TRUE(r.Runner.commandLines().empty());
  }
}

}  // namespace
}  // namespace vessin::pkgmgr
