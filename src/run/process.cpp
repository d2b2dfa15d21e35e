/*
 * Starts one child with posix_spawn and carries its output to a callback on the calling thread,
 * with no helper threads. runChild creates the pipes, spawns, drops its own write ends and hands
 * the read ends to a Pump. The Pump loops over reaping, checking for cancellation and polling,
 * until the child is reaped and its pipes have closed or the drain time has passed. Cancellation
 * before that kills and reaps the child at once. The remaining functions build the child's
 * environment and the error text for a failed exit.
 */
#include "run/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/fsys.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace vessin::run {

namespace {

using Clock = std::chrono::steady_clock;

// How long output is still read after the child has ended, for descendants
// that inherited the pipes and keep them open (a daemon started by a handler).
constexpr auto kDrain = std::chrono::milliseconds(250);
// How often the child is checked when its end cannot be watched by descriptor.
constexpr int kReapPollMs = 50;
constexpr std::size_t kChunk = std::size_t{64} * 1024;

using core::fsys::UniqueFd;

// With our own standard descriptors closed, a pipe end can land on 0..2; the
// child's dup2 onto the same number would then keep close-on-exec and lose it.
int aboveStdio(int fd) {
  // Descriptors of 3 and up pass through unchanged; a lower one is duplicated to the first free
  // number from 3 and the original closed. A failed duplication yields -1.
  if (fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int saved = errno;
  ::close(fd);
  // close may overwrite errno, which the caller still needs to report a failed duplication.
  errno = saved;
  return moved;
}

core::Status makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return core::wrap(core::sysError(errno), "pipe");
  readEnd = UniqueFd(aboveStdio(fds[0]));
  writeEnd = UniqueFd(aboveStdio(fds[1]));
  if (readEnd.get() < 0 || writeEnd.get() < 0) return core::wrap(core::sysError(errno), "pipe");
  // Only our read end becomes non-blocking, so a wake-up without data cannot hang the pump; the
  // child's writes still block normally when the pipe is full.
  fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
  return core::ok();
}

struct SpawnSetup {
  posix_spawn_file_actions_t Actions;
  posix_spawnattr_t Attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&Actions);
    posix_spawnattr_init(&Attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The pointers borrow from v, which must stay alive and unchanged until the spawn has returned.
// The closing null marks the end of the array for exec.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v)
    out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The program ignores SIGPIPE and handles SIGINT/SIGTERM; an ignored signal
// would survive exec, so the child gets all three at their defaults and an
// empty signal mask.
void resetSignals(posix_spawnattr_t* attr, bool ownGroup) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means the child's own pid becomes its group id, which is what lets Pump::kill
    // address the group as -pid_.
    posix_spawnattr_setpgroup(attr, 0);
  }
  posix_spawnattr_setflags(attr, flags);
}

// A pipe whose read end already holds data, then end of file: small input
// fits the pipe's buffer, so nothing waits on the child to read it.
core::Result<UniqueFd> preloadedPipe(const std::string& data) {
  constexpr std::size_t kMaxInput = std::size_t{64} * 1024;
  if (data.size() > kMaxInput) return core::Error("standard input too large");
  UniqueFd readEnd;
  UniqueFd writeEnd;
  VESSIN_TRY(makePipe(readEnd, writeEnd));
  // The flag belongs to the open pipe and would follow it into the child, whose reads should block
  // like ordinary input.
  fcntl(readEnd.get(), F_SETFL, 0);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(writeEnd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::wrap(core::sysError(errno), "write standard input");
    done += static_cast<std::size_t>(n);
  }
  // Returning closes the write end, so the child meets end of file after the data.
  return readEnd;
}

core::Result<pid_t> spawnChild(const ChildSpec& child, int outW, int errW) {
  SpawnSetup s;
  // Must outlive the posix_spawn call, since the dup2 action reads from this descriptor inside the
  // child. Our copy closes on return.
  UniqueFd input;
  if (!child.StdinTerminal && child.StdinData != nullptr) {
    VESSIN_TRY_ASSIGN(input, preloadedPipe(*child.StdinData));
    posix_spawn_file_actions_adddup2(&s.Actions, input.get(), STDIN_FILENO);
  } else if (!child.StdinTerminal) {
    posix_spawn_file_actions_addopen(&s.Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (child.CaptureOutput) {
    posix_spawn_file_actions_adddup2(&s.Actions, outW, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&s.Actions, errW, STDERR_FILENO);
  }
  resetSignals(&s.Attr, child.OwnGroup);
  std::vector<char*> argv = cStrings(child.Argv);
  std::vector<char*> envp = cStrings(child.Env);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, child.Path.c_str(), &s.Actions, &s.Attr, argv.data(),
                       child.Env.empty() ? environ : envp.data());
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return core::pathError("start", child.Path, rc);
  return pid;
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  // With -1, as when the system call fails, pollOnce falls back to waking every kReapPollMs.
  return -1;
#endif
}

int msUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  // The count is cut to whole milliseconds, so one is added: with 0.4 ms left the poll waits 1 ms
  // instead of spinning on 0. A deadline 5 ms past gives -4, clamped to 0, as a negative timeout
  // would wait forever.
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
}

// Moves output from the child's pipes to the sink until the child is reaped
// and the pipes are done with.
class Pump {
 public:
  Pump(pid_t pid, const ChildSpec& child, UniqueFd out, UniqueFd err, const ChildSink& sink)
      : pid_(pid),
        ownGroup_(child.OwnGroup),
        out_(std::move(out)),
        err_(std::move(err)),
        pidfd_(openPidfd(pid)),
        sink_(sink) {}

  ChildExit run(const core::Context& ctx);

 private:
  bool tryReap(int flags);
  void kill();
  void readFrom(UniqueFd& fd, int stream);
  bool finished(const core::Context& ctx, Clock::time_point drainEnd) const;
  void pollOnce(int ctxFd, Clock::time_point drainEnd);

  pid_t pid_;
  bool ownGroup_;
  UniqueFd out_, err_, pidfd_;
  const ChildSink& sink_;
  bool reaped_ = false;
  ChildExit exit_;
  std::string buf_ = std::string(kChunk, '\0');
};

// Returns false only while the child still runs, which needs WNOHANG in flags; with 0 it blocks
// until the child ends. A child ended by a signal leaves exit_ at its defaults, so Exited stays
// false and Code -1.
bool Pump::tryReap(int flags) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, flags);
    if (r == 0) return false;
    if (r < 0 && errno == EINTR) continue;
    // r < 0 (ECHILD): somebody else reaped it; no status is available.
    reaped_ = true;
    pidfd_.reset();
    if (r == pid_ && WIFEXITED(status)) {
      exit_.Exited = true;
      exit_.Code = WEXITSTATUS(status);
    }
    return true;
  }
}

void Pump::kill() {
  // Called only before the child is reaped, so the pid still belongs to it. If the group cannot be
  // signalled, the child alone is.
  if (!ownGroup_ || ::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
  exit_.Killed = true;
  tryReap(0);
}

void Pump::readFrom(UniqueFd& fd, int stream) {
  ssize_t n = ::read(fd.get(), buf_.data(), buf_.size());
  if (n > 0) {
    if (sink_) sink_(stream, std::string_view(buf_.data(), static_cast<std::size_t>(n)));
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    // End of file or a real error closes the descriptor and so takes it out of the poll set; left
    // in, it would wake every poll at once. EAGAIN and EINTR keep it for the next round.
    fd.reset();
  }
}

bool Pump::finished(const core::Context& ctx, Clock::time_point drainEnd) const {
  // Without captured output both descriptors are empty from the start, so the run is over as soon
  // as the child is reaped.
  bool pipesOpen = out_.get() >= 0 || err_.get() >= 0;
  return !pipesOpen || ctx.done() || Clock::now() >= drainEnd;
}

void Pump::pollOnce(int ctxFd, Clock::time_point drainEnd) {
  pollfd fds[4];
  nfds_t n = 0;
  int outIdx = -1, errIdx = -1;
  if (out_.get() >= 0) {
    outIdx = static_cast<int>(n);
    fds[n++] = {out_.get(), POLLIN, 0};
  }
  if (err_.get() >= 0) {
    errIdx = static_cast<int>(n);
    fds[n++] = {err_.get(), POLLIN, 0};
  }
  if (!reaped_ && ctxFd >= 0) fds[n++] = {ctxFd, POLLIN, 0};
  if (!reaped_ && pidfd_.get() >= 0) fds[n++] = {pidfd_.get(), POLLIN, 0};
  int timeout = kReapPollMs;
  if (reaped_) {
    timeout = msUntil(drainEnd);
  } else if (ctxFd >= 0 && pidfd_.get() >= 0) {
    timeout = -1;  // every event that matters wakes the poll
  }
  if (poll(fds, n, timeout) <= 0) return;
  // Any event counts, not just POLLIN: a hang-up without data must reach read too, so that end of
  // file is seen.
  if (outIdx >= 0 && fds[outIdx].revents != 0) readFrom(out_, 1);
  if (errIdx >= 0 && fds[errIdx].revents != 0) readFrom(err_, 2);
}

ChildExit Pump::run(const core::Context& ctx) {
  const int ctxFd = ctx.fd();
  Clock::time_point drainEnd{};
  for (;;) {
    // The drain clock starts once, at the reaping. Until then drainEnd is unused, and pipes that
    // close early do not end the loop.
    if (!reaped_ && tryReap(WNOHANG)) drainEnd = Clock::now() + kDrain;
    if (reaped_ && finished(ctx, drainEnd)) return exit_;
    if (!reaped_ && ctx.done()) {
      kill();
      return exit_;
    }
    pollOnce(ctxFd, drainEnd);
  }
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

// Code 2 from "sh" with the error output "  oops\n" gives "sh: exit 2: oops". The kind stays Other
// unless the child was killed and ctx holds an error.
core::Error exitError(const core::Context& ctx, const std::string& name, int code,
                      std::string_view stderrText, bool killed) {
  std::string text = fmt::format("{}: exit {}: {}", name, code, trimSpace(stderrText));
  auto cause = killed ? ctx.err() : std::nullopt;
  return core::Error(std::move(text), cause ? cause->kind() : core::ErrorKind::Other);
}

core::Result<ChildExit> runChild(const core::Context& ctx, const ChildSpec& child,
                                 const ChildSink& sink) {
  UniqueFd outR, outW, errR, errW;
  if (child.CaptureOutput) {
    VESSIN_TRY(makePipe(outR, outW));
    VESSIN_TRY(makePipe(errR, errW));
  }
  VESSIN_TRY_ASSIGN(pid_t pid, spawnChild(child, outW.get(), errW.get()));
  // The child has its own copies by now. Ours must go, or the read ends would never report end of
  // file.
  outW.reset();
  errW.reset();
  Pump pump(pid, child, std::move(outR), std::move(errR), sink);
  return pump.run(ctx);
}

std::vector<std::string> extendEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> all;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    all.emplace_back(*e);
  all.insert(all.end(), extra.begin(), extra.end());
  // The views point into all, which must not change from here on.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  // Walking backwards lets the last entry for a name be met first and win. From PATH=/a, HOME=/h
  // and the extra PATH=/b it keeps PATH=/b and HOME=/h, drops PATH=/a, and the final reversal
  // gives HOME=/h, PATH=/b. Entries without "=" are all kept.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    auto eq = it->find('=');
    if (eq != std::string::npos && !seen.insert(std::string_view(*it).substr(0, eq)).second) {
      continue;
    }
    out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

bool hasControllingTerminal() {
  // Opening /dev/tty fails without a controlling terminal, and the temporary descriptor closes
  // again at once.
  return static_cast<bool>(UniqueFd(::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC)));
}

}  // namespace vessin::run
