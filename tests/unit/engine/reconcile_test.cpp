/*
 * Runs the reconcile steps one at a time: dispatching graph nodes to their handlers, printing the
 * summary, finding orphaned files and running installs. Most cases build a RunWorld, which holds a
 * temporary home and repository, a state store and a captured log, then compare results and log
 * lines as whole text. The two orphan checks start from different facts. warnOrphans relies on the
 * paths the run has marked as touched, so it makes sense after the nodes have run, while
 * DiscoverOrphans works out from the graph which paths would be written and needs no execution.
 */
#include "engine/reconcile.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "unit/engine/run_fixture.hpp"

namespace vessin::engine {
namespace {

using testsupport::configNode;
using testsupport::item;
using testsupport::RunWorld;

TEST(MakeExecutor, DispatchesByKind) {
  RunWorld w;
  w.Dir.write("repo/app/f", "x");
  dag::Executor exec = MakeExecutor(*w.Run);
  // The source "f" is relative to the application directory, so the node copies repo/app/f to
  // home/f.
  ASSERT_TRUE(exec(core::Context::background(),
                   configNode("config:app[0]", item("copy", "f", w.home("f")))));
  EXPECT_EQ(w.Dir.read(w.home("f")), "x");

  // The fixture registers no package manager, so this error, which names both node and manager,
  // shows that the node reached the install branch.
  dag::Node install;
  install.ID = "install:brew";
  install.Kind = dag::NodeKind::Install;
  install.Payload = InstallPayload{"brew", {}};
  core::Status st = exec(core::Context::background(), install);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "install node \"install:brew\": package manager \"brew\" not registered");

  dag::Node odd;
  odd.ID = "odd";
  // A value without a matching kind must come back as an error that prints the number, not be
  // passed over silently.
  odd.Kind = static_cast<dag::NodeKind>(7);
  st = exec(core::Context::background(), odd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown node kind kind(7)");
}

TEST(PrintSummary, LevelAndCountersFollowTheOutcome) {
  RunWorld w;
  w.Run->ProfileName = "work";
  w.Run->Stats.InstallNodes = 2;
  w.Run->Stats.ConfigNodes = 5;
  w.Run->Stats.Changed = 3;
  // The level follows the status argument and the mode follows DryRun, while errors= is read from
  // Stats. The text "boom" does not appear in the line.
  printSummary(*w.Run, core::ok());
  w.Run->DryRun = true;
  w.Run->Stats.Errors = 1;
  printSummary(*w.Run, core::Error("boom"));
  EXPECT_EQ(w.Log.lines(),
            (std::vector<std::string>{
                "[vessin] INFO vessin: run complete profile=work mode=applied installs=2 "
                "configs=5 changed=3 errors=0\n",
                "[vessin] ERROR vessin: run finished with errors profile=work mode=dry-run "
                "installs=2 configs=5 changed=3 errors=1\n"}));
}

TEST(WarnOrphans, NamesTheFormerOwnerAndDeletesNothing) {
  RunWorld w;
  w.Dir.write("home/old", "x");
  // The third field is the owning application, which the warning reports as previously_managed_by.
  w.Run->State->Set(w.home("old"), state::FileEntry{"h", "copy", "zsh", {}});
  w.Run->State->Set(w.home("kept"), state::FileEntry{"h", "copy", "app", {}});
  w.Run->MarkTouched(w.home("kept"));
  warnOrphans(*w.Run);
  EXPECT_EQ(w.Log.lines(),
            std::vector<std::string>{
                "[vessin] WARN orphan: managed file no longer declared path=" + w.home("old") +
                " previously_managed_by=zsh hint=\"run `vessin prune` to "
                "remove\"\n"});
  EXPECT_EQ(w.Dir.read(w.home("old")), "x");
}

TEST(DiscoverOrphans, RecordedPathsTheGraphWouldNotWrite) {
  RunWorld w;
  dag::Graph g;
  ASSERT_TRUE(g.Add(configNode("config:app[0]", item("copy", "f", w.home("kept")))));
  // A drop-in leaves its destination empty. The path is built from the directory, a two-digit
  // index, the application and the base name of the source, here conf.d/01-app-aliases.zsh.
  domain::ConfigItem dropIn = item("copy", "files/aliases.zsh", "");
  dropIn.DropIn = domain::DropIn{w.home("conf.d")};
  ASSERT_TRUE(g.Add(configNode("config:app[1]", dropIn)));
  // Install nodes declare no paths, so this one must be passed over even though it carries no
  // payload.
  dag::Node install;
  install.ID = "install:apt";
  install.Kind = dag::NodeKind::Install;
  ASSERT_TRUE(g.Add(install));
  domain::ConfigItem each = item("template", "s.tmpl", w.home("tmux/{{ .name }}.conf"));
  each.ForEach = domain::ForEach{"sessions", "name", "session"};
  // The destination is a template rendered with the node's bindings: name=work gives
  // tmux/work.conf, which therefore counts as desired.
  ASSERT_TRUE(g.Add(configNode("config:app[2][work]", each, {{"name", "work"}, {"session", 1}})));
  for (const std::string& p :
       {w.home("kept"), w.home("conf.d/01-app-aliases.zsh"), w.home("conf.d/00-app-aliases.zsh"),
        w.home("gone"), w.home("tmux/work.conf")}) {
    w.Run->State->Set(p, state::FileEntry{"h", "copy", "app", {}});
  }
  auto got = DiscoverOrphans(*w.Run, g);
  ASSERT_TRUE(got) << got.error().message();
  // The drop-in's index comes from its level: config:app[1] is second in it.
  EXPECT_EQ(*got, (std::vector<std::string>{w.home("conf.d/00-app-aliases.zsh"), w.home("gone")}));

  dag::Node foreign = configNode("config:bad[0]", item("copy", "f", "~/x"));
  // A payload of the wrong type fails the whole lookup. Skipping the node would make the files it
  // declares look orphaned.
  foreign.Payload = InstallPayload{};
  ASSERT_TRUE(g.Add(foreign));
  got = DiscoverOrphans(*w.Run, g);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "config node \"config:bad[0]\": bad payload type engine.installPayload");
}

// A tree copy desires the leaves its source has now, nothing else below its
// destination. An archive that cannot be fetched keeps what it recorded.
TEST(DiscoverOrphans, OnlyCurrentLeavesBelowADestinationAreDesired) {
  RunWorld w;
  w.Dir.write("repo/app/tree/colors/quiet.vim", "hi\n");
  dag::Graph g;
  ASSERT_TRUE(g.Add(configNode("config:app[0]", item("copy", "tree", w.home("vim")))));
  // With no source to fetch, the archive's leaves are unknown, so paths recorded for "app" below
  // opt/pkg are kept.
  ASSERT_TRUE(g.Add(configNode("config:app[1]", item("unarchive", "", w.home("opt/pkg")))));
  // vimx/a and opt/other test the boundary: sharing leading text or a parent directory with a
  // destination does not put a path below it.
  for (const std::string& p : {w.home("vim/colors/quiet.vim"), w.home("vim/colors/dropped.vim"),
                               w.home("opt/pkg/bin/run"), w.home("vimx/a"), w.home("opt/other")}) {
    w.Run->State->Set(p, state::FileEntry{"h", "copy", "app", {}});
  }
  // The leniency towards an unlisted archive covers its own application alone; this entry belongs
  // to zsh and is reported.
  w.Run->State->Set(w.home("opt/pkg/foreign"), state::FileEntry{"h", "copy", "zsh", {}});
  auto got = DiscoverOrphans(*w.Run, g);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{w.home("opt/other"), w.home("opt/pkg/foreign"),
                                            w.home("vim/colors/dropped.vim"), w.home("vimx/a")}));
  EXPECT_EQ(w.Log.matching("cannot list the archive").size(), 1u) << w.Log.all();
}

TEST(RunInstalls, NothingToDoWithoutApplications) {
  EXPECT_TRUE(RunInstalls(core::Context::background(), {}, {}, {}, {}));
}

}  // namespace
}  // namespace vessin::engine
