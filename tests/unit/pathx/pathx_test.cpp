/*
 * Checks the path helpers against fixed inputs: expanding a leading tilde, joining a relative path
 * under a root, refusing paths whose links leave the root, and reading octal file modes. In two of
 * the tables a null or negative expected value sends the row to the error branch, where the
 * message is compared. HOME belongs to the whole process, so tests that depend on it hold a guard
 * that puts the old value back. The link test builds a real tree in a temporary directory, because
 * links have to exist on disk to be followed.
 */
#include "pathx/pathx.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fsys.hpp"
#include "support/temp_dir.hpp"

namespace vessin::pathx {
namespace {

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // The old value is copied into a string first, because setenv may invalidate the pointer that
  // getenv returned. A null value removes the variable. Just the pointer to the name is kept, so
  // the name must outlive the guard, as a literal does.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // An empty old_ means the variable did not exist before, so it is removed rather than set to an
  // empty string.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ExpandHome, TildeForms) {
  ScopedEnv home("HOME", "/home/u");
  // A tilde counts only at the start, alone or before a slash, and the expanded path is
  // normalised: "~/a/../b" loses its "a/.." and ends as "/home/u/b". "~bob/x" comes back as it
  // was, with no lookup of another user's home.
  const std::pair<const char*, const char*> cases[] = {
      {"~", "/home/u"},
      {"~/a/../b", "/home/u/b"},
      {"~/x//y/", "/home/u/x/y"},
      {"~bob/x", "~bob/x"},
      {"/abs/~/x", "/abs/~/x"},
      {"rel", "rel"},
      {"", ""},
      {"~/", "/home/u"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ExpandHome(in), want);
  }
}

TEST(ExpandHome, UnchangedWithoutHome) {
  // The two rounds are HOME unset and HOME empty. The cast gives both list elements the type const
  // char*; a bare nullptr would leave the loop without a common type to deduce.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(ExpandHome("~/a"), "~/a");
    EXPECT_EQ(ExpandHome("~"), "~");
  }
}

TEST(ResolveWithin, ConfinesToRoot) {
  ScopedEnv home("HOME", "/home/u");
  // "a/../../r2" under "/r" normalises to "/r2", which begins with the letters of the root yet
  // lies beside it, so a plain string prefix test would wrongly accept it.
  struct Case {
    const char* Root;
    const char* Rel;
    const char* Want;  // nullptr: an error containing `err`
    const char* Err;
  } cases[] = {
      {"/r", "a/../b", "/r/b", nullptr},
      {"/r", ".", "/r", nullptr},
      {"/r", "", "/r", nullptr},
      {"/r/", "x/y", "/r/x/y", nullptr},
      {"~/dots", "a", "/home/u/dots/a", nullptr},
      {"/", "etc/x", "/etc/x", nullptr},
      {"/r", "../x", nullptr, R"(path "/x" escapes root "/r")"},
      {"/r", "a/../../r2", nullptr, R"(path "/r2" escapes root "/r")"},
      {"/r", "/etc/passwd", nullptr, R"(path "/etc/passwd" must be relative to root "/r")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Root) + " + " + c.Rel);
    auto got = ResolveWithin(c.Root, c.Rel);
    if (c.Want != nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.Want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.Err);
    }
  }
}

TEST(ResolveWithin, RelativeRootUsesWorkingDirectory) {
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  auto got = ResolveWithin("sub/./dir", "f");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::string(buf) + "/sub/dir/f");
}

// A path whose links lead out of the root is refused; links inside and
// missing paths pass. The cache, asked twice over the same directories, gives
// the same answers as the one-off check.
TEST(CheckRealWithin, FollowsLinks) {
  testing::TempDir tmp;
  tmp.write("repo/a/file", "");
  tmp.write("secret", "");
  std::string repo = tmp / "repo";
  // Relative targets start from the link's own directory: "../../secret" in repo/a climbs past
  // repo to the temporary directory. The link "up" leads to that directory itself, so a/up/secret
  // leaves the root through a link in the middle of the path.
  ASSERT_EQ(::symlink("file", (repo + "/a/inside").c_str()), 0);
  ASSERT_EQ(::symlink("../../secret", (repo + "/a/out").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "").c_str(), (repo + "/a/up").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (repo + "/a/dangling").c_str()), 0);
  // Messages quote resolved paths, and the temporary directory may itself sit behind a link, so
  // the expected text uses the real path of the root.
  auto real = core::fsys::realPath(repo);
  ASSERT_TRUE(real);
  RealPathCache cache;
  using Check = std::function<core::Status(const std::string&)>;
  // Both cached entries share one cache, so the second pass asks when the first has already filled
  // it.
  std::vector<std::pair<const char*, Check>> checkers = {
      {"one-off", [&](const std::string& p) { return CheckRealWithin(repo, p); }},
      {"cached", [&](const std::string& p) { return cache.CheckWithin(repo, p); }},
      {"cached again", [&](const std::string& p) { return cache.CheckWithin(repo, p); }},
  };
  for (const auto& [name, check] : checkers) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(check(repo + "/a/file"));
    EXPECT_TRUE(check(repo + "/a/inside"));
    EXPECT_TRUE(check(repo + "/a/missing"));
    core::Status out = check(repo + "/a/out");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), repo + "/a/out resolves to " +
                                         *core::fsys::realPath(tmp / "secret") + ", outside " +
                                         *real);
    core::Status up = check(repo + "/a/up/secret");
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message(), repo + "/a/up/secret resolves to " +
                                        *core::fsys::realPath(tmp / "secret") + ", outside " +
                                        *real);
    // Unlike a missing name, a dangling link exists but cannot be resolved, which is an error. The
    // message ends in system text, so just its beginning is compared.
    core::Status dangling = check(repo + "/a/dangling");
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().message().rfind("realpath " + repo + "/a/dangling: ", 0), 0u);
  }
}

// Digits are read as octal with or without leading zeros. "10000" is 4096, one above the limit
// 07777, while eleven sevens need 33 bits and fail earlier with a different message. Empty text
// yields the default passed in, here 0644.
TEST(ParseFileMode, Table) {
  struct Case {
    const char* Text;
    bool Special;
    long Want;  // -1: error
    const char* Err;
  } cases[] = {
      {"", false, 0644, nullptr},
      {"644", false, 0644, nullptr},
      {"0644", false, 0644, nullptr},
      {"0000755", false, 0755, nullptr},
      {"7777", true, 07777, nullptr},
      {"4755", true, 04755, nullptr},
      {"4755", false, -1, "mode \"4755\": setuid/setgid/sticky bits not allowed"},
      {"1777", false, -1, "mode \"1777\": setuid/setgid/sticky bits not allowed"},
      {"10000", true, -1, "mode \"10000\": out of range (max 07777)"},
      {"8", false, -1, "mode \"8\": invalid syntax"},
      {"-644", false, -1, "mode \"-644\": invalid syntax"},
      {"0o644", false, -1, "mode \"0o644\": invalid syntax"},
      {"77777777777", false, -1, "mode \"77777777777\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    auto got = ParseFileMode(c.Text, 0644, c.Special);
    if (c.Want >= 0) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, static_cast<uint32_t>(c.Want));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.Err);
    }
  }
}

}  // namespace
}  // namespace vessin::pathx
