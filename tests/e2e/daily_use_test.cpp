// What a new user runs into in the first days: editors that save by renaming,
// a state file moved by the user configuration, dry runs, links that are
// already right, drop-ins whose number moves, removing an application,
// checkouts without a reachable remote, and complex constants in templates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/repo_world.hpp"
#include "e2e/workstation.hpp"

namespace vessin::e2e {
namespace {

constexpr auto npos = std::string::npos;

// The search restarts one character after each hit, so overlapping matches count separately: "aa"
// is found twice in "aaa". The callers use it to pin a message to an exact number of appearances,
// which a plain find cannot do.
int count(const std::string& s, const std::string& text) {
  int n = 0;
  for (auto p = s.find(text); p != npos; p = s.find(text, p + 1))
    n++;
  return n;
}

// Cuts the run summary out of stderr, so that a search for " changed=2 " cannot match in some
// other log line. Without a summary the result is empty, and the caller's search then fails and
// prints the whole of stderr.
std::string summaryLine(const std::string& err) {
  std::size_t at = err.find("vessin: run ");
  if (at == npos) return "";
  std::size_t end = err.find('\n', at);
  // The second argument of substr is a length, hence end - at. A summary that ends the text
  // without a newline is taken up to the end.
  return err.substr(at, end == npos ? npos : end - at);
}

// The file names in a directory, in order.
std::vector<std::string> namesIn(const std::string& dir) {
  // The order is the one treeOf iterates in. The drop-in test compares whole vectors, so both an
  // extra file and a missing one make it fail.
  std::vector<std::string> out;
  for (const auto& [rel, body] : treeOf(dir))
    out.push_back(rel);
  return out;
}

const char* const kApplyOffline[] = {"apply", "--configs-only", "--no-pull"};
// Builds a new vector on each call, ready to pass to Sandbox::run.
std::vector<std::string> applyOffline() {
  return {std::begin(kApplyOffline), std::end(kApplyOffline)};
}

// Applies three files, spoils each in a different way, then follows them through status, fix and a
// second apply. The first apply matters: drift is judged against what it recorded.
TEST(DailyUse, EditorSavesAreDriftForStatusAndFix) {
  RepoWorld w({{"profiles/work.yaml", "applications: [shell]\n"},
               {"apps/shell/app.yaml",
                "configs:\n"
                "    - strategy: symlink\n      src: zshrc\n      dst: ~/.zshrc\n"
                "    - strategy: copy\n      src: inputrc\n      dst: ~/.inputrc\n"
                "    - strategy: copy\n      src: profile\n      dst: ~/.profile\n"},
               {"apps/shell/zshrc", "zsh\n"},
               {"apps/shell/inputrc", "set bell-style none\n"},
               {"apps/shell/profile", "p\n"}});
  RunResult r = w.Sb.run({"apply", "--configs-only"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  const std::string h = w.Sb.home();
  // Saved the way sed -i saves: a new file renamed over the link.
  std::string fresh = w.Sb.writeFile("home/.zshrc.new", "zsh edited\n");
  // rename replaces the link itself and does not follow it, so zshrc in the repository keeps its
  // text and only the path in the home directory turns into a regular file.
  ASSERT_EQ(::rename(fresh.c_str(), (h + "/.zshrc").c_str()), 0);
  // A directory where a file was, and a path that cannot be examined at all.
  ASSERT_EQ(::unlink((h + "/.inputrc").c_str()), 0);
  // The file has to be unlinked first, because the same path now becomes the parent directory of
  // keep.
  w.Sb.writeFile("home/.inputrc/keep", "mine\n");
  ASSERT_EQ(::unlink((h + "/.profile").c_str()), 0);
  // A link to itself makes stat fail with a loop error. That holds for root as well, which a test
  // based on permissions could not promise.
  ASSERT_EQ(::symlink((h + "/.profile").c_str(), (h + "/.profile").c_str()), 0);

  r = w.Sb.run({"status"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("  modified  " + h + "/.inputrc  shell\n"), npos) << r.Out;
  // Paths are padded to the longest one: .zshrc has 6 characters against 8 in .inputrc and
  // .profile, so 4 spaces follow it instead of 2.
  EXPECT_NE(r.Out.find("  modified  " + h + "/.zshrc    shell\n"), npos) << r.Out;
  // The match stops after the colon, which leaves the system's error text unchecked.
  EXPECT_NE(r.Out.find("  unknown   " + h + "/.profile  shell  (stat " + h + "/.profile: "), npos)
      << r.Out;
  EXPECT_NE(r.Out.find("\nsummary  3 tracked  2 modified  1 unknown  0 ok\n"), npos) << r.Out;
  // Only the modified files are counted. The unknown one shows in the summary but does not raise
  // the number to 3.
  EXPECT_EQ(w.Sb.run({"status", "--count"}).Out, "2\n");

  // One g for each of the two modified files. The count of 2 below shows that .profile, whose
  // state is unknown, is not promised a re-creation.
  r = w.Sb.run({"fix"}, "g\ng\n");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("drift: " + h + "/.inputrc\n"), npos) << r.Out;
  EXPECT_NE(r.Out.find("  on-disk:   (now a directory)\n"), npos) << r.Out;
  EXPECT_NE(r.Out.find("  on-disk:   (now a regular file)\n"), npos) << r.Out;
  EXPECT_NE(r.Out.find("  -> moved aside to " + h + "/.inputrc.vessin-backup-"), npos) << r.Out;
  // The editor's file that replaced the link holds the user's text: kept too.
  EXPECT_NE(r.Out.find("  -> moved aside to " + h + "/.zshrc.vessin-backup-"), npos) << r.Out;
  EXPECT_EQ(count(r.Out, "will re-create on next `vessin apply`"), 2) << r.Out;

  // fix has left the looping link in place, as this unlink must succeed. With it gone, apply can
  // restore all three files and the count drops from 2 to 0.
  ASSERT_EQ(::unlink((h + "/.profile").c_str()), 0);
  r = w.Sb.run(applyOffline());
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.run({"status", "--count"}).Out, "0\n");
  EXPECT_EQ(w.Sb.readFile(h + "/.inputrc"), "set bell-style none\n");
  // The directory was moved aside whole, so keep is found inside the backup. Exactly one match
  // also means that no second copy stayed behind.
  std::vector<std::string> backups = filesEndingIn(h, "/keep");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(w.Sb.readFile(backups[0]), "mine\n");
}

// Moves the state file through the configuration and checks that apply and status agree on the new
// place. The dry runs are tried twice: before any state exists, and later against a recorded
// state.
TEST(DailyUse, StatusReadsTheConfiguredStateAndDryRunsRecordNothing) {
  RepoWorld w({{"profiles/work.yaml", "applications: [git]\n"},
               {"apps/git/app.yaml",
                "configs:\n    - strategy: copy\n      src: gitconfig\n      dst: ~/.gitconfig\n"},
               {"apps/git/gitconfig", "[user]\n"}});
  const std::string custom = w.Sb.home() + "/custom/state.json";
  w.Sb.writeFile(
      "config/vessin/config.yaml",
      "repo:\n    path: " + w.Repo + "\nmachine: box\nstate_path: ~/custom/state.json\n");
  const std::vector<std::vector<std::string>> dryRuns = {{"plan"},
                                                         {"apply", "--dry-run", "--configs-only"}};

  for (const auto& args : dryRuns) {
    RunResult r = w.Sb.run(args);
    ASSERT_EQ(r.Status, 0) << args[0] << ": " << r.Err;
  }
  EXPECT_FALSE(w.Sb.exists(custom));
  // -1 means nothing was ever applied, which keeps it apart from 0, applied and without drift.
  EXPECT_EQ(w.Sb.run({"status", "--count"}).Out, "-1\n");
  EXPECT_EQ(w.Sb.run({"status"}).Out, "last applied  never\n\nno drifted files.\n");

  RunResult r = w.Sb.run({"apply", "--configs-only"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  ASSERT_TRUE(w.Sb.exists(custom));
  // The default path must stay empty. Were both files written, status could read the wrong one and
  // still look right.
  EXPECT_FALSE(w.Sb.exists(w.Sb.statePath()));
  EXPECT_EQ(w.Sb.run({"status", "--count"}).Out, "0\n");
  r = w.Sb.run({"status"});
  // rfind with position 0 only tests the start of the text, so this is a prefix check. What
  // follows the profile name is left open.
  EXPECT_EQ(r.Out.rfind("last applied  work  ", 0), 0u) << r.Out;
  EXPECT_NE(r.Out.find("  ok        " + w.Sb.home() + "/.gitconfig  git\n"), npos) << r.Out;

  // Dry runs that would change something still leave the record as it was.
  std::string before = w.Sb.readFile(custom);
  w.Sb.writeFile(w.Repo + "/apps/git/gitconfig", "[user]\n    name = new\n");
  for (const auto& args : dryRuns) {
    r = w.Sb.run(args);
    ASSERT_EQ(r.Status, 0) << args[0] << ": " << r.Err;
    // The whole record is compared, so a dry run may not even refresh part of it.
    EXPECT_EQ(w.Sb.readFile(custom), before) << args[0];
  }
  w.Sb.writeFile("home/.gitconfig", "edited\n");
  EXPECT_EQ(w.Sb.run({"status", "--count"}).Out, "1\n");
}

// Both items notify the same handler, and the handler appends to a log, so the number of "fired"
// lines is the number of times it ran.
TEST(DailyUse, CorrectLinksAreQuietAndComplexConstantsRender) {
  RepoWorld w({{"profiles/work.yaml", "applications: [shell]\n"},
               {"apps/shell/app.yaml",
                "configs:\n"
                "    - strategy: symlink\n      src: zshrc\n      dst: ~/.zshrc\n"
                "      notify: [rehash]\n"
                "    - strategy: template\n      src: numbers.tmpl\n      dst: ~/numbers\n"
                "      notify: [rehash]\n"
                "handlers:\n    rehash:\n        run: echo fired >> \"$HOME/handlers.log\"\n"},
               {"apps/shell/zshrc", "zsh\n"},
               {"apps/shell/numbers.tmpl", "{{ 1i }} {{ 1+2i }} {{ printf \"%v\" 2i }}\n"}});
  RunResult r = w.Sb.run({"apply", "--configs-only"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  // The spaces around the number keep changed=2 from matching a longer one such as changed=20.
  EXPECT_NE(summaryLine(r.Err).find(" changed=2 "), npos) << r.Err;
  EXPECT_EQ(w.Sb.readFile("home/numbers"), "(0+1i) (1+2i) (0+2i)\n");
  // Two changed items gave two notifications, yet the handler ran once for the whole run.
  EXPECT_EQ(w.Sb.readFile("home/handlers.log"), "fired\n");

  r = w.Sb.run({"apply", "--configs-only"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(summaryLine(r.Err).find(" changed=0 "), npos) << r.Err;
  EXPECT_EQ(r.Err.find("handler fired"), npos) << r.Err;
  EXPECT_EQ(w.Sb.readFile("home/handlers.log"), "fired\n");

  // A link pointing elsewhere is still a change, and notifies.
  ASSERT_EQ(::unlink((w.Sb.home() + "/.zshrc").c_str()), 0);
  // The target need not exist, since symlink stores the text without looking it up.
  ASSERT_EQ(::symlink("/elsewhere", (w.Sb.home() + "/.zshrc").c_str()), 0);
  r = w.Sb.run({"apply", "--configs-only", "--force"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  // Only the link is put right; the rendered template already matches. One change is enough for a
  // second "fired" line.
  EXPECT_NE(summaryLine(r.Err).find(" changed=1 "), npos) << r.Err;
  EXPECT_EQ(w.Sb.readFile("home/handlers.log"), "fired\nfired\n");
}

// The number in a drop-in's name follows the order of the items that share the directory. With
// only zz applied its file is 00-zz.zsh; with aa before it, zz becomes 01. The aa application is
// in the repository from the start but takes no number until the profile lists it.
TEST(DailyUse, DropInsFollowTheirItemWithoutDuplicates) {
  RepoWorld w({{"profiles/work.yaml", "applications: [zz]\n"},
               {"apps/aa/app.yaml",
                "configs:\n    - strategy: copy\n      src: aa.zsh\n"
                "      drop_in:\n          dir: ~/.zshrc.d\n"},
               {"apps/aa/aa.zsh", "aa\n"},
               {"apps/zz/app.yaml",
                "configs:\n    - strategy: copy\n      src: zz.zsh\n"
                "      drop_in:\n          dir: ~/.zshrc.d\n"},
               {"apps/zz/zz.zsh", "zz\n"}});
  const std::string dir = w.Sb.home() + "/.zshrc.d";
  // Rewrites the profile in the checkout without committing. It has no effect on the home
  // directory until the next apply.
  auto profile = [&](const std::string& apps) {
    w.Sb.writeFile(w.Repo + "/profiles/work.yaml", "applications: [" + apps + "]\n");
  };
  ASSERT_EQ(w.Sb.run(applyOffline()).Status, 0);
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"00-zz.zsh"}));

  // A new application before zz moves zz's drop-in; the old name goes.
  profile("aa, zz");
  RunResult r = w.Sb.run(applyOffline());
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"00-aa.zsh", "01-zz.zsh"}));
  EXPECT_EQ(w.Sb.readFile(dir + "/01-zz.zsh"), "zz\n");
  // The renamed file still belongs to zz, so its old name must not be reported as an orphan.
  EXPECT_EQ(r.Err.find("orphan"), npos) << r.Err;

  // And back: aa's file is an ordinary orphan, zz's old file goes again.
  profile("zz");
  r = w.Sb.run(applyOffline());
  ASSERT_EQ(r.Status, 0) << r.Err;
  // Both files carry 00 for now: the orphan of aa keeps its old name until prune deletes it, and
  // zz is numbered as if aa were not there.
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"00-aa.zsh", "00-zz.zsh"}));
  EXPECT_EQ(count(r.Err, "orphan: managed file no longer declared"), 1) << r.Err;
  r = w.Sb.run({"prune", "--yes", "--no-pull"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"00-zz.zsh"}));
  EXPECT_EQ(w.Sb.run({"status", "--count"}).Out, "0\n");

  // An edited drop-in is never deleted: it stays, and the warning names both files.
  w.Sb.writeFile(dir + "/00-zz.zsh", "zz with my edit\n");
  profile("aa, zz");
  r = w.Sb.run(applyOffline());
  ASSERT_EQ(r.Status, 0) << r.Err;
  // zz's new file is written next to the edited old one, so here the same item has two files on
  // disk.
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"00-aa.zsh", "00-zz.zsh", "01-zz.zsh"}));
  EXPECT_EQ(w.Sb.readFile(dir + "/00-zz.zsh"), "zz with my edit\n");
  EXPECT_NE(r.Err.find("WARN previous drop-in was modified since it was written; kept app=zz "
                       "path=" +
                       dir + "/00-zz.zsh dst=" + dir + "/01-zz.zsh"),
            npos)
      << r.Err;
}

// The name old is planted in each place that can refer to an application: a profile's list and
// overrides, excludes, skip, only, and a machine's overrides. remove has to clear them all in one
// commit.
TEST(DailyUse, RemoveDelistsTheAppSoTheNextApplyWorks) {
  RepoWorld w({{"profiles/work.yaml",
                "# tools for work\n"
                "applications:\n"
                "    - git # vcs\n"
                "    # retired soon\n"
                "    - old\n"
                "    - \"vim\"\n"
                "overrides:\n"
                "    old:\n"
                "        x: 1\n"
                "    git:\n"
                "        y: 2\n"},
               {"profiles/base.yaml", "applications:\n    - git\nexcludes:\n    - old\n"},
               {"machines/box.yaml", "profile: work\nskip:\n    - old\n"},
               {"machines/laptop.yaml",
                "profile: work\nonly:\n    - git\n    - old\noverrides:\n    old:\n        x: 2\n"},
               {"apps/git/app.yaml",
                "configs:\n    - strategy: copy\n      src: gitconfig\n      dst: ~/.gitconfig\n"},
               {"apps/git/gitconfig", "[user]\n"},
               {"apps/vim/app.yaml",
                "configs:\n    - strategy: copy\n      src: vimrc\n      dst: ~/.vimrc\n"},
               {"apps/vim/vimrc", "set nu\n"},
               {"apps/old/app.yaml", "disabled: true\n"}});
  RunResult r = w.Sb.run({"remove", "old"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.git({"show", "--name-status", "--format=%s", "HEAD"}),
            "remove old\n\nD\tapps/old/app.yaml\nM\tmachines/box.yaml\nM\tmachines/laptop.yaml\n"
            "M\tprofiles/base.yaml\nM\tprofiles/work.yaml\n");
  // The commit must have reached the remote too, on top of the first one.
  EXPECT_EQ(w.remoteLog(), "remove old\ninit\n");
  EXPECT_EQ(w.git({"status", "--porcelain"}), "");
  // The edit keeps comments, quotes and order. Even the comment above the removed entry stays, and
  // only old's block leaves the overrides.
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/profiles/work.yaml"),
            "# tools for work\n"
            "applications:\n"
            "    - git # vcs\n"
            "    # retired soon\n"
            "    - \"vim\"\n"
            "overrides:\n"
            "    git:\n"
            "        y: 2\n");
  // Here old was the only override. The key stays with an empty map, {}, rather than with no
  // value.
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/machines/laptop.yaml"),
            "profile: work\nonly:\n    - git\noverrides: {}\n");

  r = w.Sb.run({"apply", "--configs-only"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(w.Sb.exists("home/.vimrc"));
  // The laptop's only list named old as well, so this run goes through the other edited machine
  // file.
  r = w.Sb.run({"apply", "--configs-only", "--machine", "laptop"});
  ASSERT_EQ(r.Status, 0) << r.Err;
}

// The steps build on each other: no upstream, no remote, a remote that has gone away, and last the
// pull switched off while the remote is still away.
TEST(DailyUse, OfflineAndFreshCheckouts) {
  RepoWorld w({{"profiles/work.yaml", "applications: [git]\n"},
               {"apps/git/app.yaml",
                "configs:\n    - strategy: copy\n      src: gitconfig\n      dst: ~/.gitconfig\n"},
               {"apps/git/gitconfig", "[user]\n"}});
  const std::string skipped = "INFO config repo has no remote or upstream; skipping pull";

  // A branch that tracks nothing, then a checkout without any remote.
  w.git({"branch", "--unset-upstream"});
  RunResult r = w.Sb.run({"apply", "--configs-only"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(count(r.Err, skipped), 1) << r.Err;
  w.git({"remote", "remove", "origin"});
  // The first element is spelled out because the loop takes its element type from it; the braces
  // after it are then read as the same vector type.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"apply", "--configs-only"}, {"prune", "--yes"}}) {
    r = w.Sb.run(args);
    ASSERT_EQ(r.Status, 0) << args[0] << ": " << r.Err;
    EXPECT_EQ(count(r.Err, skipped), 1) << r.Err;
  }

  // A tracked remote that cannot be reached: the pull fails with a hint.
  w.git({"remote", "add", "origin", w.Remote});
  // The fetch must come before the upstream is set, which needs origin/main to exist locally, and
  // before the remote is renamed away below.
  w.git({"fetch", "-q", "origin"});
  w.git({"branch", "-q", "--set-upstream-to", "origin/main"});
  ASSERT_EQ(::rename(w.Remote.c_str(), (w.Remote + ".away").c_str()), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"apply", "--configs-only"}, {"prune", "--yes"}}) {
    r = w.Sb.run(args);
    EXPECT_EQ(r.Status, 1) << args[0];
    // The leading newline ties the message to the start of a line. The match ends before git's
    // exit code, which is not fixed here.
    EXPECT_NE(r.Err.find("\nvessin: git pull config repo: git pull " + w.Repo + ": git: exit "),
              npos)
        << r.Err;
    const std::string hint = " (use --no-pull to work offline)\n";
    // Guards the subtraction below: with a shorter stderr the unsigned difference would wrap
    // around and substr would throw.
    ASSERT_GT(r.Err.size(), hint.size());
    EXPECT_EQ(r.Err.substr(r.Err.size() - hint.size()), hint) << r.Err;
  }
  // The remote is still missing, so success here means that no pull was tried.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"apply", "--configs-only", "--no-pull"},
        {"prune", "--yes", "--no-pull"}}) {
    r = w.Sb.run(args);
    EXPECT_EQ(r.Status, 0) << args[0] << ": " << r.Err;
    EXPECT_EQ(r.Err.find("git pull"), npos) << r.Err;
  }

  // pull: false in the user configuration turns the pull off everywhere.
  w.Sb.writeFile("config/vessin/config.yaml",
                 "repo:\n    path: " + w.Repo + "\nmachine: box\npull: false\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"apply", "--configs-only"},
        {"prune", "--yes"},
        {"update", "--no-packages", "--no-system", "--no-custom"}}) {
    r = w.Sb.run(args);
    EXPECT_EQ(r.Status, 0) << args[0] << ": " << r.Err;
    // No mention of git pull at all: the pull was not attempted, rather than attempted and its
    // failure ignored.
    EXPECT_EQ(r.Err.find("git pull"), npos) << r.Err;
  }
}

}  // namespace
}  // namespace vessin::e2e
