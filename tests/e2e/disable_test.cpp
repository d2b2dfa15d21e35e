// disable, enable and remove through the binary, with real git and a local
// bare remote. On this Debian host the registered managers are apt and
// script; apt-get (and brew, which must not run) are recording fakes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/repo_world.hpp"
#include "e2e/workstation.hpp"
#include "state/hash.hpp"

namespace vessin::e2e {
namespace {

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
    n++;
  return n;
}

const char* const kTool =
    "# Tool used at work\n"
    "name: tool # keep the name\n"
    "# packages\n"
    "install:\n"
    "  apt:\n"
    "    packages: [tool-pkg, tool-extra]\n"
    "  brew:\n"
    "    packages: [tool]\n";

// Only the inserted line differs: the two-space layout stays.
const char* const kToolDisabled =
    "# Tool used at work\n"
    "name: tool # keep the name\n"
    "disabled: true\n"
    "# packages\n"
    "install:\n"
    "  apt:\n"
    "    packages: [tool-pkg, tool-extra]\n"
    "  brew:\n"
    "    packages: [tool]\n";

// A world with the app "tool", recording fakes for apt-get and brew, and a
// state file that records files of tool and of another app.
struct ToolWorld : RepoWorld {
  std::string H = Sb.home();

  ToolWorld()
      : RepoWorld({{"profiles/work.yaml", "applications: [tool]\n"},
                   {"apps/tool/app.yaml", kTool},
                   {".gitignore", "*.local\n"}}) {
    for (const char* fake : {"apt-get", "brew"}) {
      Sb.addFake(fake,
                 "#!/bin/sh\necho \"$DEBIAN_FRONTEND $*\" >> " + Sb.root() + "/" + fake + ".log\n");
    }
    // Lets apt run the same way for a developer who is not root.
    Sb.addFake("sudo", "#!/bin/sh\n[ \"$1\" = -E ] && shift\nexec \"$@\"\n");
    Sb.writeFile(H + "/tool.conf", "x");
    Sb.writeFile(H + "/target.txt", "kept");
    EXPECT_EQ(symlink((H + "/target.txt").c_str(), (H + "/tool.link").c_str()), 0);
    EXPECT_EQ(mkdir((H + "/tool.d").c_str(), 0755), 0);
    Sb.writeFile(H + "/tool.full/inside", "x");
    Sb.writeFile(H + "/other.conf", "x");
    std::string files;
    for (auto [name, app] :
         std::vector<std::pair<std::string, std::string>>{{"other.conf", "other"},
                                                          {"tool.conf", "tool"},
                                                          {"tool.d", "tool"},
                                                          {"tool.full", "tool"},
                                                          {"tool.gone", "tool"},
                                                          {"tool.link", "tool"}}) {
      // tool.conf holds what vessin wrote; every other path was changed since.
      std::string hash = name == "tool.conf" ? state::HashBytes("x") : std::string(64, '0');
      files += std::string(files.empty() ? "" : ",\n") + "    \"" + H + "/" + name +
               R"(": {"hash": ")" + hash + R"(", "strategy": "copy", "source_app": ")" + app +
               R"(", "applied_at": "2026-12-01T10:00:00Z"})";
    }
    Sb.writeFile(Sb.statePath(),
                 "{\n  \"schema_version\": 1,\n  \"files\": {\n" + files + "\n  }\n}");
  }

  std::string fakeLog(const std::string& fake) const {
    return Sb.exists(Sb.root() + "/" + fake + ".log") ? Sb.readFile(fake + ".log") : "";
  }
  bool recorded(const std::string& name) const {
    return Sb.readFile(Sb.statePath()).find("\"" + H + "/" + name + "\"") != std::string::npos;
  }
};

// What vessin wrote goes; what changed since (an edited file, a retargeted
// link, a directory in a file's place) is moved aside whole, with one warning
// naming both paths.
TEST(DisableCommand, UninstallsRemovesFilesAndMarksTheApp) {
  ToolWorld w;
  RunResult r = w.Sb.run({"disable", "tool", "--yes"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(w.fakeLog("apt-get"), "noninteractive remove -y -- tool-pkg tool-extra\n");
  EXPECT_EQ(w.fakeLog("brew"), "");  // brew is not registered on this host

  for (const char* gone : {"tool.conf", "tool.link", "tool.d", "tool.full"})
    EXPECT_FALSE(w.Sb.exists(w.H + "/" + gone)) << gone;
  for (const char* aside : {"tool.link", "tool.d", "tool.full"}) {
    std::string prefix =
        "[vessin] WARN file changed since vessin wrote it; moved aside path=" + w.H + "/" + aside +
        " backup=" + w.H + "/" + aside + ".vessin-backup-";
    EXPECT_NE(r.Err.find(prefix), std::string::npos) << aside << "\n" << r.Err;
  }
  EXPECT_EQ(r.Err.find("path=" + w.H + "/tool.conf"), std::string::npos) << r.Err;
  std::vector<std::string> backups;
  for (const auto& e : std::filesystem::directory_iterator(w.H)) {
    std::string name = e.path().filename().string();
    if (name.find(".vessin-backup-") != std::string::npos) backups.push_back(name);
  }
  std::sort(backups.begin(), backups.end());
  ASSERT_EQ(backups.size(), 3u) << r.Err;
  EXPECT_EQ(backups[0].rfind("tool.d.vessin-backup-", 0), 0u);
  EXPECT_EQ(w.Sb.readFile(w.H + "/" + backups[1] + "/inside"), "x");
  EXPECT_EQ(std::filesystem::read_symlink(w.H + "/" + backups[2]), w.H + "/target.txt");
  EXPECT_EQ(w.Sb.readFile(w.H + "/target.txt"), "kept");
  EXPECT_TRUE(w.Sb.exists(w.H + "/other.conf"));
  for (const char* name : {"tool.conf", "tool.link", "tool.d", "tool.full", "tool.gone"})
    EXPECT_FALSE(w.recorded(name)) << name;
  EXPECT_TRUE(w.recorded("other.conf"));

  EXPECT_EQ(r.Err.find("tool.gone"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("[vessin] INFO disabled app=tool configs_removed=5\n"), std::string::npos)
      << r.Err;

  EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/tool/app.yaml"), kToolDisabled);
  EXPECT_EQ(w.git({"show", "--name-only", "--format=%s", "HEAD"}),
            "disable tool\n\napps/tool/app.yaml\n");
  EXPECT_EQ(w.remoteLog(), "disable tool\ninit\n");

  // A second disable does nothing at all.
  std::string state = w.Sb.readFile(w.Sb.statePath());
  r = w.Sb.run({"disable", "tool"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Err, "[vessin] INFO already disabled app=tool\n");
  EXPECT_EQ(w.fakeLog("apt-get"), "noninteractive remove -y -- tool-pkg tool-extra\n");
  EXPECT_EQ(w.Sb.readFile(w.Sb.statePath()), state);
  EXPECT_EQ(w.log(), "disable tool\ninit\n");
}

TEST(DisableCommand, FailedUninstallWarnsAndFailedCommitSaysStateChanged) {
  ToolWorld w;
  w.Sb.addFake("apt-get", "#!/bin/sh\necho 'E: locked' >&2\nexit 100\n");
  w.Sb.writeFile(w.Repo + "/.git/hooks/pre-commit", "#!/bin/sh\nexit 1\n", 0755);
  RunResult r = w.Sb.run({"disable", "tool", "--no-push", "--yes"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("[vessin] WARN uninstall reported errors; continuing pm=apt err=\"apt-get "
                       "remove [tool-pkg tool-extra]: "),
            std::string::npos)
      << r.Err;
  EXPECT_NE(r.Err.find("\nvessin: git commit (state changes already applied): git commit: "),
            std::string::npos)
      << r.Err;
  EXPECT_FALSE(w.recorded("tool.conf"));
  EXPECT_FALSE(w.Sb.exists(w.H + "/tool.conf"));
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/tool/app.yaml"), kToolDisabled);
  EXPECT_EQ(w.log(), "init\n");
}

// Without a terminal to ask on and without --yes, the packages stay and the
// command that would remove them is printed; the rest of disable goes on.
TEST(DisableCommand, KeepsPackagesWithoutAYes) {
  ToolWorld w;
  RunResult r = w.Sb.run({"disable", "tool", "--no-push"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.fakeLog("apt-get"), "");
  EXPECT_EQ(r.Out,
            "packages kept (apt: tool-pkg, tool-extra); to remove them:\n"
            "  apt-get remove -y tool-pkg tool-extra\n");
  EXPECT_FALSE(w.Sb.exists(w.H + "/tool.conf"));
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/tool/app.yaml"), kToolDisabled);
}

// On a terminal, one question names the manager and its packages; only a yes
// removes them.
TEST(DisableCommand, AsksOnceOnATerminal) {
  for (const char* answer : {"n", "y"}) {
    SCOPED_TRACE(answer);
    ToolWorld w;
    // script gives vessin a terminal as its standard input.
    RunResult r = w.Sb.runProgram(
        {"script", "-qec", std::string(vessinBinary()) + " disable tool --no-push", "/dev/null"},
        std::string(answer) + "\n");
    ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(countOf(r.Out, "uninstall apt: tool-pkg, tool-extra? [y/N] "), 1) << r.Out;
    bool yes = std::string(answer) == "y";
    EXPECT_EQ(w.fakeLog("apt-get"), yes ? "noninteractive remove -y -- tool-pkg tool-extra\n" : "");
    EXPECT_EQ(r.Out.find("apt-get remove -y tool-pkg tool-extra") != std::string::npos, !yes)
        << r.Out;
    EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/tool/app.yaml"), kToolDisabled);
  }
}

// --dry-run on disable, prune and remove prints what would go and changes
// nothing: no package, file, state entry or commit.
TEST(EditCommands, DryRunChangesNothing) {
  struct Case {
    const char* Name;
    bool DisabledFirst;
    std::vector<std::string> Args;
    std::vector<std::string> Printed;  // on stdout, or stderr for prune
  } cases[] = {
      {"disable",
       false,
       {"disable", "tool", "--dry-run", "--yes"},
       {"would uninstall (apt): tool-pkg tool-extra\n",
        "would set disabled: true in apps/tool/app.yaml and commit \"disable tool\"\n"}},
      {"prune", false, {"prune", "--dry-run"}, {"  would move aside", "dry run: would prune 6\n"}},
      {"remove",
       true,
       {"remove", "tool", "--dry-run"},
       {"would delete apps/tool (git rm -r)\n", "would drop tool from profiles/work.yaml\n",
        "would commit \"remove tool\"\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ToolWorld w;
    if (c.DisabledFirst) {
      w.Sb.writeFile(w.Repo + "/apps/tool/app.yaml", kToolDisabled);
      w.git({"commit", "-q", "-am", "off"});
    }
    auto home = treeOf(w.H);
    std::string state = w.Sb.readFile(w.Sb.statePath());
    std::string log = w.log();
    RunResult r = w.Sb.run(c.Args);
    ASSERT_EQ(r.Status, 0) << r.Err;
    for (const std::string& text : c.Printed) {
      if (text.rfind("  would", 0) == 0) {
        EXPECT_NE(r.Err.find("INFO would move aside path=" + w.H + "/other.conf"),
                  std::string::npos)
            << r.Err;
      } else {
        EXPECT_NE((r.Out + r.Err).find(text), std::string::npos) << text << r.Out << r.Err;
      }
    }
    EXPECT_TRUE(treeOf(w.H) == home) << "home changed";
    EXPECT_EQ(w.Sb.readFile(w.Sb.statePath()), state);
    EXPECT_EQ(w.log(), log);
    EXPECT_EQ(w.git({"status", "--porcelain"}), "");
    EXPECT_EQ(w.fakeLog("apt-get"), "");
  }
}

// Packages another enabled app still declares stay installed; so does git,
// which vessin itself runs. A disabled app's declarations do not count.
TEST(DisableCommand, KeepsPackagesOthersStillNeed) {
  ToolWorld w;
  w.Sb.writeFile(w.Repo + "/apps/tool/app.yaml",
                 "name: tool\ninstall:\n  apt:\n    packages: [git, tool-pkg, jq, curl]\n");
  w.Sb.writeFile(w.Repo + "/apps/shell/tools/app.yaml",
                 "name: tools\ninstall:\n  apt:\n    packages: [jq]\n");
  w.Sb.writeFile(w.Repo + "/apps/web/app.yaml",
                 "name: web\ndisabled: true\ninstall:\n  apt:\n    packages: [curl]\n");
  w.git({"add", "-A"});
  w.git({"commit", "-q", "-m", "apps"});
  RunResult r = w.Sb.run({"disable", "tool", "--no-push", "--yes"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.fakeLog("apt-get"), "noninteractive remove -y -- tool-pkg curl\n");
  EXPECT_NE(r.Err.find("[vessin] INFO package kept: another enabled app declares it pm=apt "
                       "package=jq app=tools\n"),
            std::string::npos)
      << r.Err;
  EXPECT_NE(r.Err.find("[vessin] WARN not removing a package vessin needs; uninstall it by hand "
                       "if you must pm=apt package=git\n"),
            std::string::npos)
      << r.Err;
}

TEST(EnableCommand, DropsTheKey) {
  ToolWorld w;
  w.Sb.writeFile(w.Repo + "/apps/tool/app.yaml", kToolDisabled);
  w.git({"commit", "-q", "-am", "off"});
  RunResult r = w.Sb.run({"enable", "tool", "--no-push"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  // Enabling what disable wrote gives back the original bytes.
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/tool/app.yaml"), kTool);
  EXPECT_EQ(w.log(), "enable tool\noff\ninit\n");
  EXPECT_EQ(w.remoteLog(), "init\n");
  EXPECT_NE(r.Err.find("[vessin] INFO enabled app=tool next=\"run `vessin apply` to re-install + "
                       "materialize configs\"\n"),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(w.fakeLog("apt-get"), "");

  // disabled: false counts as enabled: nothing is written.
  w.Sb.writeFile(w.Repo + "/apps/tool/app.yaml", "name: tool\ndisabled: false\n");
  r = w.Sb.run({"enable", "tool"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Err, "[vessin] INFO already enabled app=tool\n");
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/tool/app.yaml"), "name: tool\ndisabled: false\n");
  EXPECT_EQ(w.log(), "enable tool\noff\ninit\n");
}

TEST(RemoveCommand, RefusesEnabledAndDeletesDisabled) {
  ToolWorld w;
  RunResult r = w.Sb.run({"remove", "tool"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "vessin: app \"tool\" is not disabled; run `vessin disable tool` first\n");
  EXPECT_TRUE(w.Sb.exists(w.Repo + "/apps/tool/app.yaml"));

  w.Sb.writeFile(w.Repo + "/apps/tool/app.yaml", kToolDisabled);
  w.git({"commit", "-q", "-am", "off"});
  w.Sb.writeFile(w.Repo + "/apps/tool/secret.local", "ignored by git");
  r = w.Sb.run({"remove", "tool"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_FALSE(w.Sb.exists(w.Repo + "/apps/tool"));
  EXPECT_EQ(w.git({"show", "--name-status", "--format=%s", "HEAD"}),
            "remove tool\n\nD\tapps/tool/app.yaml\nM\tprofiles/work.yaml\n");
  EXPECT_EQ(w.remoteLog(), "remove tool\noff\ninit\n");
  EXPECT_EQ(w.git({"status", "--porcelain"}), "");
  // The profile no longer names the app (and, naming nothing else, lists nothing).
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/profiles/work.yaml"), "applications: []\n");
  EXPECT_NE(r.Err.find("[vessin] INFO removed app=tool path=apps/tool delisted=1\n"),
            std::string::npos)
      << r.Err;
  // Files the state still recorded for the app went with it.
  EXPECT_FALSE(w.recorded("tool.conf"));
  EXPECT_FALSE(w.Sb.exists(w.H + "/tool.conf"));
  EXPECT_TRUE(w.recorded("other.conf"));
}

TEST(RemoveCommand, KeepsAppsNestedInTheDirectory) {
  RepoWorld w(
      {{"apps/tools/app.yaml", "disabled: true\n"}, {"apps/tools/fzf/app.yaml", "name: fzf\n"}});
  RunResult r = w.Sb.run({"remove", "tools"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err,
            "vessin: app \"tools\": apps/tools also holds apps/tools/fzf/app.yaml; move the other "
            "apps out first\n");
  EXPECT_TRUE(w.Sb.exists(w.Repo + "/apps/tools/fzf/app.yaml"));
  EXPECT_EQ(w.git({"status", "--porcelain"}), "");
}

TEST(EditCommands, CommonStartFailures) {
  RepoWorld w({{"apps/bad/app.yaml", "name: bad\nbogus: 1\n"}});
  for (const char* cmd : {"disable", "enable", "remove"}) {
    SCOPED_TRACE(cmd);
    RunResult r = w.Sb.run({cmd, "nope"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "vessin: application \"nope\": not found under " + w.Repo +
                         "/apps (try `vessin add nope`)\n");
    r = w.Sb.run({cmd, "bad"});
    EXPECT_EQ(r.Err, "vessin: load app: yaml: line 2: field bogus not found in type Application\n");
    r = w.Sb.run({cmd});
    EXPECT_EQ(r.Err, "vessin: accepts 1 arg(s), received 0\n");
  }
  EXPECT_FALSE(w.Sb.exists(w.Sb.statePath()));
}

}  // namespace
}  // namespace vessin::e2e
