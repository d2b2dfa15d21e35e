#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/workstation.hpp"
#include "state/hash.hpp"
#include "state/state.hpp"

namespace vessin::e2e {
namespace {

using namespace std::chrono_literals;

// A repository whose machine declares ~/.vimrc, a tree copied to ~/.vim, an
// archive unpacked below ~/opt/pkg and, through a for_each item,
// ~/.tmux/a.conf and ~/.tmux/b.conf; the app "old" is listed by the profile
// but skipped by the machine. The state records whatever a test asks for.
struct PruneWorld {
  Sandbox Sb;
  std::string Repo = Sb.root() + "/repo";
  std::string Remote = Sb.root() + "/remote.git";
  std::string H = Sb.home();
  // Leaves of a tree copy and of an archive are recorded one by one.
  std::vector<std::string> Declared = {H + "/.tmux/a.conf", H + "/.tmux/b.conf",
                                       H + "/.vim/colors/quiet.vim", H + "/.vimrc",
                                       H + "/opt/pkg/bin/run"};

  PruneWorld() {
    Sb.writeFile("repo/machines/box.yaml", "profile: work\nskip: [old]\n");
    Sb.writeFile("repo/profiles/work.yaml", "applications: [vim, tmux, old]\n");
    Sb.writeFile("repo/apps/vim/app.yaml",
                 "configs:\n    - strategy: copy\n      src: vimrc\n      dst: ~/.vimrc\n"
                 "    - strategy: copy\n      src: vim\n      dst: ~/.vim\n"
                 "    - strategy: unarchive\n      url: http://127.0.0.1:9/pkg.zip\n"
                 "      dst: ~/opt/pkg\n");
    Sb.writeFile("repo/apps/vim/vimrc", "set nu\n");
    Sb.writeFile("repo/apps/vim/vim/colors/quiet.vim", "hi clear\n");
    Sb.writeFile("repo/apps/tmux/app.yaml",
                 "vars:\n    sessions:\n        a: one\n        b: two\n"
                 "configs:\n    - strategy: template\n      src: session.tmpl\n"
                 "      dst: \"~/.tmux/{{ .name }}.conf\"\n"
                 "      for_each:\n          var: sessions\n          key_as: name\n"
                 "          value_as: dir\n");
    Sb.writeFile("repo/apps/tmux/session.tmpl", "{{ .dir }}\n");
    Sb.writeFile("repo/apps/old/app.yaml",
                 "configs:\n    - strategy: copy\n      src: oldrc\n      dst: ~/.oldrc\n");
    Sb.writeFile("repo/apps/old/oldrc", "old\n");
    Sb.writeFile("config/vessin/config.yaml", "repo:\n    path: " + Repo + "\nmachine: box\n");
    git({"init", "-q", "-b", "main"});
    git({"add", "-A"});
    git({"commit", "-q", "-m", "initial"});
    EXPECT_EQ(Sb.runProgram({"git", "init", "-q", "--bare", "-b", "main", Remote}).Status, 0);
    git({"remote", "add", "origin", Remote});
    git({"push", "-q", "-u", "origin", "main"});
  }

  void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", Repo});
    RunResult r = Sb.runProgram(args);
    EXPECT_EQ(r.Status, 0) << args[3] << ": " << r.Err;
  }

  // Records every path (made by the test) in the state as written by app.
  void writeState(const std::vector<std::pair<std::string, std::string>>& entries) {
    // A file is recorded as holding what it holds now, as vessin wrote it.
    state::Store store(Sb.statePath());
    for (const auto& [path, app] : entries) {
      std::string hash = std::filesystem::is_regular_file(path)
                             ? state::HashBytes(Sb.readFile(path))
                             : state::HashBytes(path);
      store.Set(path, state::FileEntry{hash, "copy", app, {}});
    }
    ASSERT_TRUE(store.Save());
  }

  // Declared files exist and are recorded alongside the orphans.
  void writeStateWithOrphans(const std::vector<std::pair<std::string, std::string>>& orphans) {
    std::vector<std::pair<std::string, std::string>> all = orphans;
    for (const std::string& path : Declared) {
      Sb.writeFile(path, "declared\n");
      all.emplace_back(path, "vim");
    }
    writeState(all);
  }

  std::map<std::string, state::FileEntry> recorded() {
    auto store = state::Load(Sb.statePath());
    EXPECT_TRUE(store) << store.error().message();
    return store ? (*store)->Files() : std::map<std::string, state::FileEntry>{};
  }
};

// Standard error without the log records (the pull of the repository).
std::string withoutLog(const std::string& err) {
  std::string out;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(start, 9, "[vessin] ") != 0) out += err.substr(start, end - start);
    start = end;
  }
  return out;
}

TEST(PruneCommand, AnswersDecideEachOrphan) {
  PruneWorld w;
  const std::string& h = w.H;
  std::vector<std::string> gone = {h + "/.o1", h + "/.o2", h + "/.o3", h + "/.o4", h + "/.o5"};
  std::vector<std::pair<std::string, std::string>> orphans;
  for (const std::string& p : gone) {
    w.Sb.writeFile(p, "x\n");
    orphans.emplace_back(p, "gone");
  }
  w.Sb.writeFile(h + "/.oldrc", "old\n");
  orphans.emplace_back(h + "/.oldrc", "old");
  w.writeStateWithOrphans(orphans);

  // Y, YeS (either word, any case), n, an empty line, then the input ends
  // for the last two.
  RunResult r = w.Sb.run({"prune"}, "Y\nYeS\nn\n\n");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "");
  std::string want = "6 orphan(s):\n";
  for (const auto& [p, app] : orphans)
    want += "  " + p + "  (was managed by " + app + ")\n";
  for (const auto& [p, app] : orphans)
    want += "delete " + p + "? [y/N] ";
  want += "pruned 2, kept 4\n";
  EXPECT_EQ(withoutLog(r.Err), want);

  auto files = w.recorded();
  for (const std::string& p : {gone[0], gone[1]}) {
    EXPECT_FALSE(w.Sb.exists(p)) << p;
    EXPECT_EQ(files.count(p), 0u) << p;
  }
  for (const auto& [p, app] : std::vector(orphans.begin() + 2, orphans.end())) {
    EXPECT_TRUE(w.Sb.exists(p)) << p;
    EXPECT_EQ(files.count(p), 1u) << p;
  }
  EXPECT_EQ(files.size(), 9u);
}

// --yes takes every orphan away without recursing: a directory that took a
// file's place is moved aside whole, a link goes without its target.
TEST(PruneCommand, YesRemovesWithoutRecursing) {
  PruneWorld w;
  const std::string& h = w.H;
  w.Sb.writeFile(h + "/.dir/inner", "keep\n");
  std::string target = w.Sb.writeFile("target", "t\n");
  ASSERT_EQ(symlink(target.c_str(), (h + "/.link").c_str()), 0);
  w.Sb.writeFile(h + "/.oldrc", "old\n");
  w.writeStateWithOrphans({{h + "/.dir", "gone"},
                           {h + "/.link", "gone"},
                           {h + "/.missing", "gone"},
                           {h + "/.oldrc", "old"}});

  RunResult r = w.Sb.run({"prune", "--yes"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  std::string want = "4 orphan(s):\n";
  for (const char* p : {".dir  (was managed by gone)", ".link  (was managed by gone)",
                        ".missing  (was managed by gone)", ".oldrc  (was managed by old)"})
    want += "  " + h + "/" + p + "\n";
  EXPECT_EQ(withoutLog(r.Err), want + "pruned 4, kept 0\n");
  EXPECT_FALSE(w.Sb.exists(h + "/.dir"));
  auto backups = filesEndingIn(h, "/inner");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_NE(backups[0].find("/.dir.vessin-backup-"), std::string::npos) << backups[0];
  EXPECT_NE(r.Err.find("moved aside path=" + h + "/.dir backup="), std::string::npos) << r.Err;
  EXPECT_FALSE(w.Sb.exists(h + "/.link"));
  EXPECT_EQ(w.Sb.readFile(target), "t\n");
  EXPECT_FALSE(w.Sb.exists(h + "/.oldrc"));
  auto files = w.recorded();
  EXPECT_EQ(files.size(), 5u);
  for (const std::string& p : w.Declared)
    EXPECT_EQ(files.count(p), 1u) << p;
}

TEST(PruneCommand, NoOrphansLeavesStateAlone) {
  PruneWorld w;
  w.writeStateWithOrphans({});
  std::string before = w.Sb.readFile(w.Sb.statePath());
  RunResult r = w.Sb.run({"prune"}, "y\n");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(withoutLog(r.Err), "no orphans \u2014 state matches the active machine's profile\n");
  EXPECT_EQ(w.Sb.readFile(w.Sb.statePath()), before);
}

TEST(PruneCommand, UnreadableInputSavesNothing) {
  PruneWorld w;
  w.Sb.writeFile(w.H + "/.o1", "x\n");
  w.writeStateWithOrphans({{w.H + "/.o1", "gone"}});
  std::string before = w.Sb.readFile(w.Sb.statePath());
  // Standard input is a directory: every read of it fails.
  RunResult r = w.Sb.runProgram({"sh", "-c", "exec \"$0\" prune < /", vessinBinary()});
  EXPECT_EQ(r.Status, 1);
  std::string tail =
      "delete " + w.H + "/.o1? [y/N] vessin: read prompt: read /dev/stdin: is a directory\n";
  ASSERT_GE(r.Err.size(), tail.size()) << r.Err;
  EXPECT_EQ(r.Err.substr(r.Err.size() - tail.size()), tail);
  EXPECT_TRUE(w.Sb.exists(w.H + "/.o1"));
  EXPECT_EQ(w.Sb.readFile(w.Sb.statePath()), before);
}

TEST(PruneCommand, InterruptAtThePromptChangesNothing) {
  PruneWorld w;
  w.Sb.writeFile(w.H + "/.o1", "x\n");
  w.writeStateWithOrphans({{w.H + "/.o1", "gone"}});
  std::string before = w.Sb.readFile(w.Sb.statePath());
  auto [prompted, r] = w.Sb.interruptAtPrompt({"prune"}, "delete " + w.H + "/.o1? [y/N] ", false);
  ASSERT_TRUE(prompted) << r.Out << r.Err;
  EXPECT_EQ(r.Status, 130);
  std::string tail = "[y/N] vessin: cancelled\n";
  ASSERT_GE(r.Err.size(), tail.size()) << r.Err;
  EXPECT_EQ(r.Err.substr(r.Err.size() - tail.size()), tail);
  EXPECT_TRUE(w.Sb.exists(w.H + "/.o1"));
  EXPECT_EQ(w.Sb.readFile(w.Sb.statePath()), before);
}

// Another holder of the state lock keeps prune from touching anything until
// it lets go.
TEST(PruneCommand, WaitsForTheStateLock) {
  PruneWorld w;
  w.Sb.writeFile(w.H + "/.o1", "x\n");
  w.writeStateWithOrphans({{w.H + "/.o1", "gone"}});
  int fd = open((w.Sb.statePath() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  std::unique_ptr<Process> p = w.Sb.start({"prune", "--yes"});
  // The pull, too, waits for the lock.
  ASSERT_TRUE(p->waitForOutput("waiting for another vessin to finish", 60s));
  EXPECT_FALSE(p->waitForOutput("git pull", 500ms));
  EXPECT_FALSE(p->waitForOutput("orphan(s)", 500ms)) << "prune ran while the lock was held";
  EXPECT_TRUE(w.Sb.exists(w.H + "/.o1"));
  close(fd);
  RunResult r = p->wait();
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Err.find("pruned 1, kept 0\n"), std::string::npos) << r.Err;
  EXPECT_FALSE(w.Sb.exists(w.H + "/.o1"));
}

}  // namespace
}  // namespace vessin::e2e
