// Nothing a user wrote is lost and nothing that went wrong is hidden: every
// command that takes a recorded file away moves a hand edit aside, restore
// brings it back, every failed node is reported, declared modes hold, and a
// secret store is set up only when something uses it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/repo_world.hpp"

namespace vessin::e2e {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
    n++;
  return n;
}

// The lines of text that start with prefix.
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
    start = end + 1;
  }
  return out;
}

unsigned permissions(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in dir that are backups of name.
std::vector<std::string> backupsOf(const std::string& dir, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.rfind(name + ".vessin-backup-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

const std::vector<std::string> kApply{"apply", "--configs-only", "--no-pull"};

// A hand edit of a recorded file survives every command that takes the file
// away, as a backup named in one warning, and restore puts it back; a file
// that took its place meanwhile is itself moved aside, not lost.
TEST(KeepWork, HandEditsSurviveAsBackupsAndRestoreBringsThemBack) {
  struct Case {
    const char* Name;
    std::function<void(RepoWorld&)> Prepare;
    std::vector<std::string> Args;
    std::string Input;
  } cases[] = {
      {"disable", {}, {"disable", "a", "--yes", "--no-push"}, ""},
      {"prune",
       [](RepoWorld& w) { w.Sb.writeFile(w.Repo + "/profiles/work.yaml", "applications: [b]\n"); },
       {"prune", "--yes", "--no-pull"},
       ""},
      {"fix g", {}, {"fix"}, "g\n"},
      {"remove",
       [](RepoWorld& w) {
         // Disabled by hand: the state still records the app's file.
         w.Sb.writeFile(w.Repo + "/apps/a/app.yaml",
                        "disabled: true\nconfigs:\n    - strategy: copy\n      src: f\n"
                        "      dst: ~/a.conf\n");
         w.git({"commit", "-q", "-am", "off"});
       },
       {"remove", "a", "--no-push"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RepoWorld w(
        {{"profiles/work.yaml", "applications: [a, b]\n"},
         {"apps/a/app.yaml", "configs:\n    - strategy: copy\n      src: f\n      dst: ~/a.conf\n"},
         {"apps/a/f", "repo\n"},
         {"apps/b/app.yaml", "configs:\n    - strategy: copy\n      src: f\n      dst: ~/b.conf\n"},
         {"apps/b/f", "b\n"}});
    std::string dst = w.Sb.home() + "/a.conf";
    ASSERT_EQ(w.Sb.run(kApply).Status, 0);
    w.Sb.writeFile(dst, "mine\n");
    if (c.Prepare) c.Prepare(w);

    RunResult r = w.Sb.run(c.Args, c.Input);
    ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_FALSE(w.Sb.exists(dst));
    auto backups = backupsOf(w.Sb.home(), "a.conf");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(w.Sb.readFile(backups[0]), "mine\n");
    EXPECT_EQ(countOf(r.Err, "WARN file changed since vessin wrote it; moved aside path=" + dst +
                                 " backup=" + backups[0] + "\n"),
              1)
        << r.Err;

    // Something new sits there now: restore keeps it as a backup of its own.
    w.Sb.writeFile(dst, "newer\n");
    r = w.Sb.run({"restore", dst});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(w.Sb.readFile(dst), "mine\n");
    backups = backupsOf(w.Sb.home(), "a.conf");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(w.Sb.readFile(backups[0]), "newer\n");
    EXPECT_TRUE(contains(r.Out, "restored " + dst + " from ")) << r.Out;
    r = w.Sb.run({"restore", "--list"});
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Out.rfind(backups[0] + "  (of " + dst + ", ", 0), 0u) << r.Out;
  }
}

// Backups list newest first; restoring what is already in place keeps no
// duplicate; a path without backups is an error.
TEST(KeepWork, RestoreListsNewestFirst) {
  Sandbox sb;
  std::string dst = sb.writeFile("home/x", "now\n");
  sb.writeFile("home/x.vessin-backup-1700000000", "old\n");
  sb.writeFile("home/x.vessin-backup-1800000000000000000", "new\n");
  sb.writeFile("home/xy.vessin-backup-1900000000", "other file\n");
  RunResult r = sb.run({"restore", "--list", dst});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, dst + ".vessin-backup-1800000000000000000  (of " + dst +
                       ", 2027-01-15 08:00:00Z)\n" + dst + ".vessin-backup-1700000000  (of " + dst +
                       ", 2023-11-14 22:13:20Z)\n");
  sb.writeFile("home/x", "new\n");
  r = sb.run({"restore", dst});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(sb.readFile(dst), "new\n");
  EXPECT_EQ(backupsOf(sb.home(), "x").size(), 1u);  // the same content was not kept twice
  r = sb.run({"restore", sb.home() + "/none"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "vessin: no backup of " + sb.home() + "/none\n");
}

// Three hand-edited files give three error lines in graph order and errors=3.
TEST(KeepWork, EveryFailedNodeIsReported) {
  RepoWorld w(
      {{"profiles/work.yaml", "applications: [a, b, c]\n"},
       {"apps/a/app.yaml", "configs:\n    - strategy: copy\n      src: f\n      dst: ~/a\n"},
       {"apps/b/app.yaml", "configs:\n    - strategy: copy\n      src: f\n      dst: ~/b\n"},
       {"apps/c/app.yaml", "configs:\n    - strategy: copy\n      src: f\n      dst: ~/c\n"},
       {"apps/a/f", "a\n"},
       {"apps/b/f", "b\n"},
       {"apps/c/f", "c\n"}});
  ASSERT_EQ(w.Sb.run(kApply).Status, 0);
  for (const char* f : {"a", "b", "c"})
    w.Sb.writeFile(w.Sb.home() + "/" + f, "edited\n");
  RunResult r = w.Sb.run(kApply);
  EXPECT_EQ(r.Status, 1);
  std::vector<std::string> errors = linesStarting(r.Err, "[vessin] ERROR config node");
  ASSERT_EQ(errors.size(), 3u) << r.Err;
  for (int i = 0; i < 3; i++) {
    std::string app(1, static_cast<char>('a' + i));
    EXPECT_EQ(errors[i], "[vessin] ERROR config node \"config:" + app +
                             "[0]\": refusing to overwrite locally-modified " + w.Sb.home() + "/" +
                             app + " (re-run with --force)");
  }
  EXPECT_TRUE(contains(r.Err, " errors=3\n")) << r.Err;
  EXPECT_EQ(linesStarting(r.Err, "vessin: ").back(), "vessin: 3 nodes failed");
}

// --keep-going runs what does not depend on a failure and names what it
// skipped; without it, no later level starts.
TEST(KeepWork, KeepGoingSkipsOnlyDependents) {
  RepoWorld w(
      {{"profiles/work.yaml", "applications: [bad, dep, inst]\n"},
       {"apps/bad/app.yaml", "configs:\n    - strategy: copy\n      src: f\n      dst: ~/bad\n"},
       {"apps/bad/f", "bad\n"},
       {"apps/dep/app.yaml",
        "install:\n    apt:\n        packages: [nothere]\n"
        "configs:\n    - strategy: copy\n      src: f\n      dst: ~/dep\n"},
       {"apps/dep/f", "dep\n"},
       {"apps/inst/app.yaml",
        "install:\n    script:\n        run: \"true\"\n"
        "configs:\n    - strategy: copy\n      src: f\n      dst: ~/inst\n"},
       {"apps/inst/f", "inst\n"}});
  w.Sb.addFake("apt-get", "#!/bin/sh\necho 'E: no such package' >&2\nexit 100\n");
  w.Sb.addFake("sudo",
               "#!/bin/sh\n[ \"$1\" = -E ] && shift\n[ \"$1\" = -v ] && exit 0\nexec \"$@\"\n");
  ASSERT_EQ(w.Sb.run({"apply", "--configs-only", "--no-pull", "--only", "bad"}).Status, 0);
  w.Sb.writeFile(w.Sb.home() + "/bad", "edited\n");

  RunResult r = w.Sb.run({"apply", "--no-pull"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_FALSE(w.Sb.exists(w.Sb.home() + "/inst")) << "a later level ran";

  r = w.Sb.run({"apply", "--no-pull", "--keep-going"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(w.Sb.readFile(w.Sb.home() + "/inst"), "inst\n");
  EXPECT_FALSE(w.Sb.exists(w.Sb.home() + "/dep"));
  EXPECT_EQ(
      linesStarting(r.Err, "[vessin] WARN config:dep[0] skipped"),
      std::vector<std::string>{"[vessin] WARN config:dep[0] skipped (depends on install:apt)"})
      << r.Err;
  EXPECT_EQ(linesStarting(r.Err, "[vessin] ERROR config node").size(), 1u) << r.Err;
  EXPECT_EQ(linesStarting(r.Err, "[vessin] ERROR install via apt").size(), 1u) << r.Err;
  EXPECT_TRUE(contains(r.Err, " errors=2 skipped=1\n")) << r.Err;
  EXPECT_EQ(linesStarting(r.Err, "vessin: ").back(), "vessin: 2 nodes failed");
}

// Declared modes come back on every apply (status and fix see the drift);
// undeclared copies keep the source's executable bit; a file holding a secret
// is private, and a file the user made stricter stays so.
TEST(KeepWork, ModesArePartOfTheDesiredState) {
  RepoWorld w(
      {{"profiles/work.yaml", "applications: [m]\n"},
       {"apps/m/app.yaml",
        "vars:\n    token:\n        secret:\n            provider: env\n"
        "            ref: E2E_TOKEN\n"
        "configs:\n"
        "    - strategy: copy\n      src: conf\n      dst: ~/declared\n      mode: \"0640\"\n"
        "    - strategy: copy\n      src: tool\n      dst: ~/tool\n"
        "    - strategy: copy\n      src: bin\n      dst: ~/bin\n"
        "    - strategy: template\n      src: secret.tmpl\n      dst: ~/.private/token\n"
        "    - strategy: template\n      src: plain.tmpl\n      dst: ~/plain\n"},
       {"apps/m/conf", "c\n"},
       {"apps/m/bin/run", "#!/bin/sh\n"},
       {"apps/m/bin/README", "docs\n"},
       {"apps/m/secret.tmpl", "token={{ resolve .token }}\n"},
       {"apps/m/plain.tmpl", "v1\n"}});
  w.Sb.writeFile(w.Repo + "/apps/m/tool", "#!/bin/sh\n", 0755);
  ::chmod((w.Repo + "/apps/m/bin/run").c_str(), 0755);
  w.Sb.setEnv("E2E_TOKEN", "s3cret");
  std::string h = w.Sb.home();
  RunResult r = w.Sb.run(kApply);
  ASSERT_EQ(r.Status, 0) << r.Err;
  struct Want {
    std::string Path;
    unsigned Mode;
  };
  for (const Want& c : std::vector<Want>{{"declared", 0640},
                                         {"tool", 0755},
                                         {"bin/run", 0755},
                                         {"bin/README", 0644},
                                         {".private/token", 0600},
                                         {".private", 0700},
                                         {"plain", 0644}}) {
    EXPECT_EQ(permissions(h + "/" + c.Path), c.Mode) << c.Path;
  }
  EXPECT_EQ(w.Sb.readFile(h + "/.private/token"), "token=s3cret\n");

  // A changed mode is drift of its own; fix g sets it back.
  ::chmod((h + "/declared").c_str(), 0600);
  r = w.Sb.run({"status"});
  EXPECT_TRUE(contains(r.Out, "  mode      " + h + "/declared")) << r.Out;
  EXPECT_EQ(w.Sb.run({"status", "--count"}).Out, "1\n");
  r = w.Sb.run({"fix"}, "g\n");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(contains(r.Out, "  -> mode set to 0640\n")) << r.Out;
  EXPECT_EQ(permissions(h + "/declared"), 0640u);
  EXPECT_EQ(w.Sb.readFile(h + "/declared"), "c\n");

  // apply restores it too: one chmod, counted as a change; then nothing.
  ::chmod((h + "/declared").c_str(), 0666);
  r = w.Sb.run(kApply);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(permissions(h + "/declared"), 0640u);
  EXPECT_TRUE(contains(r.Err, " changed=1 errors=0")) << r.Err;
  EXPECT_TRUE(contains(w.Sb.run(kApply).Err, " changed=0 errors=0"));

  // A file the user made stricter keeps its bits when rewritten.
  ::chmod((h + "/plain").c_str(), 0600);
  w.Sb.writeFile(w.Repo + "/apps/m/plain.tmpl", "v2\n");
  ASSERT_EQ(w.Sb.run(kApply).Status, 0);
  EXPECT_EQ(w.Sb.readFile(h + "/plain"), "v2\n");
  EXPECT_EQ(permissions(h + "/plain"), 0600u);
}

// The provider preflight names a secret store only when an application uses
// it: in its variables, an install script or a template.
TEST(KeepWork, SecretStoreOnlyWhenReferenced) {
  struct Case {
    const char* Name;
    std::string App;
    std::string Tmpl;
    bool Provider;
  } cases[] = {
      {"none", "configs:\n    - strategy: template\n      src: t\n      dst: ~/t\n", "x\n", false},
      {"variables",
       "vars:\n    k:\n        secret:\n            provider: 1password\n"
       "            ref: op://v/i/f\n"
       "configs:\n    - strategy: template\n      src: t\n      dst: ~/t\n",
       "{{ resolve .k }}\n", true},
      {"script", "install:\n    script:\n        run: op read op://v/i/f > /dev/null\n", "", true},
      {"template", "configs:\n    - strategy: template\n      src: t\n      dst: ~/t\n",
       "# token: op://v/i/f\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RepoWorld w({{"profiles/work.yaml", "applications: [a]\n"},
                 {"apps/a/app.yaml", c.App},
                 {"apps/a/t", c.Tmpl}});
    RunResult r = w.Sb.run({"plan"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(contains(r.Err, "provider preflight: would install providers=[1password]"),
              c.Provider)
        << r.Err;
  }
}

}  // namespace
}  // namespace vessin::e2e
