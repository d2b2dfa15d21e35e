/*
 * Feeds short YAML texts to parseAll and parseFirst and checks the resulting node trees, from
 * styles, tags and comments to UTF-16 decoding. Results are tested for success before they are
 * dereferenced, since a failed parse carries an error instead of documents. Each document node
 * holds its root as Content[0], and mapping entries are then reached by pair index through key and
 * val. One test also sends the parsed documents through emitAll to check the text written back.
 */
#include "yaml/parser.hpp"
#include "yaml/emitter.hpp"

#include <gtest/gtest.h>

namespace vessin::yaml {
namespace {

TEST(Parse, NodesCarryStylePositionTagsAndAnchors) {
  auto docs = parseAll(
      "# file header\n"
      "name: fzf  # the finder\n"
      "list: &l [a, 'b', \"c\"]\n"
      "again: *l\n"
      "num: !!int 010\n"
      "text: |-\n"
      "  x\n"
      "\n"
      "# about last\n"
      "last:\n"
      "  - k: v\n"
      "  # foot of list\n"
      "# foot of file\n");
  ASSERT_TRUE(docs) << docs.error().message();
  ASSERT_EQ(docs->size(), 1u);
  const Node& doc = *docs->front();
  EXPECT_EQ(doc.Kind, Kind::Document);
  const Node& root = *doc.Content.at(0);
  EXPECT_EQ(root.Kind, Kind::Mapping);
  EXPECT_EQ(root.HeadComment, "# file header");
  EXPECT_EQ(root.FootComment, "# foot of file");
  // Pairs count from 0 in source order: name, list, again, num, text, last. ASSERT stops here if
  // one is missing, before the indexes below are used.
  ASSERT_EQ(root.pairCount(), 6u);

  EXPECT_EQ(root.val(0).LineComment, "# the finder");
  EXPECT_EQ(root.val(0).Line, 2);
  EXPECT_EQ(root.val(0).Column, 7);
  // The tag is filled in even though the text has none; ExplicitTag is what marks a written one,
  // as on num.
  EXPECT_EQ(root.val(0).Tag, "!!str");

  const Node& list = root.val(1);
  EXPECT_TRUE(list.Flow);
  EXPECT_EQ(list.Anchor, "l");
  EXPECT_EQ(list.Content[1]->Style, ScalarStyle::SingleQuoted);
  EXPECT_EQ(list.Content[2]->Style, ScalarStyle::DoubleQuoted);
  EXPECT_EQ(root.val(2).Kind, Kind::Alias);
  // Compares addresses: the alias points at the anchored node itself in the same tree, not at a
  // copy.
  EXPECT_EQ(root.val(2).Alias, &list);

  EXPECT_TRUE(root.val(3).ExplicitTag);
  EXPECT_EQ(root.val(3).Tag, "!!int");
  EXPECT_EQ(root.val(4).Style, ScalarStyle::Literal);
  // The "-" in "|-" strips the final line break. The blank line after x is counted on the next key
  // instead.
  EXPECT_EQ(root.val(4).Value, "x");

  const Node& lastKey = root.key(5);
  EXPECT_EQ(lastKey.BlankLinesBefore, 1);
  EXPECT_EQ(lastKey.HeadComment, "# about last");
  // Indentation decides the owner: the indented comment belongs to the list, the one at column 1
  // to the root mapping.
  EXPECT_EQ(root.val(5).FootComment, "# foot of list");
  EXPECT_EQ(root.val(5).Content[0]->Kind, Kind::Mapping);
}

TEST(Parse, DocumentsAndEmptyInput) {
  auto none = parseAll("# only a comment\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto first = parseFirst("");
  ASSERT_TRUE(first);
  // Empty input is a success holding a null pointer, so callers need both checks.
  EXPECT_EQ(*first, nullptr);
  auto two = parseAll("a: 1\n---\n- b\n");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_TRUE((*two)[1]->ExplicitStart);
  EXPECT_EQ((*two)[1]->Content[0]->Kind, Kind::Sequence);
}

// The reader ends a comment at NEL, LS and PS as at a line feed; a block
// scalar after such a comment is read, not taken for part of it.
TEST(Parse, CommentsEndAtUnicodeLineBreaks) {
  for (std::string brk : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    SCOPED_TRACE(brk);
    auto tagged = parseFirst("!\n# c" + brk + ">\n text\n");
    ASSERT_TRUE(tagged) << tagged.error().message();
    ASSERT_NE(*tagged, nullptr);
    const Node& root = *(*tagged)->Content[0];
    EXPECT_EQ(root.Style, ScalarStyle::Folded);
    // Plain ">" keeps one final line break.
    EXPECT_EQ(root.Value, "text\n");
    // Written back, the scalar keeps its text (it was cut to "t").
    EXPECT_EQ(emitAll(*parseAll("!\n# c" + brk + ">\n text\n")), "# c\n>\n    text\n");
    // Found by fuzzing: the comment ran to the end of the text.
    EXPECT_NO_THROW((void)parseAll("!\n#" + brk + ">#z-"));
  }
}

TEST(Parse, Utf16WithByteOrderMarkIsDecoded) {
  // The explicit length is needed because the text contains NUL bytes, at which a plain C string
  // would end: 2 mark bytes plus 4 characters of 2 bytes make 10.
  auto le =
      parseAll(std::string("\xFF\xFE"
                           "a\0:\0 \0b\0",
                           10));
  ASSERT_TRUE(le) << le.error().message();
  EXPECT_EQ(le->front()->Content[0]->val(0).Value, "b");
  auto be =
      parseAll(std::string("\xFE\xFF"
                           "\0a\0:\0 \0b",
                           10));
  ASSERT_TRUE(be) << be.error().message();
  EXPECT_EQ(be->front()->Content[0]->key(0).Value, "a");
  // Five bytes leave ":" with only half its pair, so the error names column 2, just after "a".
  auto odd =
      parseAll(std::string("\xFF\xFE"
                           "a\0:",
                           5));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "yaml: line 1, column 2: incomplete UTF-16 character");
  auto bom = parseAll("\xEF\xBB\xBFk: v\n");
  ASSERT_TRUE(bom) << bom.error().message();
  EXPECT_EQ(bom->front()->Content[0]->key(0).Value, "k");
}

}  // namespace
}  // namespace vessin::yaml
