// vessin diff through the binary, and the diffs of apply --dry-run, plan and fix.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e/harness.hpp"
#include "e2e/repo_world.hpp"

namespace vessin::e2e {
namespace {

const char* const kSecret = "s3cr3t-t0ken-value";

// One application per kind of item, applied once, so that each test starts
// from a machine where nothing differs.
struct DiffWorld {
  RepoWorld W{
      {{"profiles/work.yaml", "applications: [tpl, tree, ln, bin, sec]\n"},
       {"apps/tpl/app.yaml",
        "vars:\n    name: alice\nconfigs:\n    - strategy: template\n      src: t.tmpl\n"
        "      dst: ~/.tplrc\n"},
       {"apps/tpl/t.tmpl", "# header\nname={{ .name }}\nshell=zsh\nend\n"},
       {"apps/tree/app.yaml",
        "configs:\n    - strategy: copy\n      src: conf\n      dst: ~/.conf.d\n"},
       {"apps/tree/conf/a.conf", "a=1\n"},
       {"apps/tree/conf/sub/b.conf", "b=1\nb2=2\n"},
       {"apps/ln/app.yaml",
        "configs:\n    - strategy: symlink\n      src: one\n      dst: ~/.link\n"},
       {"apps/ln/one", "1\n"},
       {"apps/ln/two", "2\n"},
       {"apps/bin/app.yaml",
        "configs:\n    - strategy: copy\n      src: blob\n      dst: ~/.blob\n"},
       {"apps/bin/blob", std::string("\x7f"
                                     "ELF\0\0\x01",
                                     7)},
       {"apps/sec/app.yaml",
        "vars:\n    token:\n        secret:\n            provider: env\n"
        "            ref: DIFF_TOKEN\nconfigs:\n    - strategy: template\n      src: rc.tmpl\n"
        "      dst: ~/.secrc\n"},
       {"apps/sec/rc.tmpl", "user=bob\ntoken={{ resolve .token }}\n"}}};
  Sandbox& Sb = W.Sb;
  std::string H = Sb.home();

  DiffWorld() {
    Sb.setEnv("DIFF_TOKEN", std::string(kSecret));
    RunResult r = Sb.run({"apply", "--no-pull"});
    EXPECT_EQ(r.Status, 0) << r.Err;
  }

  std::string repo(const std::string& rel) const { return W.Repo + "/" + rel; }
};

TEST(DiffCommand, NothingChangedExitsZeroWithoutOutput) {
  DiffWorld w;
  RunResult r = w.Sb.run({"diff"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "");
}

TEST(DiffCommand, ShowsEveryKindOfChangeAsApplyWouldWriteIt) {
  DiffWorld w;
  const std::string& H = w.H;
  // The template's source changes; a new item appears; the link is pointed
  // elsewhere; one leaf of the tree is edited by hand; the binary changes.
  w.Sb.writeFile(w.repo("apps/tpl/t.tmpl"), "# header\nname={{ .name }}\nshell=fish\nend\n");
  w.Sb.writeFile(w.repo("apps/tpl/app.yaml"),
                 "vars:\n    name: alice\nconfigs:\n    - strategy: template\n      src: t.tmpl\n"
                 "      dst: ~/.tplrc\n    - strategy: copy\n      src: extra\n"
                 "      dst: ~/.extra\n");
  w.Sb.writeFile(w.repo("apps/tpl/extra"), "fresh\n");
  w.Sb.writeFile(w.repo("apps/ln/app.yaml"),
                 "configs:\n    - strategy: symlink\n      src: two\n      dst: ~/.link\n");
  w.Sb.writeFile(H + "/.conf.d/sub/b.conf", "b=1\nb2=edited\n");
  w.Sb.writeFile(w.repo("apps/bin/blob"), std::string("\x7f"
                                                      "ELF\0\0\x02",
                                                      7));
  const std::string before = w.Sb.readFile(H + "/.tplrc");

  RunResult r = w.Sb.run({"diff"});
  EXPECT_EQ(r.Status, 1) << r.Err;
  const std::string R = w.W.Repo;
  const std::string everything =
      "--- a" + H + "/.blob\n+++ b" + H + "/.blob\n" + "Binary files a" + H + "/.blob and b" + H +
      "/.blob differ\n" + "--- a" + H + "/.conf.d/sub/b.conf\n+++ b" + H + "/.conf.d/sub/b.conf\n" +
      "@@ -1,2 +1,2 @@\n b=1\n-b2=edited\n+b2=2\n" + "--- /dev/null\n+++ b" + H +
      "/.extra\n@@ -0,0 +1 @@\n+fresh\n" + "--- a" + H + "/.link\n+++ b" + H +
      "/.link\n@@ -1 +1 @@\n" + "-link " + H + "/.link -> " + R + "/apps/ln/one\n" + "+link " + H +
      "/.link -> " + R + "/apps/ln/two\n" + "--- a" + H + "/.tplrc\n+++ b" + H + "/.tplrc\n" +
      "@@ -1,4 +1,4 @@\n # header\n name=alice\n-shell=zsh\n+shell=fish\n end\n";
  EXPECT_EQ(r.Out, everything);
  // Nothing was written, recorded or moved aside.
  EXPECT_EQ(w.Sb.readFile(H + "/.tplrc"), before);
  EXPECT_FALSE(w.Sb.exists(H + "/.extra"));
  EXPECT_EQ(w.Sb.readFile(H + "/.conf.d/sub/b.conf"), "b=1\nb2=edited\n");

  // Narrowed to an application, or to destinations (a directory takes the
  // files below it); a narrowing that leaves nothing exits 0.
  struct Case {
    std::vector<std::string> Args;
    std::string Out;
    int Status;
  } cases[] = {
      {{"diff", "--app", "ln"},
       "--- a" + H + "/.link\n+++ b" + H + "/.link\n@@ -1 +1 @@\n" + "-link " + H + "/.link -> " +
           R + "/apps/ln/one\n" + "+link " + H + "/.link -> " + R + "/apps/ln/two\n",
       1},
      {{"diff", "~/.conf.d", H + "/.extra"},
       "--- a" + H + "/.conf.d/sub/b.conf\n+++ b" + H + "/.conf.d/sub/b.conf\n" +
           "@@ -1,2 +1,2 @@\n b=1\n-b2=edited\n+b2=2\n" + "--- /dev/null\n+++ b" + H +
           "/.extra\n@@ -0,0 +1 @@\n+fresh\n",
       1},
      {{"diff", "--app", "sec"}, "", 0},
      {{"diff", "--no-pager", "--app", "tpl,bin", H + "/.nothing-here"}, "", 0},
  };
  for (const Case& c : cases) {
    RunResult n = w.Sb.run(c.Args);
    EXPECT_EQ(n.Status, c.Status) << c.Args[1] << ": " << n.Err;
    EXPECT_EQ(n.Out, c.Out) << c.Args[1];
  }

  // The same diffs follow a dry run's usual output and the plan. Without
  // --force a dry apply refuses the edited leaf, as the real one would.
  r = w.Sb.run({"apply", "--dry-run", "--diff", "--no-pull"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("refusing to overwrite locally-modified " + H + "/.conf.d/sub/b.conf"),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(r.Out.find("b.conf"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("+shell=fish\n"), std::string::npos) << r.Out;
  r = w.Sb.run({"apply", "--diff", "--no-pull"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "vessin: --diff only works with --dry-run\n");
  r = w.Sb.run({"apply", "--dry-run", "--diff", "--no-pull", "--force"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, everything);
  EXPECT_NE(r.Err.find("run complete"), std::string::npos) << r.Err;
  r = w.Sb.run({"plan", "--diff"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("level 0\n"), std::string::npos) << r.Out;
  ASSERT_GE(r.Out.size(), everything.size());
  EXPECT_EQ(r.Out.substr(r.Out.size() - everything.size()), everything);
  EXPECT_EQ(w.Sb.readFile(H + "/.tplrc"), before);

  // Once applied, nothing differs.
  r = w.Sb.run({"apply", "--no-pull", "--force"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  r = w.Sb.run({"diff"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "");
}

// A resolved secret never reaches the output unless asked for: every line
// holding it, on either side, prints as <secret redacted>.
TEST(DiffCommand, RedactsSecretLinesUnlessAsked) {
  DiffWorld w;
  const std::string& H = w.H;
  w.Sb.writeFile(w.repo("apps/sec/rc.tmpl"), "user=carol\ntoken={{ resolve .token }}\n");
  w.Sb.setEnv("DIFF_TOKEN", std::string("n3w-t0ken-value"));
  RunResult r = w.Sb.run({"diff", "--app", "sec"});
  EXPECT_EQ(r.Status, 1) << r.Err;
  EXPECT_EQ(r.Out, "--- a" + H + "/.secrc\n+++ b" + H + "/.secrc\n@@ -1,2 +1,2 @@\n" +
                       "-user=bob\n-token=" + kSecret + "\n+user=carol\n+<secret redacted>\n");
  EXPECT_EQ(r.Out.find("n3w-t0ken-value"), std::string::npos);
  EXPECT_EQ(r.Err.find("n3w-t0ken-value"), std::string::npos);

  r = w.Sb.run({"diff", "--app", "sec", "--show-secrets"});
  EXPECT_EQ(r.Status, 1) << r.Err;
  EXPECT_NE(r.Out.find("+token=n3w-t0ken-value\n"), std::string::npos) << r.Out;

  r = w.Sb.run({"apply", "--dry-run", "--diff", "--no-pull", "--only", "sec"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("+<secret redacted>\n"), std::string::npos) << r.Out;
  EXPECT_EQ((r.Out + r.Err).find("n3w-t0ken-value"), std::string::npos);
}

// 0 for no difference and 1 for some (above); errors of any kind exit 2.
TEST(DiffCommand, ErrorsExitTwo) {
  DiffWorld w;
  w.Sb.writeFile(w.repo("apps/tpl/t.tmpl"), "name={{ .missing }}\n");
  w.Sb.writeFile(w.H + "/.blob", "changed by hand\n");
  RunResult r = w.Sb.run({"diff"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_NE(r.Err.find("vessin: config node \"config:tpl[0]\""), std::string::npos) << r.Err;
  // The nodes that could run still show their diffs.
  EXPECT_NE(r.Out.find("Binary files a" + w.H + "/.blob"), std::string::npos) << r.Out;
  // Several failures are each logged and counted.
  w.Sb.writeFile(w.repo("apps/sec/rc.tmpl"), "{{ .nope }}\n");
  r = w.Sb.run({"diff"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_NE(r.Err.find("ERROR config node \"config:tpl[0]\""), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("ERROR config node \"config:sec[0]\""), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("vessin: 2 nodes failed\n"), std::string::npos) << r.Err;
  w.Sb.writeFile(w.repo("apps/tpl/t.tmpl"), "ok\n");
  w.Sb.writeFile(w.repo("apps/sec/rc.tmpl"), "ok\n");

  r = w.Sb.run({"diff", "--app", "nosuch"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Err, "vessin: diff: app \"nosuch\" is not applied on this machine\n");
  r = w.Sb.run({"diff", "--bogus"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Err, "vessin: unknown flag: --bogus\n");
  // A secret that cannot be resolved stops it before anything is compared.
  w.Sb.setEnv("DIFF_TOKEN", std::nullopt);
  r = w.Sb.run({"diff"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Out, "");
  EXPECT_NE(r.Err.find("DIFF_TOKEN not set"), std::string::npos) << r.Err;
  w.Sb.writeFile("config/vessin/config.yaml",
                 "repo:\n    path: " + w.Sb.root() + "/elsewhere\nmachine: box\n");
  r = w.Sb.run({"diff"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Out, "");
}

// fix's d answer: the repository's rendering against the hand-edited file,
// secrets redacted, then the same question again.
TEST(DiffCommand, FixShowsTheDriftOnRequest) {
  DiffWorld w;
  const std::string& H = w.H;
  w.Sb.writeFile(H + "/.tplrc", "# header\nname=alice\nshell=bash\nend\n");
  w.Sb.writeFile(H + "/.secrc", "user=bob\ntoken=" + std::string(kSecret) + "\nextra=1\n");
  RunResult r = w.Sb.run({"fix"}, "d\ns\nD\nq\n");
  ASSERT_EQ(r.Status, 0) << r.Err;
  const std::string ask = "  [g]it / [m]achine / [s]kip / [q]uit > ";
  const std::string legend = "  a = the repository's rendering, b = the file on disk\n";
  // The secret's file is written 0600; the hand-made one is 0644.
  EXPECT_NE(
      r.Out.find(ask + legend + "old mode 0600\nnew mode 0644\n--- a" + H + "/.secrc\n+++ b" + H +
                 "/.secrc\n" + "@@ -1,2 +1,3 @@\n user=bob\n <secret redacted>\n+extra=1\n" + ask +
                 "  -> skipped\n"),
      std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find(ask + legend + "--- a" + H + "/.tplrc\n+++ b" + H + "/.tplrc\n" +
                       "@@ -1,4 +1,4 @@\n # header\n name=alice\n-shell=zsh\n+shell=bash\n end\n" +
                       ask + "quit\n"),
            std::string::npos)
      << r.Out;
  EXPECT_EQ((r.Out + r.Err).find(kSecret), std::string::npos);
  // Looking changed nothing.
  EXPECT_EQ(w.Sb.readFile(H + "/.tplrc"), "# header\nname=alice\nshell=bash\nend\n");
}

// Dry runs of disable and prune show what was edited in each file they would
// move aside, when the repository still renders what was recorded there.
TEST(DiffCommand, DisableAndPruneDryRunsShowEditedFiles) {
  DiffWorld w;
  const std::string& H = w.H;
  w.Sb.writeFile(H + "/.tplrc", "# header\nname=alice\nshell=bash\nend\n");
  const std::string shown =
      "changed since vessin wrote it (a = recorded, b = on disk):\n--- a" + H + "/.tplrc\n+++ b" +
      H + "/.tplrc\n" + "@@ -1,4 +1,4 @@\n # header\n name=alice\n-shell=zsh\n+shell=bash\n end\n";

  RunResult r = w.Sb.run({"disable", "tpl", "--dry-run", "--no-push"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find(shown), std::string::npos) << r.Out;

  // Once tpl leaves the profile its file is an orphan; its source is still
  // in the repository. The tree's source goes too: nothing to rebuild from.
  w.Sb.writeFile(w.repo("profiles/work.yaml"), "applications: [ln, bin, sec]\n");
  w.Sb.writeFile(H + "/.conf.d/a.conf", "a=2\n");
  std::filesystem::remove_all(w.repo("apps/tree"));
  r = w.Sb.run({"prune", "--dry-run", "--no-pull"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Err.find(shown), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("  the recorded content of " + H +
                       "/.conf.d/a.conf cannot be rebuilt from the repository\n"),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(w.Sb.readFile(H + "/.tplrc"), "# header\nname=alice\nshell=bash\nend\n");
}

// On a terminal (script(1) gives it one) the output is coloured and goes
// through $PAGER; NO_COLOR and --no-pager turn either off.
TEST(DiffCommand, TerminalColourAndPager) {
  DiffWorld w;
  w.Sb.writeFile(w.repo("apps/tpl/t.tmpl"), "# header\nname={{ .name }}\nshell=fish\nend\n");
  const std::string diff = std::string(vessinBinary()) + " diff --app tpl";
  w.Sb.setEnv("PAGER", std::string("sed s/^/paged:/"));
  RunResult r = w.Sb.runProgram({"script", "-qec", diff, "/dev/null"});
  EXPECT_EQ(r.Status, 1) << r.Err;
  EXPECT_NE(r.Out.find("paged:\33[31m-shell=zsh\33[0m\r\npaged:\33[32m+shell=fish\33[0m\r\n"),
            std::string::npos)
      << r.Out;

  w.Sb.setEnv("NO_COLOR", std::string("1"));
  r = w.Sb.runProgram({"script", "-qec", diff + " --no-pager", "/dev/null"});
  EXPECT_EQ(r.Status, 1) << r.Err;
  EXPECT_NE(r.Out.find("-shell=zsh\r\n+shell=fish\r\n"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("paged:"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find('\33'), std::string::npos) << r.Out;
}

}  // namespace
}  // namespace vessin::e2e
