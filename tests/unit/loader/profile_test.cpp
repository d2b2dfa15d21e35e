/*
 * Checks how a profile is merged from its parents and how a machine puts its own layer on top.
 * Parents count in the order they are listed, and the profile's own entries come after them. For
 * vars and overrides a later layer wins key by key, while an application keeps the place where it
 * first appeared. LoadMachineWithProfile loads a profile the same way and then merges the
 * machine's vars and overrides over it. Maps are compared as core::Value, so a missing or surplus
 * key at any depth fails the test.
 */
#include "loader/profile.hpp"

#include <gtest/gtest.h>

#include "unit/loader/repo_fixture.hpp"

namespace vessin::loader {
namespace {

using testing::errorOf;
using testing::RepoFixture;

// Gives a braced list its map type, so that maps can be nested inside the expected values below.
core::Value::Map vars(std::initializer_list<std::pair<const std::string, core::Value>> kv) {
  return core::Value::Map(kv);
}

TEST(LoadProfile, DiamondKeepsFirstPlacement) {
  RepoFixture fx({
      {"profiles/base.yaml", "description: the base\napplications: [curl, git]\n"},
      {"profiles/a.yaml", "extends: base\napplications: [tmux]\n"},
      {"profiles/b.yaml", "extends: [base]\napplications: [jq, git]\n"},
      {"profiles/p.yaml", "extends: [a, b]\napplications: [zsh, curl]\n"},
  });
  auto p = LoadProfile(fx.repo(), "p");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Name, "p");
  // Neither p nor its direct parents have a description, so the one from base comes through two
  // levels.
  EXPECT_EQ(p->Description, "the base");
  // Parent a brings curl and git from base, then its own tmux. Parent b brings base again and
  // repeats git, which changes nothing, and adds jq. Last comes p with zsh; its curl is already in
  // first place and stays there.
  EXPECT_EQ(p->Applications, (std::vector<std::string>{"curl", "git", "tmux", "jq", "zsh"}));
  // The parents have been merged in by now, so the loaded profile no longer refers to them.
  EXPECT_TRUE(p->Extends.empty());
  EXPECT_TRUE(p->Excludes.empty());
}

TEST(LoadProfile, VarsAndOverridesFollowPrecedence) {
  RepoFixture fx({
      {"profiles/a.yaml",
       "applications: [git]\nvars: {x: a, only_a: 1, nested: {k1: a, k2: a}}\n"
       "overrides: {git: {editor: vi, pager: less}}\n"},
      {"profiles/b.yaml",
       "applications: [curl, git]\nvars: {x: b, nested: {k2: b, k3: b}}\n"
       "overrides: {git: {editor: nano}}\n"},
      {"profiles/inherits.yaml", "description: mine\nextends: [a, b]\napplications: []\n"},
      {"profiles/own.yaml",
       "extends: [a, b]\napplications: [zsh]\nvars: {x: own, nested: [replaced]}\n"
       "overrides: {git: {pager: more}}\n"},
  });
  Repo repo = fx.repo();
  auto inherits = LoadProfile(repo, "inherits");
  ASSERT_TRUE(inherits) << inherits.error().message();
  EXPECT_EQ(inherits->Description, "mine");
  // Both parents set x, and b wins as the later one. The nested maps are merged, not replaced: k1
  // is left from a, k2 is overwritten by b, and k3 is new.
  EXPECT_EQ(core::Value(inherits->Vars),
            core::Value(vars({{"x", "b"},
                              {"only_a", int64_t{1}},
                              {"nested", vars({{"k1", "a"}, {"k2", "b"}, {"k3", "b"}})}})));
  // An empty list of its own is accepted here because the parents supply applications; a profile
  // that ends up with none is an error, as the failure cases show.
  EXPECT_EQ(inherits->Applications, (std::vector<std::string>{"git", "curl"}));

  auto own = LoadProfile(repo, "own");
  ASSERT_TRUE(own) << own.error().message();
  // Merging goes into a value where both sides are maps. Here the profile's own list meets an
  // inherited map and replaces it whole, so k1 to k3 are gone.
  EXPECT_EQ(core::Value(own->Vars),
            core::Value(vars({{"x", "own"},
                              {"only_a", int64_t{1}},
                              {"nested", core::Value::List{core::Value("replaced")}}})));
  // Has to be an ASSERT, because at() on the next line throws if the key is missing.
  ASSERT_EQ(own->Overrides.count("git"), 1u);
  // Three layers end in one map: the editor vi from a gives way to nano from b, and the pager less
  // from a gives way to the profile's own more.
  EXPECT_EQ(core::Value(own->Overrides.at("git")),
            core::Value(vars({{"editor", "nano"}, {"pager", "more"}})));
}

TEST(LoadProfile, ExcludesActOnInheritedAppsOnly) {
  RepoFixture fx({
      {"profiles/base.yaml",
       "applications: [git, curl, jq]\noverrides: {curl: {v: 1}, jq: {v: 2}}\n"},
      {"profiles/keep.yaml", "extends: base\nexcludes: [git, curl]\napplications: [zsh, git]\n"},
  });
  auto p = LoadProfile(fx.repo(), "keep");
  ASSERT_TRUE(p) << p.error().message();
  // Excludes strip git and curl from what base brings, leaving jq. The profile's own list is added
  // afterwards, so git returns, but at the end and not in its inherited first place.
  EXPECT_EQ(p->Applications, (std::vector<std::string>{"jq", "zsh", "git"}));
  // The override goes together with the excluded application. Left behind, it would target an
  // application the profile does not have, which is refused.
  EXPECT_EQ(p->Overrides.count("curl"), 0u);
  EXPECT_EQ(p->Overrides.count("jq"), 1u);
}

TEST(LoadProfile, Failures) {
  RepoFixture fx({
      {"profiles/self.yaml", "extends: self\napplications: [git]\n"},
      {"profiles/a.yaml", "extends: b\napplications: [git]\n"},
      {"profiles/b.yaml", "extends: a\napplications: [git]\n"},
      {"profiles/orphan.yaml", "extends: missing\napplications: [git]\n"},
      {"profiles/work/named.yaml", "name: other\napplications: [git]\n"},
      {"profiles/empty.yaml", "description: nothing\n"},
      {"profiles/badparent.yaml", "extends: [empty]\napplications: [git]\n"},
      {"profiles/dangling.yaml", "applications: [git]\noverrides: {vim: {x: 1}}\n"},
  });
  Repo repo = fx.repo();
  const std::string& r = fx.root();
  // Each level of extends puts its own profile in front of the message, so the text reads from the
  // profile asked for down to the cause. A cycle is reported where a profile already being loaded
  // comes up again, for "a" after passing through b. A parent has to be valid by itself:
  // "badparent" has an application of its own and still fails over its empty parent.
  const std::pair<std::string, std::string> cases[] = {
      {"self", R"(profile "self": extends "self": profile "self": extends cycle)"},
      {"a", R"(profile "a": extends "b": profile "b": extends "a": profile "a": extends cycle)"},
      {"orphan", R"(profile "orphan": extends "missing": profile "missing": not found under )" + r +
                     "/profiles (check the profile name and its file location)"},
      {"named", fx.path("profiles/work/named.yaml") +
                    ": name \"other\" does not match filename basename \"named\" (omit name: or "
                    "rename the file)"},
      {"empty",
       fx.path("profiles/empty.yaml") + ": profile \"empty\": applications must not be empty"},
      {"badparent", R"(profile "badparent": extends "empty": )" + fx.path("profiles/empty.yaml") +
                        ": profile \"empty\": applications must not be empty"},
      {"dangling", fx.path("profiles/dangling.yaml") +
                       R"(: profile "dangling": override targets unknown application "vim")"},
      {"a/b", "profile \"a/b\": name must not contain path separators"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(errorOf(LoadProfile(repo, name)), want);
  }
}

TEST(LoadMachineWithProfile, MachineLayersOnTop) {
  RepoFixture fx({
      {"profiles/dev.yaml",
       "applications: [git, zsh]\nvars: {x: profile, y: profile, n: {a: 1, b: 1}}\n"
       "overrides: {git: {editor: vi, pager: less}}\n"},
      {"profiles/min.yaml", "applications: [curl]\n"},
      {"machines/m.yaml",
       "profile: dev\nbootstrap: min\nvars: {x: machine, n: {b: 2}}\n"
       "overrides: {git: {editor: nano}, zsh: {theme: dark}}\nonly: [git]\nskip: [zsh]\n"},
      {"machines/lean.yaml", "profile: min\n"},
  });
  Repo repo = fx.repo();
  auto got = LoadMachineWithProfile(repo, "m");
  ASSERT_TRUE(got) << got.error().message();
  // The machine also names min under bootstrap, but an ordinary load takes the one under profile.
  EXPECT_EQ(got->Profile.Name, "dev");
  // The machine changes x and the inner key b, while y and the inner a still come from the
  // profile: layering a machine merges maps the way extends does.
  EXPECT_EQ(core::Value(got->Profile.Vars),
            core::Value(vars({{"x", "machine"},
                              {"y", "profile"},
                              {"n", vars({{"a", int64_t{1}}, {"b", int64_t{2}}})}})));
  EXPECT_EQ(core::Value(got->Profile.Overrides.at("git")),
            core::Value(vars({{"editor", "nano"}, {"pager", "less"}})));
  // The profile has no override for zsh, so the machine's entry is taken as it stands. It is
  // accepted because zsh is among the profile's applications.
  EXPECT_EQ(core::Value(got->Profile.Overrides.at("zsh")), core::Value(vars({{"theme", "dark"}})));
  // Both lists come back next to the profile, just as the machine file gives them.
  EXPECT_EQ(got->Only, std::vector<std::string>{"git"});
  EXPECT_EQ(got->Skip, std::vector<std::string>{"zsh"});

  // A machine without vars or overrides gets the profile as it is.
  auto lean = LoadMachineWithProfile(repo, "lean");
  ASSERT_TRUE(lean) << lean.error().message();
  EXPECT_EQ(lean->Profile.Applications, std::vector<std::string>{"curl"});
  EXPECT_TRUE(lean->Profile.Vars.empty());

  // A profile given by the caller replaces the machine's own.
  auto swapped = LoadMachineWithProfile(repo, "lean", "dev");
  // The machine file says min, so the name dev and its two applications can only come from the
  // third argument.
  ASSERT_TRUE(swapped) << swapped.error().message();
  EXPECT_EQ(swapped->Profile.Name, "dev");
  EXPECT_EQ(swapped->Profile.Applications, (std::vector<std::string>{"git", "zsh"}));
}

TEST(LoadMachineWithProfile, Failures) {
  RepoFixture fx({
      {"profiles/a.yaml", "extends: b\napplications: [git]\n"},
      {"profiles/b.yaml", "extends: a\napplications: [git]\n"},
      {"profiles/dev.yaml", "applications: [git]\n"},
      {"machines/cyclic.yaml", "profile: a\n"},
      {"machines/m.yaml", "profile: dev\noverrides: {vim: {x: 1}}\n"},
      {"machines/ok.yaml", "profile: dev\n"},
  });
  Repo repo = fx.repo();
  const std::string& r = fx.root();
  struct Case {
    std::string Machine, Profile, Want;
  };
  // Errors from the profile arrive behind the machine's name, with the chain of extends kept
  // whole. For "m" the profile is fine by itself, and the unknown application comes from the
  // machine's own overrides, so the merged result has to be checked again. With "ok" the caller's
  // profile name is the one that fails, although the machine's own would load. A missing machine
  // points to the user's configuration, where the active one is set.
  const Case cases[] = {
      {"cyclic", "",
       "machine \"cyclic\": profile \"a\": extends \"b\": profile \"b\": extends \"a\": profile "
       "\"a\": extends cycle"},
      {"m", "", R"(machine "m": profile "dev": override targets unknown application "vim")"},
      {"ok", "nope",
       R"(machine "ok": profile "nope": not found under )" + r +
           "/profiles (check the profile name and its file location)"},
      {"gone", "",
       "machine \"gone\": not found under " + r +
           "/machines (check the active machine in ~/.config/vessin/config.yaml and the file "
           "under machines/)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Machine + "/" + c.Profile);
    EXPECT_EQ(errorOf(LoadMachineWithProfile(repo, c.Machine, c.Profile)), c.Want);
  }
}

}  // namespace
}  // namespace vessin::loader
