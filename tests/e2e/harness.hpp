#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vessin::e2e {

// What a finished process left behind.
struct RunResult {
  int Status = -1;  // exit status, or 128 + signal number when killed by a signal
  std::string Out;
  std::string Err;
};

// A running child process whose output is collected in the background.
class Process {
 public:
  Process(pid_t pid, int outFd, int errFd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Sends a signal to the process.
  void signal(int sig) const;
  // Waits for the process to end (killing it after the timeout) and returns
  // its status and everything it wrote.
  RunResult wait(std::chrono::seconds timeout = std::chrono::seconds(300));
  // Waits until the collected stderr (or stdout) contains the text; false on timeout.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                     bool onStdout = false);

 private:
  struct Collected;
  pid_t pid_;
  std::shared_ptr<Collected> collected_;
  std::thread reader_;
  std::optional<RunResult> result_;
};

// A throw-away world for one test: a temporary directory holding a HOME, XDG
// config and state directories and a bin directory that comes first on PATH
// (for fake executables). Removed with everything in it at the end.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string bin() const { return root_ + "/bin"; }
  std::string configHome() const { return root_ + "/config"; }
  std::string stateHome() const { return root_ + "/state"; }
  // The state file at its default place for this sandbox.
  std::string statePath() const { return stateHome() + "/vessin/state.json"; }

  // Sets (or, with nullopt, removes) an environment variable of the children.
  void setEnv(const std::string& name, std::optional<std::string> value);
  // The environment the children get.
  std::vector<std::string> environment() const;

  // Writes a file below the sandbox root (parents created); returns its path.
  std::string writeFile(const std::string& rel, const std::string& content, int mode = 0644);
  // Reads a file below the sandbox root (or an absolute path).
  std::string readFile(const std::string& relOrAbs) const;
  bool exists(const std::string& relOrAbs) const;
  // Puts an executable shell script named `name` in bin/.
  void addFake(const std::string& name, const std::string& script);

  // Runs the vessin binary with the arguments and standard input; waits.
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") const;
  // Starts the vessin binary and returns at once.
  std::unique_ptr<Process> start(const std::vector<std::string>& args,
                                 const std::string& input = "") const;
  // Starts the vessin binary with a standard input that stays open, as at a
  // prompt nobody answers, waits for the prompt text on stdout (or stderr),
  // sends SIGINT and waits for the end.
  struct Interrupted {
    bool Prompted = false;  // the prompt was seen before the signal
    RunResult Result;
  };
  Interrupted interruptAtPrompt(const std::vector<std::string>& args, const std::string& prompt,
                                bool onStdout) const;
  // Starts any program (looked up on the sandbox PATH) in the sandbox
  // environment and returns at once.
  std::unique_ptr<Process> startProgram(const std::vector<std::string>& argv,
                                        const std::string& input = "") const;
  // Runs any program (looked up on the sandbox PATH) in the sandbox environment.
  RunResult runProgram(const std::vector<std::string>& argv, const std::string& input = "",
                       const std::string& cwd = "") const;

 private:
  // With `openInput`, standard input is not fed but handed back open there.
  std::unique_ptr<Process> spawn(const std::vector<std::string>& argv, const std::string& input,
                                 const std::string& cwd, int* openInput = nullptr) const;
  std::string abs(const std::string& relOrAbs) const;

  std::string root_;
  std::map<std::string, std::string> env_;
};

// The path of the built vessin binary and of the source tree.
const char* vessinBinary();
const char* sourceDir();

}  // namespace vessin::e2e
