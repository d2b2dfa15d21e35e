/*
 * Implements cancellation as a tree of shared nodes. A node is finished once, with the first cause
 * it is given, and that wakes waiters on its condition variable and pollers on its pipe before the
 * cause moves on to the children.
 */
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
  std::mutex Mu;
  std::condition_variable Cv;
  std::optional<Error> Err;
  // Weak, so a parent does not keep abandoned children alive.
  std::vector<std::weak_ptr<State>> Children;
  fsys::UniqueFd WakeRead, WakeWrite;  // a pipe made on first fd(), written once when done

  // Marks the node done; returns the children to cancel after the lock is dropped.
  std::vector<std::shared_ptr<State>> finish(const Error& cause) {
    std::lock_guard lock(Mu);
    // The first cause stays; a later cancel or an expiring deadline changes nothing.
    if (Err) return {};
    Err = cause;
    if (WakeWrite) {
      char b = 1;
      [[maybe_unused]] ssize_t n = write(WakeWrite.get(), &b, 1);
    }
    Cv.notify_all();
    std::vector<std::shared_ptr<State>> live;
    for (auto& w : Children) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
    Children.clear();
    return live;
  }

  static void cancelTree(const std::shared_ptr<State>& s, const Error& cause) {
    // No lock is held while descending, so each node's mutex is taken on its own.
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
    // Testing and registering under one lock leaves no gap: the child is either listed before the
    // parent finishes or sees its error here.
    std::lock_guard lock(s_->Mu);
    if (s_->Err) {
      parentErr = s_->Err;
    } else {
      // Keeps a long-lived parent's list from growing with dead entries.
      std::erase_if(s_->Children, [](const auto& w) { return w.expired(); });
      s_->Children.push_back(child);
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
      std::unique_lock lock(s->Mu);
      // The predicate's value is returned, so this is true only if the deadline passed with the
      // node still unfinished.
      expired = !s->Cv.wait_until(lock, deadline, [&] { return s->Err.has_value(); });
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
  std::lock_guard lock(s_->Mu);
  return s_->Err.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(s_->Mu);
  return s_->Err;
}

int Context::fd() const {
  std::lock_guard lock(s_->Mu);
  if (!s_->WakeRead) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    s_->WakeRead.reset(fds[0]);
    s_->WakeWrite.reset(fds[1]);
    // A context that finished before its pipe existed gets its byte now, or a poller would wait
    // forever. The byte is written once, so callers should poll and not read it.
    if (s_->Err) {
      char b = 1;
      [[maybe_unused]] ssize_t n = write(s_->WakeWrite.get(), &b, 1);
    }
  }
  return s_->WakeRead.get();
}

bool Context::waitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(s_->Mu);
  return s_->Cv.wait_for(lock, timeout, [&] { return s_->Err.has_value(); });
}

void Context::wait() const {
  std::unique_lock lock(s_->Mu);
  s_->Cv.wait(lock, [&] { return s_->Err.has_value(); });
}

}  // namespace vessin::core
