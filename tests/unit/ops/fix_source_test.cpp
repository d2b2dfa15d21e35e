/*
 * Checks the mapping from a deployed file back to the source file in the repository. Each test
 * writes a repository with app.yaml files into a temporary directory and points HOME below it,
 * because many destinations start with ~. resolveSrcForDst then gets the repository root, an
 * application name and a destination, and must return the expected source path or an exact error
 * message.
 */
#include "ops/fix_source.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/temp_dir.hpp"

namespace vessin::ops {
namespace {

using testing::TempDir;

// Points HOME at a directory for the length of a scope and puts the old value back. The
// environment belongs to the whole process, so a change left in place would reach later tests.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  // Has no value when HOME was unset, and the destructor then unsets it again; a HOME set to an
  // empty string is restored as such.
  std::optional<std::string> old_;
};

const char* const kGitApp =
    "name: git\n"
    "configs:\n"
    "    - strategy: template\n"
    "      src: files/prompt.zsh.tmpl\n"
    "      drop_in:\n"
    "          dir: ~/.zshrc.d\n"
    "    - strategy: copy\n"
    "      src: files/aliases.zsh.tmpl\n"
    "      drop_in:\n"
    "          dir: ~/.zshrc.d\n"
    "    - strategy: copy\n"
    "      src: gitconfig\n"
    "      dst: ~/.gitconfig\n"
    "    - strategy: copy\n"
    "      src: s\n"
    "      dst: ~/.fixed\n"
    "      for_each:\n"
    "          var: v\n"
    "          key_as: k\n"
    "    - strategy: copy\n"
    "      src: git.conf\n"
    "      drop_in:\n"
    "          dir: DROP/conf.d/\n"
    "    - strategy: copy\n"
    "      src: ../../outside\n"
    "      dst: ~/.outside\n";

TEST(ResolveSrcForDst, FindsPlainCopySources) {
  TempDir t;
  ScopedHome home(t / "home");
  std::string yaml = kGitApp;
  // The temporary path is known only at run time, so DROP is replaced here to cover an absolute
  // drop-in directory.
  yaml.replace(yaml.find("DROP"), 4, t / "etc");
  // The application sits one level deeper, under tools, yet is looked up by its name git alone.
  t.write("repo/apps/tools/git/app.yaml", yaml);
  const std::string repo = t / "repo";
  const std::string dir = repo + "/apps/tools/git";
  const std::string h = t / "home";

  // A drop-in name may carry an index and the application's name: 03-git-aliases.zsh,
  // 12-aliases.zsh and aliases.zsh all lead to files/aliases.zsh.tmpl, whose .tmpl ending is not
  // part of the deployed name.
  struct Case {
    std::string Dst;
    std::string Want;  // source path, or the error message
    bool Ok;
  } cases[] = {
      {h + "/.zshrc.d/03-git-aliases.zsh", dir + "/files/aliases.zsh.tmpl", true},
      {h + "/.zshrc.d/12-aliases.zsh", dir + "/files/aliases.zsh.tmpl", true},
      {h + "/.zshrc.d/aliases.zsh", dir + "/files/aliases.zsh.tmpl", true},
      {h + "/.gitconfig", dir + "/gitconfig", true},
      {t / "etc/conf.d/07-git.conf", dir + "/git.conf", true},
      // A template drop-in, a bad index, another directory, a for_each item.
      {h + "/.zshrc.d/01-git-prompt.zsh", "", false},
      {h + "/.zshrc.d/x3-git-aliases.zsh", "", false},
      {h + "/elsewhere/03-git-aliases.zsh", "", false},
      {h + "/.fixed", "", false},
  };
  for (const Case& c : cases) {
    auto got = resolveSrcForDst(repo, "git", c.Dst);
    if (c.Ok) {
      ASSERT_TRUE(got) << c.Dst << ": " << got.error().message();
      EXPECT_EQ(*got, c.Want) << c.Dst;
    } else {
      ASSERT_FALSE(got) << c.Dst;
      EXPECT_EQ(got.error().message(), "no matching plain-copy ConfigItem found for " + c.Dst +
                                           " in " + dir + "/app.yaml");
    }
  }
}

TEST(ResolveSrcForDst, Failures) {
  TempDir t;
  ScopedHome home(t / "home");
  t.write("repo/apps/git/app.yaml", kGitApp);
  t.write("repo/apps/bad/app.yaml", "name: bad\nconfig: []\n");
  const std::string repo = t / "repo";

  // From repo/apps/git, ../../outside climbs to repo/outside, so the item matches but its source
  // is refused.
  auto escape = resolveSrcForDst(repo, "git", t / "home/.outside");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().message(),
            "path \"" + repo + "/outside\" escapes root \"" + repo + "/apps/git\"");

  auto missing = resolveSrcForDst(repo, "nope", t / "home/.x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "application \"nope\": not found under " + repo + "/apps (try `vessin add nope`)");

  auto bad = resolveSrcForDst(repo, "bad", t / "home/.x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "decode " + repo +
                                       "/apps/bad/app.yaml: yaml: line 2: field config not found "
                                       "in type Application (valid keys: name, disabled, "
                                       "depends_on, vars, install, configs, handlers)");
}

}  // namespace
}  // namespace vessin::ops
