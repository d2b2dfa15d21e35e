#include "cli/main_entry.hpp"

#include <csignal>

#include <cstdio>
#include <iostream>

#include "cli/exit_status.hpp"
#include "cli/root.hpp"
#include "cli/signal_watch.hpp"
#include "core/context.hpp"

namespace vessin::cli {

ExitCodes& exitCodes() {
  static ExitCodes codes;
  return codes;
}

int Main(int argc, const char* const* argv) {
  // Writing to a pipe whose reader went away must fail the write, not end us.
  signal(SIGPIPE, SIG_IGN);
  core::Context root = core::Context::background();
  SignalWatch watch(root);
  core::Status st = Execute(root, argc, argv);
  std::cout.flush();
  if (!st) {
    if (core::isCancelled(st.error())) {
      std::fputs("vessin: cancelled\n", stderr);
      return 130;
    }
    std::fprintf(stderr, "vessin: %s\n", st.error().message().c_str());
    return exitCodes().Failure;
  }
  watch.stop();
  return exitCodes().Success;
}

}  // namespace vessin::cli
