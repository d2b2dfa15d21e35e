/*
 * Runs the validate command on repositories built in sandboxes and checks its exit status and
 * output. One repository is full of mistakes and must yield the exact list with file and line; a
 * second is sound and must yield only a summary. The third is checked through the pre-commit hook,
 * first sound and then broken. Line numbers in the wanted output follow from the YAML text written
 * here, so moving a line in a document means changing the expected text as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.hpp"

namespace vessin::e2e {
namespace {

// A repository holding one of each mistake validate knows, every one in a
// document no other mistake hides.
void writeBrokenRepo(Sandbox& sb) {
  // Sandbox paths are relative to its root, so this prefix matches the directory later passed to
  // --repo.
  const std::string r = "repo/";
  sb.writeFile(r + "machines/box.yaml", "profile: work\n");
  sb.writeFile(r + "machines/lab.yaml", "# the lab\nprofile: lab\n");
  // The unknown application is reported at the profile line of the machine that uses this profile,
  // not in this file.
  sb.writeFile(r + "profiles/lab.yaml", "applications: [nothere]\n");
  sb.writeFile(r + "profiles/base.yaml", "applications: [a]\n");
  // This profile brings a and f together, and both write ~/.same. The applications c, d, g, h and
  // i are in no profile, yet their mistakes must be found as well.
  sb.writeFile(r + "profiles/work.yaml", "extends: base\napplications: [a, b, e, f]\n");
  // No application is called zz, and an exclude that matches nothing is a mistake.
  sb.writeFile(r + "profiles/other.yaml", "extends: base\nexcludes: [zz]\napplications: [b]\n");
  sb.writeFile(r + "apps/a/app.yaml",
               "depends_on: [b]\n"
               "configs:\n"
               "    - strategy: copy\n"
               "      src: f\n"
               "      dst: ~/.same\n"
               "    - strategy: template\n"
               "      src: t.tmpl\n"
               "      dst: ~/.t\n"
               "    - strategy: copy\n"
               "      src: missing\n"
               "      dst: rel\n");
  sb.writeFile(r + "apps/a/f", "x\n");
  sb.writeFile(r + "apps/a/t.tmpl", "{{ .x \n");
  // This closes the cycle, which is reported once, at a, and not again here.
  sb.writeFile(r + "apps/b/app.yaml", "depends_on: [a]\n");
  sb.writeFile(r + "apps/c/app.yaml", "# nothing yet\n");
  sb.writeFile(r + "apps/d/app.yaml", "install:\n    script:\n        command: x\n");
  sb.writeFile(r + "apps/e/app.yaml",
               "configs:\n    - strategy: copy\n      src: f\n      dst: \"~/{{ .k }}\"\n"
               "      for_each:\n          var: hosts\n          key_as: k\n"
               "          value_as: v\n");
  sb.writeFile(r + "apps/e/f", "x\n");
  sb.writeFile(r + "apps/f/app.yaml",
               "configs:\n    - strategy: copy\n      src: f\n"
               "      dst: ~/.same\n");
  sb.writeFile(r + "apps/f/f", "x\n");
  sb.writeFile(r + "apps/g/app.yaml", "depends_on: [ghost]\n");
  // The src also leaves the directory, but only the unknown handler is reported for h. The next
  // application repeats that src without a notify, so that the second mistake shows too.
  sb.writeFile(r + "apps/h/app.yaml",
               "configs:\n    - strategy: copy\n      src: ../a/f\n"
               "      dst: ~/.h\n      notify: [nope]\n");
  sb.writeFile(r + "apps/i/app.yaml",
               "configs:\n    - strategy: copy\n      src: ../a/f\n"
               "      dst: ~/.i\n");
}

TEST(ValidateCommand, ReportsEveryMistakeWithItsLine) {
  Sandbox sb;
  writeBrokenRepo(sb);
  const std::string repo = sb.root() + "/repo";
  // No user configuration exists: --repo is all it needs.
  RunResult r = sb.run({"validate", "--repo", repo});
  EXPECT_EQ(r.Status, 1);
  // Findings are sorted by path and then by line, so apps come before machines and machines before
  // profiles.
  EXPECT_EQ(
      r.Out,
      "apps/a/app.yaml:1: depends_on cycle: a -> b -> a\n"
      "apps/a/app.yaml:7: application \"a\": configs[1]: src \"t.tmpl\": parse t.tmpl: "
      "template: t.tmpl:2: unclosed action started at t.tmpl:1\n"
      "apps/a/app.yaml:10: application \"a\": configs[2]: src \"missing\" does not exist in " +
          repo +
          "/apps/a\n"
          "apps/a/app.yaml:11: application \"a\": configs[2]: dst \"rel\" is relative; "
          "write an absolute path or one starting with ~/\n"
          "apps/c/app.yaml:1: empty document\n"
          "apps/d/app.yaml:3: field command not found in type ScriptBlock (valid keys in "
          "script: run, creates, os, sudo)\n"
          "apps/e/app.yaml:5: application \"e\": configs[0]: for_each.var \"hosts\" names "
          "no variable (the application's variables: [])\n"
          "apps/f/app.yaml:4: destination " +
          sb.home() +
          "/.same is written by both application \"a\" configs[0] and application \"f\" "
          "configs[0]\n"
          "apps/g/app.yaml:1: application \"g\": depends_on names unknown application "
          "\"ghost\" (try `vessin add ghost`)\n"
          "apps/h/app.yaml:5: application \"h\": configs[0].notify references unknown "
          "handler \"nope\"\n"
          "apps/i/app.yaml:3: application \"i\": configs[0]: src \"../a/f\" leaves the "
          "application's directory\n"
          "machines/lab.yaml:2: machine \"lab\": profile \"lab\" lists application "
          "\"nothere\", which does not exist (try `vessin add nothere`)\n"
          "profiles/other.yaml:2: excludes \"zz\": application \"zz\": not found under " +
          repo + "/apps (try `vessin add zz`)\n");
  // The findings go to stdout and the total to stderr: four for a, one each for c to i, and two
  // outside apps make 13.
  EXPECT_EQ(r.Err, "vessin: 13 problem(s) in " + repo + "\n");
  // No lock, no state.
  EXPECT_FALSE(sb.exists(sb.statePath()));
  EXPECT_FALSE(sb.exists(sb.statePath() + ".lock"));
}

TEST(ValidateCommand, CleanRepositoryFromTheUserConfiguration) {
  Sandbox sb;
  const std::string repo = sb.root() + "/repo";
  // The hosts map defined here is what the for_each in ssh needs; its one key gives the
  // destination ~/.ssh/one.
  sb.writeFile("repo/machines/box.yaml", "profile: work\nvars:\n    hosts:\n        one: {}\n");
  // A machine file in a subdirectory counts like the others, as does the application under
  // apps/tools, which the profile lists simply as ssh.
  sb.writeFile("repo/machines/other/laptop.yaml", "profile: base\n");
  sb.writeFile("repo/profiles/base.yaml", "applications: [git]\n");
  sb.writeFile("repo/profiles/work.yaml", "extends: base\napplications: [ssh]\n");
  sb.writeFile("repo/apps/git/app.yaml",
               "configs:\n    - strategy: template\n      src: gitconfig.tmpl\n"
               "      dst: ~/.gitconfig\n");
  // No name variable is defined anywhere, and the template must still pass because it supplies a
  // default.
  sb.writeFile("repo/apps/git/gitconfig.tmpl", "[user]\n  name = {{ .name | default \"me\" }}\n");
  sb.writeFile("repo/apps/tools/ssh/app.yaml",
               "depends_on: [git]\nconfigs:\n    - strategy: copy\n      src: host\n"
               "      dst: \"~/.ssh/{{ .h }}\"\n      for_each:\n          var: hosts\n"
               "          key_as: h\n          value_as: v\n");
  sb.writeFile("repo/apps/tools/ssh/host", "x\n");
  // The repository path comes from here, so the command below runs without --repo.
  sb.writeFile("config/vessin/config.yaml", "repo:\n    path: " + repo + "\nmachine: box\n");
  RunResult r = sb.run({"validate"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "2 applications, 2 profiles, 2 machines: ok\n");
  EXPECT_EQ(r.Err, "");

  // A stray argument is refused like everywhere else.
  r = sb.run({"validate", "extra"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "vessin: accepts 0 arg(s), received 1\nusage: vessin validate [flags]\n");
}

TEST(ValidateCommand, PreCommitHookRunsIt) {
  Sandbox sb;
  const std::string repo = sb.root() + "/repo";
  ASSERT_EQ(sb.runProgram({"git", "init", "-q", repo}).Status, 0);
  sb.writeFile("repo/machines/box.yaml", "profile: work\n");
  sb.writeFile("repo/profiles/work.yaml", "applications: [git]\n");
  sb.writeFile("repo/apps/git/app.yaml",
               "configs:\n    - strategy: copy\n      src: f\n"
               "      dst: ~/.f\n");
  sb.writeFile("repo/apps/git/f", "x\n");
  // The hook is taken from the source tree and run directly with sh, so no commit has to be made.
  const std::string hook = std::string(sourceDir()) + "/contrib/pre-commit";
  // The hook finds the binary on PATH.
  sb.addFake("vessin", "#!/bin/sh\nexec " + std::string(vessinBinary()) + " \"$@\"\n");
  RunResult ok = sb.runProgram({"sh", hook}, "", repo);
  EXPECT_EQ(ok.Status, 0) << ok.Err;
  EXPECT_NE(ok.Out.find("1 applications, 1 profiles, 1 machines: ok"), std::string::npos) << ok.Out;

  // Only the destination changes, from ~/.f to f, so the failure can have no other cause.
  sb.writeFile("repo/apps/git/app.yaml",
               "configs:\n    - strategy: copy\n      src: f\n"
               "      dst: f\n");
  RunResult bad = sb.runProgram({"sh", hook}, "", repo);
  // Git abandons a commit when this hook exits with anything but 0, so the status matters as much
  // as the message.
  EXPECT_EQ(bad.Status, 1);
  EXPECT_NE(bad.Out.find("apps/git/app.yaml:4: application \"git\": configs[0]: dst \"f\" is "
                         "relative"),
            std::string::npos)
      << bad.Out;
}

}  // namespace
}  // namespace vessin::e2e
