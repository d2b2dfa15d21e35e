/*
 * Exercises the sudo keepalive against a fake sudo, a shell script in a temp directory that
 * appends its arguments and its standard input to a file. FakeSudo makes the hooks that lead
 * SudoKeepalive to that script, LogCapture gathers the log text, and the tests compare both with
 * what should have run. Time is real here: a test sleeps a few periods to show that nothing
 * happens, and polls with eventually for what must happen. Threads and standard input are looked
 * up under /proc.
 */
#include "run/sudo_keepalive.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/console.hpp"
#include "support/temp_dir.hpp"

namespace vessin::run {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Short enough that waiting three periods, 150ms, is a cheap way to show that no refresh comes.
constexpr auto kPeriod = 50ms;

// A fake sudo that records its arguments and what its standard input is.
struct FakeSudo {
  testing::TempDir Dir;
  std::string Path;
  // Only a call whose first argument is -v exits with primeStatus; every other call succeeds. $$
  // is the script's own shell even inside the command substitution, so the link read is the
  // standard input that sudo itself was given.
  explicit FakeSudo(int primeStatus) {
    Path = Dir.write("sudo",
                     "#!/bin/sh\n"
                     "echo \"$* < $(readlink /proc/$$/fd/0)\" >> " +
                         (Dir / "calls") +
                         "\n"
                         "[ \"$1\" = -v ] && exit " +
                         std::to_string(primeStatus) + "\nexit 0\n",
                     0755);
  }
  // One element per run of the script, in order. Tests in which sudo must not run count on an
  // empty list although the file was never created.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(Dir.read("calls"));
    for (std::string l; std::getline(in, l);)
      out.push_back(l);
    return out;
  }
  SudoHooks hooks(uid_t uid) const {
    SudoHooks h;
    h.Uid = [uid] { return uid; };
    // Holds its own copy of the path. Looking up another program gives an error instead of finding
    // a real one.
    h.LookPath = [p = Path](const std::string& name) -> core::Result<std::string> {
      if (name != "sudo") return core::Error("unexpected lookup of " + name);
      return p;
    };
    h.Period = kPeriod;
    return h;
  }
};

struct LogCapture {
  std::string Text;
  log::Logger logger() {
    // The handler keeps a pointer to this object, so a LogCapture must outlive whatever still logs
    // through its logger.
    return log::Logger(log::newHandler(
        [this](std::string_view line) {
          Text += line;
          return core::ok();
        },
        log::kDebug, false));
  }
};

std::string ourStdin() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/fd/0", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// The entries "." and ".." are counted too, so one thread gives 3. Compare two counts; a single
// one means little.
std::size_t threadCount() {
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (d != nullptr && readdir(d) != nullptr)
    ++n;
  if (d != nullptr) closedir(d);
  return n;
}

template <typename F>
bool eventually(F cond, std::chrono::milliseconds timeout = 5s) {
  auto end = Clock::now() + timeout;
  // The condition is tried before the clock is read, so it runs at least once, and a long timeout
  // costs time only on failure.
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The default hooks ask the real host: a field named like the function it
// defaults to must still be bound to that function, not to itself.
TEST(SudoKeepalive, DefaultHooksAskTheHost) {
  SudoHooks hooks;
  ASSERT_TRUE(hooks.Uid);
  ASSERT_TRUE(hooks.LookPath);
  EXPECT_EQ(hooks.Uid(), ::getuid());
  auto sh = hooks.LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().message();
  EXPECT_EQ(sh->front(), '/');
}

TEST(SudoKeepalive, RunsNothingAsRootOrWithoutSudo) {
  struct Case {
    const char* Name;
    uid_t Uid;
    bool SudoOnPath;
  };
  // Each case leaves one reason to do nothing: root has a sudo to find, and user 1000 has none.
  const Case cases[] = {{"root", 0, true}, {"no sudo on PATH", 1000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeSudo sudo(0);
    SudoHooks hooks = sudo.hooks(c.Uid);
    if (!c.SudoOnPath) {
      hooks.LookPath = [](const std::string&) -> core::Result<std::string> {
        return core::Error("not found", core::ErrorKind::NotExist);
      };
    }
    LogCapture log;
    // Taken before the keepalive starts, so that a thread it created would show as a difference.
    const std::size_t threads = threadCount();
    auto stop = SudoKeepalive(core::Context::background(), log.logger(), hooks);
    std::this_thread::sleep_for(3 * kPeriod);
    EXPECT_EQ(threadCount(), threads);
    auto start = Clock::now();
    stop();
    // stop must be callable, and quick, even when there is no thread to end.
    EXPECT_LT(Clock::now() - start, 100ms);
    EXPECT_TRUE(sudo.calls().empty());
    EXPECT_EQ(log.Text, "");
  }
}

TEST(SudoKeepalive, FailedPrimeIsLoggedAndNothingRefreshes) {
  FakeSudo sudo(1);
  LogCapture log;
  auto stop = SudoKeepalive(core::Context::background(), log.logger(), sudo.hooks(1000));
  std::this_thread::sleep_for(3 * kPeriod);
  stop();
  EXPECT_EQ(sudo.calls(), std::vector<std::string>{"-v < " + ourStdin()});
  EXPECT_EQ(log.Text, "[vessin] WARN sudo keepalive prime failed err=\"sudo: exit 1: \"\n");
}

TEST(SudoKeepalive, PrimesThenRefreshesUntilStopped) {
  FakeSudo sudo(0);
  LogCapture log;
  auto stop = SudoKeepalive(core::Context::background(), log.logger(), sudo.hooks(1000));
  // Read without waiting: the prime has finished and its outcome is logged by the time
  // SudoKeepalive returns.
  EXPECT_EQ(log.Text, "[vessin] DEBUG sudo keepalive started\n");
  // Three calls are the prime and at least two refreshes, which proves that the refresh repeats.
  ASSERT_TRUE(eventually([&] { return sudo.calls().size() >= 3; }));
  stop();
  auto calls = sudo.calls();
  // The prime shares the test's standard input so that sudo could ask for a password there;
  // refreshes use -n and /dev/null and so cannot prompt.
  EXPECT_EQ(calls[0], "-v < " + ourStdin());
  for (std::size_t i = 1; i < calls.size(); ++i)
    EXPECT_EQ(calls[i], "-n true < /dev/null");
  std::this_thread::sleep_for(3 * kPeriod);
  EXPECT_EQ(sudo.calls().size(), calls.size()) << "refreshed after stop";
}

TEST(SudoKeepalive, FirstRefreshComesOnePeriodAfterPrime) {
  FakeSudo sudo(0);
  SudoHooks hooks = sudo.hooks(1000);
  // Long enough to look in between: at 200ms only the prime has run, and the second call is due at
  // about 400ms.
  hooks.Period = 400ms;
  auto stop = SudoKeepalive(core::Context::background(), {}, hooks);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sudo.calls().size(), 1u);
  EXPECT_TRUE(eventually([&] { return sudo.calls().size() == 2; }));
  stop();
}

TEST(SudoKeepalive, CancelledContextEndsTheThreadByItself) {
  FakeSudo sudo(0);
  auto ctx = core::Context::background().withCancel();
  const std::size_t threads = threadCount();
  auto stop = SudoKeepalive(ctx, {}, sudo.hooks(1000));
  ASSERT_TRUE(eventually([&] { return sudo.calls().size() >= 2; }));
  EXPECT_EQ(threadCount(), threads + 1);
  ctx.cancel();
  // stop has not been called yet, so the thread can only have ended because of the cancel.
  EXPECT_TRUE(eventually([&] { return threadCount() == threads; }));
  const std::size_t n = sudo.calls().size();
  std::this_thread::sleep_for(3 * kPeriod);
  EXPECT_EQ(sudo.calls().size(), n);
  auto start = Clock::now();
  // Stopping after the thread has already gone must not block either.
  stop();
  EXPECT_LT(Clock::now() - start, 100ms);
}

TEST(SudoKeepalive, PrimeWithCancelledContextRunsNothing) {
  FakeSudo sudo(0);
  auto ctx = core::Context::background().withCancel();
  // Cancelled before the start, so the prime fails with the context's error and no process is run.
  ctx.cancel();
  LogCapture log;
  auto stop = SudoKeepalive(ctx, log.logger(), sudo.hooks(1000));
  stop();
  EXPECT_TRUE(sudo.calls().empty());
  EXPECT_EQ(log.Text, "[vessin] WARN sudo keepalive prime failed err=\"sudo: context canceled\"\n");
}

}  // namespace
}  // namespace vessin::run
