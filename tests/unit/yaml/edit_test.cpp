/*
 * Opens YAML texts as EditableFile, edits them through nodes reached from root(), and compares
 * bytes() with the exact text expected. rewritten() tells whether an edit was made within the text
 * or the document was written anew from its tree, and most tests insist on the former. Results are
 * also decoded again, since a text can look right and still hold other values. The style corpus
 * applies the same three edits to its files, while the later tests use small inline texts for
 * single rules of spacing, quoting, fallback and encoding.
 */
#include "yaml/edit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/fsys.hpp"
#include "yaml/decode.hpp"
#include "yaml/parser.hpp"

namespace vessin::yaml {
namespace {

using namespace std::string_literals;

// Counts of whole lines: a changed line counts once as added and once as deleted, so it is +1 -1.
struct LineDiff {
  int Added = 0;
  int Deleted = 0;
  bool operator==(const LineDiff&) const = default;
};

// Lets a failed EXPECT_EQ print the figures as "+1 -0" instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const LineDiff& d) {
  return os << "+" << d.Added << " -" << d.Deleted;
}

// Lines split after each line feed, as a line diff sees them (a last line
// without one differs from the same line with one).
std::vector<std::string> splitKeepingBreaks(const std::string& s) {
  // "a\nb" gives "a\n" and "b", and "a\nb\n" gives "a\n" and "b\n", so a lost final newline shows
  // up as a changed line. Empty text gives no lines.
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    // One past the line feed, so the break stays with its line, and a carriage return before it
    // does too. A last line without a break runs to the end of the text.
    size_t end = nl == std::string::npos ? s.size() : nl + 1;
    out.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// Added and deleted lines of the shortest line diff (longest common
// subsequence), the figures `git diff --numstat` prints.
LineDiff lineDiff(const std::string& before, const std::string& after) {
  auto a = splitKeepingBreaks(before), b = splitKeepingBreaks(after);
  // lcs[i][j] is the number of lines that the rest of a from i and the rest of b from j have in
  // common. The extra row and column stand for an empty rest and stay 0, so the loops need no
  // special case at the ends.
  std::vector<std::vector<int>> lcs(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  // Runs from the end because a cell needs the ones at i + 1 and j + 1. The test with a decrement
  // after it visits size - 1 down to 0 without an unsigned index going below zero inside the body.
  for (size_t i = a.size(); i-- > 0;)
    for (size_t j = b.size(); j-- > 0;)
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
  int common = lcs[0][0];
  // What is not common was added in b or deleted from a. With one of three lines changed, both
  // sizes are 3 and common is 2, giving +1 -1.
  return {static_cast<int>(b.size()) - common, static_cast<int>(a.size()) - common};
}

// Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
// returns one. The text passed must be valid YAML, as the file is taken out of the result either
// way.
EditableFile openText(const std::string& text) {
  auto f = EditableFile::open(text);
  EXPECT_TRUE(f) << f.error().message();
  return std::move(*f);
}

// Returns the value node stored under the name, not the node of the key, and the name must be
// present in a root that is a mapping.
Node& key(EditableFile& f, std::string_view name) {
  Node* v = findKey(*f.root(), name);
  EXPECT_NE(v, nullptr) << name;
  return *v;
}

// On a decode failure this records the text and returns an empty map, so the caller's own
// comparison still runs and fails as well.
core::Value::Map rootMap(const std::string& text) {
  auto v = decodeValue(text);
  EXPECT_TRUE(v) << v.error().message() << "\n" << text;
  return v ? v->asMap() : core::Value::Map{};
}

// The edits the repository commands make, each with what it must do to the
// document's values.
struct Edit {
  const char* Name;
  // Changes the text through the file. It finds its nodes anew from the file it is given, so one
  // Edit serves any number of files.
  std::function<void(EditableFile&)> Apply;
  // Makes the same change on the decoded values, without going through the editor, so the two
  // results can be compared.
  std::function<void(core::Value::Map&)> Expect;
};

const Edit kAppend{"append to applications",
                   [](EditableFile& f) { f.appendItem(key(f, "applications"), "fzf"); },
                   [](core::Value::Map& m) {
                     // auto makes a copy, so the changed list has to be stored back under its key
                     // below.
                     auto list = m["applications"].asList();
                     list.emplace_back(std::string("fzf"));
                     m["applications"] = list;
                   }};
const Edit kDisable{"disable",
                    [](EditableFile& f) {
                      // The index counts pairs, so this lands after the first key. The value is a
                      // plain scalar because it must read back as the boolean that Expect sets,
                      // not as text.
                      f.insertPair(*f.root(), 1, newString("disabled"), newPlainScalar("true"));
                    },
                    [](core::Value::Map& m) { m["disabled"] = true; }};
// Takes the first item. A block list in the corpus needs a second one, because removing the only
// item makes the editor write the document anew, which the corpus test does not accept.
const Edit kRemoveItem{"remove from applications",
                       [](EditableFile& f) { f.removeItem(key(f, "applications"), 0); },
                       [](core::Value::Map& m) {
                         auto list = m["applications"].asList();
                         list.erase(list.begin());
                         m["applications"] = list;
                       }};

// Every file of the style corpus, each edit: the diff holds exactly the
// lines the edit implies and the file reads as before plus the edit.
TEST(EditableFile, StyleCorpusEditsChangeOnlyTheirLines) {
  const LineDiff oneAdded{1, 0}, oneDeleted{0, 1}, oneChanged{1, 1};
  // The disable edit has no column here, as it adds one line in whatever style the file has; only
  // the list edits depend on how the list is written.
  const struct {
    const char* File;
    LineDiff Append, Remove;
  } corpus[] = {
      {"two-space.yaml", oneAdded, oneDeleted},
      {"four-space.yaml", oneAdded, oneDeleted},
      {"unindented-sequence.yaml", oneAdded, oneDeleted},
      {"wrapped-scalars.yaml", oneAdded, oneDeleted},
      {"spacing-comments.yaml", oneAdded, oneDeleted},
      // A one-line flow list changes on its line.
      {"flow.yaml", oneChanged, oneChanged},
      {"commented-tail.yaml", oneAdded, oneDeleted},
      {"crlf.yaml", oneAdded, oneDeleted},
      {"no-final-newline.yaml", oneAdded, oneDeleted},
      {"tag-directive.yaml", oneAdded, oneDeleted},
      {"nested-items.yaml", oneAdded, oneDeleted},
  };
  const std::string dir = std::string(VESSIN_SOURCE_DIR) + "/tests/data/yaml-styles/";
  auto files = core::fsys::readDir(dir);
  ASSERT_TRUE(files);
  // The loop below fails for a row whose file cannot be read, so with equal counts no file in the
  // directory is left without a row.
  EXPECT_EQ(files->size(), std::size(corpus)) << "every corpus file has a row";
  for (const auto& c : corpus) {
    auto read = core::fsys::readFile(dir + c.File);
    ASSERT_TRUE(read) << c.File;
    const std::string original = *read;
    const auto values = rootMap(original);
    // Pairs each edit with the line diff it should cause in this file.
    for (const auto& [edit, diff] : {std::pair{kAppend, c.Append}, std::pair{kDisable, oneAdded},
                                     std::pair{kRemoveItem, c.Remove}}) {
      SCOPED_TRACE(std::string(c.File) + ": " + edit.Name);
      // Opened afresh for each edit, so that the edits do not add up and each diff is against the
      // original.
      EditableFile f = openText(original);
      // Checked before the edit, so that a difference found afterwards comes from the edit and not
      // from reading and writing.
      EXPECT_EQ(f.bytes(), original) << "unedited write-back";
      edit.Apply(f);
      EXPECT_FALSE(f.rewritten());
      std::string after = f.bytes();
      EXPECT_EQ(lineDiff(original, after), diff) << after;
      auto expected = values;
      edit.Expect(expected);
      // The diff counts lines but does not say which ones; comparing the values catches an edit of
      // the right size in the wrong place.
      EXPECT_EQ(core::Value(rootMap(after)), core::Value(expected)) << after;
      // Line ends and a missing final newline stay as they were.
      EXPECT_EQ(after.find("\r\n") != std::string::npos,
                original.find("\r\n") != std::string::npos);
      EXPECT_EQ(after.back() == '\n', original.back() == '\n');
    }
    // disable then enable gives back the original bytes.
    SCOPED_TRACE(std::string(c.File) + ": disable, enable");
    EditableFile f = openText(original);
    kDisable.Apply(f);
    // Reopens the edited text, so the removal works on a tree read from it and not on the one that
    // made the insertion.
    EditableFile g = openText(f.bytes());
    g.removePair(*g.root(), static_cast<size_t>(findPair(*g.root(), "disabled")));
    EXPECT_EQ(g.bytes(), original);
  }
}

TEST(EditableFile, NewLinesFollowTheirNeighbours) {
  // The result is returned as a copy of the text, since f ends with the call.
  auto appended = [](const std::string& text, const std::string& item) {
    EditableFile f = openText(text);
    f.appendItem(key(f, "applications"), item);
    return f.bytes();
  };
  // A new item copies the dash column and the blanks after the dash from the last item, and goes
  // below the whole of that item, even if it spans lines, but above a comment that follows the
  // list. In a flow list it copies the separator, so [zsh,git] gets ",fzf" without a blank. The
  // two blanks of an empty "[  ]" end up one on each side of the item.
  const struct {
    const char* Label;
    const char* Before;
    const char* After;
  } cases[] = {
      {"dash and spacing of the last item", "applications:\n    -   zsh\n",
       "applications:\n    -   zsh\n    -   fzf\n"},
      {"after a list sharing its item's line", "applications:\n- - zsh\n",
       "applications:\n- - zsh\n- fzf\n"},
      {"after a mapping item", "applications:\n  - name: x\n    y: 1\nz: 2\n",
       "applications:\n  - name: x\n    y: 1\n  - fzf\nz: 2\n"},
      {"after a block-scalar item", "applications:\n  - |\n    text\n  # tail\nx: 1\n",
       "applications:\n  - |\n    text\n  - fzf\n  # tail\nx: 1\n"},
      {"flow list keeps its separator", "applications: [zsh,git]\n",
       "applications: [zsh,git,fzf]\n"},
      {"empty flow list", "applications: []\n", "applications: [fzf]\n"},
      {"blanks of an empty flow list stay", "applications: [  ]\n", "applications: [ fzf ]\n"},
      {"multi-line flow list", "applications: [\n  zsh,\n  git\n]\n",
       "applications: [\n  zsh,\n  git, fzf\n]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    EXPECT_EQ(appended(c.Before, "fzf"), c.After);
  }

  // The first entry of an empty flow collection, removed again, leaves the
  // brackets as they were written.
  for (const char* text : {"a: [ ]\n", "a: [\t]\n", "{ }\n", "{   }\n"}) {
    SCOPED_TRACE(text);
    EditableFile f = openText(text);
    Node& root = *f.root();
    // Tells the texts apart: those with "a:" have one pair, whose list gets the item, while the
    // bare braces have none and get a pair themselves.
    if (root.Kind == Kind::Mapping && root.pairCount() == 1) {
      // Content holds keys and values in turn, so index 1 is the value of the first pair.
      Node& list = *root.Content[1];
      f.appendItem(list, "fzf");
      f.removeItem(list, 0);
    } else {
      f.insertPair(root, 0, newString("k"), newPlainScalar("true"));
      // Decoded halfway to show that the pair really went in; otherwise an insertion and a removal
      // that both did nothing would pass.
      EXPECT_EQ(rootMap(f.bytes()).size(), 1u) << f.bytes();
      f.removePair(root, 0);
    }
    EXPECT_FALSE(f.rewritten());
    EXPECT_EQ(f.bytes(), text);
  }

  // A new key with a list takes the file's step and sequence placement; a
  // file without nested blocks gets four spaces.
  auto withKey = [](const std::string& text) {
    EditableFile f = openText(text);
    auto seq = newSequence();
    // This free function fills a sequence that belongs to no file yet. Only insertPair below turns
    // it into text, at the end of the root mapping, and takes it over by the move.
    appendItem(*seq, newString("fzf"));
    f.insertPair(*f.root(), f.root()->pairCount(), newString("applications"), std::move(seq));
    EXPECT_FALSE(f.rewritten());
    return f.bytes();
  };
  // The nested x: 1 sets the step at two spaces. The next text has its dashes below the key
  // without indentation, and the new list follows that.
  EXPECT_EQ(withKey("name: a\nvars:\n  x: 1\n"),
            "name: a\nvars:\n  x: 1\napplications:\n  - fzf\n");
  EXPECT_EQ(withKey("name: a\nvars:\n- x\n"), "name: a\nvars:\n- x\napplications:\n- fzf\n");
  // The new lines take the file's CRLF. In the text after it the missing final newline stays
  // missing: a break goes in before the new key and none after the last item.
  EXPECT_EQ(withKey("name: a\r\n"), "name: a\r\napplications:\r\n    - fzf\r\n");
  EXPECT_EQ(withKey("name: a"), "name: a\napplications:\n    - fzf");
}

// Whatever text a new item holds, it reads back as that text.
TEST(EditableFile, NewItemsReadBackAsWritten) {
  // Written plainly, many of these would change meaning: "true" would become a boolean, "a #b"
  // would lose its end as a comment, and "- x" would open a list. The byte order mark is split
  // from "bom" because b is a hex digit and would be read as part of the escape.
  for (std::string item : {"0b-1",
                           "0o+7",
                           "-0o7",
                           "1_000",
                           ".5",
                           "1e3",
                           "~",
                           "null",
                           "true",
                           "no",
                           "2001-12-14",
                           "<<",
                           "a: b",
                           "a #b",
                           "- x",
                           "[x]",
                           "'q'",
                           "",
                           " pad",
                           "tab\there",
                           "line\nbreak",
                           "\xEF\xBB\xBF"  // NOLINT(bugprone-suspicious-missing-comma)
                           "bom",
                           "...",
                           "---"}) {
    // Flow lists are tried too, because brackets have a meaning inside them that they lack in the
    // middle of a block item.
    for (const char* text : {"applications:\n  - zsh\n", "applications: [zsh]\n"}) {
      SCOPED_TRACE(item + " in " + text);
      EditableFile f = openText(text);
      f.appendItem(key(f, "applications"), item);
      auto back = rootMap(f.bytes());
      // Guards the index below, and fails if the text was split into more than one item or
      // swallowed.
      ASSERT_EQ(back["applications"].asList().size(), 2u) << f.bytes();
      // Compares with a string value, so an item that came back as a number, null or boolean of
      // the same look fails.
      EXPECT_EQ(back["applications"].asList()[1], core::Value(item)) << f.bytes();
    }
  }
}

TEST(EditableFile, KeysSetAndRemovedInPlace) {
  // The index 1 in these edits is the second pair. Replacing a value keeps the blanks before it
  // and the comment after it, but takes the body lines of a block scalar along. Removing the last
  // pair of a text without a final newline also removes the break before it, so "name: a" again
  // ends without one.
  const struct {
    const char* Label;
    const char* Before;
    const char* After;
    std::function<void(EditableFile&)> Edit;
  } cases[] = {
      {"value replaced, comment kept", "name: a\ndisabled:   false  # why\n",
       "name: a\ndisabled:   true  # why\n",
       [](EditableFile& f) { f.setPlainValue(*f.root(), 1, "true"); }},
      {"empty value filled", "name: a\ndisabled:\nx: 1\n", "name: a\ndisabled: true\nx: 1\n",
       [](EditableFile& f) { f.setPlainValue(*f.root(), 1, "true"); }},
      {"block scalar value replaced", "name: a\ndisabled: |\n  x\nz: 1\n",
       "name: a\ndisabled: true\nz: 1\n",
       [](EditableFile& f) { f.setPlainValue(*f.root(), 1, "true"); }},
      {"first pair of a list item", "- name: a\n  x: 1\n", "- name: a\n  disabled: true\n  x: 1\n",
       [](EditableFile& f) {
         // The root is a list here, and the pair goes into its first item, lined up with the key
         // that follows the dash.
         f.insertPair(*f.root()->Content[0], 1, newString("disabled"), newPlainScalar("true"));
       }},
      {"into a flow mapping", "{name: a, x: 1}\n", "{name: a, disabled: true, x: 1}\n",
       [](EditableFile& f) {
         f.insertPair(*f.root(), 1, newString("disabled"), newPlainScalar("true"));
       }},
      {"into an empty flow mapping", "{}\n", "{disabled: true}\n",
       [](EditableFile& f) {
         // An empty mapping has no pair to go after, so the index is 0 and no separator is
         // written.
         f.insertPair(*f.root(), 0, newString("disabled"), newPlainScalar("true"));
       }},
      {"removed with its nested block; comment above stays",
       "name: a\n# note\nvars:\n  x:\n    - 1\nz: 2\n", "name: a\n# note\nz: 2\n",
       [](EditableFile& f) { f.removePair(*f.root(), 1); }},
      {"last pair of a file without final newline", "name: a\ndisabled: true", "name: a",
       [](EditableFile& f) { f.removePair(*f.root(), 1); }},
      {"from a flow mapping", "{name: a, disabled: true, x: 1}\n", "{name: a, x: 1}\n",
       [](EditableFile& f) { f.removePair(*f.root(), 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    EditableFile f = openText(c.Before);
    c.Edit(f);
    EXPECT_FALSE(f.rewritten());
    EXPECT_EQ(f.bytes(), c.After);
  }
}

// Removing a pair just inserted into a flow mapping gives back the original
// bytes, whatever separators the mapping uses, at the front, middle and end.
TEST(EditableFile, PairInsertedIntoAFlowMappingAndRemovedRestoresTheText) {
  // The texts differ in the blanks and breaks around their commas, in keys without values and in a
  // key marked with "?", all of which the removal must leave alone.
  const char* texts[] = {"{a: 1, b: 2}\n", "{a: 1,b: 2}\n", "!t:  {a,b ,  c}\n",
                         "{a: 1,\n  b: 2}\n", "{a, ? b : c}\n"};
  for (const char* text : texts) {
    // With two pairs these are front, middle and end; in the text with three pairs, position 2 is
    // still before c.
    for (size_t pos = 0; pos <= 2; ++pos) {
      SCOPED_TRACE(std::string(text) + " at " + std::to_string(pos));
      EditableFile f = openText(text);
      f.insertPair(*f.root(), pos, newString("new"), newPlainScalar("true"));
      // ASSERT, because once the document has been written anew the original spacing is gone and
      // comparing bytes would say nothing about the removal.
      ASSERT_FALSE(f.rewritten()) << f.bytes();
      EXPECT_EQ(rootMap(f.bytes()).at("new"), core::Value(true));
      f.removePair(*f.root(), pos);
      EXPECT_FALSE(f.rewritten());
      EXPECT_EQ(f.bytes(), text);
    }
  }
}

// Where a text edit cannot be made on its lines, the document is written
// from the tree in the file's own step, and still reads as edited.
TEST(EditableFile, RewritesWhenTheTextCannotBeEditedLocally) {
  // With its only pair taken out, a block mapping would leave an empty text, which reads as null.
  // The braces keep it a mapping.
  EditableFile f = openText("disabled: true\n");
  f.removePair(*f.root(), 0);
  EXPECT_TRUE(f.rewritten());
  EXPECT_EQ(f.bytes(), "{}\n");

  // The last item of a block list leaves no line to write "[]" on.
  EditableFile g = openText("vars:\n  x: 1\napplications: &a\n  - zsh\nother: *a\n");
  g.removeItem(key(g, "applications"), 0);
  EXPECT_TRUE(g.rewritten());
  // The anchor has to stay on the emptied list, because other still refers to it.
  EXPECT_EQ(g.bytes(), "vars:\n  x: 1\napplications: &a []\nother: *a\n");
}

TEST(EditableFile, Utf16FilesAreEditedInTheirEncoding) {
  // Takes ASCII only: a character becomes its own byte and a zero byte, in the order le asks for,
  // after the matching byte order mark.
  auto utf16 = [](const std::string& ascii, bool le) {
    std::string out = le ? "\xFF\xFE" : "\xFE\xFF";
    for (char c : ascii) {
      // Built from a list of characters, since a C string would end at the zero byte.
      out += le ? std::string{c, '\0'} : std::string{'\0', c};
    }
    return out;
  };
  for (bool le : {true, false}) {
    SCOPED_TRACE(le ? "LE" : "BE");
    std::string bytes = utf16("name: a\napplications:\n  - zsh\n", le);
    auto v = decodeValue(bytes);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->asMap().at("name"), core::Value("a"));
    EditableFile f = openText(bytes);
    EXPECT_EQ(f.bytes(), bytes);
    f.appendItem(key(f, "applications"), "fzf");
    // The new line must be in the same byte order as the rest, with no second mark.
    EXPECT_EQ(f.bytes(), utf16("name: a\napplications:\n  - zsh\n  - fzf\n", le));
  }
  // A non-ASCII character beyond the basic plane survives the round trip.
  std::string pair =
      "\xFF\xFE"
      "a\0:\0 \0"
      "\x3D\xD8\x00\xDE"
      "\n\0"s;
  auto v = decodeValue(pair);
  ASSERT_TRUE(v) << v.error().message();
  // In little-endian order the units are D83D and DE00. They join to 10000 + 3D * 400 + 200 =
  // 1F600 in hex, which is F0 9F 98 80 in UTF-8.
  EXPECT_EQ(v->asMap().at("a"), core::Value("\xF0\x9F\x98\x80"));
  EXPECT_EQ(openText(pair).bytes(), pair);
  // DC00 is the second half of a pair with no first half before it. Opening fails at its column,
  // 4, instead of putting another character in its place.
  auto bad = EditableFile::open(
      "\xFF\xFE"
      "a\0:\0 \0"
      "\x00\xDC"s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "yaml: line 1, column 4: unexpected low surrogate area");
}

}  // namespace
}  // namespace vessin::yaml
