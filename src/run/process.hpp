#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"

// The process machinery under OS and SudoKeepalive: start one child, pump its
// output, kill it on cancellation and reap it.
namespace vessin::run {

// How to start one child.
struct ChildSpec {
  std::string Path;                        // the executable, already looked up
  std::vector<std::string> Argv;           // argv[0] included
  std::vector<std::string> Env;            // the whole environment; empty inherits ours
  bool StdinTerminal = false;              // our standard input; otherwise the null device
  const std::string* StdinData = nullptr;  // when set (and no terminal): fed through a pipe
  bool CaptureOutput = true;               // pipes for standard output and error; otherwise ours
  bool OwnGroup = false;                   // a process group of its own, killed as a whole
};

// How a child ended.
struct ChildExit {
  bool Exited = false;  // ended through exit(); code holds its status
  int Code = -1;        // exit status, or -1 (signal, or no status available)
  bool Killed = false;  // we killed it because the context ended
};

// Receives each chunk the child writes: stream 1 is standard output, 2 standard error.
using ChildSink = std::function<void(int stream, std::string_view chunk)>;

// Starts the child, hands its output to sink until it ends, and reaps it.
// When ctx ends first, the child (or its group) is killed at once and the call
// returns without waiting for descendants that still hold the pipes. Fails
// only when the child cannot be started ("start %s: …").
core::Result<ChildExit> runChild(const core::Context& ctx, const ChildSpec& child,
                                 const ChildSink& sink);

// "%s: exit %d: %s" with the error output trimmed of surrounding white space.
// When the child was killed because ctx ended, the error has the kind of
// ctx's error, so the cancellation stays visible in the chain.
core::Error exitError(const core::Context& ctx, const std::string& name, int code,
                      std::string_view stderrText, bool killed);

// Our environment followed by the extra entries; for a name given twice the
// later entry wins.
std::vector<std::string> extendEnv(const std::vector<std::string>& extra);

// True when the program has a controlling terminal.
bool hasControllingTerminal();

}  // namespace vessin::run
