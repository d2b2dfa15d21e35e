/*
 * Drives the fix command with scripted answers in a sandbox that holds a git repository, a bare
 * remote and a hand-written state file. FixWorld builds all of it without drift; a test then edits
 * or removes files in the home directory so that they no longer match their recorded hashes, runs
 * fix, and checks the printed session, the repository, the remote and the saved state. The
 * expected hashes come from the same state::HashBytes that filled the state file, so the tests pin
 * the behaviour and not particular digests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e/harness.hpp"
#include "e2e/workstation.hpp"
#include "state/hash.hpp"
#include "state/state.hpp"

namespace vessin::e2e {
namespace {

// Half a second later than the applied_at of the entries, where 10:00 at +01:00 is 09:00 UTC. The
// gap lets a test tell an entry that was stamped anew from one left as it was.
const char* const kLastApplied = "2026-12-01T09:00:00.5Z";

// A configuration repository checked out from a bare remote, with a few
// materialised files recorded in the state exactly as they were written.
struct FixWorld {
  // Declared first because the initialisers of the paths below call it, and Entries in turn needs
  // H. Reordering these members would use them before they are constructed.
  Sandbox Sb;
  std::string Repo = Sb.root() + "/repo";
  std::string Remote = Sb.root() + "/remote.git";
  std::string H = Sb.home();

  // One recorded file. App goes into the state as it stands, even where the repository has no such
  // application, as with "ghost".
  struct Entry {
    std::string Dst, Content, Strategy, App;
  };
  // Sorted by path, which is also the order in which the long session below expects its prompts.
  // The scripted answers there depend on it, so a new entry shifts them.
  std::vector<Entry> Entries = {
      {H + "/.gitconfig", "[user]\n", "copy", "git"},
      {H + "/.orphan", "o\n", "copy", "ghost"},
      {H + "/.tmplfile", "t\n", "template", "git"},
      {H + "/.vimrc", "set nu\n", "copy", "vim"},
      {H + "/.zshrc.d/03-git-aliases.zsh", "alias g=git\n", "copy", "git"},
      {H + "/.zz", "z\n", "copy", "vim"},
  };

  FixWorld() {
    Sb.writeFile("repo/machines/box.yaml", "profile: work\n");
    Sb.writeFile("repo/profiles/work.yaml", "applications: [git, vim]\n");
    // The third item names only a directory to drop into, while its recorded destination is
    // 03-git-aliases.zsh. A back-port therefore has to find its way from that name back to
    // files/aliases.zsh.tmpl.
    Sb.writeFile("repo/apps/git/app.yaml",
                 "configs:\n"
                 "    - strategy: copy\n      src: gitconfig\n      dst: ~/.gitconfig\n"
                 "    - strategy: template\n      src: t.tmpl\n      dst: ~/.tmplfile\n"
                 "    - strategy: copy\n      src: files/aliases.zsh.tmpl\n"
                 "      drop_in:\n          dir: ~/.zshrc.d\n");
    Sb.writeFile("repo/apps/vim/app.yaml",
                 "configs:\n"
                 "    - strategy: copy\n      src: vimrc\n      dst: ~/.vimrc\n"
                 "    - strategy: copy\n      src: zz\n      dst: ~/.zz\n");
    // Home files, repository sources and recorded hashes all start from the same contents, so
    // whatever drift a test sees is its own doing.
    for (const Entry& e : Entries) {
      Sb.writeFile(e.Dst, e.Content);
    }
    Sb.writeFile("repo/apps/git/gitconfig", "[user]\n");
    Sb.writeFile("repo/apps/git/t.tmpl", "t\n");
    Sb.writeFile("repo/apps/git/files/aliases.zsh.tmpl", "alias g=git\n");
    Sb.writeFile("repo/apps/vim/vimrc", "set nu\n");
    Sb.writeFile("repo/apps/vim/zz", "z\n");
    Sb.writeFile("config/vessin/config.yaml", "repo:\n    path: " + Repo + "\nmachine: box\n");
    git({"init", "-q", "-b", "main"});
    git({"add", "-A"});
    git({"commit", "-q", "-m", "initial"});
    // The remote has to exist before the push, and -u makes origin/main the upstream, so that a
    // later push needs no arguments and remoteHead has a branch to read.
    ok({"git", "init", "-q", "--bare", "-b", "main", Remote});
    git({"remote", "add", "origin", Remote});
    git({"push", "-q", "-u", "origin", "main"});
    writeState();
  }

  // Returns void because ASSERT_EQ expands to a return without a value. A failure leaves only this
  // function; the constructor carries on.
  void ok(const std::vector<std::string>& argv) {
    RunResult r = Sb.runProgram(argv);
    ASSERT_EQ(r.Status, 0) << argv[0] << " " << argv[1] << ": " << r.Err;
  }
  std::string git(std::vector<std::string> args) {
    // After the insertion args[3] is the git subcommand, which the failure message prints, so
    // callers must pass at least one argument.
    args.insert(args.begin(), {"git", "-C", Repo});
    RunResult r = Sb.runProgram(args);
    EXPECT_EQ(r.Status, 0) << args[3] << ": " << r.Err;
    return r.Out;
  }
  // Keeps git's trailing line feed, as git() does, so the two results can be compared directly.
  std::string remoteHead() { return Sb.runProgram({"git", "-C", Remote, "rev-parse", "main"}).Out; }

  // Builds the JSON by plain concatenation with no escaping, so paths and names must not contain
  // quotes or backslashes. The layout differs from the program's own, which lets a test see from
  // the bytes whether the file was saved again.
  void writeState() {
    std::string files;
    for (const Entry& e : Entries) {
      if (!files.empty()) files += ",\n";
      files += "    \"" + e.Dst + R"(": {"hash": ")" + state::HashBytes(e.Content) +
               R"(", "strategy": ")" + e.Strategy + R"(", "source_app": ")" + e.App +
               R"(", "applied_at": "2026-12-01T10:00:00+01:00"})";
    }
    Sb.writeFile("state/vessin/state.json",
                 "{\n  \"schema_version\": 1,\n  \"last_applied\": {\"profile\": \"work\", "
                 "\"timestamp\": \"" +
                     std::string(kLastApplied) + "\", \"success\": true},\n  \"files\": {\n" +
                     files + "\n  }\n}");
  }

  std::unique_ptr<state::Store> loadState() {
    auto store = state::Load(Sb.statePath());
    EXPECT_TRUE(store) << store.error().message();
    // A failed load is already reported above; the empty store merely keeps the caller's pointer
    // valid.
    return store ? std::move(*store) : std::make_unique<state::Store>();
  }
};

// The drift report shows just the first 12 characters of a hash.
std::string shortHash(const std::string& content) {
  return state::HashBytes(content).substr(0, 12);
}

// An empty onDisk stands for a missing file, so this helper cannot describe a file that exists but
// is empty.
std::string block(const std::string& dst, const std::string& app, const std::string& strategy,
                  const std::string& recorded, const std::string& onDisk) {
  return "\ndrift: " + dst + "\n  app:       " + app + "\n  strategy:  " + strategy +
         "\n  recorded:  " + shortHash(recorded) +
         "\n  on-disk:   " + (onDisk.empty() ? "(file missing)" : shortHash(onDisk)) + "\n";
}

// Has no line feed at its end. Piped answers are not echoed, so in the expected output the reply
// follows on the same line.
const char* const kAsk = "  [g]it / [m]achine / [s]kip / [q]uit > ";

TEST(FixCommand, NoDriftLeavesStateAlone) {
  FixWorld w;
  std::string before = w.Sb.readFile(w.Sb.statePath());
  // The answer is there only in case a prompt appears. With no drift it goes unused, and the state
  // must stay the same byte for byte.
  RunResult r = w.Sb.run({"fix"}, "g\n");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "no drift detected\n");
  EXPECT_EQ(w.Sb.readFile(w.Sb.statePath()), before);
}

// Two back-ports, each kind of refusal, a skip and a quit in one session:
// one commit of both sources, pushed unless --no-push.
TEST(FixCommand, MachineAnswersMakeOneCommit) {
  for (bool noPush : {true, false}) {
    SCOPED_TRACE(noPush ? "--no-push" : "push");
    // Each pass needs a fresh world, because the run commits to the repository and rewrites the
    // state.
    FixWorld w;
    const std::string& h = w.H;
    w.Sb.writeFile(h + "/.gitconfig", "[user]\n  name = me\n");
    w.Sb.writeFile(h + "/.orphan", "o2\n");
    w.Sb.writeFile(h + "/.tmplfile", "t2\n");
    w.Sb.writeFile(h + "/.vimrc", "set nonu\n");
    w.Sb.writeFile(h + "/.zshrc.d/03-git-aliases.zsh", "alias gs='git status'\n");
    w.Sb.writeFile(h + "/.zz", "zz\n");
    std::string remoteBefore = w.remoteHead();
    std::vector<std::string> args = {"fix"};
    if (noPush) args.emplace_back("--no-push");

    // The answers run as follows: "what" is rejected and asked again, " M " is taken as m for
    // .gitconfig despite blanks and case, m is refused for .orphan, "machine" is refused for the
    // template, the empty line skips .vimrc, m back-ports the aliases and q quits at .zz.
    RunResult r = w.Sb.run(args, "what\n M \nm\nmachine\n\nm\nq\n");
    ASSERT_EQ(r.Status, 0) << r.Err;
    std::string ask = kAsk;
    EXPECT_EQ(r.Out,
              "6 drifted file(s)\n" +
                  block(h + "/.gitconfig", "git", "copy", "[user]\n", "[user]\n  name = me\n") +
                  ask + "  unrecognized choice; want g/m/s/q\n" + ask +
                  "  -> updated apps/git/gitconfig; staging for commit\n" +
                  block(h + "/.orphan", "ghost", "copy", "o\n", "o2\n") + ask +
                  "  -> can't resolve src (application \"ghost\": not found under " + w.Repo +
                  "/apps (try `vessin add ghost`)); skipping\n" +
                  block(h + "/.tmplfile", "git", "template", "t\n", "t2\n") + ask +
                  "  -> machine choice not supported for template; skipping\n" +
                  block(h + "/.vimrc", "vim", "copy", "set nu\n", "set nonu\n") + ask +
                  "  -> skipped\n" +
                  block(h + "/.zshrc.d/03-git-aliases.zsh", "git", "copy", "alias g=git\n",
                        "alias gs='git status'\n") +
                  ask + "  -> updated apps/git/files/aliases.zsh.tmpl; staging for commit\n" +
                  block(h + "/.zz", "vim", "copy", "z\n", "zz\n") + ask + "quit\n");

    EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/git/gitconfig"), "[user]\n  name = me\n");
    EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/git/files/aliases.zsh.tmpl"),
              "alias gs='git status'\n");
    EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/vim/vimrc"), "set nu\n");
    // The two successful back-ports share one commit; refused and skipped files do not count
    // towards its "2 file(s)".
    EXPECT_EQ(w.git({"log", "--format=%s"}), "fix: back-port machine drift (2 file(s))\ninitial\n");
    EXPECT_EQ(w.git({"show", "--name-only", "--format="}),
              "apps/git/files/aliases.zsh.tmpl\napps/git/gitconfig\n");
    // Nothing may be left staged or modified once the commit is made.
    EXPECT_EQ(w.git({"status", "--porcelain"}), "");
    if (noPush) {
      EXPECT_EQ(w.remoteHead(), remoteBefore);
    } else {
      // The remote must have received exactly the local commit.
      EXPECT_EQ(w.remoteHead(), w.git({"rev-parse", "HEAD"}));
    }

    auto store = w.loadState();
    auto git = store->Get(h + "/.gitconfig");
    ASSERT_TRUE(git);
    EXPECT_EQ(git->Hash, state::HashBytes("[user]\n  name = me\n"));
    EXPECT_EQ(git->Strategy, "copy");
    EXPECT_EQ(git->SourceApp, "git");
    // The entry takes the time of the last apply instead of keeping its own, which was half a
    // second earlier.
    EXPECT_EQ(git->AppliedAt, store->LastApplied().Timestamp);
    // The skipped file keeps its old hash, so its edit still differs from the record.
    EXPECT_EQ(store->Get(h + "/.vimrc")->Hash, state::HashBytes("set nu\n"));
    // Refusing, skipping and quitting drop no entries.
    EXPECT_EQ(store->Files().size(), 6u);
  }
}

TEST(FixCommand, RefusedPushKeepsTheCommit) {
  FixWorld w;
  // A pre-receive hook that exits non-zero makes git reject the push. It needs the executable bit,
  // since git ignores hooks without it.
  w.Sb.writeFile(w.Remote + "/hooks/pre-receive", "#!/bin/sh\nexit 1\n", 0755);
  w.Sb.writeFile(w.H + "/.vimrc", "set nonu\n");
  std::string remoteBefore = w.remoteHead();
  RunResult r = w.Sb.run({"fix"}, "m\n");
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("WARN git push failed; commit landed locally \u2014 push manually err="),
            std::string::npos)
      << r.Err;
  std::string last = "vessin: git push (commit landed; retry: git -C " + w.Repo + " push): ";
  EXPECT_NE(r.Err.find("\n" + last), std::string::npos) << r.Err;
  EXPECT_EQ(w.git({"log", "--format=%s"}), "fix: back-port machine drift (1 file(s))\ninitial\n");
  EXPECT_EQ(w.remoteHead(), remoteBefore);
  // The state is saved even though the command exits with 1: the commit holds the new contents,
  // and the record has to agree with it.
  EXPECT_EQ(w.loadState()->Get(w.H + "/.vimrc")->Hash, state::HashBytes("set nonu\n"));
}

// Answer g clears the way for the repository's version; the hand edit is
// moved aside, never deleted.
TEST(FixCommand, GitAnswerMovesTheEditAside) {
  FixWorld w;
  w.Sb.writeFile(w.H + "/.gitconfig", "local\n");
  RunResult r = w.Sb.run({"fix"}, "g\n");
  ASSERT_EQ(r.Status, 0) << r.Err;
  auto backups = filesEndingIn(w.H, "");
  std::string backup;
  // The end of the backup's name is not known beforehand, so it is found by its fixed part and
  // then spliced into the expected output.
  for (const std::string& b : backups) {
    if (b.find("/.gitconfig.vessin-backup-") != std::string::npos) backup = b;
  }
  ASSERT_FALSE(backup.empty());
  EXPECT_EQ(w.Sb.readFile(backup), "local\n");
  EXPECT_EQ(r.Out, "1 drifted file(s)\n" +
                       block(w.H + "/.gitconfig", "git", "copy", "[user]\n", "local\n") + kAsk +
                       "  -> moved aside to " + backup +
                       "; will re-create on next `vessin apply`\n"
                       "\nrun `vessin apply` to re-create files removed by [g]it choices\n");
  EXPECT_NE(r.Err.find("moved aside path=" + w.H + "/.gitconfig backup=" + backup),
            std::string::npos)
      << r.Err;
  // The file and its entry go together; an entry left behind would record a file that is no longer
  // there.
  EXPECT_FALSE(w.Sb.exists(w.H + "/.gitconfig"));
  EXPECT_FALSE(w.loadState()->Get(w.H + "/.gitconfig"));
  EXPECT_EQ(w.git({"log", "--format=%s"}), "initial\n");

  // The next apply writes the repository's version again and records it.
  RunResult applied = w.Sb.run({"apply", "--configs-only"});
  ASSERT_EQ(applied.Status, 0) << applied.Err;
  EXPECT_EQ(w.Sb.readFile(w.H + "/.gitconfig"), "[user]\n");
  auto entry = w.loadState()->Get(w.H + "/.gitconfig");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Hash, state::HashBytes("[user]\n"));
}

TEST(FixCommand, EndOfInputQuitsAndSaves) {
  FixWorld w;
  // Removing the file takes the "(file missing)" branch of the report, and the empty input then
  // acts like the answer q.
  ASSERT_EQ(unlink((w.H + "/.vimrc").c_str()), 0);
  std::string before = w.Sb.readFile(w.Sb.statePath());
  RunResult r = w.Sb.run({"fix"}, "");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "1 drifted file(s)\n" + block(w.H + "/.vimrc", "vim", "copy", "set nu\n", "") +
                       kAsk + "quit\n");
  // Saved in the program's own layout, with every entry kept.
  std::string after = w.Sb.readFile(w.Sb.statePath());
  // Quitting still saves, so the bytes differ from the hand-written layout although all six
  // entries remain.
  EXPECT_NE(after, before);
  EXPECT_EQ(w.loadState()->Files().size(), 6u);
}

TEST(FixCommand, InterruptAtThePromptChangesNothing) {
  FixWorld w;
  w.Sb.writeFile(w.H + "/.vimrc", "set nonu\n");
  std::string before = w.Sb.readFile(w.Sb.statePath());
  auto [prompted, r] = w.Sb.interruptAtPrompt({"fix"}, kAsk, true);
  ASSERT_TRUE(prompted) << r.Out << r.Err;
  // 130 is the shell convention of 128 plus the signal number, here 2 for SIGINT.
  EXPECT_EQ(r.Status, 130);
  // Cuts out the last line: the search starts before the final line feed. If there is no earlier
  // one, npos + 1 wraps to 0 and the whole text is compared.
  EXPECT_EQ(r.Err.substr(r.Err.rfind('\n', r.Err.size() - 2) + 1), "vessin: cancelled\n") << r.Err;
  EXPECT_EQ(w.Sb.readFile(w.Sb.statePath()), before);
  EXPECT_EQ(w.Sb.readFile(w.H + "/.vimrc"), "set nonu\n");
  EXPECT_EQ(w.git({"log", "--format=%s"}), "initial\n");
}

TEST(FixCommand, MissingFileBackPortFailsWithoutSaving) {
  FixWorld w;
  ASSERT_EQ(unlink((w.H + "/.gitconfig").c_str()), 0);
  std::string before = w.Sb.readFile(w.Sb.statePath());
  // Back-porting has to read the home file, which is gone. The error ends the command before the
  // source, the commit history or the state is touched.
  RunResult r = w.Sb.run({"fix"}, "m\n");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "vessin: read " + w.H + "/.gitconfig: open " + w.H +
                       "/.gitconfig: no such file or directory\n");
  EXPECT_EQ(w.Sb.readFile(w.Sb.statePath()), before);
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/git/gitconfig"), "[user]\n");
  EXPECT_EQ(w.git({"log", "--format=%s"}), "initial\n");
}

}  // namespace
}  // namespace vessin::e2e
