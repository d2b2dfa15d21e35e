/*
 * Follows an apply run through observer callbacks, drawing a progress line and collecting what the
 * final JSON report needs. GraphStarted registers the nodes, later callbacks update them by ID,
 * and Finished stores the summary that unlocks the detailed part of Report. One mutex guards the
 * collected data, as callbacks may come from several threads.
 */
#include "cli/apply_watch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "log/status_line.hpp"

namespace vessin::cli {

// The caller must hold mu_. The pointer refers into nodes_ and becomes invalid when that vector
// grows, which is why index_ stores positions.
ApplyWatch::NodeOutcome* ApplyWatch::find(const std::string& id) {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &nodes_[it->second];
}

std::string ApplyWatch::ProgressText(std::size_t done, std::size_t total,
                                     const std::string& current) {
  std::string text = fmt::format("apply {}/{}", done, total);
  if (!current.empty()) text += "  " + current;
  return text;
}

// Reads running_, done_ and nodes_, so the caller must already hold mu_.
void ApplyWatch::drawLocked() {
  if (!progress_) return;
  // The node started last among those still running is the current one.
  std::string current = running_.empty() ? "" : running_.back();
  log::ShowStatusLine(ProgressText(done_, nodes_.size(), current));
}

void ApplyWatch::GraphStarted(const std::vector<const dag::Node*>& nodes) {
  std::lock_guard lock(mu_);
  for (const dag::Node* n : nodes) {
    index_[n->ID] = nodes_.size();
    // A node that is never finished or skipped keeps "not_run" in the report.
    nodes_.push_back(NodeOutcome{n->ID, std::string(dag::String(n->Kind)), "not_run", "", ""});
  }
  drawLocked();
}

void ApplyWatch::NodeStarted(const dag::Node& node) {
  std::lock_guard lock(mu_);
  running_.push_back(node.ID);
  drawLocked();
}

void ApplyWatch::NodeFinished(const dag::Node& node, const core::Status& st) {
  std::lock_guard lock(mu_);
  // Nodes may finish out of order: with a, b and c running, the end of c makes b the current one
  // again.
  running_.erase(std::remove(running_.begin(), running_.end(), node.ID), running_.end());
  done_++;
  if (NodeOutcome* o = find(node.ID)) {
    o->Status = st ? "ok" : "failed";
    if (!st) o->Error = st.error().message();
  }
  drawLocked();
}

// Leaves done_ alone: with 10 nodes, 7 finished and 3 skipped, the count stays at 7/10.
void ApplyWatch::NodeSkipped(const dag::Node& node, const std::string& failedID) {
  std::lock_guard lock(mu_);
  if (NodeOutcome* o = find(node.ID)) {
    o->Status = "skipped";
    o->FailedDep = failedID;
  }
}

void ApplyWatch::Changed(const std::string& app, const std::string& path,
                         const std::string& strategy) {
  std::lock_guard lock(mu_);
  changes_.push_back(Change{app, path, strategy});
}

// The inner block releases the lock before the status line is cleared.
void ApplyWatch::Finished(const engine::RunSummary& summary) {
  {
    std::lock_guard lock(mu_);
    summary_ = summary;
  }
  EndProgress();
}

void ApplyWatch::EndProgress() {
  if (progress_) log::ClearStatusLine();
}

// The outcome is reported even for a run that never reached Finished; such a document has no
// profile, summary, nodes or changes.
Json ApplyWatch::Report(const core::Status& result, bool lockBusy) const {
  std::lock_guard lock(mu_);
  Json doc = {{"success", result.has_value()}};
  if (!result) doc["error"] = result.error().message();
  if (lockBusy) doc["lock_busy"] = true;
  if (!summary_) return doc;
  const engine::RunSummary& s = *summary_;
  doc["profile"] = s.Profile;
  doc["mode"] = s.DryRun ? "dry-run" : "applied";
  doc["summary"] = {{"installs", s.Installs}, {"configs", s.Configs}, {"changed", s.Changed},
                    {"errors", s.Errors},     {"skipped", s.Skipped}, {"left_out", s.LeftOut},
                    {"partial", s.Partial}};
  Json nodes = Json::array();
  for (const NodeOutcome& n : nodes_) {
    Json node = {{"id", n.ID}, {"kind", n.Kind}, {"status", n.Status}};
    if (!n.Error.empty()) node["error"] = n.Error;
    if (!n.FailedDep.empty()) node["failed_dependency"] = n.FailedDep;
    nodes.push_back(std::move(node));
  }
  doc["nodes"] = std::move(nodes);
  // Sorting a copy leaves the recorded order intact in this const method and makes the output
  // independent of which node wrote first.
  std::vector<Change> changes = changes_;
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.Path < b.Path; });
  Json list = Json::array();
  for (const Change& c : changes)
    list.push_back({{"path", c.Path}, {"app", c.App}, {"strategy", c.Strategy}});
  doc["changes"] = std::move(list);
  return doc;
}

}  // namespace vessin::cli
