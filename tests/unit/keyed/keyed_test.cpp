#include "keyed/keyed.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vessin::keyed {
namespace {

Ownership owned(const std::string& format) {
  core::Value::Map nested{{"size", core::Value(int64_t{2})}};
  return FromItem(format,
                  {{"editor.fontSize", core::Value(int64_t{13})},
                   {"files.trimTrailingWhitespace", core::Value(true)},
                   {"terminal", core::Value(nested)}},
                  {"telemetry", "/window/zoom"});
}

// Applying converges: afterwards the owned values hash as wanted, and a
// second application changes nothing.
void expectConverges(const Ownership& o, const std::string& before) {
  auto after = Apply(o, before);
  ASSERT_TRUE(after) << after.error().message();
  auto hash = HashOf(o, *after);
  ASSERT_TRUE(hash) << hash.error().message() << "\n" << *after;
  EXPECT_EQ(*hash, DesiredHash(o)) << *after;
  auto again = Apply(o, *after);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *after);
}

TEST(Keyed, JsonKeepsEverythingButTheOwnedKeys) {
  Ownership o = owned("json");
  const std::string before =
      "{\n"
      "    // the app's own comment\n"
      "    \"workbench.colorTheme\": \"Quiet\",\n"
      "    \"editor.fontSize\": 11,\n"
      "    \"telemetry\": {\"level\": \"all\"},\n"
      "    \"window\": {\"zoom\": 1, \"title\": \"x\"},\n"
      "    /* block */ \"zz.last\": [1, 2,],\n"
      "}\n";
  auto after = Apply(o, before);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after,
            "{\n"
            "    // the app's own comment\n"
            "    \"workbench.colorTheme\": \"Quiet\",\n"
            "    \"editor.fontSize\": 13,\n"
            "    \"window\": {\"title\": \"x\"},\n"
            "    /* block */ \"zz.last\": [1, 2,],\n"
            "    \"files.trimTrailingWhitespace\": true,\n"
            "    \"terminal\": {\"size\": 2},\n"
            "}\n");
  expectConverges(o, before);
}

TEST(Keyed, OnlyOwnedValuesCountTowardsTheHash) {
  Ownership o = owned("json");
  auto mine = Apply(o, "");
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine,
            "{\n    \"editor.fontSize\": 13,\n    \"files.trimTrailingWhitespace\": true,\n"
            "    \"terminal\": {\"size\": 2}\n}\n");
  // The application adds keys, reorders and reformats: still the same hash.
  const std::string rewritten =
      "{\"terminal\": {\"font\": \"mono\", \"size\": 2}, \"new.key\": [1],\n"
      " \"files.trimTrailingWhitespace\": true, \"editor.fontSize\": 13}";
  EXPECT_EQ(*HashOf(o, rewritten), DesiredHash(o));
  // An owned value changes, or an unset key appears: another hash.
  for (const std::string& drifted :
       {std::string("{\"terminal\": {\"size\": 3}, \"files.trimTrailingWhitespace\": true, "
                    "\"editor.fontSize\": 13}"),
        std::string("{\"terminal\": {\"size\": 2}, \"files.trimTrailingWhitespace\": true, "
                    "\"editor.fontSize\": 13, \"window\": {\"zoom\": 0}}")}) {
    SCOPED_TRACE(drifted);
    EXPECT_NE(*HashOf(o, drifted), DesiredHash(o));
  }
  // Numbers compare as numbers, not as text.
  EXPECT_EQ(*HashOf(owned("yaml"),
                    "editor.fontSize: 13\nfiles.trimTrailingWhitespace: true\n"
                    "terminal:\n    size: 2\n"),
            DesiredHash(owned("yaml")));
}

TEST(Keyed, YamlKeepsCommentsAndOrder) {
  Ownership o = owned("yaml");
  const std::string before =
      "# written by the app\n"
      "window:\n"
      "    zoom: 1   # how big\n"
      "    title: x\n"
      "editor.fontSize: 11  # keep me\n"
      "telemetry: all\n"
      "other: [a, b]\n";
  auto after = Apply(o, before);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after,
            "# written by the app\n"
            "window:\n"
            "    title: x\n"
            "editor.fontSize: 13  # keep me\n"
            "other: [a, b]\n"
            "files.trimTrailingWhitespace: true\n"
            "terminal:\n"
            "    size: 2\n");
  expectConverges(o, before);
  auto fresh = Apply(o, "");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh,
            "editor.fontSize: 13\nfiles.trimTrailingWhitespace: true\nterminal:\n    size: 2\n");
}

TEST(Keyed, ConvergesFromAwkwardDocuments) {
  struct Case {
    std::string Format, Text;
  };
  const Case cases[] = {
      {"json", "{}"},
      {"json", "  \n"},
      {"json", "{\"terminal\": 5, \"telemetry\": 1, \"telemetry\": 2}"},
      {"json", "{\"window\": {\"zoom\": 1}}"},
      {"json", "{\"a\": \"}\\\"{\", \"b\": {\"c\": []}}"},
      {"yaml", "terminal: [1, 2]\n"},
      {"yaml", "---\n"},
      {"yaml", "window: {zoom: 1, other: 2}\n"},
      {"yaml", "editor.fontSize: '13'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Format + ": " + c.Text);
    expectConverges(owned(c.Format), c.Text);
  }
}

TEST(Keyed, RefusesWhatIsNotAMappingDocument) {
  for (const auto& [format, text] : std::vector<std::pair<std::string, std::string>>{
           {"json", "[1, 2]"},
           {"json", "{\"a\": 1"},
           {"json", "{\"a\": 1} x"},
           {"json", "{/* open"},
           {"yaml", "- a\n- b\n"},
           {"yaml", "a: [\n"},
           {"yaml", "base: &b {size: 9}\nterminal: *b\n"}}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(HashOf(owned(format), text));
    EXPECT_FALSE(Apply(owned(format), text));
  }
}

TEST(Keyed, RecordRoundTripsAndPointersAddressNestedKeys) {
  Ownership o = owned("json");
  ASSERT_EQ(o.Unset.size(), 2u);
  EXPECT_EQ(o.Unset[1], (KeyPath{"window", "zoom"}));
  EXPECT_EQ(FromItem("json", {}, {"/a~1b/c~0d"}).Unset[0], (KeyPath{"a/b", "c~d"}));
  auto back = Decode(Encode(o));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(Encode(*back), Encode(o));
  EXPECT_EQ(DesiredHash(*back), DesiredHash(o));
  EXPECT_FALSE(Decode("{\"format\": \"json\"}"));
  EXPECT_FALSE(Decode("not json"));
}

}  // namespace
}  // namespace vessin::keyed
