#include "yaml/emitter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/format.hpp"
#include "yaml/decode.hpp"
#include "yaml/parser.hpp"
#include "yaml/resolve.hpp"

namespace vessin::yaml {
namespace {

// Gives the first document node, whose Content[0] is the root value. The result is null when
// parsing fails or yields no document, so callers assert on it before use.
std::unique_ptr<Node> parseOne(const std::string& text) {
  auto docs = parseAll(text);
  EXPECT_TRUE(docs) << docs.error().message();
  if (!docs || docs->empty()) return nullptr;
  return std::move(docs->front());
}

// Everything a round trip must keep, positions aside.
void expectSameTree(const Node& a, const Node& b, const std::string& path = "$") {
  // The traces of the recursive calls stack up, so a mismatch names its place as a path such as
  // $/0/3, child 3 of child 0.
  SCOPED_TRACE(path);
  EXPECT_EQ(a.Kind, b.Kind);
  EXPECT_EQ(a.Tag, b.Tag);
  EXPECT_EQ(a.ExplicitTag, b.ExplicitTag);
  EXPECT_EQ(a.Value, b.Value);
  EXPECT_EQ(a.Style, b.Style);
  EXPECT_EQ(a.Anchor, b.Anchor);
  EXPECT_EQ(a.HeadComment, b.HeadComment);
  EXPECT_EQ(a.LineComment, b.LineComment);
  EXPECT_EQ(a.FootComment, b.FootComment);
  EXPECT_EQ(a.BlankLinesBefore, b.BlankLinesBefore);
  // An alias is compared by the fields above. The node it refers to is part of the tree where its
  // anchor stands and is compared there.
  if (a.Kind == Kind::Alias) return;
  EXPECT_EQ(a.Flow, b.Flow);
  // The assertion leaves the function when the sizes differ, which keeps the loop from indexing
  // past the shorter list.
  ASSERT_EQ(a.Content.size(), b.Content.size());
  for (size_t i = 0; i < a.Content.size(); ++i)
    expectSameTree(*a.Content[i], *b.Content[i], path + "/" + std::to_string(i));
}

// Values with their kinds, NaN equal to itself.
std::string describe(const core::Value& v) {
  // Two NaN values are unequal as numbers; giving both the same text lets documents that contain
  // .nan be compared.
  if (v.isFloat() && std::isnan(v.asFloat())) return "float64(NaN)";
  // Descending into the items shows the kind of each: a list of the integer 1 becomes [int(1),]
  // and a list of the text "1" becomes [string(1),], though both would print as [1].
  if (v.isList()) {
    std::string s = "[";
    for (const auto& e : v.asList())
      s += describe(e) + ",";
    return s + "]";
  }
  if (v.isMap()) {
    std::string s = "{";
    for (const auto& [k, e] : v.asMap())
      s += k + ":" + describe(e) + ",";
    return s + "}";
  }
  // Keys here have types of their own, so they are described like values, as in
  // any{int(1):string(x),}. The keys of the plain map above are text and need no mark.
  if (v.isAnyMap()) {
    std::string s = "any{";
    for (const auto& [k, e] : v.asAnyMap())
      s += describe(k) + ":" + describe(e) + ",";
    return s + "}";
  }
  return v.typeName() + "(" + v.toString() + ")";
}

struct RoundTrip {
  const char* Name;
  const char* In;
  const char* Out;
};

// Two-space (and other) input comes back with four-space indentation, every
// comment and blank line in its place, and untouched scalars as written.
TEST(Emit, RoundTripTable) {
  const RoundTrip cases[] = {
      {"head, line and foot comments",
       "# header comment\n\n# second block\nname: demo   # trailing\n  # indented before key\n"
       "list:\n  - a # first\n  # between\n  - b\n\n  - c\nnested:\n  deeper:\n    leaf: 1\n"
       "    # foot of deeper\n  # foot of nested\n# head of last\nlast: x\n# end\n",
       "# header comment\n\n# second block\nname: demo # trailing\n# indented before key\n"
       "list:\n    - a # first\n    # between\n    - b\n\n    - c\nnested:\n    deeper:\n"
       "        leaf: 1\n        # foot of deeper\n    # foot of nested\n# head of last\nlast: x\n"
       "# end\n"},
      {"flow collections stay flow unless they hold comments",
       "packages: [fzf, ripgrep]   # flow kept\nports: {http: 80, \"https\": 443}\n"
       "empty: []\nnone: {}\ncommented: [a, # first\n  b]\n",
       "packages: [fzf, ripgrep] # flow kept\nports: {http: 80, \"https\": 443}\nempty: []\n"
       "none: {}\ncommented:\n    - a # first\n    - b\n"},
      {"quoted and block scalars keep their form",
       "single: 'it''s'\ndouble: \"caf\\u00e9\\t\"\nplain: 0644\nlit: |\n  set -e\n  ./x   # text\n"
       "\nkeep: |+\n  k\n\nstrip: >-\n  folded\n  text\n\n  para\n   more\nhint: |2\n   lead\n",
       "single: 'it''s'\ndouble: \"caf\\u00e9\\t\"\nplain: 0644\nlit: |\n    set -e\n"
       "    ./x   # text\n\nkeep: |+\n    k\n\nstrip: >-\n    folded\n    text\n\n    para\n"
       "     more\nhint: |4\n     lead\n"},
      {"nested maps and sequences",
       "configs:\n  - strategy: copy\n    src: x\n    # foot of first\n  # before second\n"
       "  - strategy: link\n    drop_in:\n      dir: d\nmatrix:\n- - a\n  - b\n- []\n",
       "configs:\n    - strategy: copy\n      src: x\n      # foot of first\n    # before second\n"
       "    - strategy: link\n"
       "      drop_in:\n          dir: d\nmatrix:\n    - - a\n      - b\n    - []\n"},
      {"anchors, aliases, merges and tags",
       "base: &b {k: 1}\nuse: *b\nmerged:\n  <<: *b\n  k: 2\nt: !!str 12\nc: !custom {a: 1}\n"
       "v: !<tag:example.com,2000:x> v\n&ka key: 1\n*ka : 2\n",
       "base: &b {k: 1}\nuse: *b\nmerged:\n    <<: *b\n    k: 2\nt: !!str 12\nc: !custom {a: 1}\n"
       "v: !<tag:example.com,2000:x> v\n&ka key: 1\n*ka : 2\n"},
      {"comments around keys and values",
       "key: # about key\n  value # about value\nblock: # about block\n  a: 1\nhead:\n"
       "  # above the value\n  v\nempty: # nothing here\nnext: 1\n",
       "key: # about key\n    value # about value\nblock: # about block\n    a: 1\nhead:\n"
       "    # above the value\n    v\nempty: # nothing here\nnext: 1\n"},
      {"complex keys", "? [a, b]\n: x\n? |\n  multi\n: y\n", "[a, b]: x\n? |\n    multi\n: y\n"},
      {"empty keys stay apart from a null beside them",
       "a: {&l : 1, null: 2}\nb: {? : x, null: y}\nc: {!!null : x, null: y}\n&e : 1\nnull: 2\n",
       "a: {&l : 1, null: 2}\nb: {? : x, null: y}\nc: {!!null : x, null: y}\n&e : 1\nnull: 2\n"},
      {"several documents and root shapes", "%YAML 1.1\n--- # doc\na: 1\n...\n---\n- x\n--- text\n",
       "---\n# doc\na: 1\n---\n- x\n---\ntext\n"},
      {"carriage returns", "a: 1\r\nb:\r\n  - x # c\r\n", "a: 1\nb:\n    - x # c\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto docs = parseAll(c.In);
    ASSERT_TRUE(docs) << docs.error().message();
    std::string out = emitAll(*docs);
    EXPECT_EQ(out, c.Out);
    auto again = parseAll(out);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(emitAll(*again), out);
    ASSERT_EQ(docs->size(), again->size());
    for (size_t i = 0; i < docs->size(); ++i) {
      expectSameTree(*(*docs)[i], *(*again)[i]);
      Decoder d1, d2;
      auto v1 = d1.any(*(*docs)[i]), v2 = d2.any(*(*again)[i]);
      ASSERT_EQ(v1.has_value(), v2.has_value());
      if (v1) {
        EXPECT_EQ(describe(*v1), describe(*v2));
      }
    }
  }
}

TEST(Emit, MultiLineFlowScalarsKeepStyleAndValue) {
  // A line break inside a quoted or plain scalar folds to one blank, and the blank line in z folds
  // to one newline. That newline is then written as an escape, for which z needs double quotes.
  auto doc = parseOne("x: \"line1\n  line2\"\ny: plain\n  continued\nz: 'a\n\n  b'\n");
  ASSERT_TRUE(doc);
  std::string out = emit(*doc);
  EXPECT_EQ(out, "x: \"line1 line2\"\ny: plain continued\nz: \"a\\nb\"\n");
  auto v1 = decodeValue("x: \"line1\n  line2\"\ny: plain\n  continued\nz: 'a\n\n  b'\n");
  auto v2 = decodeValue(out);
  ASSERT_TRUE(v1 && v2);
  EXPECT_EQ(*v1, *v2);
}

TEST(Emit, NewScalarsQuotedOnlyWhenNeeded) {
  // Quoting goes further than this decoder needs: "yes" and "1:20" would read back as text even
  // when plain. "-x" can stay plain because a dash starts a list item just when a blank or the end
  // of the line follows it, and a tab inside a word passes while the bell character needs an
  // escape.
  const std::pair<const char*, const char*> cases[] = {
      {"fzf", "fzf"},
      {"homebrew/cask-fonts", "homebrew/cask-fonts"},
      {"a b", "a b"},
      {"true", "\"true\""},
      {"yes", "\"yes\""},
      {"1.0", "\"1.0\""},
      {"0644", "\"0644\""},
      {"~", "\"~\""},
      {"", "\"\""},
      {"1:20", "\"1:20\""},
      {"2001-12-14", "\"2001-12-14\""},
      {"a: b", "\"a: b\""},
      {"x #y", "\"x #y\""},
      {"#x", "\"#x\""},
      {"- x", "\"- x\""},
      {"-x", "-x"},
      {" lead", "\" lead\""},
      {"two\nlines", R"("two\nlines")"},
      {"tab\tin", "tab\tin"},
      {"bell\a", R"("bell\a")"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"---", "\"---\""},
      {"@at", "\"@at\""},
      {"<<", "\"<<\""},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    auto map = newMapping();
    appendPair(*map, newString("k"), newString(value));
    std::string out = emit(*map);
    EXPECT_EQ(out, std::string("k: ") + want + "\n");
    auto back = decodeValue(out);
    ASSERT_TRUE(back) << back.error().message();
    // The value must come back as text, so an unquoted true or 1.0 would be caught here by its
    // type as well.
    EXPECT_EQ(*back->find("k"), core::Value(value));
  }
  // A comma separates items in a flow list, so "a,b" needs quotes here. newPlainScalar writes true
  // without quotes as a boolean, where newString would have quoted it.
  auto seq = newSequence();
  seq->Flow = true;
  appendItem(*seq, newString("a,b"));
  appendItem(*seq, newString("c"));
  appendItem(*seq, newPlainScalar("true"));
  EXPECT_EQ(emit(*seq), "[\"a,b\", c, true]\n");
}

// An escape in YAML text stands for a character, so bytes that are not UTF-8
// can only be written as binary data; as keys and values, block and flow,
// they read back as the same bytes.
TEST(Emit, TextThatIsNotUtf8IsWrittenAsBinary) {
  const std::string bytes = "\xB2\xD7\xAC";  // a stray continuation byte, then a character
  // The same bytes serve as a key and as a flow item, and another invalid text as a block value,
  // so the binary tag has to be written in each of these places.
  auto map = newMapping();
  appendPair(*map, newString(bytes), newString("x\xFFy"));
  auto flow = newSequence();
  flow->Flow = true;
  appendItem(*flow, newString(bytes));
  appendPair(*map, newString("f"), std::move(flow));
  std::string out = emit(*map);
  EXPECT_EQ(out, "!!binary stes: !!binary eP95\nf: [!!binary stes]\n");
  auto back = decodeValue(out);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_NE(back->find(bytes), nullptr);
  EXPECT_EQ(*back->find(bytes), core::Value("x\xFFy"));
  EXPECT_EQ(*back->find("f"), core::Value(core::Value::List{core::Value(bytes)}));

  // The lengths 0 to 4 cover each remainder of a division by three, on which the padding depends:
  // "foo" fills four characters exactly, while "foob" leaves one byte over and ends in two equals
  // signs.
  for (std::string data : {"", "f", "fo", "foo", "foob", "\xFF\x00\x10\x83"}) {
    SCOPED_TRACE(data);
    EXPECT_EQ(decodeBase64(encodeBase64(data)), data);
  }
  EXPECT_EQ(encodeBase64("foob"), "Zm9vYg==");
}

// A plain timestamp with colons cannot stay plain inside a flow collection;
// written quoted it must keep its tag, or it reads back as text.
TEST(Emit, TimestampsInFlowCollectionsKeepTheirType) {
  // The tagged and quoted form appears just where a colon meets a flow collection, whether the
  // timestamp is an item, a value or a key. The last two rows are the counterparts: a date without
  // colons, and the same timestamp in a block list, both left plain.
  const RoundTrip cases[] = {
      {"sequence item", "a: [2001-12-14t21:59:43.10-05:00, x]\n",
       "a: [!!timestamp \"2001-12-14t21:59:43.10-05:00\", x]\n"},
      {"mapping value", "{t: 2001-12-14 21:59:43.10}\n",
       "{t: !!timestamp \"2001-12-14 21:59:43.10\"}\n"},
      {"mapping key", "[{2001-12-14T21:59:43Z: x}]\n",
       "[{!!timestamp \"2001-12-14T21:59:43Z\": x}]\n"},
      {"date without colons stays plain", "[2002-12-14]\n", "[2002-12-14]\n"},
      {"block context stays plain", "- 2001-12-14t21:59:43.10-05:00\n",
       "- 2001-12-14t21:59:43.10-05:00\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto docs = parseAll(c.In);
    ASSERT_TRUE(docs) << docs.error().message();
    std::string out = emitAll(*docs);
    EXPECT_EQ(out, c.Out);
    auto again = parseAll(out);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(emitAll(*again), out);
    auto v1 = decodeValue(c.In), v2 = decodeValue(out);
    ASSERT_TRUE(v1 && v2);
    EXPECT_EQ(describe(*v1), describe(*v2));
    // If both sides read as text, the comparison above would pass as well, so this makes sure that
    // a time value was there to begin with.
    EXPECT_NE(describe(*v1).find("Time("), std::string::npos) << describe(*v1);
  }
}

// Byte order marks before the document are not text of it: kept scalars are
// written back from the right place of the source.
TEST(Emit, ByteOrderMarksBeforeTheDocumentShiftNothing) {
  const std::string bom = "\xEF\xBB\xBF";
  // Each mark takes three bytes, so an offset that ignored two of them would be off by six and
  // copy the wrong piece for 0 or -17. The output carries no mark.
  const std::pair<std::string, std::string> cases[] = {
      {bom + "ints: [0, -17, \"\"]\n", "ints: [0, -17, \"\"]\n"},
      {bom + bom + "ints: [0, -17, \"\"]\n", "ints: [0, -17, \"\"]\n"},
      {bom + bom + "# c\nk: 'v' # w\n", "# c\nk: 'v' # w\n"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(core::quote(in));
    auto docs = parseAll(in);
    ASSERT_TRUE(docs) << docs.error().message();
    EXPECT_EQ(emitAll(*docs), want);
  }
}

// With an indentation indicator, a line of blanks deeper than the indentation
// is content, not a blank line between entries: writing it back must not
// add a blank line each time.
TEST(Emit, BlankContentLinesUnderAnIndentationIndicatorStayPut) {
  // The second column is the text the scalar must hold. In the first row the indentation is 2 and
  // the line has three blanks, so one blank and the newline remain. In the second, ld stands at
  // column 2 and the indicator adds 1, so two of the five blanks are content.
  const std::pair<const char*, const char*> cases[] = {
      {"ld: >2\n   \nk: v\n", " \n"},
      {"top:\n  ld: |1\n     \n  k: v\n", "  \n"},
      {"- |1\n  \n- x\n", " \n"},
  };
  for (const auto& [in, value] : cases) {
    SCOPED_TRACE(core::quote(in));
    auto docs = parseAll(in);
    ASSERT_TRUE(docs) << docs.error().message();
    std::string once = emitAll(*docs);
    auto again = parseAll(once);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(emitAll(*again), once);
    // A blank line added by the emitter would appear as two line feeds in a row; the content line
    // has blanks between its breaks and does not match.
    EXPECT_EQ(once.find("\n\n"), std::string::npos) << once;
    auto v1 = decodeValue(in), v2 = decodeValue(once);
    ASSERT_TRUE(v1 && v2);
    EXPECT_EQ(describe(*v1), describe(*v2));
    EXPECT_NE(describe(*v1).find("string(" + std::string(value) + ")"), std::string::npos)
        << describe(*v1);
  }
}

// Tags holding bytes the reader only takes as %XX escapes are written with
// those escapes, and read back to the same tag.
TEST(Emit, VerbatimTagsEscapeWhatTheReaderCannotTake) {
  // %25 is the percent sign itself and has to stay escaped, or the characters after it would read
  // as a new escape. In the last row %21 is an exclamation mark, which makes the tag "!!", the
  // YAML shorthand for the prefix written out in full.
  const std::pair<const char*, const char*> cases[] = {
      {"a: !<!x%01y> v\n", "a: !<!x%01y> v\n"},
      {"a: !<!p%25q%20r> v\n", "a: !<!p%25q%20r> v\n"},
      {"a: !<tag:example.com,2000:x> v\n", "a: !<tag:example.com,2000:x> v\n"},
      {"a: !%21 v\n", "a: !<tag:yaml.org,2002:> v\n"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto docs = parseAll(in);
    ASSERT_TRUE(docs) << docs.error().message();
    std::string out = emitAll(*docs);
    EXPECT_EQ(out, want);
    auto again = parseAll(out);
    ASSERT_TRUE(again) << again.error().message();
    // val(0) is the value of the first pair. Comparing the tags as read shows that the escapes are
    // undone to the same bytes, which equal output text alone would not prove.
    EXPECT_EQ((*again)[0]->Content[0]->val(0).Tag, (*docs)[0]->Content[0]->val(0).Tag);
  }
}

// Text that cannot be written back as it was read: a plain scalar that begins
// with a byte order mark (the reader drops one at the start of a line), a
// lone "-" read in a flow collection that is written in block style, a
// document marker read away from the start of a line, a block scalar key
// that can only be written quoted, comments above or below an empty document
// (read back from the other side of its empty node), and a node whose anchor
// and tag stand on separate lines. Writing must be stable,
// keep the value and comments, and give each property once.
TEST(Emit, AwkwardlyPlacedSourceIsWrittenOnce) {
  const std::string bom = "\xEF\xBB\xBF";
  // In "[#c\n-]" the comment forces block style, where a bare dash would open an empty item, hence
  // the quotes. The same holds for "..." and "--- x", which would read as markers at the start of
  // a line. A carriage return alone counts as a line break, so "#\r\r!" is a comment above a node
  // with nothing but a tag. In the last row the anchor moves down past both comments to stand
  // beside the tag.
  const std::pair<std::string, std::string> cases[] = {
      {"#c\n " + bom + " x\n", "#c\n\"\\uFEFF x\"\n"},
      {bom + bom + bom + bom + "k: v\n", "\"\\uFEFFk\": v\n"},
      {"[#c\n-]\n", "#c\n- \"-\"\n"},
      {" ...\n", "\"...\"\n"},
      {"[--- x]\n", "[\"--- x\"]\n"},
      {"? >2\n  " + bom + "\n", "\"\\uFEFF\\n\":\n"},
      {"--- !\n\n#\n", "---\n\n#\n"},
      {"#\n\n---", "---\n#\n"},
      {"#\r\r!", "---\n#\n"},
      {"base: &b\n  !!str x\nname: y\n", "base: &b !!str x\nname: y\n"},
      {"base: &b # one\n  # two\n  !!str x\n", "base: # one\n    # two\n    &b !!str x\n"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(core::quote(in));
    auto docs = parseAll(in);
    ASSERT_TRUE(docs) << docs.error().message();
    std::string once = emitAll(*docs);
    EXPECT_EQ(once, want);
    auto again = parseAll(once);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(emitAll(*again), once);
    auto v1 = decodeValue(in), v2 = decodeValue(once);
    ASSERT_TRUE(v1 && v2);
    // Comparing the described values catches a scalar that changes its type when it gains quotes
    // or loses a tag.
    EXPECT_EQ(describe(*v1), describe(*v2));
  }
}

// The edits the repository commands make, on a document with comments.
constexpr const char* kApp =
    "# managed by hand\nname: fzf # the finder\n\n# packages\ninstall:\n  brew:\n"
    "    packages: [fzf]\n";

TEST(Edit, InsertAfterFirstPairAndRemoveAgain) {
  auto doc = parseOne(kApp);
  ASSERT_TRUE(doc);
  Node& root = *doc->Content[0];
  ASSERT_EQ(findPair(root, "disabled"), -1);
  // The blank line and the comment above install belong to install, so the new pair lands directly
  // under name and the gap stays below it.
  insertPair(root, 1, newString("disabled"), newPlainScalar("true"));
  std::string out = emit(*doc);
  EXPECT_EQ(out,
            "# managed by hand\nname: fzf # the finder\ndisabled: true\n\n# packages\ninstall:\n"
            "    brew:\n        packages: [fzf]\n");
  auto back = parseOne(out);
  ASSERT_TRUE(back);
  Node& r2 = *back->Content[0];
  ASSERT_EQ(findPair(r2, "disabled"), 1);
  // The short tag shows that the value reads as a boolean and was not written as quoted text.
  EXPECT_EQ(findKey(r2, "disabled")->shortTag(), "!!bool");
  removePair(r2, 1);
  // After the removal the text is what emitting the untouched document would give: the step of
  // four blanks remains, but no trace of the inserted pair.
  EXPECT_EQ(emit(*back),
            "# managed by hand\nname: fzf # the finder\n\n# packages\ninstall:\n    brew:\n"
            "        packages: [fzf]\n");
}

TEST(Edit, RemovedPairPassesItsCommentsOn) {
  auto doc = parseOne("a: 1\n# about b\nb: 2 # gone\n\nc: 3\n# about d\nd: 4\n");
  ASSERT_TRUE(doc);
  Node& root = *doc->Content[0];
  // The comment above b stays behind, but "# gone", on its own line, leaves with it. The index of
  // d is looked up after this removal because it has shifted from 3 to 2. Being last, d leaves its
  // comment at the end of the document.
  removePair(root, static_cast<size_t>(findPair(root, "b")));
  removePair(root, static_cast<size_t>(findPair(root, "d")));
  EXPECT_EQ(emit(*doc), "a: 1\n# about b\n\nc: 3\n# about d\n");
}

TEST(Edit, ReplaceScalarInPlace) {
  auto doc = parseOne("name: x\ndisabled: false # why\n");
  ASSERT_TRUE(doc);
  Node* v = findKey(*doc->Content[0], "disabled");
  ASSERT_NE(v, nullptr);
  // Replacing the scalar keeps the node, and with it the comment on its line.
  setPlainScalar(*v, "true");
  EXPECT_EQ(emit(*doc), "name: x\ndisabled: true # why\n");
  Node* n = findKey(*doc->Content[0], "name");
  n->Value = "renamed";  // a direct change is noticed too
  EXPECT_EQ(emit(*doc), "name: renamed\ndisabled: true # why\n");
}

TEST(Edit, InsertIntoEmptyMappingAndAppendToSequences) {
  auto doc = parseOne("{}\n");
  ASSERT_TRUE(doc);
  // Once it has a pair, the mapping is written in block style, where EditableFile would have
  // filled in the braces.
  insertPair(*doc->Content[0], 0, newString("disabled"), newPlainScalar("true"));
  EXPECT_EQ(emit(*doc), "disabled: true\n");

  auto profile = parseOne("name: work\napplications:\n  - git # vcs\n# end\n");
  ASSERT_TRUE(profile);
  // "# end" belongs to the end of the document, not to the last item, so the new item goes above
  // it.
  appendItem(*findKey(*profile->Content[0], "applications"), newString("fzf"));
  EXPECT_EQ(emit(*profile), "name: work\napplications:\n    - git # vcs\n    - fzf\n# end\n");

  auto flow = parseOne("applications: [git, vim] # kept\n");
  ASSERT_TRUE(flow);
  // The item is given as text, so 1.0 gets quotes, or it would read back as a number; the list
  // stays in flow style.
  appendItem(*findKey(*flow->Content[0], "applications"), newString("1.0"));
  EXPECT_EQ(emit(*flow), "applications: [git, vim, \"1.0\"] # kept\n");

  auto bare = parseOne("name: work # n\n# trailing\n");
  ASSERT_TRUE(bare);
  auto seq = newSequence();
  appendItem(*seq, newString("fzf"));
  // The appended pair comes before "# trailing", which remains the last line of the document.
  appendPair(*bare->Content[0], newString("applications"), std::move(seq));
  EXPECT_EQ(emit(*bare), "name: work # n\napplications:\n    - fzf\n# trailing\n");
}

TEST(Edit, FindKeyLooksAtScalarKeysOnly) {
  auto doc = parseOne("? [a]\n: 1\na: 2\na2: 3\n");
  ASSERT_TRUE(doc);
  const Node& root = *doc->Content[0];
  // Pair 0 has the list [a] as its key and does not match the name a; neither does a2, which
  // merely begins with it.
  EXPECT_EQ(findPair(root, "a"), 1);
  EXPECT_EQ(findKey(root, "a")->Value, "2");
  // A missing key gives nullptr, and so does looking for a key inside a scalar, so lookups can be
  // tested without checking the kind of node first.
  EXPECT_EQ(findKey(root, "b"), nullptr);
  EXPECT_EQ(findKey(*findKey(root, "a"), "x"), nullptr);  // not a mapping
}

// The text's documents written, after checking that what is written parses
// and writes the same again.
std::string writtenStably(const std::string& text) {
  auto docs = parseAll(text);
  EXPECT_TRUE(docs) << docs.error().message();
  if (!docs) return {};
  std::string first = emitAll(*docs);
  auto again = parseAll(first);
  EXPECT_TRUE(again) << first;
  if (again) {
    EXPECT_EQ(emitAll(*again), first);
  }
  return first;
}

// The reader ends a line at NEL, LS and PS too: a comment after a block
// scalar's header stops there, or writing it back moves what follows.
TEST(Emit, UnicodeBreakEndsABlockScalarHeaderComment) {
  for (const char* brk : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    std::string text = std::string("? >#' ") + brk + "# |";
    SCOPED_TRACE(core::quote(text));
    writtenStably(text);
  }
}

// The reader lets a byte order mark begin any line, after any of its line
// breaks: before a block scalar it belongs to neither the header nor the
// text.
TEST(Emit, ByteOrderMarkBeginningALineBeforeABlockScalar) {
  const struct {
    const char* Text;
    const char* Written;
  } cases[] = {
      {"!\n\xEF\xBB\xBF|\n a\n", "|\n    a\n"},
      {"k: !t\n\xEF\xBB\xBF>\n  b\n", "k: !t >\n    b\n"},
      {"- &x\n\xEF\xBB\xBF|-\n  c\n", "- &x |-\n    c\n"},
      {"!\xC2\x85\xEF\xBB\xBF|\n a\n", "|\n    a\n"},
      {"!\xE2\x80\xA8\xEF\xBB\xBF|\n a\n", "|\n    a\n"},
      // Past the start of a line it is text.
      {"\xC2\x85 \xEF\xBB\xBF", "\"\\uFEFF\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::quote(c.Text));
    EXPECT_EQ(writtenStably(c.Text), c.Written);
  }
}

// Blank lines that stood before the next entry would, written right after a
// block scalar that keeps its final line breaks, read back as its text.
TEST(Emit, NoBlankLineAfterABlockScalarThatKeepsItsBreaks) {
  for (const char* text : {"-\r>+\r-\r\r>", "- |+\n  x\n-\n\n  y\n", "a: >+\n  x\nb:\n\n  1\n",
                           "::\n\n>+\n\xEF\xBB\xBF\n\n:,:"}) {
    SCOPED_TRACE(core::quote(text));
    auto docs = parseAll(text);
    ASSERT_TRUE(docs) << docs.error().message();
    std::string out = emitAll(*docs);
    auto before = decodeValue(text), after = decodeValue(out);
    ASSERT_TRUE(before && after) << out;
    EXPECT_EQ(*after, *before) << out;
  }
}

// A mapping that is an explicit key ("? e: 1") has its entries where its
// first key stands, not at the "?": a comment below it stays its own.
TEST(Emit, CommentsBelowAMappingUnderAnExplicitKeyStayPut) {
  for (const char* text : {"? e:\n    f: 1\n  # about e\n: v\n", "{{e: {?#\n}\n#\n}}"}) {
    SCOPED_TRACE(core::quote(text));
    writtenStably(text);
  }
}

TEST(Emit, LongKeysInAFlowMappingTakeTheExplicitForm) {
  // YAML allows a key without a question mark at most 1024 characters, so a key of 1100 can be
  // read back just in the explicit form. The second text tries it inside a nested mapping that is
  // itself a key, and quoted within a list.
  const std::string key(1100, 'k');
  for (const std::string& text :
       {"{? " + key + " : 1}\n", "{? {" + key + "} : 1, b: [{? \"" + key + "\" : 2}]}\n"}) {
    auto docs = parseAll(text);
    ASSERT_TRUE(docs) << docs.error().message();
    std::string first = emitAll(*docs);
    auto again = parseAll(first);
    ASSERT_TRUE(again) << again.error().message() << "\n" << first;
    EXPECT_EQ(emitAll(*again), first);
  }
}

// Random damage to valid documents: the parser must fail cleanly or yield a
// tree whose text round-trips to the same values.
TEST(Emit, MangledInputNeverBreaksTheRoundTrip) {
  const std::string seeds[] = {
      kApp,
      "a: &x [1, {b: *x}]\n? c\n: |\n  d\n- e\n",
      "k: 'q'\nl: \"e\\n\"\nm: >-\n  f\n  g\n# c\nn: [1, 2.5, ~, .inf]\n",
      "- - a\n  - {x: y} # c\n- ? k\n  : v\n",
  };
  // Mostly characters with a meaning in YAML, so that a single insertion is likely to change the
  // structure. The bytes at the end can make the text invalid UTF-8.
  const std::string alphabet = ":-?[]{},#&*!|>'\"%@` \t\n\r\\x0~.\xc3\xa9\xff";
  // The fixed seed gives the same sequence of numbers on each run, so a failure can be repeated.
  std::mt19937 rng(20240521);
  int parsed = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    // The 4000 rounds share the four seeds evenly, a thousand each, with one to four edits per
    // round.
    std::string s = seeds[iter % 4];
    int edits = 1 + static_cast<int>(rng() % 4);
    // The check for an empty string guards the remainder below, which would divide by zero if
    // deletions had used up the text.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 1:
          s.erase(at, 1);
          break;
        default:
          // Copies a piece of one to six bytes to another place, which yields repeated keys,
          // anchors and markers. substr stops at the end of the string when fewer bytes are left.
          s.insert(at, s.substr(rng() % s.size(), 1 + rng() % 6));
          break;
      }
    }
    SCOPED_TRACE(core::quote(s));
    auto docs = parseAll(s);
    if (!docs) {
      // rfind from position 0 tests for a prefix, so each rejected input has to name a line in its
      // message.
      EXPECT_EQ(docs.error().message().rfind("yaml: line ", 0), 0u) << docs.error().message();
      continue;
    }
    ++parsed;
    std::string out = emitAll(*docs);
    auto again = parseAll(out);
    ASSERT_TRUE(again) << "emitted:\n" << out << "\n" << again.error().message();
    ASSERT_EQ(docs->size(), again->size()) << out;
    for (size_t i = 0; i < docs->size(); ++i) {
      Decoder d1, d2;
      auto v1 = d1.any(*(*docs)[i]), v2 = d2.any(*(*again)[i]);
      // Damage may leave a tree that parses but does not decode, such as one with a repeated key
      // or an unknown alias. The emitted text must then fail to decode too, instead of quietly
      // gaining a value.
      ASSERT_EQ(v1.has_value(), v2.has_value()) << out;
      if (v1) {
        EXPECT_EQ(describe(*v1), describe(*v2)) << out;
      }
    }
    EXPECT_EQ(emitAll(*again), out);
  }
  // If nearly all inputs were rejected, the loop would pass without testing a round trip, so more
  // than 100 of the 4000 have to parse.
  EXPECT_GT(parsed, 100);
}

}  // namespace
}  // namespace vessin::yaml
