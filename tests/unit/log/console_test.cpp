/*
 * Checks the exact text of console log lines and the rules for colouring them. Log records go
 * through a handler whose sink appends to a string, so a test compares the whole line, including
 * its newline and escape codes. The later tests call the tag and colour helpers directly, then run
 * colour detection on real descriptors under temporary environment settings.
 */
#include "log/console.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <optional>
#include <string>

namespace vessin::log {
namespace {

// A handler that appends its lines to a string.
struct Capture {
  std::string Text;
  // The sink keeps a pointer to this object, so the logger must not be used after the Capture is
  // gone. Loggers made from one Capture all append to the same Text.
  Logger logger(int level = kDebug, bool color = false) {
    return Logger(newHandler(
        [this](std::string_view line) {
          Text += line;
          return core::ok();
        },
        level, color));
  }
};

// A value that supplies its own text for the log; that text contains spaces, so the handler is
// expected to quote it.
class Redacted : public LogValuer {
 public:
  AttrValue logValue() const override { return "<vars: 3 keys, redacted>"; }
};

TEST(ConsoleHandler, RecordTable) {
  struct Case {
    const char* Name;
    int Level;
    std::string Msg;
    std::vector<Attr> Attrs;
    std::string Want;
  };
  // Levels between the named ones take the name below them, so 5 is WARN and 2 is INFO. Values are
  // quoted when empty or when they hold a space, an equals sign or a control character, while the
  // message is left as it is. For durations, 3723500 ms is 3600 s + 120 s + 3.5 s, hence 1h2m3.5s.
  const Case cases[] = {
      {"info with path",
       kInfo,
       "git pull",
       {{"path", "/home/u/dots"}},
       "[vessin] INFO git pull path=/home/u/dots\n"},
      {"level 2 is INFO", 2, "m", {}, "[vessin] INFO m\n"},
      {"level -1 is DEBUG", -1, "m", {}, "[vessin] DEBUG m\n"},
      {"level 12 is ERROR", 12, "m", {}, "[vessin] ERROR m\n"},
      {"level 5 is WARN", 5, "m", {}, "[vessin] WARN m\n"},
      {"space quoted", kInfo, "m", {{"v", "a b"}}, "[vessin] INFO m v=\"a b\"\n"},
      {"equals quoted", kInfo, "m", {{"v", "a=b"}}, "[vessin] INFO m v=\"a=b\"\n"},
      {"empty quoted", kInfo, "m", {{"v", ""}}, "[vessin] INFO m v=\"\"\n"},
      {"non-ascii bare", kInfo, "m", {{"v", "h\u00e9llo"}}, "[vessin] INFO m v=h\u00e9llo\n"},
      {"control escaped", kInfo, "m", {{"v", "a\tb\x01"}}, "[vessin] INFO m v=\"a\\tb\\x01\"\n"},
      {"message verbatim", kWarn, "a b=c", {}, "[vessin] WARN a b=c\n"},
      {"error with spaces",
       kWarn,
       "sudo keepalive prime failed",
       {{"err", core::Error("exit status 1")}},
       "[vessin] WARN sudo keepalive prime failed err=\"exit status 1\"\n"},
      {"numbers and bools",
       kInfo,
       "m",
       {{"i", -3}, {"u", 7u}, {"b", true}, {"f", 1e6}, {"g", 1.5e-7}, {"h", 100000.0}},
       "[vessin] INFO m i=-3 u=7 b=true f=1e+06 g=1.5e-07 h=100000\n"},
      {"durations",
       kInfo,
       "m",
       {{"a", std::chrono::milliseconds(250)},
        {"b", std::chrono::milliseconds(1500)},
        {"c", std::chrono::milliseconds(3723500)},
        {"d", std::chrono::seconds(0)},
        {"e", std::chrono::seconds(5)}},
       "[vessin] INFO m a=250ms b=1.5s c=1h2m3.5s d=0s e=5s\n"},
      {"list",
       kInfo,
       "m",
       {{"apps", std::vector<std::string>{"curl", "git"}}},
       "[vessin] INFO m apps=\"[curl git]\"\n"},
      {"valuer",
       kInfo,
       "m",
       {{"vars", std::make_shared<Redacted>()}},
       "[vessin] INFO m vars=\"<vars: 3 keys, redacted>\"\n"},
      {"empty group writes nothing", kInfo, "m", {group("g", {})}, "[vessin] INFO m\n"},
      {"empty attr skipped", kInfo, "m", {Attr()}, "[vessin] INFO m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh Capture for each case keeps earlier lines out of the comparison.
    Capture cap;
    cap.logger().log(c.Level, c.Msg, c.Attrs);
    EXPECT_EQ(cap.Text, c.Want);
  }
}

TEST(ConsoleHandler, GroupsQualifyKeys) {
  Capture cap;
  Logger l = cap.logger().withGroup("x").with({{"k", 1}}).withGroup("y");
  // The expected line puts k under x.y although it was added before y was opened. The group with
  // an empty name adds no prefix of its own, so c becomes x.y.c.
  l.info("m", {group("g", {{"a", 1}, {"b", 2}}), group("", {{"c", 3}})});
  EXPECT_EQ(cap.Text, "[vessin] INFO m x.y.k=1 x.y.g.a=1 x.y.g.b=2 x.y.c=3\n");
}

TEST(ConsoleHandler, LevelThreshold) {
  Capture cap;
  cap.logger(kInfo).debug("hidden");
  EXPECT_EQ(cap.Text, "");
  cap.logger(kDebug).debug("shown");
  EXPECT_EQ(cap.Text, "[vessin] DEBUG shown\n");
  // A default-constructed Logger accepts calls and reports even the error level as disabled.
  Logger none;
  none.error("nothing happens");
  EXPECT_FALSE(none.enabled(kError));
}

TEST(ConsoleHandler, ColouredLine) {
  Capture cap;
  cap.logger(kDebug, true).info("m", {{"k", "v"}});
  // Only the tag and the level are coloured, each closed by its own reset, so the message and
  // attributes stay plain.
  EXPECT_EQ(cap.Text, "\33[36m[vessin]\33[0m \33[32mINFO\33[0m m k=v\n");
}

TEST(Console, SourceTagsAndWrap) {
  EXPECT_EQ(SourceTag("brew", false), "[brew] ");
  EXPECT_EQ(SourceTag("apt", true), "\33[91m[apt]\33[0m ");
  // Unknown sources: palette index = FNV-1a(name) % 6 (git → 1, curl → 3, op → 4).
  EXPECT_EQ(sourceColor("git"), "\33[34m");
  EXPECT_EQ(sourceColor("curl"), "\33[94m");
  EXPECT_EQ(sourceColor("op"), "\33[95m");
  EXPECT_EQ(SourceTag("git", true), "\33[34m[git]\33[0m ");
  EXPECT_EQ(Wrap(false, "\33[2m", "x"), "x");
  EXPECT_EQ(Wrap(true, "\33[2m", "x"), "\33[2mx\33[0m");
}

// Sets an environment variable (nullptr: removes it) for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // Copied into a string because the pointer from getenv may become invalid once the variable is
    // changed.
    if (old != nullptr) old_ = old;
    set(value);
  }
  // An empty optional means the variable was unset, so a variable that was set but empty comes
  // back as empty and is not removed.
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
  // A copy would restore the old value a second time, possibly after a later change.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const char* value) {
    if (value != nullptr) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
  }
  // Only the pointer is kept, so the name must outlive this object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Console, ColorEnabledFollowsNoColorTermAndDeviceKind) {
  int devnull = open("/dev/null", O_WRONLY);
  ASSERT_GE(devnull, 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int pty = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  // Both grantpt and unlockpt have to succeed before the other side of the pair can be opened by
  // name.
  ASSERT_EQ(grantpt(pty), 0);
  ASSERT_EQ(unlockpt(pty), 0);
  int tty = open(ptsname(pty), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  struct Case {
    const char* NoColor;
    const char* Term;
    int Fd;
    bool Want;
  };
  // An empty NO_COLOR does not turn colour off but "1" does, and of the TERM values only "dumb"
  // does. The null device counts as colour-capable, while a pipe and an invalid descriptor do not.
  const Case cases[] = {
      {nullptr, "xterm", tty, true},     {nullptr, nullptr, tty, true},
      {nullptr, "xterm", devnull, true}, {nullptr, "xterm", fds[1], false},
      {"", "xterm", tty, true},          {"1", "xterm", tty, false},
      {nullptr, "dumb", tty, false},     {nullptr, "", tty, true},
      {nullptr, "xterm", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "NO_COLOR=" << (c.NoColor ? c.NoColor : "<unset>")
                                    << " TERM=" << (c.Term ? c.Term : "<unset>") << " fd=" << c.Fd);
    // Both guards end with the iteration, so each case starts from the original environment.
    ScopedEnv noColor("NO_COLOR", c.NoColor);
    ScopedEnv term("TERM", c.Term);
    EXPECT_EQ(ColorEnabled(c.Fd), c.Want);
  }
  for (int fd : {devnull, fds[0], fds[1], tty, pty})
    close(fd);
}

}  // namespace
}  // namespace vessin::log
