/*
 * Checks edits made directly in YAML files, where comments, quoting, indentation and key order
 * have to survive. Most tests are tables of a text before and after the edit, which runCases
 * writes to a file, edits and reads back. Because whole texts are compared, reformatting anywhere
 * in the file would fail a row. Rows that expect an error also expect the file unchanged.
 */
#include "ops/yaml_edit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "support/temp_dir.hpp"

namespace vessin::ops {
namespace {

struct EditCase {
  const char* Label;
  const char* Before;
  const char* After;  // the file after the edit; equal to before when untouched
  const char* Err;    // "" for success
};

// Runs the edit on a file holding `before` and checks the error and the file.
void runCases(const std::vector<EditCase>& cases,
              const std::function<core::Status(const std::string&)>& edit) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    // Each row gets its own directory, so no row sees another's file.
    testing::TempDir dir;
    std::string file = dir.write("doc.yaml", c.Before);
    core::Status st = edit(file);
    // One comparison covers both directions: an unexpected error and an expected one that didn't
    // come.
    EXPECT_EQ(st ? "" : st.error().message(), c.Err);
    // Read after failures too, to show that a refused edit wrote nothing.
    EXPECT_EQ(dir.read(file), c.After);
  }
}

// Names are compared by value, so 'fzf' in quotes already counts as listed. A missing key is
// created, but a key with a null value is an error. The created list takes its indentation from
// the file: two spaces, as under vars.
TEST(AppendToProfileApps, EditsTheTreeInPlace) {
  const char* commented =
      "# Work profile\n"
      "name: work # the name\n"
      "description: \"Work laptop\"\n"
      "extends: base\n"
      "\n"
      "applications:\n"
      "    # shells first\n"
      "    - zsh\n"
      "    - 'git'\n"
      "vars:\n"
      "    editor: vim\n";
  const char* appended =
      "# Work profile\n"
      "name: work # the name\n"
      "description: \"Work laptop\"\n"
      "extends: base\n"
      "\n"
      "applications:\n"
      "    # shells first\n"
      "    - zsh\n"
      "    - 'git'\n"
      "    - fzf\n"
      "vars:\n"
      "    editor: vim\n";
  // Two-space indentation: any rewrite would show.
  const char* listed = "name: work\napplications:\n  - zsh\n  - 'fzf'  # keep\n";
  runCases(
      {
          {"appended with comments, styles and order kept", commented, appended, ""},
          {"already listed: untouched", listed, listed, ""},
          {"no applications key: added at the end in the file's step", "name: p\nvars:\n  x: 1\n",
           "name: p\nvars:\n  x: 1\napplications:\n  - fzf\n", ""},
          {"flow sequence stays flow", "applications: [zsh, git]\n",
           "applications: [zsh, git, fzf]\n", ""},
          {"a text instead of a list", "applications: zsh\n", "applications: zsh\n",
           "applications: expected a sequence"},
          {"null value", "applications:\n", "applications:\n", "applications: expected a sequence"},
          {"empty document", "", "", "unexpected YAML structure (no document node)"},
          {"comment only", "# nothing\n", "# nothing\n",
           "unexpected YAML structure (no document node)"},
          {"top-level list", "- zsh\n", "- zsh\n", "expected top-level mapping in profile"},
          {"parse error", "applications: [zsh\n", "applications: [zsh\n",
           "yaml: line 2, column 1: did not find expected ',' or ']' (while parsing a flow "
           "sequence "
           "at line 1, column 15)"},
      },
      [](const std::string& f) { return appendToProfileApps(f, "fzf"); });
}

// Written plain, 1.0 would read back as a number, so the new item has to be quoted.
TEST(AppendToProfileApps, NewItemReadsBackAsText) {
  runCases({{"numeric-looking name", "applications:\n    - zsh\n",
             "applications:\n    - zsh\n    - \"1.0\"\n", ""}},
           [](const std::string& f) { return appendToProfileApps(f, "1.0"); });
}

// Only the first document is edited; what follows the --- stays as it was.
TEST(AppendToProfileApps, LaterDocumentsAndModeKept) {
  testing::TempDir dir;
  std::string file = dir.write("p.yaml", "applications: []\n---\nother: doc\n", 0600);
  ASSERT_TRUE(appendToProfileApps(file, "fzf"));
  // An empty flow sequence gains the item on its own line.
  EXPECT_EQ(dir.read(file), "applications: [fzf]\n---\nother: doc\n");
  // The struct keyword is needed because stat is also the name of the function called next.
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(appendToProfileApps(dir / "missing.yaml", "fzf").error().message(),
            "open " + (dir / "missing.yaml") + ": no such file or directory");
}

TEST(AppendConfigItem, FollowsTheLayoutOrCreatesTheKey) {
  // Builds a new mapping for each row, so an edit in one can't affect the item used by the next.
  auto item = [] {
    auto m = yaml::newMapping();
    yaml::appendPair(*m, yaml::newString("strategy"), yaml::newString("copy"));
    yaml::appendPair(*m, yaml::newString("src"), yaml::newString("files/x"));
    // A string node, which is why the expected text has "0600" in quotes: plain digits would not
    // read back as text.
    yaml::appendPair(*m, yaml::newString("mode"), yaml::newString("0600"));
    return m;
  };
  // New items line up with the dashes already there, two spaces in or flush with the key. With no
  // nesting to copy, as in "name: x # n", the step is four spaces. A missing final newline stays
  // missing.
  runCases(
      {
          {"two-space layout, comment kept",
           "name: x\nconfigs:\n  - strategy: copy # first\n    src: a\nvars: {}\n",
           "name: x\nconfigs:\n  - strategy: copy # first\n    src: a\n"
           "  - strategy: copy\n    src: files/x\n    mode: \"0600\"\nvars: {}\n",
           ""},
          {"flush dashes, no final newline", "configs:\n- strategy: copy\n  src: a",
           "configs:\n- strategy: copy\n  src: a\n- strategy: copy\n  src: files/x\n"
           "  mode: \"0600\"",
           ""},
          {"no configs key", "name: x # n\n",
           "name: x # n\nconfigs:\n    - strategy: copy\n      src: files/x\n"
           "      mode: \"0600\"\n",
           ""},
          {"configs not a list", "configs: 3\n", "configs: 3\n", "configs: expected a sequence"},
      },
      [&](const std::string& f) { return appendConfigItem(f, item()); });
}

// The new pair goes after the first pair's whole value, so after a nested install block and not
// inside it. A comment above the next key stays with that key. An existing value is replaced where
// it stands, so 'no' becomes a plain true and its line comment remains.
TEST(SetYAMLDisabled, InsertsAfterFirstPairOrSetsInPlace) {
  runCases(
      {
          {"inserted after name, everything else kept",
           "# my app\n"
           "name: fzf # line\n"
           "# what to install\n"
           "install:\n"
           "  brew:\n"
           "    packages: [fzf]\n",
           "# my app\n"
           "name: fzf # line\n"
           "disabled: true\n"
           "# what to install\n"
           "install:\n"
           "  brew:\n"
           "    packages: [fzf]\n",
           ""},
          {"first pair is not name", "install:\n  apt:\n    packages:\n      - curl\nconfigs: []\n",
           "install:\n  apt:\n    packages:\n      - curl\ndisabled: true\nconfigs: []\n", ""},
          {"existing value replaced in place", "name: a\ninstall: {}\ndisabled: 'no' # why\n",
           "name: a\ninstall: {}\ndisabled: true # why\n", ""},
          {"empty mapping stays flow", "{}\n", "{disabled: true}\n", ""},
          {"not a mapping", "- a\n", "- a\n", "expected top-level mapping in app.yaml"},
          {"empty document", "", "", "unexpected YAML structure (no document node)"},
      },
      [](const std::string& f) { return setYAMLDisabled(f, true); });
}

// Only the pair itself goes. The comment above it stays and so ends up above the next key,
// install.
TEST(RemoveYAMLKey, RemovesFirstPairKeepingComments) {
  // Used as both before and after for the absent key, so any rewrite would show.
  const char* twoSpace = "name: a\ninstall:\n  apt:\n    packages: [curl]\n";
  runCases(
      {
          {"removed; its comment passes on",
           "name: a\n# off for now\ndisabled: true\ninstall:\n  apt:\n    packages: [curl]\n",
           "name: a\n# off for now\ninstall:\n  apt:\n    packages: [curl]\n", ""},
          {"absent: untouched", twoSpace, twoSpace, ""},
          {"not a mapping", "just text\n", "just text\n", "expected top-level mapping in app.yaml"},
      },
      [](const std::string& f) { return removeYAMLKey(f, "disabled"); });
}

}  // namespace
}  // namespace vessin::ops
