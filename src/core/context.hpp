#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/error.hpp"

namespace vessin::core {

// Cancellation and deadlines for everything that waits. Contexts form a tree:
// cancelling one cancels all of its descendants. A Context is a cheap handle;
// copies refer to the same node.
class Context {
 public:
  // A root context that is never cancelled unless cancel() is called on it.
  static Context background();

  // A child context: done when this one is, or when cancel() is called on it.
  Context withCancel() const;
  // A child that also ends, with deadlineExceededError(), when the time comes.
  Context withDeadline(std::chrono::steady_clock::time_point deadline) const;
  Context withTimeout(std::chrono::nanoseconds timeout) const;

  // Ends this context and its descendants. The first cause wins; the default
  // cause is cancelledError().
  void cancel() const;
  void cancel(const Error& cause) const;

  bool done() const;
  // The reason the context ended, or nothing while it is live.
  std::optional<Error> err() const;

  // A descriptor that becomes readable once the context is done, for poll()
  // loops. Never read from it. Valid as long as any copy of this context lives.
  int fd() const;

  // Blocks until the context is done or the timeout passes; true when done.
  bool waitFor(std::chrono::nanoseconds timeout) const;
  void wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace vessin::core
