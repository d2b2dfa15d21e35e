/*
 * Runs the vessin binary in a sandbox to pin down what it may touch in the home directory once a
 * file is there: files seeded once, tree leaves left out by patterns, and merged files of which it
 * manages only some keys. The tests choose applications through the profile, write their app.yaml,
 * and then mix edits in the repository or the home with apply, status, fix, prune and others.
 * Results are read from the command output, from the files, and from the state file. Home,
 * repository and state persist between the runs of one test, so later steps rest on what earlier
 * ones left behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/workstation.hpp"
#include "state/state.hpp"

namespace vessin::e2e {
namespace {

// A configuration repository (a plain checkout, never pulled) whose machine
// uses the applications the test writes.
struct OwnWorld {
  // Must stay the first member: the two strings below are initialised from it, and members are
  // built in declaration order.
  Sandbox Sb;
  std::string Repo = Sb.root() + "/repo";
  std::string H = Sb.home();

  OwnWorld() {
    // EXPECT rather than ASSERT, because gtest's fatal assertions return from the enclosing
    // function in a way a constructor does not allow. A failed init is reported and the test still
    // runs on.
    EXPECT_EQ(Sb.runProgram({"git", "init", "-q", "-b", "main", Repo}).Status, 0);
    // The relative paths land under the sandbox root, in the same directory Repo names in full.
    // The chain is config.yaml, machine box, profile work, so profile() below decides which
    // applications are in use.
    Sb.writeFile("repo/machines/box.yaml", "profile: work\n");
    Sb.writeFile("config/vessin/config.yaml", "repo:\n    path: " + Repo + "\nmachine: box\n");
  }

  // The text goes into a YAML flow list as it is and replaces the whole profile. Calling this
  // again with another name therefore undeclares the earlier application while its directory stays
  // in the repository.
  void profile(const std::string& apps) {
    Sb.writeFile("repo/profiles/work.yaml", "applications: [" + apps + "]\n");
  }
  // Leaves the status to the caller, since several tests expect a refusal here.
  RunResult apply() const { return Sb.run({"apply", "--configs-only", "--no-pull"}); }
  // Loads the state file afresh on each call, so the result is a snapshot and must be fetched
  // again after another run. If loading fails the test is marked failed and an empty map comes
  // back.
  std::map<std::string, state::FileEntry> recorded() const {
    auto store = state::Load(Sb.statePath());
    EXPECT_TRUE(store) << store.error().message();
    return store ? (*store)->Files() : std::map<std::string, state::FileEntry>{};
  }
};

// Follows one seeded file through its life: created, edited, deleted, and finally no longer
// declared. A second file that existed beforehand shows the other branch, where nothing is written
// and nothing recorded.
TEST(CreateOnce, SeededFileBelongsToTheUserFromThenOn) {
  OwnWorld w;
  w.profile("shell");
  w.Sb.writeFile("repo/apps/shell/app.yaml",
                 "configs:\n"
                 "    - strategy: copy\n      src: local.sh\n      dst: ~/.local.sh\n"
                 "      once: true\n"
                 "    - strategy: template\n      src: hist.tmpl\n      dst: ~/.hist\n"
                 "      once: true\n");
  w.Sb.writeFile("repo/apps/shell/local.sh", "# your own settings\n");
  // Would render as "seed v1", which is not what the existing .hist holds, so a replacement could
  // not go unnoticed.
  w.Sb.writeFile("repo/apps/shell/hist.tmpl", "seed {{ \"v1\" }}\n");
  // A file already there before the first apply is never replaced.
  w.Sb.writeFile(w.H + "/.hist", "mine already\n");

  RunResult r = w.apply();
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.readFile(w.H + "/.local.sh"), "# your own settings\n");
  EXPECT_EQ(w.Sb.readFile(w.H + "/.hist"), "mine already\n");
  EXPECT_EQ(r.Err.find("moved aside"), std::string::npos) << r.Err;
  auto rec = w.recorded();
  // The count is asserted before indexing: operator[] on a missing key would insert a default
  // entry, and the next check would then judge that entry instead of the missing record.
  ASSERT_EQ(rec.count(w.H + "/.local.sh"), 1u);
  EXPECT_TRUE(rec[w.H + "/.local.sh"].Seeded);
  EXPECT_EQ(rec.count(w.H + "/.hist"), 0u) << "a file vessin did not write is not recorded";
  // Searches the raw text, which pins the key as it is spelled on disk and not just what Load
  // makes of it.
  EXPECT_NE(w.Sb.readFile(w.Sb.statePath()).find("\"seeded\": true"), std::string::npos);

  // Edited by hand, and the repository's copy changes too: neither a refusal
  // nor a rewrite, and never drift.
  w.Sb.writeFile(w.H + "/.local.sh", "# edited by hand\n");
  w.Sb.writeFile("repo/apps/shell/local.sh", "# new default\n");
  r = w.apply();
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.readFile(w.H + "/.local.sh"), "# edited by hand\n");
  // The second run starts from the state saved by the first, so a record wrongly updated by the
  // first run would show up here.
  r = w.apply();
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.readFile(w.H + "/.local.sh"), "# edited by hand\n");

  r = w.Sb.run({"status"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  // The state word fills ten columns, here six letters and four spaces, as "ok" takes eight spaces
  // in the tests below.
  EXPECT_NE(r.Out.find("  seeded    " + w.H + "/.local.sh  shell\n"), std::string::npos) << r.Out;
  // A seeded file counts as tracked but not as ok. The .hist file has no record and is in none of
  // the numbers.
  EXPECT_NE(r.Out.find("1 tracked  1 seeded  0 ok"), std::string::npos) << r.Out;
  r = w.Sb.run({"status", "--changed"});
  EXPECT_NE(r.Out.find("no drifted files."), std::string::npos) << r.Out;
  r = w.Sb.run({"status", "--count"});
  EXPECT_EQ(r.Out, "0\n");
  // There is no answer on stdin, so fix has to reach its result without one.
  r = w.Sb.run({"fix"}, "");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "no drift detected\n");

  // Deleted by the user: seeded again, with the repository's content of now.
  std::filesystem::remove(w.H + "/.local.sh");
  r = w.apply();
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.readFile(w.H + "/.local.sh"), "# new default\n");

  // No longer declared: not an orphan, so neither warned about nor pruned.
  w.Sb.writeFile("repo/apps/other/app.yaml", "vars:\n    x: 1\n");
  // The application "other" has only vars and deploys nothing, which leaves the seeded file as the
  // sole record that could be taken for an orphan.
  w.profile("other");
  r = w.apply();
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err.find("orphan"), std::string::npos) << r.Err;
  r = w.Sb.run({"prune", "--yes", "--no-pull"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Err.find("no orphans"), std::string::npos) << r.Err;
  EXPECT_EQ(w.Sb.readFile(w.H + "/.local.sh"), "# new default\n");
}

// Covers two limits of once: disabling the application drops the record but not the file, and a
// symlink entry may not use it at all.
TEST(CreateOnce, DisableKeepsTheFileAndLinksAreRefused) {
  OwnWorld w;
  w.profile("shell");
  w.Sb.writeFile("repo/apps/shell/app.yaml",
                 "configs:\n    - strategy: copy\n      src: rc\n      dst: ~/.rc\n"
                 "      once: true\n");
  w.Sb.writeFile("repo/apps/shell/rc", "rc\n");
  ASSERT_EQ(w.apply().Status, 0);
  w.Sb.addFake("apt-get", "exit 0\n");  // disable never reaches a real package manager
  // Works on the record the apply above created; without that first run the two checks below would
  // not show that disable removed anything.
  RunResult r = w.Sb.run({"disable", "shell", "--no-push"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.readFile(w.H + "/.rc"), "rc\n");
  EXPECT_EQ(w.recorded().count(w.H + "/.rc"), 0u);

  w.Sb.writeFile("repo/apps/shell/app.yaml",
                 "configs:\n    - strategy: symlink\n      src: rc\n      dst: ~/.rc2\n"
                 "      once: true\n");
  r = w.Sb.run({"validate"});
  EXPECT_NE(r.Status, 0);
  // Both streams are joined, so the check holds whichever of them carries the message.
  EXPECT_NE((r.Out + r.Err).find("once needs a file strategy"), std::string::npos)
      << r.Out << r.Err;
}

// Goes from a tree copied in full to the same tree with patterns, so the leaves excluded later
// already exist in the home and in the state. That is the case where they could be rewritten,
// refused or pruned by mistake.
TEST(TreeExclude, ExcludedLeavesAreNotCopiedRecordedOrPruned) {
  OwnWorld w;
  w.profile("editor");
  // Ends inside the config entry, so the exclude line appended later, indented by six spaces,
  // becomes one more key of that same entry.
  std::string app = "configs:\n    - strategy: copy\n      src: tree\n      dst: ~/.editor\n";
  w.Sb.writeFile("repo/apps/editor/app.yaml", app);
  w.Sb.writeFile("repo/apps/editor/tree/init.lua", "init\n");
  w.Sb.writeFile("repo/apps/editor/tree/lua/plugins.lua", "plugins\n");
  w.Sb.writeFile("repo/apps/editor/tree/lua/.cache/index", "cache\n");
  w.Sb.writeFile("repo/apps/editor/tree/cache/blob", "blob\n");
  w.Sb.writeFile("repo/apps/editor/tree/deep/er/session.log", "log\n");
  w.Sb.writeFile("repo/apps/editor/tree/keep.log", "kept\n");

  // Without patterns every leaf is copied and recorded.
  ASSERT_EQ(w.apply().Status, 0);
  // One record per leaf, not one for the directory: the six files written above give six entries.
  EXPECT_EQ(w.recorded().size(), 6u);

  // Traced over the six leaves: the first pattern drops lua/.cache/index at its depth, /cache
  // drops cache/blob at the top of the tree, and *.log drops deep/er/session.log. It would drop
  // keep.log too, but the later negated pattern brings that back, which leaves three.
  w.Sb.writeFile("repo/apps/editor/app.yaml",
                 app + "      exclude: [\"**/.cache/\", /cache, \"*.log\", \"!keep.log\"]\n");
  // Two excluded leaves change in the repository and the third changes in the home. If they were
  // still managed, the first two would be rewritten and the third would make apply refuse.
  w.Sb.writeFile("repo/apps/editor/tree/lua/.cache/index", "cache 2\n");
  w.Sb.writeFile("repo/apps/editor/tree/deep/er/session.log", "log 2\n");
  w.Sb.writeFile(w.H + "/.editor/cache/blob", "rewritten by the editor\n");
  RunResult r = w.apply();
  ASSERT_EQ(r.Status, 0) << r.Err;
  std::map<std::string, state::FileEntry> rec = w.recorded();
  std::vector<std::string> tracked;
  tracked.reserve(rec.size());
  // The map iterates in key order, so the list comes out sorted and can be compared with a fixed
  // one.
  for (const auto& [dst, e] : rec)
    tracked.push_back(dst);
  std::string d = w.H + "/.editor/";
  EXPECT_EQ(tracked,
            (std::vector<std::string>{d + "init.lua", d + "keep.log", d + "lua/plugins.lua"}));
  // Left where they are, not rewritten (no refusal for the edited cache either).
  EXPECT_EQ(w.Sb.readFile(d + "lua/.cache/index"), "cache\n");
  EXPECT_EQ(w.Sb.readFile(d + "deep/er/session.log"), "log\n");
  EXPECT_EQ(w.Sb.readFile(d + "cache/blob"), "rewritten by the editor\n");

  r = w.Sb.run({"status", "--changed"});
  EXPECT_NE(r.Out.find("no drifted files."), std::string::npos) << r.Out;
  // The excluded leaves have lost their records although their files remain, so prune finds
  // nothing to remove.
  r = w.Sb.run({"prune", "--yes", "--no-pull"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Err.find("no orphans"), std::string::npos) << r.Err;
  EXPECT_TRUE(w.Sb.exists(d + "cache/blob"));

  // A fresh home gets only what the patterns let through.
  resetHome(w.Sb);
  ASSERT_EQ(w.apply().Status, 0);
  std::map<std::string, std::string> want = {
      {"init.lua", "init\n"}, {"keep.log", "kept\n"}, {"lua/plugins.lua", "plugins\n"}};
  // Compares the complete tree, so one extra leaf fails the test as surely as a missing one.
  EXPECT_EQ(treeOf(w.H + "/.editor"), want);
}

// Takes one JSON file through the cases in turn: missing, rewritten by its application, present
// without a record, changed by hand in an owned key, and changed in the repository. Each step
// depends on the values the previous one left in the file and the state.
TEST(OwnedKeys, JsonSettingsTheApplicationRewrites) {
  OwnWorld w;
  w.profile("code");
  // The part of the entry shared by both versions of app.yaml below; the owned keys are appended
  // to it.
  std::string item =
      "configs:\n    - strategy: merge\n      format: json\n"
      "      dst: ~/.config/Code/User/settings.json\n";
  w.Sb.writeFile("repo/apps/code/app.yaml",
                 item +
                     "      set: {editor.fontSize: 13, files.trimTrailingWhitespace: true}\n"
                     "      unset: [telemetry.enable]\n");
  std::string dst = w.H + "/.config/Code/User/settings.json";

  // Missing: created with just the owned keys.
  RunResult r = w.apply();
  ASSERT_EQ(r.Status, 0) << r.Err;
  // In JSON a dotted name stays one flat key, as "editor.fontSize" shows. The unset key has
  // nothing to remove here and leaves no trace.
  EXPECT_EQ(w.Sb.readFile(dst),
            "{\n    \"editor.fontSize\": 13,\n    \"files.trimTrailingWhitespace\": true\n}\n");
  auto rec = w.recorded();
  ASSERT_EQ(rec.count(dst), 1u);
  EXPECT_EQ(rec[dst].Strategy, "merge");

  // The editor rewrites the file: keys of its own, another order, a comment.
  // None of that is drift, and apply leaves the file as it is.
  const std::string rewritten =
      "{\n  // chosen in the UI\n  \"workbench.colorTheme\": \"Quiet\",\n"
      "  \"files.trimTrailingWhitespace\": true,\n  \"editor.fontSize\": 13\n}";
  w.Sb.writeFile(dst, rewritten);
  r = w.Sb.run({"status"});
  EXPECT_NE(r.Out.find("  ok        " + dst), std::string::npos) << r.Out;
  r = w.Sb.run({"status", "--count"});
  EXPECT_EQ(r.Out, "0\n");
  r = w.apply();
  ASSERT_EQ(r.Status, 0) << r.Err;
  // Compared byte for byte: the comment, the two-space indent and the missing final newline would
  // not survive if the file were written out anew.
  EXPECT_EQ(w.Sb.readFile(dst), rewritten);

  // A file that was there before vessin: the owned keys set, the unset one
  // removed, the rest (comment, order, layout) kept.
  w.Sb.writeFile(dst,
                 "{\n  // chosen in the UI\n  \"editor.fontSize\": 11,\n"
                 "  \"telemetry.enable\": true,\n  \"zoom\": 2\n}");
  // Without the state file the 11 is simply a value found there. With the earlier record of 13 it
  // would count as a change by hand, and apply would refuse, as it does further down.
  std::filesystem::remove(w.Sb.statePath());
  r = w.apply();
  ASSERT_EQ(r.Status, 0) << r.Err;
  // The existing key is changed in its place, while the one that was absent goes after the last
  // member, which gains a comma.
  EXPECT_EQ(w.Sb.readFile(dst),
            "{\n  // chosen in the UI\n  \"editor.fontSize\": 13,\n  \"zoom\": 2,\n"
            "  \"files.trimTrailingWhitespace\": true\n}");
  w.Sb.writeFile(dst,
                 R"({"editor.fontSize": 13, "zoom": 2, "files.trimTrailingWhitespace": true})");

  // An owned key changed by hand: drift, refused without --force.
  w.Sb.writeFile(dst,
                 R"({"editor.fontSize": 16, "zoom": 2, "files.trimTrailingWhitespace": true})");
  // Only the font size counts, 16 against the recorded 13; zoom is not an owned key.
  r = w.Sb.run({"status", "--count"});
  EXPECT_EQ(r.Out, "1\n");
  r = w.apply();
  EXPECT_NE(r.Status, 0);
  EXPECT_NE(r.Err.find("refusing to overwrite locally-modified " + dst), std::string::npos)
      << r.Err;
  // fix's [g]it forgets the record and keeps the file; the next apply sets the key again.
  r = w.Sb.run({"fix"}, "g\n");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("owned keys will be set again"), std::string::npos) << r.Out;
  EXPECT_TRUE(w.Sb.exists(dst));
  // With its record forgotten the file is handled like one that was there before vessin, so 16
  // becomes 13 without a refusal and the one-line layout stays.
  r = w.apply();
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.readFile(dst),
            "{\"editor.fontSize\": 13, \"zoom\": 2, \"files.trimTrailingWhitespace\": true}");

  // The repository's value changes: applied without --force.
  w.Sb.writeFile("repo/apps/code/app.yaml",
                 item + "      set: {editor.fontSize: 14, files.trimTrailingWhitespace: true}\n");
  // The file still holds the 13 that was last applied, so the difference to 14 comes from the
  // repository and not from a hand edit. This is what tells an update from drift.
  r = w.apply();
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.readFile(dst),
            "{\"editor.fontSize\": 14, \"zoom\": 2, \"files.trimTrailingWhitespace\": true}");

  // No longer declared: never an orphan, the application's file stays.
  w.Sb.writeFile("repo/apps/other/app.yaml", "vars:\n    x: 1\n");
  w.profile("other");
  r = w.Sb.run({"prune", "--yes", "--no-pull"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Err.find("no orphans"), std::string::npos) << r.Err;
  EXPECT_TRUE(w.Sb.exists(dst));
}

// Nested keys are owned one by one: font.size is set while font.family beside it belongs to the
// terminal.
TEST(OwnedKeys, YamlFileKeepsItsComments) {
  OwnWorld w;
  w.profile("term");
  w.Sb.writeFile("repo/apps/term/app.yaml",
                 "configs:\n    - strategy: merge\n      format: yaml\n"
                 "      dst: ~/.config/term/term.yml\n"
                 "      set:\n          font:\n              size: 12\n"
                 "          shell: /bin/zsh\n"
                 "      unset: [history]\n");
  std::string dst = w.H + "/.config/term/term.yml";
  w.Sb.writeFile(dst,
                 "# Terminal settings, partly written by the terminal itself.\n"
                 "window:\n    opacity: 0.9   # see-through\n"
                 "font:\n    family: Mono  # the face\n    size: 10\n"
                 "history: [ls, cd]\n");
  RunResult r = w.apply();
  ASSERT_EQ(r.Status, 0) << r.Err;
  // Size goes from 10 to 12 inside the existing font block, shell is added at the end, and history
  // disappears with its value. The spacing before the comments is kept as well.
  EXPECT_EQ(w.Sb.readFile(dst),
            "# Terminal settings, partly written by the terminal itself.\n"
            "window:\n    opacity: 0.9   # see-through\n"
            "font:\n    family: Mono  # the face\n    size: 12\n"
            "shell: /bin/zsh\n");
  r = w.Sb.run({"status", "--count"});
  EXPECT_EQ(r.Out, "0\n");
  // The terminal changes a key of its own: not drift, left alone.
  w.Sb.writeFile(dst,
                 "# mine\nwindow:\n    opacity: 0.5\nfont:\n    family: Mono\n    size: 12\n"
                 "shell: /bin/zsh\n");
  // The owned size and shell still hold their values, so neither the new opacity nor the lost
  // comments count.
  r = w.Sb.run({"status", "--count"});
  EXPECT_EQ(r.Out, "0\n");
  r = w.apply();
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(w.Sb.readFile(dst),
            "# mine\nwindow:\n    opacity: 0.5\nfont:\n    family: Mono\n    size: 12\n"
            "shell: /bin/zsh\n");
}

// Runs the same sequence for both formats, with the expected file after each step spelled out in
// the table.
TEST(OwnedKeys, TomlAndIniFilesTheApplicationRewrites) {
  struct Case {
    // Dst begins with "~", which is cut off below to build the real path. Keys holds
    // ready-indented YAML lines that continue the config entry.
    std::string Format, Dst, Keys;
    std::string Before, Applied;  // the application's own file, and after the first apply
    std::string Rewritten;        // the application's rewrite: owned values untouched
    // Drifted changes an owned value and a foreign one, and Restored takes back only the first. In
    // the TOML case font_size goes from 13 to 20 and back, while width keeps its new 900.
    std::string Drifted, Restored;
    std::string Created;  // written where nothing was
  };
  // A dotted name and a nested map both mean a section and a key in it: editor.font_size lands
  // under [editor]. Removing the only key of [telemetry] leaves its empty header. Rewritten also
  // varies quotes and spacing, such as 'dark' for "dark" and color=auto, because values are
  // compared and not their notation.
  const Case cases[] = {
      {"toml", "~/.config/ed/config.toml",
       "      set: {editor.font_size: 13, ui: {theme: dark}}\n"
       "      unset: [telemetry.enabled]\n",
       "# written by the app\n[editor]\nfont_size = 11 # picked in the UI\ntab_width = 4\n\n"
       "[telemetry]\nenabled = true\n",
       "# written by the app\n[editor]\nfont_size = 13 # picked in the UI\ntab_width = 4\n\n"
       "[telemetry]\n\n[ui]\ntheme = \"dark\"\n",
       "[ui]\ntheme = 'dark'\naccent = \"blue\" # added by the app\n[editor]\ntab_width = 2\n"
       "font_size = 13\n[window]\nwidth = 800\n",
       "[ui]\ntheme = 'dark'\naccent = \"blue\" # added by the app\n[editor]\ntab_width = 2\n"
       "font_size = 20\n[window]\nwidth = 900\n",
       "[ui]\ntheme = 'dark'\naccent = \"blue\" # added by the app\n[editor]\ntab_width = 2\n"
       "font_size = 13\n[window]\nwidth = 900\n",
       "[editor]\nfont_size = 13\n\n[ui]\ntheme = \"dark\"\n"},
      {"ini", "~/.config/ed/ed.ini",
       "      set: {core.editor: vim, ui: {color: auto}}\n"
       "      unset: [core.pager]\n",
       "; written by the app\n[core]\neditor = nano   ; picked in the UI\npager = less\n\n"
       "[user]\nname = Ann\n",
       "; written by the app\n[core]\neditor = vim   ; picked in the UI\n\n[user]\nname = Ann\n"
       "\n[ui]\ncolor = auto\n",
       "[ui]\ncolor=auto\n[user]\nname = Ann\n; the app's note\nemail = ann@example.test\n"
       "[core]\neditor=vim\n",
       "[ui]\ncolor=auto\n[user]\nname = Bob\n; the app's note\nemail = ann@example.test\n"
       "[core]\neditor=emacs\n",
       "[ui]\ncolor=auto\n[user]\nname = Bob\n; the app's note\nemail = ann@example.test\n"
       "[core]\neditor=vim\n",
       "[core]\neditor = vim\n\n[ui]\ncolor = auto\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Format);
    // A new world for each case, so no record or file of one format reaches the next. A failed
    // ASSERT leaves the whole test, though, and skips the formats after it.
    OwnWorld w;
    w.profile("ed");
    w.Sb.writeFile("repo/apps/ed/app.yaml", "configs:\n    - strategy: merge\n      format: " +
                                                c.Format + "\n      dst: " + c.Dst + "\n" + c.Keys);
    // "~/.config/ed/ed.ini" loses its first character and becomes the home path followed by
    // "/.config/ed/ed.ini".
    std::string dst = w.H + c.Dst.substr(1);
    w.Sb.writeFile(dst, c.Before);

    // The owned keys set, the unset one removed, every other line kept.
    RunResult r = w.apply();
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(w.Sb.readFile(dst), c.Applied);
    r = w.Sb.run({"status", "--count"});
    EXPECT_EQ(r.Out, "0\n");

    // The application reorders, adds keys and comments: not drift, left alone.
    w.Sb.writeFile(dst, c.Rewritten);
    r = w.Sb.run({"status"});
    EXPECT_NE(r.Out.find("  ok        " + dst), std::string::npos) << r.Out;
    r = w.apply();
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(w.Sb.readFile(dst), c.Rewritten);

    // An owned key changed by hand is drift; --force restores that key alone.
    w.Sb.writeFile(dst, c.Drifted);
    r = w.Sb.run({"status", "--count"});
    EXPECT_EQ(r.Out, "1\n");
    r = w.apply();
    EXPECT_NE(r.Status, 0);
    EXPECT_NE(r.Err.find("refusing to overwrite locally-modified " + dst), std::string::npos)
        << r.Err;
    // The refused run must leave the file as it was, foreign edits included.
    EXPECT_EQ(w.Sb.readFile(dst), c.Drifted);
    r = w.Sb.run({"apply", "--configs-only", "--no-pull", "--force"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(w.Sb.readFile(dst), c.Restored);
    // The forced run brought file and record together again, so nothing counts as drift.
    r = w.Sb.run({"status", "--count"});
    EXPECT_EQ(r.Out, "0\n");

    // Gone: created again with just the owned keys.
    std::filesystem::remove(dst);
    // A recorded file that is missing is no reason to refuse, so this works without --force. The
    // application's own keys do not come back.
    r = w.apply();
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(w.Sb.readFile(dst), c.Created);
  }
}

// The bad format must stop apply before the target is created, hence the check on the file as well
// as on the message.
TEST(OwnedKeys, UnknownFormatIsRefusedNamingTheKnownOnes) {
  OwnWorld w;
  w.profile("ed");
  w.Sb.writeFile("repo/apps/ed/app.yaml",
                 "configs:\n    - strategy: merge\n      format: xml\n      dst: ~/ed.xml\n"
                 "      set: {a: 1}\n");
  RunResult r = w.apply();
  EXPECT_NE(r.Status, 0);
  EXPECT_NE(r.Err.find("format must be json, yaml, toml or ini (got \"xml\")"), std::string::npos)
      << r.Err;
  EXPECT_FALSE(w.Sb.exists(w.H + "/ed.xml"));
}

}  // namespace
}  // namespace vessin::e2e
