#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "run/runner.hpp"

namespace vessin::testing {

// A Runner for unit tests: records every Options it receives, in order, and
// answers with scripted results. Without a script entry a call succeeds with
// empty output. Safe to call from several threads.
class RecordingRunner : public run::Runner {
 public:
  // One scripted answer. A non-empty error text makes the call fail with
  // exactly that message (use the runner's own shapes, e.g. "brew: exit 1: boom").
  struct Answer {
    run::ProcessResult Result;
    std::string Error;
  };

  // Answers the next call (FIFO).
  void push(Answer a);
  // Answers the next call with a failure "name: exit code: stderr".
  void pushFailure(const std::string& name, int code, const std::string& stderrText);
  // Decides the answer per call instead of the queue (checked first when set).
  void setResponder(std::function<std::optional<Answer>(const run::Options&)> f);

  std::pair<run::ProcessResult, core::Status> Run(const core::Context& ctx,
                                                  const run::Options& opts) override;

  std::vector<run::Options> calls() const;
  // Each call as one line: name, then the arguments, separated by blanks.
  std::vector<std::string> commandLines() const;

 private:
  mutable std::mutex mu_;
  std::vector<run::Options> calls_;
  std::deque<Answer> script_;
  std::function<std::optional<Answer>(const run::Options&)> responder_;
};

}  // namespace vessin::testing
