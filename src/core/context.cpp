#include "core/context.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fsys.hpp"

namespace vessin::core {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::vector<std::weak_ptr<State>> children;
  fsys::UniqueFd wakeRead, wakeWrite;  // a pipe made on first fd(), written once when done

  // Marks the node done; returns the children to cancel after the lock is dropped.
  std::vector<std::shared_ptr<State>> finish(const Error& cause) {
    std::lock_guard lock(mu);
    if (err) return {};
    err = cause;
    if (wakeWrite) {
      char b = 1;
      [[maybe_unused]] ssize_t n = write(wakeWrite.get(), &b, 1);
    }
    cv.notify_all();
    std::vector<std::shared_ptr<State>> live;
    for (auto& w : children) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
    children.clear();
    return live;
  }

  static void cancelTree(const std::shared_ptr<State>& s, const Error& cause) {
    for (auto& child : s->finish(cause))
      cancelTree(child, cause);
  }
};

Context Context::background() {
  return Context(std::make_shared<State>());
}

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  std::optional<Error> parentErr;
  {
    std::lock_guard lock(s_->mu);
    if (s_->err) {
      parentErr = s_->err;
    } else {
      std::erase_if(s_->children, [](const auto& w) { return w.expired(); });
      s_->children.push_back(child);
    }
  }
  if (parentErr) child->finish(*parentErr);
  return Context(child);
}

Context Context::withDeadline(std::chrono::steady_clock::time_point deadline) const {
  Context child = withCancel();
  // The timer thread keeps the node alive until the deadline or cancellation.
  std::thread([s = child.s_, deadline] {
    bool expired;
    {
      std::unique_lock lock(s->mu);
      expired = !s->cv.wait_until(lock, deadline, [&] { return s->err.has_value(); });
    }
    if (expired) State::cancelTree(s, deadlineExceededError());
  }).detach();
  return child;
}

Context Context::withTimeout(std::chrono::nanoseconds timeout) const {
  return withDeadline(std::chrono::steady_clock::now() + timeout);
}

void Context::cancel() const {
  cancel(cancelledError());
}

void Context::cancel(const Error& cause) const {
  State::cancelTree(s_, cause);
}

bool Context::done() const {
  std::lock_guard lock(s_->mu);
  return s_->err.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

int Context::fd() const {
  std::lock_guard lock(s_->mu);
  if (!s_->wakeRead) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    s_->wakeRead.reset(fds[0]);
    s_->wakeWrite.reset(fds[1]);
    if (s_->err) {
      char b = 1;
      [[maybe_unused]] ssize_t n = write(s_->wakeWrite.get(), &b, 1);
    }
  }
  return s_->wakeRead.get();
}

bool Context::waitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->err.has_value(); });
}

void Context::wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->err.has_value(); });
}

}  // namespace vessin::core
