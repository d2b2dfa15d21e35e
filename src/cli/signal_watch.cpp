/*
 * Turns SIGINT and SIGTERM into a context cancellation by way of a pipe: the handler writes one
 * byte, and a thread blocked on the read end makes the call to cancel, which takes locks a signal
 * handler must not touch.
 */
#include "cli/signal_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>

namespace vessin::cli {

namespace {

// The handler only writes the signal number into a pipe; the thread does the rest.
int gSignalPipe[2] = {-1, -1};

void onSignal(int sig) {
  // write may change errno, and the interrupted code could be about to read it.
  int saved = errno;
  char b = static_cast<char>(sig);
  [[maybe_unused]] ssize_t n = write(gSignalPipe[1], &b, 1);
  errno = saved;
}

// No signal has number 0, so this byte cannot be mistaken for one.
constexpr char kStopByte = 0;

}  // namespace

SignalWatch::SignalWatch(core::Context ctx) : ctx_(std::move(ctx)) {
  if (pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  thread_ = std::thread([this] {
    bool cancelled = false;
    for (;;) {
      char b;
      ssize_t n = read(gSignalPipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kStopByte) return;
      if (!cancelled) {
        cancelled = true;
        ctx_.cancel();
      }
    }
  });
}

SignalWatch::~SignalWatch() {
  stop();
}

void SignalWatch::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (!thread_.joinable()) return;
  // The handlers go first, so none can write to a closed descriptor.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  char b = kStopByte;
  [[maybe_unused]] ssize_t n = write(gSignalPipe[1], &b, 1);
  thread_.join();
  close(gSignalPipe[0]);
  close(gSignalPipe[1]);
  gSignalPipe[0] = gSignalPipe[1] = -1;
}

}  // namespace vessin::cli
