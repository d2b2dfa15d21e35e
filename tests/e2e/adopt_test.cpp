// adopt through the binary: files from the sandbox HOME taken into a
// repository cloned from a local bare remote, real git for commit and push.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/harness.hpp"
#include "e2e/repo_world.hpp"

namespace vessin::e2e {
namespace {

const char* const kProfile =
    "# Work profile\n"
    "name: work\n"
    "applications:\n"
    "    - zsh # the shell\n";

const char* const kZsh =
    "# The shell.\n"
    "name: zsh\n"
    "configs:\n"
    "    # the rc file\n"
    "    - strategy: copy\n"
    "      src: zshrc\n"
    "      dst: ~/.zshrc\n"
    "handlers:\n"
    "    reload: {run: 'true'}\n";

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every status row of the report, without the header.
std::vector<std::string> statusRows(const RunResult& r) {
  std::vector<std::string> rows;
  std::size_t pos = 0;
  while (pos < r.Out.size()) {
    std::size_t nl = r.Out.find('\n', pos);
    std::string line = r.Out.substr(pos, nl - pos);
    if (line.rfind("  ", 0) == 0) rows.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return rows;
}

struct AdoptWorld : RepoWorld {
  AdoptWorld()
      : RepoWorld({{"profiles/work.yaml", kProfile},
                   {"apps/shell/zsh/app.yaml", kZsh},
                   {"apps/shell/zsh/zshrc", "rc\n"}}) {}
  std::string home() const { return Sb.home(); }
};

TEST(AdoptCommand, FileDirectoryExecutableAndPrivateFile) {
  AdoptWorld w;
  const std::string h = w.home();
  w.Sb.writeFile("home/.tmux.conf", "set -g mouse on\n");
  w.Sb.writeFile("home/.config/nvim/init.lua", "require('x')\n");
  w.Sb.writeFile("home/.config/nvim/lua/x.lua", "return {}\n");
  w.Sb.writeFile("home/bin/deploy.sh", "#!/bin/sh\necho hi\n", 0755);
  w.Sb.writeFile("home/.notes", "private\n", 0600);
  w.Sb.writeFile("home/.zshenv", "export A=1\n");

  RunResult r = w.Sb.run({"adopt", "~/.tmux.conf", h + "/.config/nvim", h + "/bin/deploy.sh",
                          h + "/.notes", "--no-push"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.log(), "adopt tmux, nvim, deploy, notes\ninit\n");
  EXPECT_EQ(w.remoteLog(), "init\n");
  EXPECT_EQ(w.git({"status", "--porcelain"}), "");
  EXPECT_EQ(w.git({"show", "--name-only", "--format=", "HEAD"}),
            "apps/deploy/app.yaml\napps/deploy/files/deploy.sh\napps/notes/app.yaml\n"
            "apps/notes/files/notes\napps/nvim/app.yaml\napps/nvim/files/nvim/init.lua\n"
            "apps/nvim/files/nvim/lua/x.lua\napps/tmux/app.yaml\napps/tmux/files/tmux.conf\n"
            "profiles/work.yaml\n");
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/tmux/app.yaml"),
            "name: tmux\nconfigs:\n    - strategy: copy\n      src: files/tmux.conf\n"
            "      dst: ~/.tmux.conf\n");
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/notes/app.yaml"),
            "name: notes\nconfigs:\n    - strategy: copy\n      src: files/notes\n"
            "      dst: ~/.notes\n      mode: \"0600\"\n");
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/tmux/files/tmux.conf"), "set -g mouse on\n");
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/nvim/files/nvim/lua/x.lua"), "return {}\n");
  EXPECT_EQ(w.git({"ls-files", "-s", "apps/deploy/files/deploy.sh"}).substr(0, 6), "100755");
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/profiles/work.yaml"),
            std::string(kProfile) + "    - tmux\n    - nvim\n    - deploy\n    - notes\n");

  // Into an existing application, comments and layout kept; this one pushes.
  r = w.Sb.run({"adopt", "~/.zshenv", "--app", "zsh"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/shell/zsh/app.yaml"),
            "# The shell.\n"
            "name: zsh\n"
            "configs:\n"
            "    # the rc file\n"
            "    - strategy: copy\n"
            "      src: zshrc\n"
            "      dst: ~/.zshrc\n"
            "    - strategy: copy\n"
            "      src: files/zshenv\n"
            "      dst: ~/.zshenv\n"
            "handlers:\n"
            "    reload: {run: 'true'}\n");
  EXPECT_EQ(w.remoteLog(), "adopt zsh\nadopt tmux, nvim, deploy, notes\ninit\n");
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/profiles/work.yaml"),
            std::string(kProfile) + "    - tmux\n    - nvim\n    - deploy\n    - notes\n");

  // Status says ok for every adopted file at once.
  r = w.Sb.run({"status"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  std::vector<std::string> rows = statusRows(r);
  ASSERT_EQ(rows.size(), 6u) << r.Out;
  for (const auto& row : rows)
    EXPECT_EQ(row.rfind("  ok ", 0), 0u) << row;
  EXPECT_NE(r.Out.find(h + "/.config/nvim/lua/x.lua"), std::string::npos) << r.Out;

  // An apply afterwards has nothing to change: adopt recorded what apply would write.
  w.Sb.writeFile("home/.zshrc", "rc\n");
  r = w.Sb.run({"apply", "--no-pull", "--force"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Err.find("changed=1 errors=0"), std::string::npos) << r.Err;  // ~/.zshrc only
  EXPECT_EQ(modeOf(h + "/.notes"), 0600u);
  EXPECT_EQ(modeOf(h + "/bin/deploy.sh"), 0755u);
  EXPECT_EQ(w.Sb.readFile(h + "/.config/nvim/init.lua"), "require('x')\n");
}

TEST(AdoptCommand, SymlinkAndTemplate) {
  AdoptWorld w;
  const std::string h = w.home();
  w.Sb.writeFile("home/.gitconfig", "[user]\n    name = me\n");
  w.Sb.writeFile("home/.inputrc", "set bell-style none\n");
  RunResult r = w.Sb.run({"adopt", "~/.gitconfig", "--template", "--no-push"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  r = w.Sb.run({"adopt", "~/.inputrc", "--symlink", "--no-push"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/gitconfig/app.yaml"),
            "name: gitconfig\nconfigs:\n    - strategy: template\n"
            "      src: files/gitconfig.tmpl\n      dst: ~/.gitconfig\n");
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/gitconfig/files/gitconfig.tmpl"),
            "[user]\n    name = me\n");
  char target[4096] = {};
  ASSERT_GT(readlink((h + "/.inputrc").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), w.Repo + "/apps/inputrc/files/inputrc");
  EXPECT_EQ(w.Sb.readFile(h + "/.inputrc"), "set bell-style none\n");

  r = w.Sb.run({"status"});
  std::vector<std::string> rows = statusRows(r);
  ASSERT_EQ(rows.size(), 2u) << r.Out;
  for (const auto& row : rows)
    EXPECT_EQ(row.rfind("  ok ", 0), 0u) << row;
  r = w.Sb.run({"apply", "--no-pull", "--only", "gitconfig,inputrc"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Err.find("changed=0 errors=0"), std::string::npos) << r.Err;
}

TEST(AdoptCommand, Refusals) {
  AdoptWorld w;
  const std::string h = w.home();
  w.Sb.writeFile("outside.conf", "x\n");
  w.Sb.writeFile("home/.zshrc", "rc\n");
  w.Sb.writeFile("home/.ssh/id_ed25519",
                 "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n"
                 "-----END OPENSSH PRIVATE KEY-----\n",
                 0600);
  w.Sb.writeFile("home/.gnupg/secret.asc", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n", 0600);
  w.Sb.writeFile("home/.aws/credentials", "[default]\n");
  w.Sb.writeFile("home/.netrc", "machine x\n");
  w.Sb.writeFile("home/.config/gh/github_token", "abc\n");
  w.Sb.writeFile("home/.recorded", "r\n");
  w.Sb.writeFile("home/tree/ok.txt", "fine\n");
  w.Sb.writeFile("home/.tmpl-me", "{{ .x }}\n");
  ASSERT_EQ(mkfifo((h + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((h + "/tree/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/etc/hostname", (h + "/.link").c_str()), 0);
  w.Sb.writeFile("state/vessin/state.json",
                 "{\"schema_version\": 1, \"last_applied\": {\"profile\": \"\", \"timestamp\": "
                 "\"0001-01-01T00:00:00Z\", \"success\": false}, \"files\": {\"" +
                     h + "/.recorded\": {\"hash\": \"00\", \"strategy\": \"copy\", " +
                     "\"source_app\": \"misc\", \"applied_at\": \"2026-12-01T10:00:00Z\"}}}\n");
  const std::string stateBefore = w.Sb.readFile(w.Sb.statePath());

  const std::string secretHint = "keep secrets out of the repository: adopt it with --template";
  const struct {
    std::vector<std::string> Args;
    std::string Want;  // a part of the message after "vessin: adopt <path>: "
  } cases[] = {
      {{w.Sb.root() + "/outside.conf"}, "it is outside the home directory " + h},
      {{"~/../outside.conf"}, "it is outside the home directory " + h},
      {{"~/.zshrc"}, "it is already managed: app zsh declares " + h + "/.zshrc"},
      {{"~/.recorded"},
       "it is already managed: the state records " + h + "/.recorded for app misc"},
      {{"~/pipe"}, "it is a named pipe"},
      {{"~/tree"}, "it holds a named pipe (" + h + "/tree/fifo)"},
      {{"~/.link"}, "it is a symbolic link; adopt what it points to"},
      {{"~/.ssh/id_ed25519"}, "looks like a credential (a \"OPENSSH PRIVATE KEY\" header)"},
      {{"~/.gnupg"}, "looks like a credential (a \"PGP PRIVATE KEY BLOCK\" header)"},
      {{"~/.aws/credentials"}, "(the name credentials matches *credentials*); " + secretHint},
      {{"~/.netrc"}, "looks like a credential (the name .netrc)"},
      {{"~/.config/gh/github_token"}, "matches *token*"},
      {{"~/.tmpl-me", "--template"}, "it contains \"{{\""},
      {{"~/tree", "--template"}, "--template takes single files, not directories"},
      {{"~/missing"}, "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args[0]);
    std::vector<std::string> args{"adopt"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    args.push_back("--no-push");
    RunResult r = w.Sb.run(args);
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find("vessin: adopt " + c.Args[0] + ": "), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find(c.Want), std::string::npos) << r.Err;
  }
  // A refusal among several paths stops them all before anything is written.
  RunResult r = w.Sb.run({"adopt", "~/tree/ok.txt", "~/.netrc", "--no-push"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(w.log(), "init\n");
  EXPECT_EQ(w.git({"status", "--porcelain"}), "");
  EXPECT_EQ(w.Sb.readFile(w.Sb.statePath()), stateBefore);

  // --allow-secret takes a credential in anyway, with the mode it had.
  r = w.Sb.run({"adopt", "~/.netrc", "--allow-secret", "--no-push"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.log(), "adopt netrc\ninit\n");
}

TEST(EditCommand, ScriptedEditorAppliesCommitsAndPushes) {
  AdoptWorld w;
  const std::string h = w.home();
  w.Sb.writeFile("home/.tmux.conf", "set -g mouse on\n");
  w.Sb.writeFile("home/.gitconfig", "[user]\n");
  ASSERT_EQ(w.Sb.run({"adopt", "~/.tmux.conf", "--no-push"}).Status, 0);
  ASSERT_EQ(w.Sb.run({"adopt", "~/.gitconfig", "--template", "--no-push"}).Status, 0);
  const std::string log = w.Sb.root() + "/editor.log";
  w.Sb.addFake("append-editor",
               "#!/bin/sh\necho \"$1\" >> " + log + "\necho 'set -g base-index 1' >> \"$1\"\n");
  w.Sb.addFake("failing-editor", "#!/bin/sh\necho junk >> \"$1\"\nexit 3\n");
  w.Sb.addFake("idle-editor", "#!/bin/sh\ntrue\n");
  w.Sb.setEnv("VISUAL", std::nullopt);

  // A failing editor applies and commits nothing, whatever it wrote.
  w.Sb.setEnv("EDITOR", "failing-editor");
  RunResult r = w.Sb.run({"edit", "~/.tmux.conf"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("vessin: editor \"failing-editor\" exited with status 3; nothing applied"),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(w.Sb.readFile(h + "/.tmux.conf"), "set -g mouse on\n");
  w.git({"checkout", "--", "."});

  // An unchanged source: nothing to do.
  w.Sb.setEnv("EDITOR", "idle-editor");
  r = w.Sb.run({"edit", "~/.tmux.conf"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Err.find("source unchanged; nothing to apply"), std::string::npos) << r.Err;

  // The editor gets the repository source; the change is applied, committed and pushed.
  w.Sb.setEnv("EDITOR", "append-editor");
  r = w.Sb.run({"edit", h + "/.tmux.conf"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.readFile(log), w.Repo + "/apps/tmux/files/tmux.conf\n");
  EXPECT_EQ(w.Sb.readFile(h + "/.tmux.conf"), "set -g mouse on\nset -g base-index 1\n");
  EXPECT_EQ(w.remoteLog(), "edit tmux\nadopt gitconfig\nadopt tmux\ninit\n");
  EXPECT_EQ(w.git({"status", "--porcelain"}), "");
  r = w.Sb.run({"status"});
  for (const auto& row : statusRows(r))
    EXPECT_EQ(row.rfind("  ok ", 0), 0u) << row;

  // A template item opens the template; --no-apply only edits.
  r = w.Sb.run({"edit", "~/.gitconfig", "--no-apply"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/gitconfig/files/gitconfig.tmpl"),
            "[user]\nset -g base-index 1\n");
  EXPECT_EQ(w.Sb.readFile(h + "/.gitconfig"), "[user]\n");
  EXPECT_EQ(w.log(), "edit tmux\nadopt gitconfig\nadopt tmux\ninit\n");
  EXPECT_EQ(w.git({"status", "--porcelain"}), " M apps/gitconfig/files/gitconfig.tmpl\n");

  // Paths that are not managed have no source.
  r = w.Sb.run({"edit", "~/.unknown"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(
      r.Err.find("vessin: " + h + "/.unknown is not declared by any application in " + w.Repo),
      std::string::npos)
      << r.Err;
}

}  // namespace
}  // namespace vessin::e2e
