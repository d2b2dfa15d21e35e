// disable, enable and remove through the binary, with real git and a local
// bare remote. On this Debian host the registered managers are apt and
// script; apt-get (and brew, which must not run) are recording fakes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/harness.hpp"
#include "e2e/repo_world.hpp"

namespace vessin::e2e {
namespace {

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
  std::string h = sb.home();

  ToolWorld()
      : RepoWorld({{"profiles/work.yaml", "applications: [tool]\n"},
                   {"apps/tool/app.yaml", kTool},
                   {".gitignore", "*.local\n"}}) {
    for (const char* fake : {"apt-get", "brew"}) {
      sb.addFake(fake,
                 "#!/bin/sh\necho \"$DEBIAN_FRONTEND $*\" >> " + sb.root() + "/" + fake + ".log\n");
    }
    // Lets apt run the same way for a developer who is not root.
    sb.addFake("sudo", "#!/bin/sh\n[ \"$1\" = -E ] && shift\nexec \"$@\"\n");
    sb.writeFile(h + "/tool.conf", "x");
    sb.writeFile(h + "/target.txt", "kept");
    EXPECT_EQ(symlink((h + "/target.txt").c_str(), (h + "/tool.link").c_str()), 0);
    EXPECT_EQ(mkdir((h + "/tool.d").c_str(), 0755), 0);
    sb.writeFile(h + "/tool.full/inside", "x");
    sb.writeFile(h + "/other.conf", "x");
    std::string files;
    for (auto [name, app] :
         std::vector<std::pair<std::string, std::string>>{{"other.conf", "other"},
                                                          {"tool.conf", "tool"},
                                                          {"tool.d", "tool"},
                                                          {"tool.full", "tool"},
                                                          {"tool.gone", "tool"},
                                                          {"tool.link", "tool"}}) {
      files += std::string(files.empty() ? "" : ",\n") + "    \"" + h + "/" + name +
               "\": {\"hash\": \"" + std::string(64, '0') +
               "\", \"strategy\": \"copy\", \"source_app\": \"" + app +
               "\", \"applied_at\": \"2026-12-01T10:00:00Z\"}";
    }
    sb.writeFile(sb.statePath(),
                 "{\n  \"schema_version\": 1,\n  \"files\": {\n" + files + "\n  }\n}");
  }

  std::string fakeLog(const std::string& fake) const {
    return sb.exists(sb.root() + "/" + fake + ".log") ? sb.readFile(fake + ".log") : "";
  }
  bool recorded(const std::string& name) const {
    return sb.readFile(sb.statePath()).find("\"" + h + "/" + name + "\"") != std::string::npos;
  }
};

TEST(DisableCommand, UninstallsRemovesFilesAndMarksTheApp) {
  ToolWorld w;
  RunResult r = w.sb.run({"disable", "tool"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(w.fakeLog("apt-get"), "noninteractive remove -y tool-pkg tool-extra\n");
  EXPECT_EQ(w.fakeLog("brew"), "");  // brew is not registered on this host

  for (const char* gone : {"tool.conf", "tool.link", "tool.d"})
    EXPECT_FALSE(w.sb.exists(w.h + "/" + gone)) << gone;
  EXPECT_EQ(w.sb.readFile(w.h + "/target.txt"), "kept");
  EXPECT_TRUE(w.sb.exists(w.h + "/tool.full/inside"));
  EXPECT_TRUE(w.sb.exists(w.h + "/other.conf"));
  for (const char* name : {"tool.conf", "tool.link", "tool.d", "tool.gone"})
    EXPECT_FALSE(w.recorded(name)) << name;
  EXPECT_TRUE(w.recorded("tool.full"));
  EXPECT_TRUE(w.recorded("other.conf"));

  EXPECT_NE(r.err.find("[vessin] WARN remove config failed path=" + w.h +
                       "/tool.full err=\"remove " + w.h + "/tool.full: directory not empty\"\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("tool.gone"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[vessin] INFO disabled app=tool configs_removed=4\n"), std::string::npos)
      << r.err;

  EXPECT_EQ(w.sb.readFile(w.repo + "/apps/tool/app.yaml"), kToolDisabled);
  EXPECT_EQ(w.git({"show", "--name-only", "--format=%s", "HEAD"}),
            "disable tool\n\napps/tool/app.yaml\n");
  EXPECT_EQ(w.remoteLog(), "disable tool\ninit\n");

  // A second disable does nothing at all.
  std::string state = w.sb.readFile(w.sb.statePath());
  r = w.sb.run({"disable", "tool"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "[vessin] INFO already disabled app=tool\n");
  EXPECT_EQ(w.fakeLog("apt-get"), "noninteractive remove -y tool-pkg tool-extra\n");
  EXPECT_EQ(w.sb.readFile(w.sb.statePath()), state);
  EXPECT_EQ(w.log(), "disable tool\ninit\n");
}

TEST(DisableCommand, FailedUninstallWarnsAndFailedCommitSaysStateChanged) {
  ToolWorld w;
  w.sb.addFake("apt-get", "#!/bin/sh\necho 'E: locked' >&2\nexit 100\n");
  w.sb.writeFile(w.repo + "/.git/hooks/pre-commit", "#!/bin/sh\nexit 1\n", 0755);
  RunResult r = w.sb.run({"disable", "tool", "--no-push"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[vessin] WARN uninstall reported errors; continuing pm=apt err=\"apt-get "
                       "remove [tool-pkg tool-extra]: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\nvessin: git commit (state changes already applied): git commit: "),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(w.recorded("tool.conf"));
  EXPECT_FALSE(w.sb.exists(w.h + "/tool.conf"));
  EXPECT_EQ(w.sb.readFile(w.repo + "/apps/tool/app.yaml"), kToolDisabled);
  EXPECT_EQ(w.log(), "init\n");
}

// Packages another enabled app still declares stay installed; so does git,
// which vessin itself runs. A disabled app's declarations do not count.
TEST(DisableCommand, KeepsPackagesOthersStillNeed) {
  ToolWorld w;
  w.sb.writeFile(w.repo + "/apps/tool/app.yaml",
                 "name: tool\ninstall:\n  apt:\n    packages: [git, tool-pkg, jq, curl]\n");
  w.sb.writeFile(w.repo + "/apps/shell/tools/app.yaml",
                 "name: tools\ninstall:\n  apt:\n    packages: [jq]\n");
  w.sb.writeFile(w.repo + "/apps/web/app.yaml",
                 "name: web\ndisabled: true\ninstall:\n  apt:\n    packages: [curl]\n");
  w.git({"add", "-A"});
  w.git({"commit", "-q", "-m", "apps"});
  RunResult r = w.sb.run({"disable", "tool", "--no-push"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(w.fakeLog("apt-get"), "noninteractive remove -y tool-pkg curl\n");
  EXPECT_NE(r.err.find("[vessin] INFO package kept: another enabled app declares it pm=apt "
                       "package=jq app=tools\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[vessin] WARN not removing a package vessin needs; uninstall it by hand "
                       "if you must pm=apt package=git\n"),
            std::string::npos)
      << r.err;
}

TEST(EnableCommand, DropsTheKey) {
  ToolWorld w;
  w.sb.writeFile(w.repo + "/apps/tool/app.yaml", kToolDisabled);
  w.git({"commit", "-q", "-am", "off"});
  RunResult r = w.sb.run({"enable", "tool", "--no-push"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Enabling what disable wrote gives back the original bytes.
  EXPECT_EQ(w.sb.readFile(w.repo + "/apps/tool/app.yaml"), kTool);
  EXPECT_EQ(w.log(), "enable tool\noff\ninit\n");
  EXPECT_EQ(w.remoteLog(), "init\n");
  EXPECT_NE(r.err.find("[vessin] INFO enabled app=tool next=\"run `vessin apply` to re-install + "
                       "materialize configs\"\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(w.fakeLog("apt-get"), "");

  // disabled: false counts as enabled: nothing is written.
  w.sb.writeFile(w.repo + "/apps/tool/app.yaml", "name: tool\ndisabled: false\n");
  r = w.sb.run({"enable", "tool"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "[vessin] INFO already enabled app=tool\n");
  EXPECT_EQ(w.sb.readFile(w.repo + "/apps/tool/app.yaml"), "name: tool\ndisabled: false\n");
  EXPECT_EQ(w.log(), "enable tool\noff\ninit\n");
}

TEST(RemoveCommand, RefusesEnabledAndDeletesDisabled) {
  ToolWorld w;
  RunResult r = w.sb.run({"remove", "tool"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vessin: app \"tool\" is not disabled; run `vessin disable tool` first\n");
  EXPECT_TRUE(w.sb.exists(w.repo + "/apps/tool/app.yaml"));

  w.sb.writeFile(w.repo + "/apps/tool/app.yaml", kToolDisabled);
  w.git({"commit", "-q", "-am", "off"});
  w.sb.writeFile(w.repo + "/apps/tool/secret.local", "ignored by git");
  r = w.sb.run({"remove", "tool"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(w.sb.exists(w.repo + "/apps/tool"));
  EXPECT_EQ(w.git({"show", "--name-status", "--format=%s", "HEAD"}),
            "remove tool\n\nD\tapps/tool/app.yaml\nM\tprofiles/work.yaml\n");
  EXPECT_EQ(w.remoteLog(), "remove tool\noff\ninit\n");
  EXPECT_EQ(w.git({"status", "--porcelain"}), "");
  // The profile no longer names the app (and, naming nothing else, lists nothing).
  EXPECT_EQ(w.sb.readFile(w.repo + "/profiles/work.yaml"), "applications: []\n");
  EXPECT_NE(r.err.find("[vessin] INFO removed app=tool path=apps/tool delisted=1\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(w.recorded("tool.conf"));  // remove leaves the state alone
}

TEST(RemoveCommand, KeepsAppsNestedInTheDirectory) {
  RepoWorld w(
      {{"apps/tools/app.yaml", "disabled: true\n"}, {"apps/tools/fzf/app.yaml", "name: fzf\n"}});
  RunResult r = w.sb.run({"remove", "tools"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "vessin: app \"tools\": apps/tools also holds apps/tools/fzf/app.yaml; move the other "
            "apps out first\n");
  EXPECT_TRUE(w.sb.exists(w.repo + "/apps/tools/fzf/app.yaml"));
  EXPECT_EQ(w.git({"status", "--porcelain"}), "");
}

TEST(EditCommands, CommonStartFailures) {
  RepoWorld w({{"apps/bad/app.yaml", "name: bad\nbogus: 1\n"}});
  for (const char* cmd : {"disable", "enable", "remove"}) {
    SCOPED_TRACE(cmd);
    RunResult r = w.sb.run({cmd, "nope"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vessin: application \"nope\": not found under " + w.repo +
                         "/apps (try `vessin add nope`)\n");
    r = w.sb.run({cmd, "bad"});
    EXPECT_EQ(r.err, "vessin: load app: yaml: line 2: field bogus not found in type Application\n");
    r = w.sb.run({cmd});
    EXPECT_EQ(r.err, "vessin: accepts 1 arg(s), received 0\n");
  }
  EXPECT_FALSE(w.sb.exists(w.sb.statePath()));
}

}  // namespace
}  // namespace vessin::e2e
