/*
 * Compares the printed plan with exact text, once for a valid repository and once for one with a
 * broken app.yaml. Both tests start from writeRepo, so a change to an application there has to be
 * carried over into the expected levels, counts and paths.
 */
#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace vessin::e2e {
namespace {

// A repository with inheritance, several managers, a for_each and a drop-in.
void writeRepo(Sandbox& sb) {
  // Session b is listed before a, yet the plan shows a first. The skipped "extra" comes in through
  // the base profile and must be absent from the apt line.
  sb.writeFile("repo/machines/box.yaml",
               "profile: work\nvars:\n  sessions:\n    b: {}\n    a: {}\nskip: [extra]\n");
  sb.writeFile("repo/profiles/base.yaml", "applications: [git, curl, extra]\n");
  sb.writeFile("repo/profiles/work.yaml", "extends: base\napplications: [zsh, tmux]\n");
  sb.writeFile("repo/apps/curl/app.yaml", "install:\n    apt:\n        packages: [curl]\n");
  sb.writeFile("repo/apps/extra/app.yaml", "install:\n    apt:\n        packages: [extra]\n");
  // Both apt and brew are offered, but the plan for this Debian machine uses apt alone.
  sb.writeFile("repo/apps/git/app.yaml",
               "depends_on: [curl]\ninstall:\n    apt:\n        packages: [git]\n"
               "    brew:\n        packages: [git]\n"
               "configs:\n    - strategy: copy\n      src: gitconfig\n      dst: ~/.gitconfig\n");
  // Found by the name zsh although its directory sits one level deeper, under shell. The drop-in
  // gives only a directory; the file name in the plan carries the application and the source name
  // without .tmpl.
  sb.writeFile("repo/apps/shell/zsh/app.yaml",
               "install:\n    script:\n        run: echo hi\n        creates: ~/.zsh-done\n"
               "configs:\n    - strategy: symlink\n      src: zshrc\n      dst: ~/.zshrc\n"
               "    - strategy: template\n      src: files/aliases.zsh.tmpl\n"
               "      drop_in:\n          dir: ~/.zshrc.d\n");
  // Yields one node per key of sessions, with the key as .name: a gives ~/.tmux/a.conf.
  sb.writeFile("repo/apps/tmux/app.yaml",
               "configs:\n    - strategy: template\n      src: s.tmpl\n"
               "      dst: \"~/.tmux/{{ .name }}.conf\"\n"
               "      for_each:\n          var: sessions\n          key_as: name\n"
               "          value_as: s\n");
  sb.writeFile("config/vessin/config.yaml",
               "repo:\n    path: " + sb.root() + "/repo\nmachine: box\n");
}

TEST(PlanCommand, PrintsLevelsWithoutTouchingState) {
  Sandbox sb;
  writeRepo(sb);
  // A git checkout whose remote does not exist: a pull would fail.
  ASSERT_EQ(sb.runProgram({"git", "init", "-q", sb.root() + "/repo"}).Status, 0);
  ASSERT_EQ(sb.runProgram({"git", "-C", sb.root() + "/repo", "remote", "add", "origin",
                           sb.root() + "/nowhere"})
                .Status,
            0);
  RunResult r = sb.run({"plan"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  const std::string h = sb.home();
  // Level 0 has four nodes and level 1 three, which makes the seven. The packages of curl and git
  // share a single apt node despite the dependency between them. The tmux files need no install
  // and go first, while those of git and zsh wait for theirs.
  EXPECT_EQ(r.Out,
            "os        debian/amd64\n"
            "pkgmgrs   apt, script\n"
            "plan      2 levels, 7 nodes\n"
            "\n"
            "level 0\n"
            "  config:tmux[0][a]   " +
                h +
                "/.tmux/a.conf\n"
                "  config:tmux[0][b]   " +
                h +
                "/.tmux/b.conf\n"
                "  install:apt         2 apps  curl, git\n"
                "  install:script      1 apps  zsh\n"
                "\n"
                "level 1\n"
                "  config:git[0]   " +
                h +
                "/.gitconfig\n"
                "  config:zsh[0]   " +
                h +
                "/.zshrc\n"
                "  config:zsh[1]   " +
                h + "/.zshrc.d/02-zsh-aliases.zsh\n");
  // No application references a secret store: no provider is mentioned.
  EXPECT_EQ(r.Err.find("provider preflight"), std::string::npos) << r.Err;
  // Planning leaves neither a state file nor a lock file behind.
  EXPECT_FALSE(sb.exists(sb.statePath()));
  EXPECT_FALSE(sb.exists(sb.statePath() + ".lock"));
}

TEST(PlanCommand, FailingPlanPrintsNoLayout) {
  Sandbox sb;
  writeRepo(sb);
  sb.writeFile("repo/apps/curl/app.yaml", "name: curl\ndepends_o: [x]\n");
  RunResult r = sb.run({"plan"});
  EXPECT_EQ(r.Status, 1);
  // No part of the layout may be printed before the failure is known.
  EXPECT_EQ(r.Out, "");
  // The message starts with git because curl is reached through git's depends_on.
  EXPECT_EQ(r.Err,
            "vessin: git -> decode " + sb.root() +
                "/repo/apps/curl/app.yaml: yaml: line 2: field depends_o not found in "
                "type Application (valid keys: name, disabled, depends_on, vars, install, configs, "
                "handlers)\n");
}

}  // namespace
}  // namespace vessin::e2e
