// The repository-editing commands on files of every layout: each commit's
// `git diff --numstat` shows exactly the lines the edit implies, and enable
// after disable gives back the original bytes.

#include <gtest/gtest.h>

#include "core/fsys.hpp"
#include "e2e/harness.hpp"
#include "e2e/repo_world.hpp"

namespace vessin::e2e {
namespace {

// The corpus file as an application document: its list becomes the
// application's dependencies, in the same layout.
std::string asApplication(std::string text) {
  size_t at = text.find("applications:");
  if (at != std::string::npos) text.replace(at, 13, "depends_on:");
  return text;
}

TEST(YamlStyles, EditsChangeOnlyTheirLines) {
  const struct {
    const char* File;
    const char* AddStat;  // add's profile change: added, deleted
  } corpus[] = {
      {"two-space.yaml", "1\t0"},
      {"four-space.yaml", "1\t0"},
      {"unindented-sequence.yaml", "1\t0"},
      {"wrapped-scalars.yaml", "1\t0"},
      {"spacing-comments.yaml", "1\t0"},
      {"flow.yaml", "1\t1"},  // a one-line flow list changes on its line
      {"commented-tail.yaml", "1\t0"},
      {"crlf.yaml", "1\t0"},
      {"no-final-newline.yaml", "1\t0"},
      {"tag-directive.yaml", "1\t0"},
      {"nested-items.yaml", "1\t0"},
  };
  const std::string dir = std::string(VESSIN_SOURCE_DIR) + "/tests/data/yaml-styles/";
  for (const auto& c : corpus) {
    SCOPED_TRACE(c.File);
    auto text = core::fsys::readFile(dir + c.File);
    ASSERT_TRUE(text);
    const std::string app = asApplication(*text);
    RepoWorld w({{"profiles/style.yaml", *text}, {"apps/tool/app.yaml", app}});
    for (const char* fake : {"apt-get", "brew"})
      w.Sb.addFake(fake, "#!/bin/sh\nexit 0\n");
    w.Sb.addFake("sudo", "#!/bin/sh\n[ \"$1\" = -E ] && shift\nexec \"$@\"\n");
    auto numstat = [&w] { return w.git({"diff", "--numstat", "HEAD~1", "HEAD"}); };

    RunResult r =
        w.Sb.run({"add", "fzf", "--brew", "fzf", "--flat", "--no-push", "--to-profile", "style"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(numstat(),
              "5\t0\tapps/fzf/app.yaml\n" + std::string(c.AddStat) + "\tprofiles/style.yaml\n");

    r = w.Sb.run({"disable", "tool", "--no-push"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(numstat(), "1\t0\tapps/tool/app.yaml\n");

    r = w.Sb.run({"enable", "tool", "--no-push"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(numstat(), "0\t1\tapps/tool/app.yaml\n");
    EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/tool/app.yaml"), app);
    EXPECT_EQ(w.log(), "enable tool\ndisable tool\nadd fzf\ninit\n");
  }
}

}  // namespace
}  // namespace vessin::e2e
