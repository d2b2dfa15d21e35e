/*
 * Runs the built program's status command in sandboxes and compares its exit status and output
 * with literal text. A test with recorded state calls writeState, which hashes content the test
 * chooses, and sets up the files on disk to agree or disagree with it. The wanted row follows from
 * that pairing: same hash is ok, another is modified, no file is missing. Plain reports and
 * --count are both checked, since they differ in how they treat a state that is absent, unapplied
 * or unreadable.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e/harness.hpp"
#include "state/hash.hpp"

namespace vessin::e2e {
namespace {

// Strategy decides what Content stands for: the bytes of the file for copy and template, the
// target path for symlink.
struct Entry {
  std::string Dst, Content, Strategy, App;
};

// Writes a state file recording the entries with the hashes of `content`.
void writeState(Sandbox& sb, const std::string& lastApplied, const std::vector<Entry>& entries) {
  std::string files;
  for (const auto& e : entries) {
    // The separator goes before each entry but the first, because JSON allows no trailing comma.
    // Values are spliced in without escaping, so they must hold no quotes or backslashes.
    if (!files.empty()) files += ",\n";
    files += "    \"" + e.Dst + R"(": {"hash": ")" + state::HashBytes(e.Content) +
             R"(", "strategy": ")" + e.Strategy + R"(", "source_app": ")" + e.App +
             R"(", "applied_at": "2026-12-01T10:00:00+01:00"})";
  }
  // Profile and success are fixed, which is why the reports below show "work" and "ok"; only the
  // timestamp varies.
  sb.writeFile("state/vessin/state.json",
               "{\n  \"schema_version\": 1,\n  \"last_applied\": {\"profile\": \"work\", "
               "\"timestamp\": \"" +
                   lastApplied + "\", \"success\": true},\n  \"files\": {\n" + files + "\n  }\n}");
}

TEST(StatusCommand, NoStateFile) {
  Sandbox sb;
  RunResult r = sb.run({"status"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "last applied  never\n\nno drifted files.\n");
  // -1 tells a machine that was never applied from one without drift, which gives 0.
  r = sb.run({"status", "--count"});
  EXPECT_EQ(r.Out, "-1\n");
}

TEST(StatusCommand, ReportCountsAndFilters) {
  Sandbox sb;
  std::string h = sb.home();
  // The files start out holding their own names, the content recorded for a, b and c. No entry
  // names d, so it must not appear in the report.
  for (const char* name : {"a", "b", "c", "d"})
    sb.writeFile("home/" + std::string(name), name);
  sb.writeFile("home/b", "edited by hand");
  // The link's target text is what gets compared: nothing here creates /repo/zshrc, yet the row is
  // ok.
  ASSERT_EQ(symlink("/repo/zshrc", (h + "/link").c_str()), 0);
  // The half second is dropped in the report: 09:00:00.5Z prints as 09:00:00Z. The entry for gone
  // has no file on disk.
  writeState(sb, "2026-12-01T09:00:00.5Z",
             {{h + "/a", "a", "copy", "git"},
              {h + "/b", "b", "template", "git"},
              {h + "/c", "c", "copy", "zsh"},
              {h + "/gone", "x", "copy", "zsh"},
              {h + "/link", "/repo/zshrc", "symlink", "zsh"}});

  RunResult r = sb.run({"status"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  // Paths are padded to the longest one, so "/a" gets three more blanks than "/gone".
  EXPECT_EQ(r.Out,
            "last applied  work  2026-12-01 09:00:00Z  ok\n\n"
            "  ok        " +
                h +
                "/a     git\n"
                "  modified  " +
                h +
                "/b     git\n"
                "  ok        " +
                h +
                "/c     zsh\n"
                "  missing   " +
                h +
                "/gone  zsh\n"
                "  ok        " +
                h +
                "/link  zsh\n"
                "\nsummary  5 tracked  1 modified  1 missing  3 ok\n");

  // The filters combine: --app drops a and b, --changed drops the ok rows c and link, and gone
  // remains. The summary still gives all 5 tracked but counts statuses among the shown rows, hence
  // 0 ok.
  r = sb.run({"status", "--changed", "--app", "zsh"});
  EXPECT_EQ(r.Out,
            "last applied  work  2026-12-01 09:00:00Z  ok\n\n"
            "  missing   " +
                h +
                "/gone  zsh\n"
                "\nsummary  5 tracked  1 shown  1 missing  0 ok\n");

  r = sb.run({"status", "--app", "nosuch"});
  EXPECT_EQ(r.Out, "last applied  work  2026-12-01 09:00:00Z  ok\n\nno drifted files.\n");

  // The modified b and the missing gone make 2.
  r = sb.run({"status", "--count", "--changed"});
  EXPECT_EQ(r.Out, "2\n");
}

TEST(StatusCommand, NeverAppliedCountsMinusOneButStillLists) {
  Sandbox sb;
  sb.writeFile("home/a", "a");
  // A timestamp in year 1 means never applied: the header says so and the count is -1, although
  // the entry itself is ok.
  writeState(sb, "0001-01-01T00:00:00Z", {{sb.home() + "/a", "a", "copy", "git"}});
  EXPECT_EQ(sb.run({"status", "--count"}).Out, "-1\n");
  RunResult r = sb.run({"status"});
  EXPECT_EQ(r.Out, "last applied  never\n\n  ok        " + sb.home() +
                       "/a  git\n\nsummary  1 tracked  1 ok\n");
}

TEST(StatusCommand, Failures) {
  Sandbox sb;
  sb.writeFile("state/vessin/state.json", "{not json");
  RunResult r = sb.run({"status"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  // rfind with position 0 tests for a prefix, which leaves the parser's own wording open.
  EXPECT_EQ(r.Err.rfind("vessin: load state: decode " + sb.statePath() + ": ", 0), 0u) << r.Err;
  // Unlike the full report, the count exits with 0 and prints nothing on a state it cannot decode.
  r = sb.run({"status", "--count"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "");
}

// Editors that save by renaming turn a link into a file, and a file may give
// way to a directory: both are modified. A path that cannot be examined is a
// row of its own with the reason; the rest of the report still comes.
TEST(StatusCommand, ReplacedPathsAreModifiedAndUnreadableOnesAreRows) {
  Sandbox sb;
  std::string h = sb.home();
  sb.writeFile("home/link", "now a file");
  // Writing a file below home/file makes home/file a directory, where the entry records a copied
  // file.
  sb.writeFile("home/file/inside", "x");
  // A link to itself makes stat fail, which gives the unknown row.
  ASSERT_EQ(symlink((h + "/loop").c_str(), (h + "/loop").c_str()), 0);
  // A link in place of a copied file stays ok when the bytes read through it match: both are "rc".
  ASSERT_EQ(symlink(sb.writeFile("repo/rc", "rc").c_str(), (h + "/wasfile").c_str()), 0);
  writeState(sb, "2026-12-01T09:00:00Z",
             {{h + "/link", "/x", "symlink", "zsh"},
              {h + "/file", "x", "copy", "git"},
              {h + "/loop", "x", "copy", "git"},
              {h + "/wasfile", "rc", "copy", "git"}});
  RunResult r = sb.run({"status"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  // Rows come sorted by path, not in the order of the entries. The comparison stops at the stat
  // error, whose text belongs to the system; the next check resumes after its closing parenthesis.
  EXPECT_EQ(r.Out.rfind("last applied  work  2026-12-01 09:00:00Z  ok\n\n"
                        "  modified  " +
                            h + "/file     git\n  modified  " + h + "/link     zsh\n  unknown   " +
                            h + "/loop     git  (stat " + h + "/loop: ",
                        0),
            0u)
      << r.Out;
  EXPECT_NE(r.Out.find(")\n  ok        " + h +
                       "/wasfile  git\n\nsummary  4 tracked  2 modified  "
                       "1 unknown  1 ok\n"),
            std::string::npos)
      << r.Out;
  r = sb.run({"status", "--count"});
  // Only the two modified paths count; the unknown one does not.
  EXPECT_EQ(r.Out, "2\n");
}

// libcrypto is opened on the first hash: a command that hashes nothing, like
// a prompt's count, does not pay for loading it. The loader reports every
// library it loads under LD_DEBUG=files.
TEST(StatusCommand, LibcryptoIsLoadedOnlyWhenSomethingIsHashed) {
  Sandbox sb;
  sb.writeFile("home/a", "a");
  writeState(sb, "2026-12-01T09:00:00Z", {{sb.home() + "/a", "a", "copy", "git"}});
  // The loader writes this trace to stderr, so the checks below search r.Err.
  sb.setEnv("LD_DEBUG", "files");
  RunResult r = sb.run({"version"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Err.find("file=libcrypto"), std::string::npos) << r.Err;
  // The entry records no metadata stamp, so its content must be hashed.
  r = sb.run({"status", "--count"});
  EXPECT_EQ(r.Out, "0\n") << r.Err;
  EXPECT_NE(r.Err.find("file=libcrypto"), std::string::npos) << r.Err;
}

}  // namespace
}  // namespace vessin::e2e
