#include "yaml/parser.hpp"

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
  EXPECT_EQ(doc.kind, Kind::Document);
  const Node& root = *doc.content.at(0);
  EXPECT_EQ(root.kind, Kind::Mapping);
  EXPECT_EQ(root.headComment, "# file header");
  EXPECT_EQ(root.footComment, "# foot of file");
  ASSERT_EQ(root.pairCount(), 6u);

  EXPECT_EQ(root.val(0).lineComment, "# the finder");
  EXPECT_EQ(root.val(0).line, 2);
  EXPECT_EQ(root.val(0).column, 7);
  EXPECT_EQ(root.val(0).tag, "!!str");

  const Node& list = root.val(1);
  EXPECT_TRUE(list.flow);
  EXPECT_EQ(list.anchor, "l");
  EXPECT_EQ(list.content[1]->style, ScalarStyle::SingleQuoted);
  EXPECT_EQ(list.content[2]->style, ScalarStyle::DoubleQuoted);
  EXPECT_EQ(root.val(2).kind, Kind::Alias);
  EXPECT_EQ(root.val(2).alias, &list);

  EXPECT_TRUE(root.val(3).explicitTag);
  EXPECT_EQ(root.val(3).tag, "!!int");
  EXPECT_EQ(root.val(4).style, ScalarStyle::Literal);
  EXPECT_EQ(root.val(4).value, "x");

  const Node& lastKey = root.key(5);
  EXPECT_EQ(lastKey.blankLinesBefore, 1);
  EXPECT_EQ(lastKey.headComment, "# about last");
  EXPECT_EQ(root.val(5).footComment, "# foot of list");
  EXPECT_EQ(root.val(5).content[0]->kind, Kind::Mapping);
}

TEST(Parse, DocumentsAndEmptyInput) {
  auto none = parseAll("# only a comment\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto first = parseFirst("");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, nullptr);
  auto two = parseAll("a: 1\n---\n- b\n");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_TRUE((*two)[1]->explicitStart);
  EXPECT_EQ((*two)[1]->content[0]->kind, Kind::Sequence);
}

TEST(Parse, Utf16WithByteOrderMarkIsDecoded) {
  auto le =
      parseAll(std::string("\xFF\xFE"
                           "a\0:\0 \0b\0",
                           10));
  ASSERT_TRUE(le) << le.error().message();
  EXPECT_EQ(le->front()->content[0]->val(0).value, "b");
  auto be =
      parseAll(std::string("\xFE\xFF"
                           "\0a\0:\0 \0b",
                           10));
  ASSERT_TRUE(be) << be.error().message();
  EXPECT_EQ(be->front()->content[0]->key(0).value, "a");
  auto odd =
      parseAll(std::string("\xFF\xFE"
                           "a\0:",
                           5));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "yaml: line 1, column 2: incomplete UTF-16 character");
  auto bom = parseAll("\xEF\xBB\xBFk: v\n");
  ASSERT_TRUE(bom) << bom.error().message();
  EXPECT_EQ(bom->front()->content[0]->key(0).value, "k");
}

}  // namespace
}  // namespace vessin::yaml
