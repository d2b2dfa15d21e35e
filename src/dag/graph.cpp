/*
 * Keeps a graph of nodes, cuts it into levels and runs them on threads. Add fills the graph; Run
 * asks TopoLevels for the levels, which validates first, and passes them one by one to runLevel.
 * That joins its workers before it returns, so a level is finished before the next one starts. A
 * keep-going run also filters each level, leaving out nodes whose dependencies failed or were
 * skipped. The graph owns the nodes and the levels hold plain pointers, so it must outlive them.
 */
#include "dag/graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "core/format.hpp"

namespace vessin::dag {

std::string String(NodeKind k) {
  switch (k) {
    case NodeKind::Install:
      return "install";
    case NodeKind::Config:
      return "config";
  }
  return fmt::format("kind({})", static_cast<int>(k));
}

core::Status Graph::Add(Node n) {
  if (n.ID.empty()) return core::Error("dag: node ID must not be empty");
  if (byId_.count(n.ID) != 0) return core::errorf("dag: duplicate node ID {}", core::quote(n.ID));
  // Each node gets its own heap allocation, so the pointers in byId_ stay valid when order_ grows.
  // Both checks come before this, so a refused node leaves the graph unchanged.
  auto owned = std::make_unique<Node>(std::move(n));
  byId_.emplace(owned->ID, owned.get());
  order_.push_back(std::move(owned));
  return core::ok();
}

std::vector<Node*> Graph::Nodes() const {
  std::vector<Node*> out;
  out.reserve(order_.size());
  for (const auto& n : order_)
    out.push_back(n.get());
  return out;
}

Node* Graph::find(const std::string& id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

namespace {

// White must stay first: looking up an unseen ID in marks_ creates the zero value, which has to
// mean "not visited". Grey nodes are on the current path, Black ones are fully explored.
enum class Mark { White, Grey, Black };

// Depth-first search for a cycle; fills `cycle` with the first one found.
class CycleSearch {
 public:
  explicit CycleSearch(const Graph& g) : g_(g) {}

  std::optional<std::vector<std::string>> run() {
    // Starts from each node still White, so a cycle in a part that the first node does not reach
    // is found too.
    for (Node* n : g_.Nodes()) {
      if (marks_[n->ID] == Mark::White && visit(n)) return cycle_;
    }
    return std::nullopt;
  }

 private:
  bool visit(const Node* n) {
    marks_[n->ID] = Mark::Grey;
    path_.push_back(n->ID);
    for (const std::string& dep : n->DependsOn) {
      Mark m = marks_[dep];
      // A Grey dependency closes a loop. With a -> b -> c -> b the path is a, b, c; the cycle is
      // cut from b onwards and b is added again, giving b, c, b without the leading a.
      if (m == Mark::Grey) {
        auto start = std::find(path_.begin(), path_.end(), dep);
        cycle_.assign(start, path_.end());
        cycle_.push_back(dep);
        return true;
      }
      if (m == Mark::White && visit(g_.find(dep))) return true;
    }
    marks_[n->ID] = Mark::Black;
    path_.pop_back();
    return false;
  }

  const Graph& g_;
  std::unordered_map<std::string, Mark> marks_;
  std::vector<std::string> path_;
  std::vector<std::string> cycle_;
};

std::string joinArrow(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += " -> ";
    out += id;
  }
  return out;
}

}  // namespace

core::Status Graph::Validate() const {
  // Unknown dependencies must be ruled out before the cycle search, which follows the result of
  // find without a null check.
  for (const auto& n : order_) {
    for (const std::string& dep : n->DependsOn) {
      if (byId_.count(dep) == 0) {
        return core::errorf("dag: node {} depends on unknown node {}", core::quote(n->ID),
                            core::quote(dep));
      }
    }
  }
  if (auto cycle = CycleSearch(*this).run()) {
    return core::errorf("dag: cycle detected: {}", joinArrow(*cycle));
  }
  return core::ok();
}

// Counts the unplaced dependencies of each node and releases a node when its count reaches zero.
// If b and c depend on a, and d on both, the counts are a 0, b 1, c 1, d 2 and the levels [a], [b,
// c], [d].
core::Result<std::vector<std::vector<Node*>>> Graph::TopoLevels() {
  VESSIN_TRY(Validate());
  std::unordered_map<std::string, int> pending;
  std::unordered_map<std::string, std::vector<Node*>> dependents;
  for (const auto& n : order_) {
    // A dependency listed twice counts twice here, but it also enters dependents twice, so the
    // count still reaches zero.
    pending[n->ID] = static_cast<int>(n->DependsOn.size());
    for (const std::string& dep : n->DependsOn)
      dependents[dep].push_back(n.get());
  }
  std::vector<std::vector<Node*>> levels;
  std::size_t placed = 0;
  std::vector<Node*> ready;
  for (const auto& n : order_) {
    if (pending[n->ID] == 0) ready.push_back(n.get());
  }
  while (placed < order_.size()) {
    if (ready.empty()) return core::Error("dag: stuck (cycle should have been caught)");
    // Sorting makes the level order and DagIndex independent of the order in which nodes were
    // added.
    std::sort(ready.begin(), ready.end(), [](Node* a, Node* b) { return a->ID < b->ID; });
    std::vector<Node*> next;
    for (std::size_t i = 0; i < ready.size(); i++) {
      ready[i]->DagIndex = static_cast<int>(i);
      for (Node* d : dependents[ready[i]->ID]) {
        if (--pending[d->ID] == 0) next.push_back(d);
      }
    }
    placed += ready.size();
    levels.push_back(std::move(ready));
    ready = std::move(next);
  }
  return levels;
}

namespace {

// Runs one level with at most `bound` workers taking nodes in level order.
core::Status runLevel(const core::Context& ctx, const std::vector<Node*>& level,
                      const Executor& exec, int bound) {
  // A keep-going run can skip a whole level. Without this return, workers would be 0 and workers -
  // 1 below would wrap around.
  if (level.empty()) return core::ok();
  std::size_t workers = bound > 0 ? std::min<std::size_t>(bound, level.size()) : level.size();
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stoppedByCancel{false};
  std::mutex mu;
  std::optional<core::Error> firstFailure;

  auto work = [&] {
    for (;;) {
      // Each index goes to exactly one worker. A failure does not end the loop, so the remaining
      // siblings still run.
      std::size_t i = next.fetch_add(1);
      if (i >= level.size()) return;
      if (ctx.done()) {
        // A node past the first `bound` would have waited for a slot.
        if (bound > 0 && i >= static_cast<std::size_t>(bound)) stoppedByCancel = true;
        return;
      }
      core::Status st = exec(ctx, *level[i]);
      if (!st) {
        std::lock_guard lock(mu);
        if (!firstFailure) firstFailure = st.error();
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  // Counts from 1 because the calling thread is a worker too; with a bound of 1 no thread is
  // started and the nodes run in level order.
  for (std::size_t w = 1; w < workers; w++)
    threads.emplace_back(work);
  work();
  // The workers use this function's locals by reference, so all must end before it returns; after
  // the joins firstFailure can be read without the lock.
  for (auto& t : threads)
    t.join();

  if (stoppedByCancel) return *ctx.err();
  if (firstFailure) return *firstFailure;
  if (auto err = ctx.err()) return *err;
  return core::ok();
}

}  // namespace

core::Status Run(const core::Context& ctx, Graph& g, const Executor& exec, int bound) {
  return Run(ctx, g, exec, bound, RunOptions{});
}

namespace {

// The failed node each node of a keep-going run is blamed on: itself when it
// failed, the node its first failed or skipped dependency is blamed on when
// it was skipped.
class Blame {
 public:
  std::optional<std::string> of(const Node& n) const {
    std::lock_guard lock(mu_);
    for (const std::string& dep : n.DependsOn) {
      auto it = blamed_.find(dep);
      if (it != blamed_.end()) return it->second;
    }
    return std::nullopt;
  }
  void set(const std::string& id, const std::string& failed) {
    std::lock_guard lock(mu_);
    blamed_.emplace(id, failed);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> blamed_;
};

// Blame passes down the levels: if a fails, b needs a and c needs b, then b is recorded under a,
// and c finds b there and is reported with a as well.
core::Status runKeepGoing(const core::Context& ctx, const std::vector<std::vector<Node*>>& levels,
                          const Executor& exec, int bound, const RunOptions& opts) {
  Blame blame;
  std::optional<core::Error> first;
  Executor recording = [&](const core::Context& c, const Node& n) {
    core::Status st = exec(c, n);
    if (!st) blame.set(n.ID, n.ID);
    return st;
  };
  for (const auto& level : levels) {
    std::vector<Node*> runnable;
    for (Node* n : level) {
      if (auto failed = blame.of(*n)) {
        blame.set(n->ID, *failed);
        if (opts.OnSkip) opts.OnSkip(*n, *failed);
      } else {
        runnable.push_back(n);
      }
    }
    core::Status st = runLevel(ctx, runnable, recording, bound);
    if (!st && !first) first = st.error();
    // After a cancellation the later levels are not looked at, so OnSkip is not called for their
    // nodes.
    if (ctx.done()) break;
  }
  if (first) return *first;
  if (auto err = ctx.err()) return *err;
  return core::ok();
}

}  // namespace

core::Status Run(const core::Context& ctx, Graph& g, const Executor& exec, int bound,
                 const RunOptions& opts) {
  // Calling an empty std::function throws, and an exception leaving a worker thread would end the
  // process.
  if (!exec) return core::Error("dag: executor is nil");
  VESSIN_TRY_ASSIGN(auto levels, g.TopoLevels());
  core::Context child = ctx.withCancel();
  if (opts.KeepGoing) {
    core::Status result = runKeepGoing(child, levels, exec, bound, opts);
    child.cancel();
    return result;
  }
  core::Status result;
  for (const auto& level : levels) {
    result = runLevel(child, level, exec, bound);
    if (!result) break;
  }
  child.cancel();
  return result;
}

}  // namespace vessin::dag
