#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/json_output.hpp"
#include "engine/types.hpp"

namespace vessin::cli {

// Watches an apply: draws the progress line on a terminal (done/total nodes
// and the node last started) and keeps what --json reports (every node's
// outcome, every changed destination and the summary).
class ApplyWatch : public engine::RunObserver {
 public:
  explicit ApplyWatch(bool progress) : progress_(progress) {}

  void GraphStarted(const std::vector<const dag::Node*>& nodes) override;
  void NodeStarted(const dag::Node& node) override;
  void NodeFinished(const dag::Node& node, const core::Status& st) override;
  void NodeSkipped(const dag::Node& node, const std::string& failedID) override;
  void Changed(const std::string& app, const std::string& path,
               const std::string& strategy) override;
  void Finished(const engine::RunSummary& summary) override;

  // Takes the progress line off the terminal (the run may end before Finished).
  void EndProgress();

  // The document of the run: its outcome, and once the graph ran, the summary,
  // every node in level order and every change sorted by path.
  Json Report(const core::Status& result, bool lockBusy) const;

  // "apply 3/12  config:zsh:0": the line shown while the graph runs.
  static std::string ProgressText(std::size_t done, std::size_t total, const std::string& current);

 private:
  struct NodeOutcome {
    std::string ID;
    std::string Kind;
    std::string Status = "not_run";
    std::string Error;
    std::string FailedDep;
  };
  struct Change {
    std::string App, Path, Strategy;
  };
  void drawLocked();
  NodeOutcome* find(const std::string& id);

  bool progress_;
  mutable std::mutex mu_;
  std::vector<NodeOutcome> nodes_;
  std::map<std::string, std::size_t> index_;
  std::vector<Change> changes_;
  std::optional<engine::RunSummary> summary_;
  std::size_t done_ = 0;
  std::vector<std::string> running_;  // started and not finished, oldest first
};

}  // namespace vessin::cli
