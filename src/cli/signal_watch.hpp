#pragma once

#include <thread>

#include "core/context.hpp"

namespace vessin::cli {

// Cancels a context on the first SIGINT or SIGTERM; later signals have no
// further effect, and while the watch is in place neither ends the process.
// Only one watch may exist at a time.
class SignalWatch {
 public:
  explicit SignalWatch(core::Context ctx);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Restores the default signal dispositions and stops the watching thread.
  void stop();

 private:
  core::Context ctx_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace vessin::cli
