/*
 * Checks how applications become a dependency graph of install and config nodes, and how such
 * nodes are shown in a plan. Applications and variables are built by hand, BuildGraph or one of
 * its helpers runs on them, and nodes are read back by ID, edge list and payload. Installs are
 * grouped into one node per manager, so edges between applications turn into edges between
 * managers, while a config item gets a node of its own or one per for_each entry. The host is a
 * fixed debian, and tests whose paths start with ~ set HOME first.
 */
#include "engine/graph_build.hpp"

#include <gtest/gtest.h>

#include "log/console.hpp"

namespace vessin::engine {
namespace {

// A manager that only reports its name and whether it is additive.
class FakeManager : public pkgmgr::PackageManager {
 public:
  FakeManager(std::string name, bool additive) : name_(std::move(name)), additive_(additive) {}
  bool Additive() const override { return additive_; }
  bool Available(const core::Context&) const override { return true; }
  core::Status Install(const core::Context&, const domain::InstallBlock&) const override {
    return core::ok();
  }
  std::string Name() const override { return name_; }
  core::Status Uninstall(const core::Context&, const domain::InstallBlock&) const override {
    return core::ok();
  }
  core::Status Update(const core::Context&) const override { return core::ok(); }

 private:
  std::string name_;
  bool additive_;
};

// Only "script" is additive here, so the other managers compete for the primary place and script
// can join whichever wins.
Managers managersOf(std::initializer_list<const char*> names) {
  Managers m;
  for (const char* n : names) {
    m[n] = std::make_shared<FakeManager>(n, std::string(n) == "script");
  }
  return m;
}

domain::Application app(std::string name, std::vector<std::string> deps = {}) {
  domain::Application a;
  a.Name = std::move(name);
  a.DependsOn = std::move(deps);
  return a;
}

domain::ConfigItem copyItem(std::string dst) {
  domain::ConfigItem c;
  c.Strategy = "copy";
  c.Src = "f";
  c.Dst = std::move(dst);
  return c;
}

// Collects log text in a string. The logger's sink holds a pointer to this object, so a Captured
// must stay in place for as long as its logger is in use.
struct Captured {
  std::string Text;
  log::Logger logger() {
    return log::Logger(log::newHandler(
        [this](std::string_view l) {
          Text += l;
          return core::ok();
        },
        log::kDebug, false));
  }
};

osinfo::OS debian() {
  return osinfo::OS{"debian", "12", "bookworm", "amd64"};
}

// Lists IDs in the order the graph stores its nodes, which is not the order in which they could
// run.
std::vector<std::string> ids(const dag::Graph& g) {
  std::vector<std::string> out;
  for (const dag::Node* n : g.Nodes())
    out.push_back(n->ID);
  return out;
}

// An application gets at most one primary manager, plus the additive ones. With brew, mas and
// script all registered, brew is kept, script is added, and mas is dropped with a warning that
// names both sides.
TEST(PickManagers, PrimaryAndAdditive) {
  Captured log;
  domain::Application a = app("tool");
  a.Install.Brew = domain::BrewBlock{{"tool"}, {}, {}};
  a.Install.Mas = domain::MasBlock{{{"Tool", 1}}};
  a.Install.Script = domain::ScriptBlock{"echo", "", {}, false};
  auto got = pickManagers(a, managersOf({"brew", "mas", "script"}), log.logger(), debian());
  EXPECT_EQ(got, (std::vector<std::string>{"brew", "script"}));
  EXPECT_EQ(log.Text,
            "[vessin] WARN install: dropping non-primary PMs app=tool kept=brew dropped=[mas] "
            "hint=\"split into separate apps if you need both PMs to run\"\n");

  // apt is not registered: brew is used and nothing is dropped.
  Captured quiet;
  domain::Application b = app("b");
  b.Install.Apt = domain::AptBlock{{"x"}, {}, {}};
  b.Install.Brew = domain::BrewBlock{{"x"}, {}, {}};
  EXPECT_EQ(pickManagers(b, managersOf({"brew", "script"}), quiet.logger(), debian()),
            std::vector<std::string>{"brew"});
  // A block for a manager that is not registered is passed over silently; the warning is only for
  // a usable manager that lost.
  EXPECT_EQ(quiet.Text, "");

  // A script limited to darwin is left out on debian; without os it is used.
  domain::Application s = app("s");
  s.Install.Script = domain::ScriptBlock{"echo", "", {"darwin"}, false};
  EXPECT_TRUE(pickManagers(s, managersOf({"script"}), {}, debian()).empty());
  s.Install.Script->OS.clear();
  EXPECT_EQ(pickManagers(s, managersOf({"script"}), {}, debian()),
            std::vector<std::string>{"script"});
}

TEST(BuildGraph, BatchesDependenciesAndConfigEdges) {
  // The names are picked so that alphabetical order differs from input order: zbase is passed
  // first, yet atop comes first in the brew payload.
  domain::Application brewBase = app("zbase");
  brewBase.Install.Brew = domain::BrewBlock{{"base"}, {}, {}};
  domain::Application brewTop = app("atop", {"zbase"});
  brewTop.Install.Brew = domain::BrewBlock{{"top"}, {}, {}};
  domain::Application aptApp = app("tool", {"zbase"});
  aptApp.Install.Apt = domain::AptBlock{{"tool"}, {}, {}};
  aptApp.Configs = {copyItem("~/a"), copyItem("~/b")};
  domain::Application plain = app("plain");
  plain.Configs = {copyItem("~/p")};

  auto g = BuildGraph({brewBase, brewTop, aptApp, plain}, nullptr,
                      managersOf({"apt", "brew", "script"}), {}, debian());
  ASSERT_TRUE(g) << g.error().message();
  // Install nodes come first, then config nodes in input order. install:apt stands before
  // install:brew although it depends on it, so a reader must follow DependsOn and not the
  // position.
  EXPECT_EQ(ids(*g), (std::vector<std::string>{"install:apt", "install:brew", "config:tool[0]",
                                               "config:tool[1]", "config:plain[0]"}));
  const dag::Node* brew = g->find("install:brew");
  EXPECT_TRUE(brew->DependsOn.empty());  // no self-edge
  const auto& payload = std::get<InstallPayload>(brew->Payload);
  ASSERT_EQ(payload.Items.size(), 2u);
  EXPECT_EQ(payload.Items[0].App, "atop");
  EXPECT_EQ(payload.Items[1].App, "zbase");
  // tool depends on zbase. One is installed by apt and the other by brew, so the whole apt batch
  // waits for the whole brew batch.
  EXPECT_EQ(g->find("install:apt")->DependsOn, std::vector<std::string>{"install:brew"});
  // A config node waits for its own application's manager and also for the manager of the
  // application it depends on.
  EXPECT_EQ(g->find("config:tool[1]")->DependsOn,
            (std::vector<std::string>{"install:apt", "install:brew"}));
  EXPECT_TRUE(g->find("config:plain[0]")->DependsOn.empty());
}

// The applications themselves form no cycle: a needs b, and b needs c. Batching puts a and c into
// one brew node, so brew waits for apt because of a, and apt waits for brew because of c.
TEST(BuildGraph, CrossManagerCycleFails) {
  domain::Application a = app("a", {"b"});
  a.Install.Brew = domain::BrewBlock{{"a"}, {}, {}};
  domain::Application b = app("b", {"c"});
  b.Install.Apt = domain::AptBlock{{"b"}, {}, {}};
  domain::Application c = app("c");
  c.Install.Brew = domain::BrewBlock{{"c"}, {}, {}};
  auto g = BuildGraph({a, b, c}, nullptr, managersOf({"apt", "brew"}), {}, debian());
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "dag: cycle detected: install:apt -> install:brew -> install:apt");
}

TEST(BuildGraph, ForEachExpansion) {
  domain::Application x = app("x");
  domain::ConfigItem item = copyItem("~/.cfg/{{ .name }}.conf");
  // The three values are the variable to loop over, the name bound to each key and the name bound
  // to each value.
  item.ForEach = domain::ForEach{"sessions", "name", "conf"};
  x.Configs = {item};
  std::map<std::string, Vars> vars{
      {"x", Vars{{"sessions",
                  core::Value(core::Value::Map{{"b", core::Value(2)}, {"a", core::Value(1)}})}}}};
  auto g = BuildGraph({x}, &vars, {}, {}, debian());
  ASSERT_TRUE(g) << g.error().message();
  // The map is written with b first, but the nodes come out in key order, which keeps IDs stable.
  // Each ID carries the item's index and then the key.
  EXPECT_EQ(ids(*g), (std::vector<std::string>{"config:x[0][a]", "config:x[0][b]"}));
  const auto& p = std::get<ConfigPayload>(g->find("config:x[0][a]")->Payload);
  // For the entry a: 1, name is bound to the key "a" and conf to the value 1.
  EXPECT_EQ(p.IterationBindings.at("name"), core::Value("a"));
  EXPECT_EQ(p.IterationBindings.at("conf"), core::Value(1));

  // A variable that is missing, null or an empty map means there is nothing to loop over and is no
  // error. A list is refused even when it is empty, because it has no keys to bind.
  struct Case {
    const char* Name;
    // The type is written with its namespace because the member has the same name.
    engine::Vars Vars;
    std::string Error;  // empty: no nodes, no error
  };
  const Case cases[] = {
      {"missing var", Vars{}, ""},
      {"null", Vars{{"sessions", core::Value()}}, ""},
      {"empty map", Vars{{"sessions", core::Value(core::Value::Map{})}}, ""},
      {"list", Vars{{"sessions", core::Value(core::Value::List{})}},
       R"(app "x" config[0] for_each.var "sessions" must resolve to a map, got []interface {})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::map<std::string, Vars> v{{"x", c.Vars}};
    auto got = BuildGraph({x}, &v, {}, {}, debian());
    if (c.Error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->size(), 0u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.Error);
    }
  }
}

// Segments are counted from 0, so in "a.b" the failing "b" is #1. Descending into text is a
// different error from a key that is absent, and isVarPathNotFound is true only for the absent
// key.
TEST(ResolveVarPath, Errors) {
  Vars vars{{"a", core::Value("text")},
            {"m", core::Value(core::Value::Map{{"k", core::Value(1)}})}};
  EXPECT_EQ(*resolveVarPath(vars, "m.k"), core::Value(1));
  EXPECT_EQ(resolveVarPath(vars, "").error().message(), "var path is empty");
  EXPECT_EQ(resolveVarPath(vars, "m..k").error().message(), "empty segment in var path \"m..k\"");
  EXPECT_EQ(resolveVarPath(vars, "a.b").error().message(),
            "var path \"a.b\": segment \"b\" (#1) descends into non-map (string)");
  auto missing = resolveVarPath(vars, "m.z");
  EXPECT_EQ(missing.error().message(), "var path \"m.z\": segment \"z\": var path not found");
  EXPECT_TRUE(isVarPathNotFound(missing.error()));
  EXPECT_FALSE(isVarPathNotFound(resolveVarPath(vars, "a.b").error()));
}

TEST(ComputeDst, DropInNames) {
  setenv("HOME", "/home/u", 1);
  struct Case {
    std::string App, Src;
    int Index;
    std::string Want;
  };
  // The name is the index in two digits, the application and the source's base name without .tmpl.
  // The application is not repeated when the base name already starts with it, as in git.conf and
  // git-extra.zsh. So files/aliases.zsh.tmpl with index 3 becomes 03-git-aliases.zsh, and a source
  // of just .tmpl leaves nothing after the last dash.
  const Case cases[] = {
      {"git", "files/aliases.zsh.tmpl", 3, "/home/u/.zshrc.d/03-git-aliases.zsh"},
      {"git", "git.conf", 3, "/home/u/.zshrc.d/03-git.conf"},
      {"git", "git-extra.zsh", 12, "/home/u/.zshrc.d/12-git-extra.zsh"},
      {"git", ".tmpl", 0, "/home/u/.zshrc.d/00-git-"},
      {"git", ".zshrc", 4, "/home/u/.zshrc.d/04-git-.zshrc"},
      {"zsh", "path", 1, "/home/u/.zshrc.d/01-zsh-path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Src);
    dag::Node n;
    n.AppName = c.App;
    n.DagIndex = c.Index;
    ConfigPayload p;
    p.Item.Src = c.Src;
    p.Item.DropIn = domain::DropIn{"~/.zshrc.d"};
    EXPECT_EQ(computeDst(n, p), c.Want);
  }
  // Without a drop-in directory the item's Dst is used, with ~ expanded and no index or
  // application name added.
  dag::Node n;
  ConfigPayload p;
  p.Item.Dst = "~/x";
  EXPECT_EQ(computeDst(n, p), "/home/u/x");
}

TEST(NodePlanRow, Kinds) {
  setenv("HOME", "/home/u", 1);
  // Kind is not set here, and the row still reads "install", so a default node counts as an
  // install node.
  dag::Node install;
  install.ID = "install:apt";
  install.Payload = InstallPayload{"apt", {{"curl", {}}, {"git", {}}}};
  PlanRow r = NodePlanRow(install);
  EXPECT_EQ(r.Kind, "install");
  EXPECT_EQ(r.Apps, (std::vector<std::string>{"curl", "git"}));

  dag::Node cfg;
  cfg.ID = "config:x[0][a]";
  cfg.Kind = dag::NodeKind::Config;
  ConfigPayload p;
  p.Item.Dst = "~/.cfg/{{ .name }}.conf";
  p.Item.ForEach = domain::ForEach{"v", "name", "val"};
  // The row shows the final path: the key bound to name fills the template, and ~ becomes HOME.
  p.IterationBindings = {{"name", core::Value("a")}, {"val", core::Value(1)}};
  cfg.Payload = p;
  EXPECT_EQ(NodePlanRow(cfg).Dst, "/home/u/.cfg/a.conf");

  dag::Node odd;
  odd.ID = "odd";
  // A kind outside the known ones is printed with its number, so a plan row can still be made for
  // it.
  odd.Kind = static_cast<dag::NodeKind>(5);
  EXPECT_EQ(NodePlanRow(odd).Kind, "kind(5)");
  EXPECT_EQ(payloadTypeName(NodePayload{}), "<nil>");
  EXPECT_EQ(payloadTypeName(p), "engine.configPayload");
}

}  // namespace
}  // namespace vessin::engine
