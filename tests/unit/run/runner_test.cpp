/*
 * Exercises the process runner and PATH lookup against real child processes such as sh, cat and
 * env, rather than mocks. Tests build Options through cmd or shell, pass them to OS::Run with a
 * context, and check the pair it returns: a result with code and captured output, and a status
 * carrying the error. Streamed output goes to descriptors handed to the OS constructor, which
 * EchoFiles or a pseudo terminal supplies. Several tests alter state of the whole process
 * (environment, standard input, signal dispositions, working directory), so each puts it back
 * before the next one runs.
 */
#include "run/runner.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/console.hpp"
#include "run/process.hpp"
#include "support/temp_dir.hpp"

namespace vessin::run {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sets an environment variable for the scope (unset with nullopt), then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied before the change because setenv or unsetenv may invalidate the
    // pointer from getenv. A variable that was unset leaves old_ empty, which is different from
    // one set to an empty string.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Two files standing in for the program's standard output and error.
struct EchoFiles {
  // Members initialise in declaration order, so the directory must come first for the opens below
  // to have a place. It is also destroyed last, after the destructor body has closed both files.
  testing::TempDir Dir;
  int Out = ::open((Dir / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int Err = ::open((Dir / "err").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ~EchoFiles() {
    ::close(Out);
    ::close(Err);
  }
  // Reads by path rather than through the descriptor, so the write offset stays untouched and a
  // test can look while a run is still echoing.
  std::string outText() const { return Dir.read("out"); }
  std::string errText() const { return Dir.read("err"); }
};

Options cmd(std::string name, std::vector<std::string> args = {}) {
  Options o;
  o.Name = std::move(name);
  o.Args = std::move(args);
  return o;
}

// The command name is always "sh", which is why expected errors start with "sh:" and an empty
// prefix shows up as "[sh]".
Options shell(const std::string& script) {
  return cmd("sh", {"-c", script});
}

// True once /proc shows the process gone or a zombie (its parent may not reap it).
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // A missing stat file means the process has been reaped. If it vanishes between open and read,
  // the line is empty, the answer is false, and a polling caller finds out on its next try.
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself contain spaces or ')', so the state
  // letter is located from the last ')'. In "42 (sleep) Z 1" that is index 9, and index 11 holds
  // the 'Z'.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool waitGone(pid_t pid, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so even a zero timeout tests the process once.
  return processGone(pid);
}

// The count includes "." and "..", and for /proc/self/fd also the descriptor opendir holds. These
// extras are the same on every call, so counts may be compared with each other but not read as
// exact totals.
std::size_t countEntries(const std::string& dir) {
  std::size_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (readdir(d) != nullptr)
    ++n;
  closedir(d);
  return n;
}

TEST(Runner, StreamsLinesBehindPrefix) {
  struct Case {
    const char* Name;
    std::string Script;
    bool Stream;
    std::string Prefix;
    std::string WantEcho;  // on the echo of standard output
    std::string WantEchoErr;
    std::string WantStdout;
  };
  // Echo and capture differ on purpose. In the first case "b" is held back until "c\n" arrives and
  // comes out as "[lbl] bc", while the capture is the raw bytes. In the second the echo ends the
  // last line with a line feed that the captured "x\ny" lacks.
  const Case cases[] = {
      {"split writes join into lines", "printf 'a\\nb'; sleep 0.1; printf 'c\\n'", true, "lbl",
       "[lbl] a\n[lbl] bc\n", "", "a\nbc\n"},
      {"last line without line feed", "printf 'x\\ny'", true, "lbl", "[lbl] x\n[lbl] y\n", "",
       "x\ny"},
      {"empty prefix uses the name", "echo hi", true, "", "[sh] hi\n", "", "hi\n"},
      {"standard error goes to its own echo", "echo out; echo err >&2", true, "p", "[p] out\n",
       "[p] err\n", "out\n"},
      {"silent child prints nothing", "true", true, "p", "", "", ""},
      {"no streaming echoes nothing", "echo hi; echo err >&2", false, "p", "", "", "hi\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Fresh files for each case, since output from an earlier case would otherwise add to the text
    // compared below.
    EchoFiles echo;
    OS os(echo.Out, echo.Err);
    Options o = shell(c.Script);
    o.Stream = c.Stream;
    o.StreamPrefix = c.Prefix;
    auto [res, st] = os.Run(core::Context::background(), o);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(res.Code, 0);
    EXPECT_EQ(res.Stdout, c.WantStdout);
    EXPECT_EQ(echo.outText(), c.WantEcho);
    EXPECT_EQ(echo.errText(), c.WantEchoErr);
  }
}

TEST(Runner, CapturesLargeOutputOnBothStreams) {
  OS os;
  // Both amounts exceed the usual 64 KiB pipe capacity on Linux, so the child blocks unless its
  // output is drained while it runs. The zero bytes also show that capture goes by length and does
  // not stop at a NUL.
  auto [res, st] = os.Run(core::Context::background(),
                          shell("head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(res.Stdout, std::string(300000, '\0'));
  EXPECT_EQ(res.Stderr, std::string(200000, '\0'));
}

TEST(Runner, FailuresAndTheirMessages) {
  struct Case {
    const char* Name;
    Options Opts;
    int WantCode;
    std::string WantError;
    bool WantNotExist;
  };
  // The code tells three endings apart: the exit status, -1 for death by a signal, and 0 when
  // nothing was started. Messages trim the outer whitespace of the error output but keep inner
  // line feeds. A bare name is looked up on PATH, whereas one with a slash is started directly, so
  // a directory gives "permission denied" and does not count as not existing.
  const Case cases[] = {
      {"exit status with trimmed error output", shell("printf '  boom \\n' >&2; exit 3"), 3,
       "sh: exit 3: boom", false},
      {"whole multi-line error output", shell("printf 'e: one\\ne: two\\n' >&2; exit 1"), 1,
       "sh: exit 1: e: one\ne: two", false},
      {"ended by a signal", shell("echo dying >&2; kill -TERM $$"), -1, "sh: exit -1: dying",
       false},
      {"missing executable", cmd("vessin-no-such-program"), 0,
       "vessin-no-such-program: exec: \"vessin-no-such-program\": executable file not found in "
       "$PATH",
       true},
      {"missing path", cmd("/nonexistent/tool"), 0,
       "/nonexistent/tool: start /nonexistent/tool: no such file or directory", true},
      {"directory", cmd("/tmp"), 0, "/tmp: start /tmp: permission denied", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    OS os;
    auto [res, st] = os.Run(core::Context::background(), c.Opts);
    // Must stop here on success, because the checks below read st.error().
    ASSERT_FALSE(st);
    EXPECT_EQ(res.Code, c.WantCode);
    EXPECT_EQ(st.error().message(), c.WantError);
    EXPECT_EQ(core::isNotExist(st.error()), c.WantNotExist);
  }
}

TEST(Runner, FailedRunKeepsCapturedOutput) {
  OS os;
  auto [res, st] = os.Run(core::Context::background(), shell("echo partial; echo why >&2; exit 2"));
  ASSERT_FALSE(st);
  EXPECT_EQ(res.Stdout, "partial\n");
  EXPECT_EQ(res.Stderr, "why\n");
  EXPECT_EQ(res.Code, 2);
}

TEST(Runner, CancellationKillsTheChildAtOnce) {
  testing::TempDir dir;
  const std::string pidFile = dir / "grandchild.pid";
  // The grandchild holds both pipes open; the shell waits for it.
  auto ctx = core::Context::background().withCancel();
  EchoFiles echo;
  // Cancelled once the grandchild runs and the first line has been echoed,
  // however slowly a busy machine gets there.
  std::thread canceller([&] {
    // The redirection creates the pid file before echo fills it, so the test is for content, not
    // existence. After about 5 seconds (500 waits of 10 ms) the cancellation happens anyway, which
    // keeps the run from lasting the full 30 seconds.
    for (int i = 0; i < 500 && (dir.read("grandchild.pid").empty() || echo.outText().empty()); ++i)
      std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  OS os(echo.Out, echo.Err);
  // The final wait keeps the shell alive, so cancellation meets a running child and not one that
  // has already exited.
  Options o = shell("echo started; sleep 30 & echo $! > " + pidFile + "; wait");
  o.Stream = true;
  auto start = Clock::now();
  auto [res, st] = os.Run(ctx, o);
  auto took = Clock::now() - start;
  // Joined before any ASSERT, since returning early with a joinable thread would terminate the
  // whole test program.
  canceller.join();

  EXPECT_LT(took, 5s);
  EXPECT_EQ(res.Code, -1);
  ASSERT_FALSE(st);
  // Nothing follows the last colon because the script wrote no error output; the cancellation
  // shows in the error's kind, not in its text.
  EXPECT_EQ(st.error().message(), "sh: exit -1: ");
  EXPECT_TRUE(core::isCancelled(st.error()));
  EXPECT_EQ(echo.outText(), "[sh] started\n");
  pid_t grandchild = std::atoi(dir.read("grandchild.pid").c_str());
  // atoi gives 0 for empty text, and kill with pid 0 would signal the test's own process group.
  ASSERT_GT(grandchild, 0);
  bool gone = waitGone(grandchild, 2s);
  if (!gone) ::kill(grandchild, SIGKILL);
  // With a controlling terminal the child shares our process group (so it can
  // prompt) and only the child itself is killed.
  if (!hasControllingTerminal()) {
    EXPECT_TRUE(gone) << "grandchild " << grandchild << " outlived the cancellation";
  }
}

TEST(Runner, DeadlineEndsRunWithDeadlineKind) {
  OS os;
  auto start = Clock::now();
  // exec replaces the shell with sleep, so the direct child is the sleeper and killing that one
  // process is enough.
  auto [res, st] = os.Run(core::Context::background().withTimeout(100ms), shell("exec sleep 30"));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(res.Code, -1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::isDeadlineExceeded(st.error()));
}

TEST(Runner, ReturnsWhenGrandchildKeepsPipesAfterChildExits) {
  testing::TempDir dir;
  const std::string pidFile = dir / "daemon.pid";
  OS os;
  auto start = Clock::now();
  // The background sleep inherits both output pipes, so they reach end of file only when it dies.
  // Run has to return on the shell's exit instead of waiting 30 seconds for that.
  auto [res, st] =
      os.Run(core::Context::background(), shell("sleep 30 & echo $! > " + pidFile + "; echo hi"));
  auto took = Clock::now() - start;
  pid_t daemon = std::atoi(dir.read("daemon.pid").c_str());
  // Killed before the checks so that the sleeper does not outlive the test, whatever they find.
  if (daemon > 0) ::kill(daemon, SIGKILL);
  EXPECT_TRUE(st);
  EXPECT_EQ(res.Code, 0);
  EXPECT_EQ(res.Stdout, "hi\n");
  EXPECT_LT(took, 5s);
}

TEST(Runner, AlreadyCancelledContextStartsNothing) {
  testing::TempDir dir;
  auto ctx = core::Context::background().withCancel();
  ctx.cancel();
  OS os;
  auto [res, st] = os.Run(ctx, shell("touch " + (dir / "ran")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sh: context canceled");
  EXPECT_TRUE(core::isCancelled(st.error()));
  // Code 0 here means that no child was started, as with a missing executable; a child killed by
  // cancellation gives -1.
  EXPECT_EQ(res.Code, 0);
  EXPECT_FALSE(std::ifstream(dir / "ran").good());
}

TEST(Runner, EnvExtendsTheProgramEnvironment) {
  ScopedEnv tag("VESSIN_RUNNER_TAG", "inherited");
  OS os;
  Options o = cmd("env");
  // VESSIN_X appears twice to show that the last value wins and that the child sees a single
  // entry, not both.
  o.Env = {"DEBIAN_FRONTEND=noninteractive", "VESSIN_X=1", "VESSIN_X=2"};
  auto [res, st] = os.Run(core::Context::background(), o);
  ASSERT_TRUE(st) << st.error().message();
  std::vector<std::string> lines;
  std::istringstream in(res.Stdout);
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  auto count = [&](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(has(std::string("PATH=") + std::getenv("PATH")));
  EXPECT_TRUE(has(std::string("HOME=") + std::getenv("HOME")));
  EXPECT_TRUE(has("VESSIN_RUNNER_TAG=inherited"));
  EXPECT_TRUE(has("DEBIAN_FRONTEND=noninteractive"));
  EXPECT_TRUE(has("VESSIN_X=2"));
  EXPECT_EQ(count("VESSIN_X="), 1);

  // A later entry also overrides an inherited variable.
  o.Env = {"VESSIN_RUNNER_TAG=override"};
  auto [res2, st2] = os.Run(core::Context::background(), o);
  ASSERT_TRUE(st2);
  EXPECT_NE(res2.Stdout.find("VESSIN_RUNNER_TAG=override\n"), std::string::npos);
  EXPECT_EQ(res2.Stdout.find("VESSIN_RUNNER_TAG=inherited"), std::string::npos);
}

TEST(Runner, StdinModes) {
  // Our standard input is a pipe holding "typed" for the duration of the test.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Five bytes fit in the pipe, so the write does not block without a reader. Closing the write
  // end afterwards lets cat see end of file.
  ASSERT_EQ(write(p[1], "typed", 5), 5);
  close(p[1]);
  int saved = dup(STDIN_FILENO);
  dup2(p[0], STDIN_FILENO);
  close(p[0]);

  struct Case {
    StdinMode Mode;
    std::string Want;
  };
  // Input is set in every case; only StdinData hands it over.
  const Case cases[] = {{StdinNone, ""},
                        {static_cast<StdinMode>(7), ""},
                        {StdinInherit, "typed"},
                        {StdinData, "given\nlines"}};
  // The pipe can be drained just once, so the cases before StdinInherit also prove that they leave
  // it alone: had one of them read it, "typed" would appear in that output. The mode value 7 is
  // none of the named ones and behaves like StdinNone.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Mode));
    OS os;
    Options o = cmd("cat");
    o.Stdin = c.Mode;
    o.Input = "given\nlines";
    auto [res, st] = os.Run(core::Context::background(), o);
    EXPECT_TRUE(st);
    EXPECT_EQ(res.Stdout, c.Want);
  }
  dup2(saved, STDIN_FILENO);
  close(saved);

  // Input larger than a pipe holds is refused before anything starts.
  Options big = cmd("cat");
  big.Stdin = StdinData;
  // 70 * 1024 is 71680 bytes, above the usual Linux pipe capacity of 65536.
  big.Input.assign(std::size_t{70} * 1024, 'x');
  auto [res, st] = OS().Run(core::Context::background(), big);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("standard input too large"), std::string::npos);
}

TEST(Runner, ChildGetsDefaultSignalsAndEmptyMask) {
  // What the program does at start: ignore SIGPIPE, handle SIGINT and SIGTERM.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction handler {};
  handler.sa_handler = [](int) {};
  struct sigaction oldPipe {
  }, oldInt{}, oldTerm{};
  // Ignored signals stay ignored across exec, while handlers fall back to the default. SIGPIPE and
  // SIGINT are therefore the ones the child would inherit as ignored unless the runner resets
  // them.
  sigaction(SIGPIPE, &ign, &oldPipe);
  sigaction(SIGINT, &ign, &oldInt);
  sigaction(SIGTERM, &handler, &oldTerm);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // The signal mask also passes through fork and exec, so a blocked SIGUSR1 would show up in the
  // child's SigBlk.
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  OS os;
  // /proc/self resolves inside cat, so this reports the child's signal state, not that of the
  // test.
  auto [res, st] = os.Run(core::Context::background(), cmd("cat", {"/proc/self/status"}));

  // Restored before the first ASSERT, so a failure cannot leave later tests with altered signals.
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);

  ASSERT_TRUE(st) << st.error().message();
  const std::string status = res.Stdout;
  // Skips the line feed, the name, the colon and the tab (name length plus 3, so 9 for "SigIgn"),
  // then parses 16 hex digits. A missing field yields all bits set, which makes the checks below
  // fail rather than pass by accident.
  auto field = [&](const std::string& name) {
    auto at = status.find("\n" + name + ":\t");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16);
  };
  // Signal n is bit n - 1 in these masks: SIGINT, number 2, is 0x2, and SIGTERM, number 15, is
  // 0x4000.
  auto bit = [](int sig) { return 1ull << (sig - 1); };
  unsigned long long ignored = field("SigIgn");
  EXPECT_EQ(ignored & (bit(SIGPIPE) | bit(SIGINT) | bit(SIGTERM)), 0u);
  EXPECT_EQ(field("SigBlk"), 0u);
}

TEST(Runner, PrefixColourFollowsTerminalAndNoColor) {
  // O_NOCTTY keeps the new terminal from becoming the controlling one, which would change how
  // children are grouped. grantpt and unlockpt have to come before the slave side is opened.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);  // no \n -> \r\n translation
  tcsetattr(slave, TCSANOW, &raw);
  EchoFiles files;

  struct Case {
    const char* Name;
    std::optional<std::string> NoColor;
    std::string WantOut;  // the child's standard output: the ordinary lines
    std::string WantErr;
  };
  // Ordinary output gets a dim label; the source colour (apt's bright red)
  // marks the child's standard error only.
  const std::string dim = "\33[2m[apt]\33[0m x\n";
  const std::string coloured = std::string(log::sourceColor("apt")) + "[apt]\33[0m x\n";
  const Case cases[] = {
      {"terminal", std::nullopt, dim, coloured},
      {"terminal, empty NO_COLOR", "", dim, coloured},
      {"terminal, NO_COLOR set", "1", "[apt] x\n", "[apt] x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Set or removed explicitly in each case, so the value in the caller's environment has no
    // influence. An empty value counts the same as an absent one.
    ScopedEnv nc("NO_COLOR", c.NoColor);
    for (bool toErr : {false, true}) {
      // The stream under test goes to the terminal and the other one to a plain file, so the
      // master side receives just the line being checked.
      OS os = toErr ? OS(files.Out, slave) : OS(slave, files.Err);
      Options o = shell(toErr ? "echo x >&2" : "echo x");
      o.Stream = true;
      o.StreamPrefix = "apt";
      auto [res, st] = os.Run(core::Context::background(), o);
      ASSERT_TRUE(st);
      std::string got(256, '\0');
      ssize_t n = read(master, got.data(), got.size());
      // A failed read returns -1 and becomes an empty string, which then fails the comparison.
      got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      EXPECT_EQ(got, toErr ? c.WantErr : c.WantOut);
    }
  }
  close(slave);
  close(master);
}

TEST(Runner, LeavesNoDescriptorZombieOrThread) {
  OS os;
  // Run once before the baselines are taken, so state that is created on first use is not mistaken
  // for a leak.
  auto warm = os.Run(core::Context::background(), shell("true"));  // lazily made state
  const std::size_t fds = countEntries("/proc/self/fd");
  const std::size_t threads = countEntries("/proc/self/task");
  for (int i = 0; i < 3; ++i) {
    // Each round covers three ways a run can fail: a nonzero exit (streamed in rounds 0 and 2), a
    // deadline, and a program that cannot start. The echo files close at the end of the round,
    // before anything is counted.
    Options o = shell("echo out; echo err >&2; exit 1");
    o.Stream = i % 2 == 0;
    EchoFiles echo;
    OS streaming(echo.Out, echo.Err);
    (void)streaming.Run(core::Context::background(), o);
    (void)os.Run(core::Context::background().withTimeout(50ms), shell("sleep 10"));
    (void)os.Run(core::Context::background(), cmd("vessin-no-such-program"));
  }
  // A deadline's timer thread (and the descriptors of its context) may take a
  // moment to go after the deadline has passed.
  auto settled = [&] {
    return countEntries("/proc/self/fd") == fds && countEntries("/proc/self/task") == threads;
  };
  for (int i = 0; i < 100 && !settled(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(countEntries("/proc/self/fd"), fds);
  EXPECT_EQ(countEntries("/proc/self/task"), threads);
  int status = 0;
  // waitpid returns -1 with no children and 0 with one still running; a positive pid means a
  // finished child had not been collected.
  EXPECT_LE(waitpid(-1, &status, WNOHANG), 0) << "a child was left unreaped";
}

TEST(LookPath, SearchesAbsolutePathDirectories) {
  testing::TempDir dir;
  dir.write("a/tool", "#!/bin/sh\n", 0644);  // not executable
  dir.write("b/tool/x", "");                 // a directory named tool
  dir.write("c/tool", "#!/bin/sh\n", 0755);
  dir.write("rel/other", "#!/bin/sh\n", 0755);
  // The first two directories hold a file without execute permission and a directory of the right
  // name, and the double colon makes an empty entry. The search has to pass over all three to
  // reach c/tool.
  ScopedEnv path("PATH", dir / "a" + ":" + dir / "b" + "::" + dir / "c");
  auto found = LookPath("tool");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir / "c/tool");

  // A relative PATH entry is never searched.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // Destroyed before the outer ScopedEnv, so PATH returns first to the list above and then to its
  // original value.
  ScopedEnv relPath("PATH", "rel");
  auto rel = LookPath("other");
  // Leaves the temporary directory before any ASSERT can return, so the process is not left
  // standing in a removed directory.
  ASSERT_EQ(chdir("/"), 0);
  ASSERT_FALSE(rel);
  EXPECT_TRUE(core::isNotExist(rel.error()));

  // A name containing a slash comes back unchanged without a search; no such file was created
  // here.
  auto slash = LookPath("./anything");
  ASSERT_TRUE(slash);
  EXPECT_EQ(*slash, "./anything");
}

TEST(Runner, DefaultRunnerIsOneSharedOS) {
  Runner& r = defaultRunner();
  // Addresses are compared because identity matters: null selects the shared runner, and a given
  // one is returned itself, not a copy.
  EXPECT_EQ(&orDefault(nullptr), &r);
  OS own;
  EXPECT_EQ(&orDefault(&own), &own);
  auto [res, st] = r.Run(core::Context::background(), cmd("echo", {"ok"}));
  ASSERT_TRUE(st);
  EXPECT_EQ(res.Stdout, "ok\n");
}

}  // namespace
}  // namespace vessin::run
