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
  Sandbox sb;
  std::string repo = sb.root() + "/repo";
  std::string remote = sb.root() + "/remote.git";
  std::string h = sb.home();
  // Leaves of a tree copy and of an archive are recorded one by one.
  std::vector<std::string> declared = {h + "/.tmux/a.conf", h + "/.tmux/b.conf",
                                       h + "/.vim/colors/quiet.vim", h + "/.vimrc",
                                       h + "/opt/pkg/bin/run"};

  PruneWorld() {
    sb.writeFile("repo/machines/box.yaml", "profile: work\nskip: [old]\n");
    sb.writeFile("repo/profiles/work.yaml", "applications: [vim, tmux, old]\n");
    sb.writeFile("repo/apps/vim/app.yaml",
                 "configs:\n    - strategy: copy\n      src: vimrc\n      dst: ~/.vimrc\n"
                 "    - strategy: copy\n      src: vim\n      dst: ~/.vim\n"
                 "    - strategy: unarchive\n      url: http://127.0.0.1:9/pkg.zip\n"
                 "      dst: ~/opt/pkg\n");
    sb.writeFile("repo/apps/vim/vimrc", "set nu\n");
    sb.writeFile("repo/apps/vim/vim/colors/quiet.vim", "hi clear\n");
    sb.writeFile("repo/apps/tmux/app.yaml",
                 "vars:\n    sessions:\n        a: one\n        b: two\n"
                 "configs:\n    - strategy: template\n      src: session.tmpl\n"
                 "      dst: \"~/.tmux/{{ .name }}.conf\"\n"
                 "      for_each:\n          var: sessions\n          key_as: name\n"
                 "          value_as: dir\n");
    sb.writeFile("repo/apps/tmux/session.tmpl", "{{ .dir }}\n");
    sb.writeFile("repo/apps/old/app.yaml",
                 "configs:\n    - strategy: copy\n      src: oldrc\n      dst: ~/.oldrc\n");
    sb.writeFile("repo/apps/old/oldrc", "old\n");
    sb.writeFile("config/vessin/config.yaml", "repo:\n    path: " + repo + "\nmachine: box\n");
    git({"init", "-q", "-b", "main"});
    git({"add", "-A"});
    git({"commit", "-q", "-m", "initial"});
    EXPECT_EQ(sb.runProgram({"git", "init", "-q", "--bare", "-b", "main", remote}).status, 0);
    git({"remote", "add", "origin", remote});
    git({"push", "-q", "-u", "origin", "main"});
  }

  void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", repo});
    RunResult r = sb.runProgram(args);
    EXPECT_EQ(r.status, 0) << args[3] << ": " << r.err;
  }

  // Records every path (made by the test) in the state as written by app.
  void writeState(const std::vector<std::pair<std::string, std::string>>& entries) {
    // A file is recorded as holding what it holds now, as vessin wrote it.
    state::Store store(sb.statePath());
    for (const auto& [path, app] : entries) {
      std::string hash = std::filesystem::is_regular_file(path)
                             ? state::HashBytes(sb.readFile(path))
                             : state::HashBytes(path);
      store.Set(path, state::FileEntry{hash, "copy", app, {}});
    }
    ASSERT_TRUE(store.Save());
  }

  // Declared files exist and are recorded alongside the orphans.
  void writeStateWithOrphans(const std::vector<std::pair<std::string, std::string>>& orphans) {
    std::vector<std::pair<std::string, std::string>> all = orphans;
    for (const std::string& path : declared) {
      sb.writeFile(path, "declared\n");
      all.emplace_back(path, "vim");
    }
    writeState(all);
  }

  std::map<std::string, state::FileEntry> recorded() {
    auto store = state::Load(sb.statePath());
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
  const std::string& h = w.h;
  std::vector<std::string> gone = {h + "/.o1", h + "/.o2", h + "/.o3", h + "/.o4", h + "/.o5"};
  std::vector<std::pair<std::string, std::string>> orphans;
  for (const std::string& p : gone) {
    w.sb.writeFile(p, "x\n");
    orphans.emplace_back(p, "gone");
  }
  w.sb.writeFile(h + "/.oldrc", "old\n");
  orphans.emplace_back(h + "/.oldrc", "old");
  w.writeStateWithOrphans(orphans);

  // Y, yes, n, an empty line, then the input ends for the last two.
  RunResult r = w.sb.run({"prune"}, "Y\nyes\nn\n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::string want = "6 orphan(s):\n";
  for (const auto& [p, app] : orphans)
    want += "  " + p + "  (was managed by " + app + ")\n";
  for (const auto& [p, app] : orphans)
    want += "delete " + p + "? [y/N] ";
  want += "pruned 1, kept 5\n";
  EXPECT_EQ(withoutLog(r.err), want);

  EXPECT_FALSE(w.sb.exists(gone[0]));
  auto files = w.recorded();
  EXPECT_EQ(files.count(gone[0]), 0u);
  for (const auto& [p, app] : std::vector(orphans.begin() + 1, orphans.end())) {
    EXPECT_TRUE(w.sb.exists(p)) << p;
    EXPECT_EQ(files.count(p), 1u) << p;
  }
  EXPECT_EQ(files.size(), 10u);
}

// --yes takes every orphan away without recursing: a directory that took a
// file's place is moved aside whole, a link goes without its target.
TEST(PruneCommand, YesRemovesWithoutRecursing) {
  PruneWorld w;
  const std::string& h = w.h;
  w.sb.writeFile(h + "/.dir/inner", "keep\n");
  std::string target = w.sb.writeFile("target", "t\n");
  ASSERT_EQ(symlink(target.c_str(), (h + "/.link").c_str()), 0);
  w.sb.writeFile(h + "/.oldrc", "old\n");
  w.writeStateWithOrphans({{h + "/.dir", "gone"},
                           {h + "/.link", "gone"},
                           {h + "/.missing", "gone"},
                           {h + "/.oldrc", "old"}});

  RunResult r = w.sb.run({"prune", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want = "4 orphan(s):\n";
  for (const char* p : {".dir  (was managed by gone)", ".link  (was managed by gone)",
                        ".missing  (was managed by gone)", ".oldrc  (was managed by old)"})
    want += "  " + h + "/" + p + "\n";
  EXPECT_EQ(withoutLog(r.err), want + "pruned 4, kept 0\n");
  EXPECT_FALSE(w.sb.exists(h + "/.dir"));
  auto backups = filesEndingIn(h, "/inner");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_NE(backups[0].find("/.dir.vessin-backup-"), std::string::npos) << backups[0];
  EXPECT_NE(r.err.find("moved aside path=" + h + "/.dir backup="), std::string::npos) << r.err;
  EXPECT_FALSE(w.sb.exists(h + "/.link"));
  EXPECT_EQ(w.sb.readFile(target), "t\n");
  EXPECT_FALSE(w.sb.exists(h + "/.oldrc"));
  auto files = w.recorded();
  EXPECT_EQ(files.size(), 5u);
  for (const std::string& p : w.declared)
    EXPECT_EQ(files.count(p), 1u) << p;
}

TEST(PruneCommand, NoOrphansLeavesStateAlone) {
  PruneWorld w;
  w.writeStateWithOrphans({});
  std::string before = w.sb.readFile(w.sb.statePath());
  RunResult r = w.sb.run({"prune"}, "y\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(withoutLog(r.err), "no orphans \u2014 state matches the active machine's profile\n");
  EXPECT_EQ(w.sb.readFile(w.sb.statePath()), before);
}

TEST(PruneCommand, UnreadableInputSavesNothing) {
  PruneWorld w;
  w.sb.writeFile(w.h + "/.o1", "x\n");
  w.writeStateWithOrphans({{w.h + "/.o1", "gone"}});
  std::string before = w.sb.readFile(w.sb.statePath());
  // Standard input is a directory: every read of it fails.
  RunResult r = w.sb.runProgram({"sh", "-c", "exec \"$0\" prune < /", vessinBinary()});
  EXPECT_EQ(r.status, 1);
  std::string tail =
      "delete " + w.h + "/.o1? [y/N] vessin: read prompt: read /dev/stdin: is a directory\n";
  ASSERT_GE(r.err.size(), tail.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
  EXPECT_TRUE(w.sb.exists(w.h + "/.o1"));
  EXPECT_EQ(w.sb.readFile(w.sb.statePath()), before);
}

TEST(PruneCommand, InterruptAtThePromptChangesNothing) {
  PruneWorld w;
  w.sb.writeFile(w.h + "/.o1", "x\n");
  w.writeStateWithOrphans({{w.h + "/.o1", "gone"}});
  std::string before = w.sb.readFile(w.sb.statePath());
  auto [prompted, r] = w.sb.interruptAtPrompt({"prune"}, "delete " + w.h + "/.o1? [y/N] ", false);
  ASSERT_TRUE(prompted) << r.out << r.err;
  EXPECT_EQ(r.status, 130);
  std::string tail = "[y/N] vessin: cancelled\n";
  ASSERT_GE(r.err.size(), tail.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
  EXPECT_TRUE(w.sb.exists(w.h + "/.o1"));
  EXPECT_EQ(w.sb.readFile(w.sb.statePath()), before);
}

// Another holder of the state lock keeps prune from touching anything until
// it lets go.
TEST(PruneCommand, WaitsForTheStateLock) {
  PruneWorld w;
  w.sb.writeFile(w.h + "/.o1", "x\n");
  w.writeStateWithOrphans({{w.h + "/.o1", "gone"}});
  int fd = open((w.sb.statePath() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  std::unique_ptr<Process> p = w.sb.start({"prune", "--yes"});
  // The pull, too, waits for the lock.
  ASSERT_TRUE(p->waitForOutput("waiting for another vessin to finish", 60s));
  EXPECT_FALSE(p->waitForOutput("git pull", 500ms));
  EXPECT_FALSE(p->waitForOutput("orphan(s)", 500ms)) << "prune ran while the lock was held";
  EXPECT_TRUE(w.sb.exists(w.h + "/.o1"));
  close(fd);
  RunResult r = p->wait();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("pruned 1, kept 0\n"), std::string::npos) << r.err;
  EXPECT_FALSE(w.sb.exists(w.h + "/.o1"));
}

}  // namespace
}  // namespace vessin::e2e
