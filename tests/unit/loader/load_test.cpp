/*
 * Checks how a bare name leads to a manifest and what is reported when loading fails, then how a
 * profile's list of applications grows by their dependencies. RepoFixture writes a small
 * repository for each test, and the loaders are called with names, not paths. An application is
 * found by its directory and a machine by its file name, also in folders further down. Error texts
 * are compared because users act on them: they carry the path, the rule that was broken, or the
 * chain that led to the failure.
 */
#include "loader/load.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/format.hpp"
#include "unit/loader/repo_fixture.hpp"

namespace vessin::loader {
namespace {

using testing::errorOf;
using testing::namesOf;
using testing::RepoFixture;

TEST(LoadApplication, NamesAndFailures) {
  // The vim manifest lies one folder deeper, under tools, and has no name field: the directory's
  // basename finds it and becomes its Name. A manifest may repeat that name, as "named" does, but
  // not contradict it, as "other" does.
  RepoFixture fx({
      {"apps/tools/vim/app.yaml", "depends_on: [git]\n"},
      {"apps/named/app.yaml", "name: named\n"},
      {"apps/other/app.yaml", "name: something\n"},
      {"apps/empty/app.yaml", ""},
      {"apps/typo/app.yaml", "name: typo\ndepend_on: [git]\n"},
      {"apps/wrongtype/app.yaml", "disabled: [1]\n"},
      {"apps/invalid/app.yaml", "install:\n    brew: {}\n"},
  });
  Repo repo = fx.repo();
  const std::string& r = fx.root();

  auto vim = LoadApplication(repo, "vim");
  ASSERT_TRUE(vim) << vim.error().message();
  EXPECT_EQ(vim->Name, "vim");
  EXPECT_EQ(vim->DependsOn, std::vector<std::string>{"git"});
  auto named = LoadApplication(repo, "named");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->Name, "named");

  struct Case {
    std::string Name;
    std::string WantPrefix;  // the decoder's own wording follows a decode prefix
  };
  const Case cases[] = {
      {"other", fx.path("apps/other/app.yaml") +
                    ": name \"something\" does not match directory basename \"other\" (omit name: "
                    "in app.yaml or rename the directory)"},
      {"empty", "decode " + fx.path("apps/empty/app.yaml") + ": "},
      {"typo", "decode " + fx.path("apps/typo/app.yaml") + ": "},
      {"wrongtype", "decode " + fx.path("apps/wrongtype/app.yaml") + ": "},
      {"invalid", fx.path("apps/invalid/app.yaml") +
                      ": application \"invalid\": install.brew has no packages, cask, or tap"},
      {"../x", "application \"../x\": name must not contain path separators"},
      {"nope", "application \"nope\": not found under " + r + "/apps (try `vessin add nope`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string got = errorOf(LoadApplication(repo, c.Name));
    // Cutting the message to the prefix's length ties the match to its start, which a search would
    // not. Where the loader words the whole error itself, the prefix is the full expected text.
    EXPECT_EQ(got.substr(0, c.WantPrefix.size()), c.WantPrefix) << got;
  }
  // The decoder names the line and the offending key.
  std::string typo = errorOf(LoadApplication(repo, "typo"));
  // The misspelled key stands on the second line of its manifest, after the name.
  EXPECT_NE(typo.find("line 2"), std::string::npos) << typo;
  EXPECT_NE(typo.find("depend_on"), std::string::npos) << typo;
}

TEST(LoadApplication, UnreadableManifest) {
  RepoFixture fx({});
  ASSERT_EQ(mkdir(fx.path("apps").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(fx.path("apps/ghost").c_str(), 0755), 0);
  // The link's target does not exist, so app.yaml is there as a directory entry while opening it
  // fails. The error must be about reading that path, not that the application was not found.
  ASSERT_EQ(symlink("missing.yaml", fx.path("apps/ghost/app.yaml").c_str()), 0);
  const std::string p = fx.path("apps/ghost/app.yaml");
  EXPECT_EQ(errorOf(LoadApplication(fx.repo(), "ghost")),
            "read " + p + ": open " + p + ": no such file or directory");
}

// A manifest that would be read without end, or decoded into far more
// memory than any real one, is refused before it is read.
TEST(LoadApplication, RefusesHugeAndNonRegularManifests) {
  const auto limit = static_cast<std::size_t>(kMaxDocumentBytes);
  // A document padded by a comment to exactly the limit, and one byte more.
  std::string atLimit = "name: limit\n#";
  // The start is 13 bytes long, so limit - 14 bytes of filler and the closing line break bring the
  // text to exactly the limit. The filler sits in a comment and adds nothing to decode.
  atLimit += std::string(limit - atLimit.size() - 1, 'x') + "\n";
  RepoFixture fx({
      {"apps/limit/app.yaml", atLimit},
      {"apps/huge/app.yaml", atLimit + "\n"},
      {"apps/pipe/.keep", ""},
  });
  // The .keep file is there so that the directory exists. A plain open of a FIFO for reading waits
  // until a writer comes, so a loader that opened it before looking at its type would hang this
  // test.
  ASSERT_EQ(mkfifo(fx.path("apps/pipe/app.yaml").c_str(), 0644), 0);
  Repo repo = fx.repo();

  auto fits = LoadApplication(repo, "limit");
  EXPECT_TRUE(fits) << fits.error().message();
  const std::string huge = fx.path("apps/huge/app.yaml");
  EXPECT_EQ(
      errorOf(LoadApplication(repo, "huge")),
      "read " + huge + ": file too large (" + std::to_string(limit + 1) + " bytes; at most 8 MiB)");
  const std::string pipe = fx.path("apps/pipe/app.yaml");
  EXPECT_EQ(errorOf(LoadApplication(repo, "pipe")), "read " + pipe + ": not a regular file");
}

TEST(LoadMachineRaw, NamesAndValidation) {
  RepoFixture fx({
      {"machines/work/laptop.yaml", "profile: dev\nonly: [git]\n"},
      {"machines/desk.yaml", "name: desktop\nprofile: dev\n"},
      {"machines/bare.yaml", "vars: {x: 1}\n"},
  });
  Repo repo = fx.repo();
  auto laptop = LoadMachineRaw(repo, "laptop");
  ASSERT_TRUE(laptop) << laptop.error().message();
  EXPECT_EQ(laptop->Name, "laptop");
  EXPECT_EQ(laptop->Profile, "dev");

  // The same rule as for applications, applied to the file name: a name field may be left out but
  // not differ. The other two failures are a manifest without the required profile and a name that
  // starts with a dot.
  EXPECT_EQ(errorOf(LoadMachineRaw(repo, "desk")),
            fx.path("machines/desk.yaml") +
                ": name \"desktop\" does not match filename basename \"desk\" (omit name: or "
                "rename the file)");
  EXPECT_EQ(errorOf(LoadMachineRaw(repo, "bare")),
            fx.path("machines/bare.yaml") + ": machine \"bare\": profile is required");
  EXPECT_EQ(errorOf(LoadMachineRaw(repo, ".x")), "machine \".x\": name must not begin with '.'");
}

TEST(ResolveTransitive, SortedClosureOfEnabledApps) {
  RepoFixture fx({
      {"apps/zsh/app.yaml", "name: zsh\n"},
      {"apps/git/app.yaml", "depends_on: [curl]\n"},
      {"apps/curl/app.yaml", "name: curl\n"},
      {"apps/off/app.yaml", "disabled: true\ndepends_on: [lib]\n"},
      {"apps/lib/app.yaml", "name: lib\n"},
      {"apps/user/app.yaml", "depends_on: [off]\n"},
      {"apps/ping/app.yaml", "depends_on: [pong]\n"},
      {"apps/pong/app.yaml", "depends_on: [ping]\n"},
  });
  Repo repo = fx.repo();
  struct Case {
    std::vector<std::string> Apps, Want;
  };
  // From git the closure reaches curl, and the result is sorted by name, not by the order asked
  // for. A disabled application is left out, but its dependencies are not: "off" yields lib. The
  // cycle between ping and pong is no error, and each of them appears once.
  const Case cases[] = {
      {{"zsh", "git"}, {"curl", "git", "zsh"}},
      {{"off"}, {"lib"}},
      {{"user"}, {"lib", "user"}},
      {{"ping"}, {"ping", "pong"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::formatList(c.Apps));
    // The profile is built in memory, as the resolver needs its application list and no profile
    // file.
    domain::Profile p;
    p.Name = "p";
    p.Applications = c.Apps;
    auto got = ResolveTransitive(repo, p);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(namesOf(*got), c.Want);
  }
}

TEST(ResolveTransitive, FailuresReportTheChain) {
  RepoFixture fx({
      {"apps/a/app.yaml", "depends_on: [b]\n"},
      {"apps/b/app.yaml", "depends_on: [c]\n"},
      {"apps/d/app.yaml", "depends_on: [../e]\n"},
      {"apps/ok/app.yaml", "name: ok\n"},
  });
  Repo repo = fx.repo();
  const std::string& r = fx.root();
  struct Case {
    std::vector<std::string> Apps;
    std::string Want;
  };
  // The chain lists the applications passed on the way, and the failing one is named by its own
  // message: a needs b, and b needs the absent c. In the last case both x and a would fail; x is
  // reported because it comes first in the profile, although a sorts before it.
  const Case cases[] = {
      {{"a"}, "a -> b -> application \"c\": not found under " + r + "/apps (try `vessin add c`)"},
      {{"d"}, "d -> application \"../e\": name must not contain path separators"},
      {{"ok", "x", "a"}, "application \"x\": not found under " + r + "/apps (try `vessin add x`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::formatList(c.Apps));
    domain::Profile p;
    p.Name = "p";
    p.Applications = c.Apps;
    EXPECT_EQ(errorOf(ResolveTransitive(repo, p)), c.Want);
  }
}

}  // namespace
}  // namespace vessin::loader
