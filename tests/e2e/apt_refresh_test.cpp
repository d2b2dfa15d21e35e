// A failed package-index refresh right after a signing key and a source list
// were written, through the binary. Every tool the apt manager starts is a
// stand-in: source lists and keys bound for /etc/apt land in a directory of
// the sandbox instead, so nothing here writes under /etc/apt.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "e2e/harness.hpp"
#include "e2e/repo_world.hpp"

namespace vessin::e2e {
namespace {

struct AptWorld : RepoWorld {
  std::string Etc = Sb.root() + "/etc-apt";  // where /etc/apt/<dir>/<file> lands
  std::string Key = Sb.root() + "/keyrings/tool.gpg";
  std::string Calls = Sb.root() + "/calls.log";

  AptWorld() : RepoWorld({{"profiles/work.yaml", "applications: [tool]\n"}}) {
    Sb.writeFile(Repo + "/apps/tool/app.yaml",
                 "name: tool\ninstall:\n    apt:\n        packages: [tool-pkg]\n        keys:\n"
                 "            - url: https://keys.example.invalid/tool.asc\n              path: " +
                     Key +
                     "\n        repos:\n            - name: vessin-e2e-tool\n              uri: "
                     "https://deb.example.invalid\n              suite: stable\n              "
                     "key_path: " +
                     Key + "\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "tool"});
    const std::string rec = R"(echo "$(basename "$0") $*" >> )" + Calls + "\n";
    // Paths under /etc/apt are mapped into the sandbox; any other runs for real.
    const std::string map =
        "map() { case \"$1\" in /etc/apt/*) d=" + Etc +
        "/$(basename \"$(dirname \"$1\")\"); /bin/mkdir -p \"$d\"; echo \"$d/$(basename "
        "\"$1\")\" ;; *) echo \"$1\" ;; esac; }\n";
    Sb.addFake("tee", "#!/bin/sh\n" + rec + map + "exec /usr/bin/tee \"$(map \"$1\")\"\n");
    Sb.addFake("rm", "#!/bin/sh\n" + rec + map +
                         "for a in \"$@\"; do case \"$a\" in -*) ;; *) /bin/rm -rf -- \"$(map "
                         "\"$a\")\" ;; esac; done\n");
    Sb.addFake("mkdir",
               "#!/bin/sh\ncase \"$*\" in *'/etc/apt'*) exit 0 ;; esac\n"
               "exec /bin/mkdir \"$@\"\n");
    Sb.writeFile("keyrings/.keep", "");
    Sb.addFake("curl", "#!/bin/sh\n" + rec + "echo 'fake key'\n");
    Sb.addFake("gpg", "#!/bin/sh\ncat\n");
    Sb.addFake("sudo",
               "#!/bin/sh\nwhile [ \"${1#-}\" != \"$1\" ]; do shift; done\n"
               "[ $# -eq 0 ] || exec \"$@\"\n");
    // The refresh fails while the marker exists and the tool's key is in
    // place (the secret store's own refresh, earlier in the run, succeeds).
    Sb.addFake("apt-get", "#!/bin/sh\n" + rec + "if [ \"$1\" = update ] && [ -e " + Sb.root() +
                              "/fail-update ] && [ -e " + Key +
                              " ]; then echo 'E: mirror down' >&2; exit 100; fi\n");
  }
};

TEST(AptRefresh, FailedUpdateIsRetriedByTheNextRun) {
  AptWorld w;
  const std::string list = w.Etc + "/sources.list.d/vessin-e2e-tool.list";
  w.Sb.writeFile("fail-update", "");
  RunResult r = w.Sb.run({"apply", "--no-pull"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("apt-get update: "), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("WARN apt-get update failed; removed the keys and source lists this run "
                       "wrote so the next run writes them and refreshes again"),
            std::string::npos)
      << r.Err;
  // Both are gone again: the next run cannot take them for current.
  EXPECT_FALSE(w.Sb.exists(w.Key));
  EXPECT_FALSE(w.Sb.exists(list));
  EXPECT_NE(w.Sb.readFile(w.Calls).find("rm -f -- " + w.Key +
                                        " /etc/apt/sources.list.d/vessin-e2e-tool.list\n"),
            std::string::npos)
      << w.Sb.readFile(w.Calls);
  EXPECT_EQ(w.Sb.readFile(w.Calls).find("apt-get install -y -- tool-pkg"), std::string::npos);

  // The mirror is back: the next run writes both again, refreshes and installs.
  std::remove((w.Sb.root() + "/fail-update").c_str());
  std::remove(w.Calls.c_str());
  r = w.Sb.run({"apply", "--no-pull"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.readFile(w.Key), "fake key\n");
  EXPECT_NE(w.Sb.readFile(list).find(" https://deb.example.invalid stable\n"), std::string::npos);
  const std::string log = w.Sb.readFile(w.Calls);
  EXPECT_NE(log.find("curl -fsSL https://keys.example.invalid/tool.asc"), std::string::npos) << log;
  EXPECT_NE(log.find("apt-get update\napt-get install -y -- tool-pkg\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace vessin::e2e
