// Three-way merges through the binary: a file edited by hand while the
// repository changed too, merged by fix's answer 3 and by `vessin merge`.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "e2e/harness.hpp"
#include "e2e/repo_world.hpp"
#include "state/state.hpp"

namespace vessin::e2e {
namespace {

const char* const kApp =
    "name: dots\nconfigs:\n"
    "    - strategy: copy\n      src: a.conf\n      dst: ~/.a.conf\n"
    "    - strategy: template\n      src: t.tmpl\n      dst: ~/.t.conf\n"
    "    - strategy: copy\n      src: other\n      dst: ~/.other\n";

std::string lines(const std::string& first, const std::string& last) {
  return first + "\nb\nc\nd\ne\nf\ng\n" + last + "\n";
}

struct MergeWorld : RepoWorld {
  std::string H = Sb.home();

  MergeWorld()
      : RepoWorld({{"profiles/work.yaml", "name: work\napplications:\n    - dots\n"},
                   {"apps/dots/app.yaml", kApp},
                   {"apps/dots/a.conf", lines("a", "z")},
                   {"apps/dots/t.tmpl", lines("{{ \"a\" }}", "z")},
                   {"apps/dots/other", "1\n"}}) {
    // Only the newest apply is journalled: what a merge needs must outlive
    // the runs that wrote it.
    Sb.writeFile("config/vessin/config.yaml",
                 "repo:\n    path: " + Repo + "\nmachine: box\njournal_runs: 1\n");
  }

  RunResult apply() const { return Sb.run({"apply", "--configs-only", "--no-pull"}); }
  // Changes a repository file and commits it.
  void commit(const std::string& rel, const std::string& content) {
    Sb.writeFile(Repo + "/" + rel, content);
    git({"commit", "-q", "-am", "change " + rel});
  }
  state::FileEntry entry(const std::string& dst) const {
    auto store = state::Load(Sb.statePath());
    EXPECT_TRUE(store) << store.error().message();
    auto e = store ? (*store)->Get(dst) : std::nullopt;
    EXPECT_TRUE(e) << dst;
    return e.value_or(state::FileEntry{});
  }
  // Applies, then applies a change of another file so that the run that
  // wrote the merged files is no longer journalled.
  void applyTwice() {
    RunResult r = apply();
    ASSERT_EQ(r.Status, 0) << r.Err;
    commit("apps/dots/other", "2\n");
    r = apply();
    ASSERT_EQ(r.Status, 0) << r.Err;
    ASSERT_EQ(
        std::distance(std::filesystem::directory_iterator(Sb.stateHome() + "/vessin/journal/runs"),
                      std::filesystem::directory_iterator{}),
        1);
  }
};

TEST(ThreeWayMerge, CleanMergeThroughFix) {
  MergeWorld w;
  w.applyTwice();
  // Both sides change different lines of both files.
  w.Sb.writeFile(w.H + "/.a.conf", lines("A by hand", "z"));
  w.Sb.writeFile(w.H + "/.t.conf", lines("T by hand", "z"));
  w.commit("apps/dots/a.conf", lines("a", "z from repo"));
  w.commit("apps/dots/t.tmpl", lines("{{ \"a\" }}", "{{ \"t\" }} from repo"));

  RunResult r = w.Sb.run({"fix"}, "3\n3\n");
  ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_EQ(w.Sb.readFile(w.H + "/.a.conf"), lines("A by hand", "z from repo"));
  EXPECT_EQ(w.Sb.readFile(w.H + "/.t.conf"), lines("T by hand", "t from repo"));
  EXPECT_EQ(r.Out.find("without a base"), std::string::npos) << r.Out;
  // The copy's source takes the merge, committed and pushed; the template is
  // left alone, and vessin says so.
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/dots/a.conf"), lines("A by hand", "z from repo"));
  EXPECT_NE(r.Out.find("merged into " + w.H + "/.a.conf and apps/dots/a.conf"), std::string::npos)
      << r.Out;
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/dots/t.tmpl"),
            lines("{{ \"a\" }}", "{{ \"t\" }} from repo"));
  EXPECT_NE(r.Out.find("merged into " + w.H + "/.t.conf; the template is left alone"),
            std::string::npos)
      << r.Out;
  EXPECT_EQ(w.remoteLog(), w.log());
  EXPECT_EQ(w.log().substr(0, w.log().find('\n')), "fix: back-port machine drift (1 file(s))");

  r = w.Sb.run({"status"});
  EXPECT_NE(r.Out.find("3 tracked  3 ok"), std::string::npos) << r.Out;
  // Apply keeps both merged files while the repository renders what was merged.
  r = w.apply();
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.readFile(w.H + "/.t.conf"), lines("T by hand", "t from repo"));
  EXPECT_EQ(w.Sb.readFile(w.H + "/.a.conf"), lines("A by hand", "z from repo"));
  EXPECT_EQ(w.Sb.run({"status", "--count"}).Out, "0\n");

  // Once the template renders something new, the merged file (holding the
  // hand edit) is moved aside, never lost.
  w.commit("apps/dots/t.tmpl", lines("new", "z"));
  r = w.apply();
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.readFile(w.H + "/.t.conf"), lines("new", "z"));
  EXPECT_NE(r.Err.find("moved aside"), std::string::npos) << r.Err;
}

TEST(ThreeWayMerge, ConflictThroughFixStaysUntilResolved) {
  MergeWorld w;
  w.applyTwice();
  w.Sb.writeFile(w.H + "/.t.conf", lines("mine", "z"));
  w.commit("apps/dots/t.tmpl", lines("theirs", "z"));
  const std::string dst = w.H + "/.t.conf";

  RunResult r = w.Sb.run({"fix"}, "3\n");
  ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("1 conflict(s) left as markers in " + dst), std::string::npos) << r.Out;
  EXPECT_EQ(
      w.Sb.readFile(dst),
      "<<<<<<< file on disk\nmine\n=======\ntheirs\n>>>>>>> repository\nb\nc\nd\ne\nf\ng\nz\n");
  r = w.Sb.run({"status"});
  EXPECT_NE(r.Out.find("  conflict  " + dst), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("1 conflict"), std::string::npos) << r.Out;
  EXPECT_EQ(w.Sb.run({"status", "--count"}).Out, "1\n");

  // Apply does not write over the markers.
  r = w.apply();
  EXPECT_NE(r.Status, 0);
  EXPECT_NE(r.Err.find("its merge left conflicts"), std::string::npos) << r.Err;
  EXPECT_NE(w.Sb.readFile(dst).find("<<<<<<<"), std::string::npos);

  // Merging again before the markers are gone changes nothing.
  r = w.Sb.run({"merge", dst});
  EXPECT_NE(r.Status, 0);
  EXPECT_NE(r.Out.find("still holds conflict markers"), std::string::npos) << r.Out;
  EXPECT_TRUE(w.entry(dst).Conflict);

  // Resolved by hand, then recorded: the conflict is over and apply keeps it.
  w.Sb.writeFile(dst, lines("mine and theirs", "z"));
  r = w.Sb.run({"merge", dst});
  ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_FALSE(w.entry(dst).Conflict);
  r = w.Sb.run({"status"});
  EXPECT_NE(r.Out.find("3 tracked  3 ok"), std::string::npos) << r.Out;
  r = w.apply();
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.readFile(dst), lines("mine and theirs", "z"));
}

TEST(ThreeWayMerge, MergeCommandOnACopy) {
  MergeWorld w;
  ASSERT_EQ(w.apply().Status, 0);
  w.Sb.writeFile(w.H + "/.a.conf", lines("mine", "z"));
  w.commit("apps/dots/a.conf", lines("a", "theirs"));

  RunResult r = w.Sb.run({"merge", "--no-push", w.H + "/.a.conf"});
  ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_EQ(w.Sb.readFile(w.H + "/.a.conf"), lines("mine", "theirs"));
  EXPECT_EQ(w.Sb.readFile(w.Repo + "/apps/dots/a.conf"), lines("mine", "theirs"));
  EXPECT_EQ(w.log().substr(0, w.log().find('\n')), "merge: a.conf");
  EXPECT_NE(w.remoteLog(), w.log()) << "--no-push";

  r = w.Sb.run({"merge", w.H + "/.nothing"});
  EXPECT_NE(r.Status, 0);
  EXPECT_NE(r.Err.find(w.H + "/.nothing is not tracked"), std::string::npos) << r.Err;
}

}  // namespace
}  // namespace vessin::e2e
