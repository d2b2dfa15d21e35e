// undo through the binary: applies of a real repository journalled and
// undone one by one, checked against snapshots of the whole home tree.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <fmt/core.h>

#include "e2e/harness.hpp"
#include "e2e/repo_world.hpp"

namespace vessin::e2e {
namespace {

// Every entry below dir: kind, permission bits, and a file's bytes or a link's target.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  // The iterator does not descend into linked directories, so a link is recorded as itself and its
  // target's contents are not.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string path = e.path().string();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    // The mask drops the file type bits: a regular file with mode 0100644 gives "0644 ".
    std::string desc = fmt::format("{:04o} ", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      char target[4096] = {};
      ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      // This replaces the permission text, since only a link's target matters. readlink adds no
      // terminator, so the length comes from its result, with a failure giving an empty target.
      desc = "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      desc += "dir";
    } else {
      FILE* f = fopen(path.c_str(), "rb");
      char buf[4096];
      // A file is compared by its first 4096 bytes, far more than these tests write into the home
      // tree. One that cannot be opened is recorded as empty.
      size_t n = f ? fread(buf, 1, sizeof buf, f) : 0;
      if (f) fclose(f);
      desc += "file " + std::string(buf, n);
    }
    // Keys keep their leading slash: h + "/.a.conf" is stored as "/.a.conf".
    out[path.substr(dir.size())] = desc;
  }
  return out;
}

// Builds app.yaml for one stage of a test. aMode is pasted in right after the dst of a.conf, so it
// must be empty or a whole indented line with its newline, such as "      mode: \"0600\"\n".
std::string dots(const std::string& linkSrc, const std::string& aMode, bool withB) {
  std::string s =
      "name: dots\nconfigs:\n"
      "    - strategy: copy\n      src: a.conf\n      dst: ~/.a.conf\n" +
      aMode + "    - strategy: symlink\n      src: " + linkSrc +
      "\n      dst: ~/.config/dots/link\n"
      "    - strategy: template\n      src: t.tmpl\n      dst: ~/.config/dots/t.conf\n";
  if (withB) s += "    - strategy: copy\n      src: b.conf\n      dst: ~/.b.conf\n";
  return s;
}

// The repository already holds l2 and b.conf, but the first app.yaml names neither; a later apply
// brings them in by rewriting that file alone.
struct UndoWorld : RepoWorld {
  UndoWorld()
      : RepoWorld({{"profiles/work.yaml", "name: work\napplications:\n    - dots\n"},
                   {"apps/dots/app.yaml", dots("l1", "", false)},
                   {"apps/dots/a.conf", "A1\n"},
                   {"apps/dots/l1", "L1\n"},
                   {"apps/dots/l2", "L2\n"},
                   {"apps/dots/b.conf", "B\n"},
                   {"apps/dots/t.tmpl", "T1 {{ \"x\" }}\n"}}) {}

  RunResult apply() const { return Sb.run({"apply", "--no-pull", "--configs-only"}); }
  std::string state() const {
    // A placeholder stands for a missing state file, so the time before the first apply can be
    // compared like any other.
    return Sb.exists(Sb.statePath()) ? Sb.readFile(Sb.statePath()) : "(none)";
  }
};

TEST(UndoCommand, ThreeAppliesUndoneBackToTheOriginalTree) {
  UndoWorld w;
  const std::string h = w.Sb.home();
  // These two files belong to the user. The second also means .config exists beforehand, so
  // undoing everything must remove .config/dots and leave .config in place.
  w.Sb.writeFile("home/.keep", "keep\n", 0640);
  w.Sb.writeFile("home/.config/other.txt", "other\n");
  // trees[i] and states[i] hold what was there after i applies, with index 0 taken before the
  // first.
  std::vector<std::map<std::string, std::string>> trees{snapshot(h)};
  std::vector<std::string> states{w.state()};

  RunResult r = w.apply();
  ASSERT_EQ(r.Status, 0) << r.Err;
  trees.push_back(snapshot(h));
  states.push_back(w.state());

  // The second apply changes a copied file's bytes and mode and a template's output.
  w.Sb.writeFile(w.Repo + "/apps/dots/a.conf", "A2\n");
  w.Sb.writeFile(w.Repo + "/apps/dots/t.tmpl", "T2\n");
  w.Sb.writeFile(w.Repo + "/apps/dots/app.yaml", dots("l1", "      mode: \"0600\"\n", false));
  r = w.apply();
  ASSERT_EQ(r.Status, 0) << r.Err;
  trees.push_back(snapshot(h));
  states.push_back(w.state());

  // The third apply points the link at l2 and adds a new file, so its undo has to restore a link
  // and remove a file.
  w.Sb.writeFile(w.Repo + "/apps/dots/app.yaml", dots("l2", "      mode: \"0600\"\n", true));
  r = w.apply();
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.readFile(h + "/.config/dots/link"), "L2\n");
  EXPECT_NE(trees[1], trees[0]);
  EXPECT_NE(trees[2], trees[1]);
  // The tree after the third apply is not stored, because no undo leads back to it; it only has to
  // differ from the second.
  EXPECT_NE(snapshot(h), trees.back());

  r = w.Sb.run({"undo", "--list"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(std::count(r.Out.begin(), r.Out.end(), '\n'), 3) << r.Out;

  // The first undo must give trees[2], the next trees[1], the last trees[0]. The state is compared
  // as whole text, so its timestamps must come back too.
  for (int i = 2; i >= 0; i--) {
    SCOPED_TRACE(i);
    r = w.Sb.run({"undo"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_NE(r.Out.find("package installs are not undone"), std::string::npos) << r.Out;
    EXPECT_EQ(snapshot(h), trees[static_cast<size_t>(i)]);
    EXPECT_EQ(w.state(), states[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(snapshot(h), trees[0]);
  r = w.Sb.run({"undo"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "vessin: nothing to undo: no apply is journalled\n");
  // The journal keeps nothing once every run is undone.
  EXPECT_EQ(snapshot(w.Sb.stateHome() + "/vessin/journal/blobs").size(), 0u);
}

TEST(UndoCommand, HandEditSurvivesAsBackup) {
  UndoWorld w;
  const std::string h = w.Sb.home();
  RunResult r = w.apply();
  ASSERT_EQ(r.Status, 0) << r.Err;
  w.Sb.writeFile(w.Repo + "/apps/dots/a.conf", "A2\n");
  r = w.apply();
  ASSERT_EQ(r.Status, 0) << r.Err;
  // The file now matches neither the first apply's A1 nor the second's A2, so undo cannot take it
  // for its own output.
  w.Sb.writeFile("home/.a.conf", "edited by hand\n");

  r = w.Sb.run({"undo"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Err.find("WARN file changed since the apply being undone; moved aside path=" + h +
                       "/.a.conf backup=" + h + "/.a.conf.vessin-backup-"),
            std::string::npos)
      << r.Err;
  // Only a.conf changed in the second apply, so one file is restored and the link and the template
  // are left alone.
  EXPECT_NE(r.Out.find(": 1 restored, 0 removed, 1 moved aside"), std::string::npos) << r.Out;
  // The hand edit is kept aside; the file is what the first apply wrote.
  EXPECT_EQ(w.Sb.readFile(h + "/.a.conf"), "A1\n");
  int backups = 0;
  // The backup's name ends in a part the test does not know, so it is found by its prefix in the
  // listing.
  for (const auto& [path, desc] : snapshot(h)) {
    if (path.rfind("/.a.conf.vessin-backup-", 0) == 0) {
      backups++;
      EXPECT_EQ(desc, "0644 file edited by hand\n");
    }
  }
  EXPECT_EQ(backups, 1);
}

TEST(UndoCommand, KeepsOnlyTheConfiguredNumberOfRuns) {
  UndoWorld w;
  // With a limit of 2, the three applies below that change something must push the first run out
  // of the journal.
  w.Sb.writeFile("config/vessin/config.yaml",
                 "repo:\n    path: " + w.Repo + "\nmachine: box\njournal_runs: 2\n");
  for (const char* content : {"A1\n", "A2\n", "A3\n"}) {
    w.Sb.writeFile(w.Repo + "/apps/dots/a.conf", content);
    RunResult r = w.apply();
    ASSERT_EQ(r.Status, 0) << r.Err;
  }
  // An apply that changes nothing keeps no run.
  ASSERT_EQ(w.apply().Status, 0);
  RunResult r = w.Sb.run({"undo", "--list"});
  EXPECT_EQ(std::count(r.Out.begin(), r.Out.end(), '\n'), 2) << r.Out;
  // The runs for A3 and A2 are undone in turn. The run that first wrote A1 is no longer kept, so
  // the third undo fails and leaves the file as it is.
  ASSERT_EQ(w.Sb.run({"undo"}).Status, 0);
  EXPECT_EQ(w.Sb.readFile(w.Sb.home() + "/.a.conf"), "A2\n");
  ASSERT_EQ(w.Sb.run({"undo"}).Status, 0);
  EXPECT_EQ(w.Sb.readFile(w.Sb.home() + "/.a.conf"), "A1\n");
  EXPECT_EQ(w.Sb.run({"undo"}).Status, 1);
  EXPECT_EQ(w.Sb.readFile(w.Sb.home() + "/.a.conf"), "A1\n");
}

}  // namespace
}  // namespace vessin::e2e
