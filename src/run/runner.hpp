#pragma once

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"

namespace vessin::run {

// What the child reads as standard input. Any other value behaves as StdinNone.
enum StdinMode : int {
  StdinNone = 0,     // the null device
  StdinInherit = 1,  // the program's own standard input (the terminal)
  StdinData = 2,     // Options::Input, then end of file
};

// What to run.
struct Options {
  std::string Name;               // executable; searched on PATH when it has no slash
  std::vector<std::string> Args;  // arguments, without the executable name
  std::vector<std::string> Env;   // extra "NAME=value" entries; later entries win
  StdinMode Stdin = StdinNone;
  // With StdinData: what the child reads (at most 64 KiB; a password, never
  // put on the command line).
  std::string Input;
  bool Stream = false;       // also echo output live, line by line, behind a prefix
  std::string StreamPrefix;  // label of the prefix; empty means Name
};

// What came back. Returned with the status in every case, so the output of a
// failed run can be read.
struct ProcessResult {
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
  virtual std::pair<ProcessResult, core::Status> Run(const core::Context& ctx,
                                                     const Options& opts) = 0;
};

// The real runner: starts processes on this machine. Keeps nothing between
// runs, so one OS may serve several runs at once.
class OS : public Runner {
 public:
  // Streamed output is echoed to the program's own standard output and error.
  OS() = default;
  // Streamed output is echoed to these descriptors instead (colour decided by
  // each descriptor); the descriptors stay owned by the caller.
  OS(int echoOut, int echoErr) : echoOut_(echoOut), echoErr_(echoErr) {}

  std::pair<ProcessResult, core::Status> Run(const core::Context& ctx,
                                             const Options& opts) override;

 private:
  int echoOut_ = STDOUT_FILENO;
  int echoErr_ = STDERR_FILENO;
};

// The executable a run of name starts: name itself when it holds a slash,
// otherwise the first regular file with an execute bit named name in an
// absolute directory of PATH. Fails with kind NotExist
// ("exec: %q: executable file not found in $PATH").
core::Result<std::string> LookPath(const std::string& name);

// A process-wide OS runner.
Runner& defaultRunner();

// Makes the process-wide runner echo a child's standard output on standard
// error too, keeping standard output for a machine-readable document. Call
// it before any run starts.
void EchoStreamsToStderr();

// r itself, or the process-wide OS runner when r is null.
inline Runner& orDefault(Runner* r) {
  return r != nullptr ? *r : defaultRunner();
}

}  // namespace vessin::run
