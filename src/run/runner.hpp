#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"

namespace vessin::run {

// What the child reads as standard input. Any value other than StdinInherit
// behaves as StdinNone.
enum StdinMode : int {
  StdinNone = 0,     // the null device
  StdinInherit = 1,  // the program's own standard input (the terminal)
};

// What to run.
struct Options {
  std::string Name;               // executable; searched on PATH when it has no slash
  std::vector<std::string> Args;  // arguments, without the executable name
  std::vector<std::string> Env;   // extra "NAME=value" entries; later entries win
  StdinMode Stdin = StdinNone;
  bool Stream = false;       // also echo output live, line by line, behind a prefix
  std::string StreamPrefix;  // label of the prefix; empty means Name
};

// What came back. Returned with the status in every case, so the output of a
// failed run can be read.
struct Result {
  std::string Stdout;
  std::string Stderr;
  int Code = 0;  // exit status; -1 when ended by a signal; 0 when it could not start
};

// Runs child processes. Every component that runs programs holds an optional
// Runner*; null means the real runner (defaultRunner()).
class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the program to its end (or until ctx is cancelled, which kills it).
  // Failures: "%s: exit %d: %s" (name, code, trimmed stderr) when it ran and
  // failed, "%s: %w" (name, cause) when it could not run.
  virtual std::pair<Result, core::Status> Run(const core::Context& ctx, const Options& opts) = 0;
};

// The real runner: starts processes on this machine. Holds no state.
class OS : public Runner {
 public:
  std::pair<Result, core::Status> Run(const core::Context& ctx, const Options& opts) override;
};

// A process-wide OS runner.
Runner& defaultRunner();

// r itself, or the process-wide OS runner when r is null.
inline Runner& orDefault(Runner* r) {
  return r != nullptr ? *r : defaultRunner();
}

}  // namespace vessin::run
