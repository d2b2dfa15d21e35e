#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "dag/payload.hpp"

namespace vessin::dag {

// What a node does; other values are possible and print as "kind(%d)".
enum class NodeKind : int { Install = 0, Config = 1 };

// "install", "config" or "kind(%d)".
std::string String(NodeKind k);

// One unit of work in the graph.
struct Node {
  std::string ID;       // unique, non-empty
  std::string AppName;  // the owning application, where there is one
  NodeKind Kind = NodeKind::Install;
  std::vector<std::string> DependsOn;  // IDs that must complete first, in order given
  NodePayload Payload;                 // what the executor needs
  int DagIndex = 0;                    // position within its level, set by TopoLevels
};

// Runs one node; called concurrently for different nodes of one level.
using Executor = std::function<core::Status(const core::Context& ctx, const Node& node)>;

// A directed acyclic graph of nodes keyed by ID, remembering insertion order.
class Graph {
 public:
  // Stores the node. Fails with "dag: node ID must not be empty" or
  // "dag: duplicate node ID %q". Dependencies are not checked here.
  core::Status Add(Node n);

  // All nodes in the order they were added.
  std::vector<Node*> Nodes() const;
  std::size_t size() const { return order_.size(); }
  // The node with the ID, or null.
  Node* find(const std::string& id) const;

  // Every dependency must name a node ("dag: node %q depends on unknown node
  // %q"), and there must be no cycle ("dag: cycle detected: a -> b -> a").
  core::Status Validate() const;

  // Validates, then cuts the graph into levels: each level holds the nodes
  // whose dependencies are all in earlier levels, sorted by ID; sets DagIndex.
  core::Result<std::vector<std::vector<Node*>>> TopoLevels();

 private:
  std::vector<std::unique_ptr<Node>> order_;
  std::unordered_map<std::string, Node*> byId_;
};

// Runs the levels one after another; the nodes of a level run concurrently,
// at most `bound` at once (all at once when bound <= 0). A failing node lets
// its siblings finish but stops later levels; the first failure in time is
// returned. A cancelled context stops new nodes from starting and yields its
// cancellation error unless a node failure was recorded first.
core::Status Run(const core::Context& ctx, Graph& g, const Executor& exec, int bound);

// How Run goes on after a node fails.
struct RunOptions {
  // Later levels still run, except the nodes that depend on a failed node,
  // directly or through others: those are skipped. A cancelled context still
  // stops the run.
  bool KeepGoing = false;
  // Called on Run's thread for each skipped node, in level order, with the ID
  // of the failed node it depends on.
  std::function<void(const Node& skipped, const std::string& failedID)> OnSkip;
};
// Run with options; the result is the first failure, as without them.
core::Status Run(const core::Context& ctx, Graph& g, const Executor& exec, int bound,
                 const RunOptions& opts);

}  // namespace vessin::dag
