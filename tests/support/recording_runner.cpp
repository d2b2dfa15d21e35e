/*
 * Replaces real process execution in tests: Run stores the call, then takes its answer from the
 * responder, the queue or a default success, in that order. One mutex covers the call list, the
 * queue and the responder.
 */
#include "support/recording_runner.hpp"

#include <fmt/format.h>

namespace vessin::testing {

void RecordingRunner::push(Answer a) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(a));
}

// ("brew", 1, "boom") gives the error "brew: exit 1: boom", with code and stderr also set in the
// result, so a caller may check either.
void RecordingRunner::pushFailure(const std::string& name, int code,
                                  const std::string& stderrText) {
  Answer a;
  a.Result.Code = code;
  a.Result.Stderr = stderrText;
  a.Error = fmt::format("{}: exit {}: {}", name, code, stderrText);
  push(std::move(a));
}

void RecordingRunner::setResponder(std::function<std::optional<Answer>(const run::Options&)> f) {
  std::lock_guard lock(mu_);
  responder_ = std::move(f);
}

std::pair<run::ProcessResult, core::Status> RecordingRunner::Run(const core::Context&,
                                                                 const run::Options& opts) {
  std::optional<Answer> answer;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(opts);
    // The responder runs with the lock held, so it must not call this object's own methods, or it
    // deadlocks. Returning nullopt passes the call on to the queue; an answer from it leaves the
    // queue untouched.
    if (responder_) answer = responder_(opts);
    if (!answer && !script_.empty()) {
      answer = std::move(script_.front());
      script_.pop_front();
    }
  }
  if (!answer) return {run::ProcessResult{}, core::ok()};
  // Only the error text decides between success and failure: a nonzero Code with an empty Error is
  // returned with an ok status.
  if (answer->Error.empty()) return {answer->Result, core::ok()};
  return {answer->Result, core::Error(answer->Error)};
}

std::vector<run::Options> RecordingRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Works on the copy from calls(), which does its own locking. Arguments are not quoted, so "a b"
// as one argument looks the same as "a" and "b".
std::vector<std::string> RecordingRunner::commandLines() const {
  std::vector<std::string> out;
  for (const auto& o : calls()) {
    std::string line = o.Name;
    for (const auto& a : o.Args)
      line += " " + a;
    out.push_back(line);
  }
  return out;
}

}  // namespace vessin::testing
