/*
 * Covers the preparation of a run: choosing applications, adding extra ones, merging variables,
 * redirecting the home directory and the complete setup call. The first cases use applications
 * built in memory and check plain results. The last one writes a small repository with a machine,
 * a profile and one application, then lets setup resolve it from the configuration file. Together
 * they fix which applications take part, in which order, and which errors stop a run before it
 * starts.
 */
#include "engine/setup.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vessin::engine {
namespace {

// Builds an application with just a name and dependencies, which is all that the selection logic
// needs.
domain::Application app(std::string name, std::vector<std::string> deps = {}) {
  domain::Application a;
  a.Name = std::move(name);
  a.DependsOn = std::move(deps);
  return a;
}

std::vector<std::string> names(const std::vector<domain::Application>& apps) {
  std::vector<std::string> out;
  out.reserve(apps.size());
  for (const auto& a : apps)
    out.push_back(a.Name);
  return out;
}

// "outside" is a dependency of zsh that is not in the resolved set; selecting zsh must still
// succeed. A dependency that is in the set but skipped is an error instead, whether its dependent
// was selected by name or by default.
TEST(FilterApps, SelectionTable) {
  // Resolved order: curl, git (depends on curl), vim, zsh (depends on git).
  std::vector<domain::Application> apps = {app("curl"), app("git", {"curl"}), app("vim"),
                                           app("zsh", {"git", "outside"})};
  struct Case {
    const char* Name;
    std::vector<std::string> Only, Skip, Want;
    std::string Error;
  };
  const Case cases[] = {
      {"nothing selected", {}, {}, {"curl", "git", "vim", "zsh"}, ""},
      {"only pulls its closure in resolved order", {"zsh"}, {}, {"curl", "git", "zsh"}, ""},
      {"skip a leaf", {}, {"vim"}, {"curl", "git", "zsh"}, ""},
      {"skip a dependency",
       {},
       {"curl"},
       {},
       R"(app "git" depends on skipped "curl" (cannot satisfy --only/--skip combination))"},
      {"only with skipped dependency",
       {"git"},
       {"curl"},
       {},
       R"(app "git" depends on skipped "curl" (cannot satisfy --only/--skip combination))"},
      {"unknown only",
       {"nope"},
       {},
       {},
       "--only=nope: app not in profile (resolved set: [curl git vim zsh])"},
      {"unknown skip",
       {},
       {"nope"},
       {},
       "--skip=nope: app not in profile (resolved set: [curl git vim zsh])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = filterApps(apps, c.Only, c.Skip);
    if (c.Error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(names(*got), c.Want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.Error);
    }
  }
}

TEST(AppendExtras, KeepsSelectedAndSorts) {
  // Both lists contain "1password". The marker dependency is present on the selected one alone, so
  // the result shows which of the two was kept.
  domain::Application selected = app("1password");
  selected.DependsOn = {"marker"};
  auto got = appendExtras({app("zsh"), selected}, {app("1password"), app("env")});
  EXPECT_EQ(names(got), (std::vector<std::string>{"1password", "env", "zsh"}));
  EXPECT_EQ(got[0].DependsOn, std::vector<std::string>{"marker"});
}

TEST(BuildAppVars, Precedence) {
  domain::Application a = app("git");
  // Each key is defined up to a different layer: x in the application, y also in the profile, z
  // also in the override. The last layer that defines a key wins.
  a.Vars = {{"x", core::Value("app")}, {"y", core::Value("app")}, {"z", core::Value("app")}};
  domain::Profile p;
  p.Vars = {{"y", core::Value("profile")}, {"z", core::Value("profile")}};
  p.Overrides = {{"git", {{"z", core::Value("override")}}}};
  auto vars = buildAppVars({a, app("other")}, p);
  EXPECT_EQ(vars["git"].at("x"), core::Value("app"));
  EXPECT_EQ(vars["git"].at("y"), core::Value("profile"));
  EXPECT_EQ(vars["git"].at("z"), core::Value("override"));
  // The overrides are keyed by application, so "other" falls back to the profile's z.
  EXPECT_EQ(vars["other"].at("z"), core::Value("profile"));
}

TEST(ApplyRenderTo, SetsHomeAndStateHome) {
  // mkdtemp replaces the trailing XXXXXX in place, so the template has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/vessin-render-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = std::string(tmpl) + "/sandbox/deeper";
  // The call changes the environment of the whole test process, so HOME is kept here and put back
  // after the checks.
  std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  ASSERT_TRUE(applyRenderTo(dir));
  EXPECT_EQ(std::string(getenv("HOME")), dir);
  EXPECT_EQ(std::string(getenv("XDG_STATE_HOME")), dir + "/.local/state");
  setenv("HOME", oldHome.c_str(), 1);
  unsetenv("XDG_STATE_HOME");
  std::string cmd = std::string("rm -rf ") + tmpl;
  ASSERT_EQ(system(cmd.c_str()), 0);
}

// An extra application (the secret stores' bootstrap applications) has no
// directory in the repository; that only matters when it has config items.
TEST(Setup, ExtraApplicationDirectories) {
  testing::TempDir tmp;
  tmp.write("repo/machines/m.yaml", "profile: p\n");
  tmp.write("repo/profiles/p.yaml", "applications:\n    - a\n");
  tmp.write("repo/apps/a/app.yaml", "name: a\n");
  tmp.write("config.yaml", "repo:\n  path: " + tmp / "repo" +
                               "\nmachine: m\nstate_path: " + tmp / "state.json" + "\n");
  domain::Application plain = app("1password");
  // The apt block is optional and has to be created before its package list can be assigned.
  plain.Install.Apt = domain::AptBlock{};
  plain.Install.Apt->Packages = {"1password-cli"};
  domain::Application withConfig = plain;
  domain::ConfigItem item;
  item.Strategy = "copy";
  item.Src = "files/x";
  item.Dst = "~/x";
  withConfig.Configs = {item};

  ApplyOptions opts;
  opts.ConfigPath = tmp / "config.yaml";
  opts.ExtraApps = {plain};
  auto got = setup(core::Context::background(), false, opts);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(names(got->Apps), (std::vector<std::string>{"1password", "a"}));
  // The extra application takes part in the run but gets no directory entry, because it has
  // nothing to copy from one.
  EXPECT_EQ(got->Run->AppDirs, (std::map<std::string, std::string>{{"a", tmp / "repo/apps/a"}}));

  // The same application with one config item now needs a directory for its source, and setup
  // fails since the repository has none.
  opts.ExtraApps = {withConfig};
  got = setup(core::Context::background(), false, opts);
  ASSERT_FALSE(got);
  // Searching backwards from position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(got.error().message().rfind("resolve app dir for \"1password\": ", 0), 0u)
      << got.error().message();
}

}  // namespace
}  // namespace vessin::engine
