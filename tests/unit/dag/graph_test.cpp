/*
 * Checks how a Graph is built, validated and split into levels, and how Run executes those levels.
 * Nodes are added first, in any order; TopoLevels then groups them so that each node comes after
 * what it depends on. Run starts the nodes of a level in parallel up to a bound and moves on when
 * the level has finished. The Run tests record calls from inside the executor to show what a
 * failure, KeepGoing or a cancelled context still lets through.
 */
#include "dag/graph.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace vessin::dag {
namespace {

Node node(std::string id, std::vector<std::string> deps = {}) {
  Node n;
  n.ID = std::move(id);
  n.DependsOn = std::move(deps);
  return n;
}

// Adding must succeed here, so tests of rejected nodes call Add themselves. Cycles and unknown
// dependencies do get through, as they are found only by validation.
Graph graphOf(std::vector<Node> nodes) {
  Graph g;
  for (auto& n : nodes)
    EXPECT_TRUE(g.Add(std::move(n)));
  return g;
}

// Copies the IDs out, because the levels hold pointers to nodes and not the nodes. The streamed
// error is evaluated only when the check fails.
std::vector<std::vector<std::string>> levelIds(Graph& g) {
  auto levels = g.TopoLevels();
  EXPECT_TRUE(levels) << levels.error().message();
  std::vector<std::vector<std::string>> out;
  for (const auto& level : *levels) {
    out.emplace_back();
    for (Node* n : level)
      out.back().push_back(n->ID);
  }
  return out;
}

TEST(Graph, AddRejectsEmptyAndDuplicateIds) {
  Graph g;
  EXPECT_EQ(g.Add(node("")).error().message(), "dag: node ID must not be empty");
  // The dependency does not exist yet and is still accepted, which lets nodes be added in any
  // order.
  EXPECT_TRUE(g.Add(node("a", {"later"})));
  EXPECT_EQ(g.Add(node("a")).error().message(), "dag: duplicate node ID \"a\"");
}

TEST(Graph, LevelsAreSortedAndIndexed) {
  Graph flat = graphOf({node("b"), node("a"), node("c")});
  EXPECT_EQ(levelIds(flat), (std::vector<std::vector<std::string>>{{"a", "b", "c"}}));
  // b was added first but has index 1: indexes follow the sorted order, so they are read after
  // levelIds() has run.
  EXPECT_EQ(flat.find("a")->DagIndex, 0);
  EXPECT_EQ(flat.find("b")->DagIndex, 1);
  EXPECT_EQ(flat.find("c")->DagIndex, 2);

  Graph chain = graphOf({node("a", {"b", "c"}), node("b", {"c"}), node("c")});
  EXPECT_EQ(levelIds(chain), (std::vector<std::vector<std::string>>{{"c"}, {"b"}, {"a"}}));

  // If the repeated dependency were counted twice but released once, x would never become ready.
  Graph twice = graphOf({node("x", {"y", "y"}), node("y")});
  EXPECT_EQ(levelIds(twice), (std::vector<std::vector<std::string>>{{"y"}, {"x"}}));

  Graph empty;
  EXPECT_TRUE(levelIds(empty).empty());
  EXPECT_TRUE(dag::Run(
      core::Context::background(), empty,
      [](const core::Context&, const Node&) { return core::ok(); }, 2));
}

TEST(Graph, ValidationMessages) {
  struct Case {
    const char* Name;
    std::vector<Node> Nodes;
    std::string Want;
  };
  // The reported path starts inside the cycle, so r, which merely leads to it, is left out. An
  // unknown node is reported even when the graph has a cycle as well.
  const Case cases[] = {
      {"self cycle", {node("x", {"x"})}, "dag: cycle detected: x -> x"},
      {"three cycle",
       {node("a", {"b"}), node("b", {"c"}), node("c", {"a"})},
       "dag: cycle detected: a -> b -> c -> a"},
      {"cycle reached from a root",
       {node("r", {"b"}), node("b", {"c"}), node("c", {"b"})},
       "dag: cycle detected: b -> c -> b"},
      {"unknown before cycle",
       {node("a", {"b"}), node("b", {"a", "ghost"})},
       R"(dag: node "b" depends on unknown node "ghost")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Graph g = graphOf(c.Nodes);
    EXPECT_EQ(g.Validate().error().message(), c.Want);
    // TopoLevels returns the same errors, so a caller need not validate first.
    EXPECT_EQ(g.TopoLevels().error().message(), c.Want);
  }
}

TEST(Run, NilExecutor) {
  Graph g = graphOf({node("a")});
  EXPECT_EQ(dag::Run(core::Context::background(), g, nullptr, 1).error().message(),
            "dag: executor is nil");
}

TEST(Run, BoundLimitsConcurrency) {
  Graph g = graphOf({node("a"), node("b"), node("c"), node("d"), node("e")});
  std::atomic<int> running{0}, peak{0}, calls{0};
  auto exec = [&](const core::Context&, const Node&) {
    int now = ++running;
    int p = peak.load();
    // Raises peak to now unless another thread has stored a higher count. A failed exchange
    // reloads p, and the loop then compares again.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // Holds the slot long enough for a second node to overlap; without it the peak might stay at
    // 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    ++calls;
    return core::ok();
  };
  EXPECT_TRUE(dag::Run(core::Context::background(), g, exec, 2));
  EXPECT_EQ(calls.load(), 5);
  // Equality shows that the bound is respected and also fully used.
  EXPECT_EQ(peak.load(), 2);
}

TEST(Run, FirstFailureWinsSiblingsRunLaterLevelsDoNot) {
  Graph g = graphOf({node("a"), node("b"), node("c"), node("z", {"a"})});
  std::mutex mu;
  std::set<std::string> ran;
  auto exec = [&](const core::Context&, const Node& n) -> core::Status {
    {
      std::lock_guard lock(mu);
      ran.insert(n.ID);
    }
    if (n.ID == "a") return core::Error("a failed");
    if (n.ID == "b") {
      // The delay makes b fail well after a, so the result must be the first failure while b still
      // runs to its end.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return core::Error("b failed later");
    }
    return core::ok();
  };
  core::Status st = dag::Run(core::Context::background(), g, exec, 0);
  EXPECT_EQ(st.error().message(), "a failed");
  EXPECT_EQ(ran, (std::set<std::string>{"a", "b", "c"}));
}

// With KeepGoing every node runs unless it depends, directly or through
// skipped nodes, on a failed one; each skip names the failed node.
TEST(Run, KeepGoingSkipsOnlyDependents) {
  Graph g = graphOf({node("a"), node("b"), node("x", {"a"}), node("y", {"x"}),
                     node("z", {"b", "a"}), node("w", {"b"})});
  std::mutex mu;
  std::set<std::string> ran;
  auto exec = [&](const core::Context&, const Node& n) -> core::Status {
    std::lock_guard lock(mu);
    ran.insert(n.ID);
    return n.ID == "a" ? core::Error("a failed") : core::ok();
  };
  std::vector<std::string> skipped;
  RunOptions opts;
  opts.KeepGoing = true;
  // Fills skipped without the mutex, which relies on OnSkip calls not overlapping.
  opts.OnSkip = [&](const Node& n, const std::string& failed) {
    skipped.push_back(n.ID + "<-" + failed);
  };
  core::Status st = dag::Run(core::Context::background(), g, exec, 2, opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "a failed");
  EXPECT_EQ(ran, (std::set<std::string>{"a", "b", "w"}));
  // The order is by level and then by ID: x and z are in the second level, y in the third. y
  // depends only on x, yet names a, the node that really failed.
  EXPECT_EQ(skipped, (std::vector<std::string>{"x<-a", "z<-a", "y<-a"}));
}

TEST(Run, CancelWhileWaitingForSlot) {
  Graph g = graphOf({node("a"), node("b"), node("c")});
  core::Context ctx = core::Context::background().withCancel();
  std::atomic<int> calls{0};
  auto exec = [&](const core::Context&, const Node&) {
    ++calls;
    // Cancels while this node holds the only slot. The sleep keeps the slot taken, so the waiting
    // nodes should see the cancel before a slot comes free.
    ctx.cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return core::ok();
  };
  core::Status st = dag::Run(ctx, g, exec, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::isCancelled(st.error()));
  EXPECT_EQ(calls.load(), 1);
}

TEST(Run, CancelBetweenLevelsStartsNothingMore) {
  Graph g = graphOf({node("a"), node("b", {"a"})});
  core::Context ctx = core::Context::background().withCancel();
  std::vector<std::string> ran;
  auto exec = [&](const core::Context&, const Node& n) {
    ran.push_back(n.ID);
    ctx.cancel();
    return core::ok();
  };
  // With four slots b is never short of room, so only the cancel can hold it back. Run fails
  // although the one node that ran succeeded.
  core::Status st = dag::Run(ctx, g, exec, 4);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::isCancelled(st.error()));
  EXPECT_EQ(ran, std::vector<std::string>{"a"});
}

TEST(NodeKind, Text) {
  EXPECT_EQ(String(NodeKind::Install), "install");
  EXPECT_EQ(String(NodeKind::Config), "config");
  // A value outside the enum prints its number instead of failing.
  EXPECT_EQ(String(static_cast<NodeKind>(7)), "kind(7)");
}

}  // namespace
}  // namespace vessin::dag
