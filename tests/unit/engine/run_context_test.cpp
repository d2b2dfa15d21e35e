/*
 * Exercises the state a run shares between its nodes: the queue of notified handlers, the set of
 * touched paths and the log form of variables. Nodes call Notify and MarkTouched while they work;
 * afterwards FireHandlers empties the queue through the command runner, and Orphans compares the
 * recorded paths with the touched ones. Handlers that did not complete are stored as pending in
 * the state, which is how they reach the next run. RunWorld's reset stands for that next run by
 * saving and reloading the state.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/types.hpp"
#include "unit/engine/run_fixture.hpp"

namespace vessin::engine {
namespace {

using testsupport::RunWorld;

TEST(VarsLog, NeverShowsContents) {
  Vars vars{{"a", 1}, {"token", "s3cret"}, {"c", Vars{{"d", 2}}}};
  // The count covers top-level keys: a, token and c make 3, and the nested d is not added.
  EXPECT_EQ(VarsLog(&vars).logValue().str(), "<vars: 3 keys, redacted>");
  EXPECT_EQ(VarsLog(nullptr).logValue().str(), "<vars: nil>");

  testsupport::LogLines lines;
  // The value is handed over as a shared pointer, so this also checks that the logger uses the
  // redacted form and not the contents.
  lines.logger().info("vars", {{"v", std::make_shared<VarsLog>(&vars)}});
  EXPECT_EQ(lines.all().find("s3cret"), std::string::npos) << lines.all();
  EXPECT_NE(lines.all().find("redacted"), std::string::npos) << lines.all();
}

void addHandler(RunContext& run, const std::string& app, const std::string& name,
                const std::string& cmd) {
  run.Handlers[app][name] = domain::Handler{cmd};
}

TEST(RunContextHandlers, EachPairFiresOnceInNotificationOrder) {
  RunWorld w;
  RunContext& run = *w.Run;
  // Both applications name a handler "reload", so the queue has to tell entries apart by
  // application and name together.
  addHandler(run, "git", "reload", "echo git");
  addHandler(run, "zsh", "reload", "echo zsh");
  addHandler(run, "zsh", "rehash", "echo rehash");
  run.Notify("zsh", "reload");
  run.Notify("git", "reload");
  run.Notify("zsh", "reload");  // a second item of zsh notifying the same handler
  run.Notify("zsh", "rehash");
  run.Notify("git", "reload");
  (void)run.FireHandlers(core::Context::background());

  // The order is that of first notification; the repeated zsh and git notifications neither add a
  // call nor move one.
  EXPECT_EQ(w.Runner.commandLines(),
            (std::vector<std::string>{"sh -c echo zsh", "sh -c echo git", "sh -c echo rehash"}));
  for (const auto& call : w.Runner.calls()) {
    EXPECT_TRUE(call.Env.empty());
    EXPECT_EQ(call.Stdin, run::StdinNone);
    EXPECT_FALSE(call.Stream);
  }
  EXPECT_EQ(w.Log.matching("handler fired").size(), 3u);

  // The queue is emptied once; a handler is never queued twice in a run.
  run.Notify("zsh", "reload");
  (void)run.FireHandlers(core::Context::background());
  EXPECT_EQ(w.Runner.calls().size(), 3u);
}

// Pending handlers as "app/name" in stored order, so that a whole queue can be compared at once.
std::vector<std::string> pendingOf(const RunContext& run) {
  std::vector<std::string> out;
  for (const auto& p : run.State->PendingHandlers())
    out.push_back(p.App + "/" + p.Name);
  return out;
}

TEST(RunContextHandlers, MissingHandlerWarnsFailingOneFailsAndStaysPending) {
  RunWorld w;
  RunContext& run = *w.Run;
  addHandler(run, "app", "bad", "exit 3");
  addHandler(run, "app", "good", "true");
  // The scripted failure goes to the first command run. "nope" has no handler and never reaches
  // the runner, so "bad" receives it and "good" succeeds.
  w.Runner.pushFailure("sh", 3, "boom");
  run.Notify("app", "nope");
  run.Notify("app", "bad");
  run.Notify("app", "good");
  core::Status st = run.FireHandlers(core::Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "handler \"bad\" of app \"app\" failed: sh: exit 3: boom");
  // A failure does not stop the queue. "bad" stays owed, "good" is done, and the missing "nope" is
  // dropped with a warning that does not count as an error.
  EXPECT_EQ(pendingOf(run), std::vector<std::string>{"app/bad"});
  EXPECT_EQ(run.Stats.Errors.load(), 1);

  EXPECT_EQ(w.Runner.commandLines(), (std::vector<std::string>{"sh -c exit 3", "sh -c true"}));
  auto lines = w.Log.lines();
  ASSERT_EQ(lines.size(), 4u) << w.Log.all();
  EXPECT_EQ(lines[0], "[vessin] WARN handler not found app=app name=nope\n");
  EXPECT_EQ(lines[1], "[vessin] INFO handler fired app=app name=bad\n");
  EXPECT_EQ(lines[2], "[vessin] WARN handler failed app=app name=bad err=\"sh: exit 3: boom\"\n");
  EXPECT_EQ(lines[3], "[vessin] INFO handler fired app=app name=good\n");
}

// Handlers owed by earlier runs fire first and once; those of applications
// outside this run keep waiting; a failed run hands its queue on.
TEST(RunContextHandlers, PendingHandlersFromTheStateFireFirst) {
  RunWorld w;
  // "h" is both owed from before and notified again below, yet fires once, in its earlier place
  // ahead of "late". "other" has no handlers in this run and stays pending.
  w.Run->State->SetPendingHandlers({{"app", "early"}, {"other", "x"}, {"app", "h"}});
  addHandler(*w.Run, "app", "early", "echo early");
  addHandler(*w.Run, "app", "h", "echo h");
  addHandler(*w.Run, "app", "late", "echo late");
  w.Run->Notify("app", "late");
  w.Run->Notify("app", "h");
  ASSERT_TRUE(w.Run->FireHandlers(core::Context::background()));
  EXPECT_EQ(w.Runner.commandLines(),
            (std::vector<std::string>{"sh -c echo early", "sh -c echo h", "sh -c echo late"}));
  EXPECT_EQ(pendingOf(*w.Run), std::vector<std::string>{"other/x"});

  // The reset saves the state and loads it again, so other/x survives while handlers and
  // notifications start out empty.
  w.reset();
  w.Run->Notify("app", "late");
  // This stores the queue without firing it, adding new entries behind those already pending.
  w.Run->KeepPendingHandlers();
  EXPECT_EQ(pendingOf(*w.Run), (std::vector<std::string>{"other/x", "app/late"}));

  // Interrupted before the handler phase ends: what did not run stays owed.
  w.reset();
  addHandler(*w.Run, "app", "late", "echo late");
  core::Context ctx = core::Context::background().withCancel();
  // Cancelling before the call means no handler gets to run. "late" was not notified again here;
  // it is owed purely through the saved state.
  ctx.cancel();
  (void)w.Run->FireHandlers(ctx);
  EXPECT_EQ(pendingOf(*w.Run), (std::vector<std::string>{"other/x", "app/late"}));
}

TEST(RunContextHandlers, DryRunLogsWithoutRunning) {
  RunWorld w(/*dryRun=*/true);
  addHandler(*w.Run, "app", "reload", "touch /nonexistent/x");
  w.Run->Notify("app", "reload");
  (void)w.Run->FireHandlers(core::Context::background());
  // A dry run still logs the handler as fired but must not hand its command to the runner.
  EXPECT_TRUE(w.Runner.calls().empty());
  EXPECT_EQ(w.Log.matching("handler fired").size(), 1u);
}

TEST(RunContextOrphans, RecordedPathsNotTouchedSorted) {
  RunWorld w;
  RunContext& run = *w.Run;
  // Recorded out of order on purpose, because the result has to be sorted.
  for (const char* p : {"/h/c", "/h/a", "/h/b", "/h/d"}) {
    run.State->Set(p, state::FileEntry{"x", "copy", "app", w.Clock});
  }
  EXPECT_EQ(run.Orphans(), (std::vector<std::string>{"/h/a", "/h/b", "/h/c", "/h/d"}));
  run.MarkTouched("/h/b");
  run.MarkTouched("/h/d");
  // Touching a path that the state does not record must not make it appear among the orphans.
  run.MarkTouched("/h/not-recorded");
  EXPECT_EQ(run.Orphans(), (std::vector<std::string>{"/h/a", "/h/c"}));
}

TEST(RunContextOrphans, ConcurrentNodesLoseNothing) {
  RunWorld w;
  RunContext& run = *w.Run;
  addHandler(run, "app", "h", "true");
  std::vector<std::thread> threads;
  threads.reserve(8);
  // Eight threads record and touch 200 distinct paths each, 1600 in all, and send as many
  // notifications for one handler. A lost touch would show up as an extra orphan, a lost
  // deduplication as a second command.
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&run, t] {
      for (int i = 0; i < 200; i++) {
        std::string p = "/h/" + std::to_string(t) + "-" + std::to_string(i);
        run.State->Set(p, state::FileEntry{"x", "copy", "app", {}});
        run.MarkTouched(p);
        run.Notify("app", "h");
      }
    });
  }
  for (auto& t : threads)
    t.join();
  // One path left untouched proves that the lookup still reports something after the concurrent
  // phase.
  run.State->Set("/h/orphan", state::FileEntry{"x", "copy", "app", {}});
  EXPECT_EQ(run.Orphans(), (std::vector<std::string>{"/h/orphan"}));
  (void)run.FireHandlers(core::Context::background());
  EXPECT_EQ(w.Runner.calls().size(), 1u);
}

}  // namespace
}  // namespace vessin::engine
