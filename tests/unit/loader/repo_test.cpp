/*
 * Exercises repository lookups against small trees written to temporary directories, or against a
 * root path that does not exist. Each lookup result is folded into one string, so a found path and
 * an exact error text are checked by the same comparison. Where the number of directory reads
 * matters, the repository gets a counting lister in place of the default one, and the tests read
 * its tallies after the lookups. Applications, machines and profiles are indexed separately, so a
 * broken kind must leave the others usable. The last two tests cover name checking and file name
 * stripping, which need no disk.
 */
#include "loader/repo.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/error.hpp"
#include "support/temp_dir.hpp"

namespace vessin::loader {
namespace {

using vessin::testing::TempDir;

// The "found " prefix keeps a successful path from being mistaken for an error message when the
// two share one expected string.
std::string errorOf(const core::Result<std::string>& r) {
  return r ? "found " + *r : r.error().message();
}

// A directory lister that counts the directories it lists and can fail for one.
struct CountingReadDir {
  // Guards Calls while lookups run on several threads; the tests read Calls without it once no
  // lookup is running.
  std::mutex Mu;
  std::map<std::string, int> Calls;
  // Compared as a whole path and read without the lock, so it has to be set before the first
  // lookup.
  std::string FailFor;

  // The returned function holds a pointer to this object, so the lister must stay in place for as
  // long as a Repo may call it.
  ReadDirFn fn() {
    return [this](const std::string& dir) -> core::Result<std::vector<core::fsys::DirEntry>> {
      {
        // The lock covers only the count, so directory reads can still overlap. Counting comes
        // before the failure check, so a refused listing is counted too.
        std::lock_guard<std::mutex> lock(Mu);
        ++Calls[dir];
      }
      // The error carries EACCES as its errno, which a test later recovers from the finished
      // lookup error.
      if (dir == FailFor) return core::pathError("open", dir, EACCES);
      return core::fsys::readDir(dir);
    };
  }
};

TEST(Repo, FindsDefinitionsByKindAndLayout) {
  TempDir tmp;
  tmp.write("apps/git/app.yaml", "");
  tmp.write("apps/dev/tools/curl/app.yaml", "");
  tmp.write("apps/app.yaml", "");
  tmp.write("apps/notes/readme.yaml", "");
  tmp.write("apps/.git/hooks/app.yaml", "");
  tmp.write("apps/x/.cache/zsh/app.yaml", "");
  tmp.write("machines/work/laptop.yaml", "");
  tmp.write("machines/desk.yml", "");
  tmp.write("machines/.hidden.yaml", "");
  tmp.write("profiles/base.yaml", "");
  tmp.write("profiles/.drafts/wip.yaml", "");
  Repo repo = New(tmp.path());
  const std::string& r = tmp.path();

  struct Case {
    std::string What;
    core::Result<std::string> Got;
    std::string Want;
  };
  // The lookups run while this array is being built, all on the same Repo; the loop below only
  // compares strings. A name comes from the directory holding app.yaml for applications, so
  // apps/app.yaml is called "apps", and from the file name for the other kinds.
  Case cases[] = {
      {"app at top level", repo.appPath("git"), "found " + r + "/apps/git/app.yaml"},
      {"app in a bucket", repo.appPath("curl"), "found " + r + "/apps/dev/tools/curl/app.yaml"},
      {"manifest directly in apps", repo.appPath("apps"), "found " + r + "/apps/app.yaml"},
      {"app dir", repo.AppDir("curl"), "found " + r + "/apps/dev/tools/curl"},
      {"other yaml in an app dir", repo.appPath("readme"),
       "application \"readme\": not found under " + r + "/apps (try `vessin add readme`)"},
      {"dot directory below apps", repo.appPath("hooks"),
       "application \"hooks\": not found under " + r + "/apps (try `vessin add hooks`)"},
      {"dot directory deeper", repo.appPath("zsh"),
       "application \"zsh\": not found under " + r + "/apps (try `vessin add zsh`)"},
      {"machine in a subdirectory", repo.MachinePath("laptop"),
       "found " + r + "/machines/work/laptop.yaml"},
      {".yml ignored", repo.MachinePath("desk"),
       "machine \"desk\": not found under " + r +
           "/machines (check the active machine in ~/.config/vessin/config.yaml and the file "
           "under machines/)"},
      {"dot file kept", repo.MachinePath(".hidden"), "found " + r + "/machines/.hidden.yaml"},
      {"profile", repo.ProfilePath("base"), "found " + r + "/profiles/base.yaml"},
      {"profile in dot directory", repo.ProfilePath("wip"),
       "profile \"wip\": not found under " + r +
           "/profiles (check the profile name and its file location)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(errorOf(c.Got), c.Want);
  }
}

// An absent kind directory acts as an empty one: the lookup reports the name as not found, not a
// failed scan.
TEST(Repo, MissingKindDirectoryIsNotFound) {
  TempDir tmp;
  tmp.write("apps/git/app.yaml", "");
  Repo repo = New(tmp.path());
  EXPECT_EQ(errorOf(repo.ProfilePath("p")),
            "profile \"p\": not found under " + tmp.path() +
                "/profiles (check the profile name and its file location)");
  EXPECT_TRUE(repo.appPath("git"));
}

TEST(Repo, DuplicateNamesPoisonOnlyTheirKind) {
  TempDir tmp;
  tmp.write("apps/b/vim/app.yaml", "");
  tmp.write("apps/a/vim/app.yaml", "");
  tmp.write("apps/c/git/app.yaml", "");
  tmp.write("machines/laptop.yaml", "");
  Repo repo = New(tmp.path());
  const std::string& r = tmp.path();
  // The message names apps/a before apps/b although the files were written the other way round, so
  // it does not depend on creation order. The unique "git" and the unknown "nothing" get this same
  // error.
  const std::string want = "scan " + r + "/apps: duplicate name \"vim\" in apps/: " + r +
                           "/apps/a/vim/app.yaml and " + r + "/apps/b/vim/app.yaml";
  EXPECT_EQ(errorOf(repo.appPath("vim")), want);
  EXPECT_EQ(errorOf(repo.appPath("git")), want);
  EXPECT_EQ(errorOf(repo.AppDir("nothing")), want);
  EXPECT_EQ(errorOf(repo.MachinePath("laptop")), "found " + r + "/machines/laptop.yaml");
}

// Machine names ignore the subdirectory, so laptop.yaml and work/laptop.yaml both claim "laptop"
// and collide.
TEST(Repo, DuplicateMachineAcrossDirectories) {
  TempDir tmp;
  tmp.write("machines/work/laptop.yaml", "");
  tmp.write("machines/laptop.yaml", "");
  Repo repo = New(tmp.path());
  const std::string& r = tmp.path();
  EXPECT_EQ(errorOf(repo.MachinePath("laptop")),
            "scan " + r + "/machines: duplicate name \"laptop\" in machines/: " + r +
                "/machines/laptop.yaml and " + r + "/machines/work/laptop.yaml");
}

TEST(Repo, SymbolicLinksAreEntriesNotDirectories) {
  TempDir tmp;
  tmp.write("elsewhere/apps/hidden/app.yaml", "");
  tmp.write("elsewhere/profiles/p.yaml", "");
  tmp.write("elsewhere/real.yaml", "");
  tmp.write("machines/m.yaml", "");
  ASSERT_EQ(symlink((tmp / "elsewhere/apps").c_str(), (tmp / "apps").c_str()), 0);
  // The directory has to exist before the two links can be created inside it.
  ASSERT_EQ(mkdir((tmp / "profiles").c_str(), 0755), 0);
  ASSERT_EQ(symlink((tmp / "elsewhere/profiles").c_str(), (tmp / "profiles/linked").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "elsewhere/real.yaml").c_str(), (tmp / "profiles/alias.yaml").c_str()),
            0);
  Repo repo = New(tmp.path());
  const std::string& r = tmp.path();

  // The linked apps directory is accepted but nothing below it is indexed.
  EXPECT_EQ(errorOf(repo.appPath("hidden")),
            "application \"hidden\": not found under " + r + "/apps (try `vessin add hidden`)");
  // A link to a directory is not walked; a link named like a document is one.
  EXPECT_EQ(errorOf(repo.ProfilePath("p")),
            "profile \"p\": not found under " + r +
                "/profiles (check the profile name and its file location)");
  // The name and the returned path are those of the link, alias.yaml, and not of its target
  // real.yaml.
  EXPECT_EQ(errorOf(repo.ProfilePath("alias")), "found " + r + "/profiles/alias.yaml");
}

// A plain file in place of a kind directory is a scan error, unlike a missing directory, and it
// leaves the apps lookup working.
TEST(Repo, KindPathThatIsNotADirectory) {
  TempDir tmp;
  tmp.write("profiles", "not a directory\n");
  tmp.write("apps/git/app.yaml", "");
  Repo repo = New(tmp.path());
  EXPECT_EQ(errorOf(repo.ProfilePath("p")), "scan " + tmp.path() + "/profiles: not a directory");
  EXPECT_TRUE(repo.appPath("git"));
}

TEST(Repo, UnreadableSubdirectoryFailsEveryLookupOfItsKindOnce) {
  TempDir tmp;
  tmp.write("apps/a/git/app.yaml", "");
  tmp.write("apps/b/locked/app.yaml", "");
  tmp.write("machines/laptop.yaml", "");
  CountingReadDir lister;
  lister.FailFor = tmp / "apps/b";
  Repo repo(tmp.path(), lister.fn());
  const std::string want =
      "scan " + tmp.path() + "/apps: open " + tmp.path() + "/apps/b: permission denied";

  EXPECT_EQ(errorOf(repo.appPath("git")), want);
  EXPECT_EQ(errorOf(repo.appPath("locked")), want);
  EXPECT_EQ(errorOf(repo.MachinePath("laptop")), "found " + tmp.path() + "/machines/laptop.yaml");
  // Two apps lookups have failed by this point, so a count of 1 shows that the failed scan is
  // remembered and not repeated.
  EXPECT_EQ(lister.Calls[tmp / "apps"], 1);
  EXPECT_EQ(lister.Calls[tmp / "apps/b"], 1);
  EXPECT_EQ(lister.Calls[tmp / "machines"], 1);
  auto err = repo.appPath("git");
  ASSERT_FALSE(err);
  // The errno must survive the "scan" text wrapped around the original error.
  EXPECT_EQ(err.error().findErrno(), EACCES);
}

TEST(Repo, ConcurrentLookupsBuildEachIndexOnce) {
  TempDir tmp;
  for (const char* name : {"a", "b", "c", "d"})
    tmp.write(std::string("apps/bucket/") + name + "/app.yaml", "");
  tmp.write("profiles/p.yaml", "");
  CountingReadDir lister;
  Repo repo(tmp.path(), lister.fn());

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Eight threads share four names through i % 4, so threads 1 and 5 both ask for "b" and may
      // race to build the same index.
      std::string name(1, static_cast<char>('a' + i % 4));
      auto app = repo.appPath(name);
      auto prof = repo.ProfilePath("p");
      if (!app || *app != tmp / ("apps/bucket/" + name + "/app.yaml")) ++wrong;
      if (!prof || *prof != tmp / "profiles/p.yaml") ++wrong;
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Reading is fine without the lock because all threads have been joined. An unlisted directory
  // would show up as 0, since operator[] inserts a zero count.
  EXPECT_EQ(lister.Calls[tmp / "apps"], 1);
  EXPECT_EQ(lister.Calls[tmp / "apps/bucket"], 1);
  EXPECT_EQ(lister.Calls[tmp / "profiles"], 1);
}

TEST(Repo, OpeningDoesNotReadTheDisk) {
  CountingReadDir lister;
  Repo repo("/nonexistent/repo", lister.fn());
  // Checked before the first lookup, because that lookup is what may start calling the lister.
  EXPECT_TRUE(lister.Calls.empty());
  EXPECT_EQ(errorOf(repo.MachinePath("m")),
            "machine \"m\": not found under /nonexistent/repo/machines (check the active machine "
            "in ~/.config/vessin/config.yaml and the file under machines/)");
}

// Several inputs break more than one rule, which fixes the order: "../x" reports the separator
// before the dots, and ".." reports traversal before the leading dot.
TEST(ValidateName, RulesInOrder) {
  struct Case {
    std::string Name;
    std::string Want;  // empty = valid
  };
  const Case cases[] = {
      {"", "name must not be empty"},
      {"a/b", "name must not contain path separators"},
      {"a\\b", "name must not contain path separators"},
      {"../x", "name must not contain path separators"},
      {"a..b", "name must not contain '..' (traversal)"},
      {"..", "name must not contain '..' (traversal)"},
      {".hidden", "name must not begin with '.'"},
      {"vim", ""},
      {"node.js", ""},
      {"x.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto st = validateName(c.Name);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.Want);
  }
}

// One ending is removed at most, so "a.yaml.yaml" keeps its inner one, and a trailing slash is
// dropped before the last path element is taken.
TEST(YamlBasename, StripsOnlyAFinalYamlEnding) {
  const std::pair<std::string, std::string> cases[] = {
      {"/r/machines/work/laptop.yaml", "laptop"},
      {"laptop.yml", "laptop.yml"},
      {"a.yaml.yaml", "a.yaml"},
      {"x.yaml", "x"},
      {".yaml", ""},
      {"yaml", "yaml"},
      {"dir/", "dir"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(yamlBasename(in), want);
  }
}

}  // namespace
}  // namespace vessin::loader
