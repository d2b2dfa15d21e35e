#include "keyed/keyed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vessin::keyed {
namespace {

// Shared by the JSON and YAML tests: three values to set, one of them a map, and two keys to
// remove. Without a leading slash a key is one literal name here, dot included, so
// "editor.fontSize" is not a path; "/window/zoom" is a pointer to zoom inside window.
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
  // An ASSERT leaves this helper and not the test that called it, so a caller goes on after a
  // failure here and has to check again whatever it dereferences itself.
  auto after = Apply(o, before);
  ASSERT_TRUE(after) << after.error().message();
  // The hash is taken from the edited text, so the writing side is checked against the reading
  // side.
  auto hash = HashOf(o, *after);
  ASSERT_TRUE(hash) << hash.error().message() << "\n" << *after;
  EXPECT_EQ(*hash, DesiredHash(o)) << *after;
  // Comparing the bytes is stricter than comparing hashes: a second run that moved a blank or
  // added a line would keep the hash and still fail here.
  auto again = Apply(o, *after);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *after);
}

// The input is JSON with comments and trailing commas, as editors write it. Both have to be read
// and left in place.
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
  // The font size changes within its line, telemetry goes with its whole line, and zoom takes its
  // comma along, leaving title as the one member of window. Keys that were absent follow the last
  // member. They end in a comma because the last member before them did.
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
  // The object built from nothing has no trailing comma, unlike the one extended in the test
  // above, so its output is plain JSON.
  EXPECT_EQ(*mine,
            "{\n    \"editor.fontSize\": 13,\n    \"files.trimTrailingWhitespace\": true,\n"
            "    \"terminal\": {\"size\": 2}\n}\n");
  // The application adds keys, reorders and reformats: still the same hash.
  const std::string rewritten =
      "{\"terminal\": {\"font\": \"mono\", \"size\": 2}, \"new.key\": [1],\n"
      " \"files.trimTrailingWhitespace\": true, \"editor.fontSize\": 13}";
  // The added "font" sits inside the owned "terminal" map and still does not count: a map value
  // owns the keys it lists, not the whole mapping.
  EXPECT_EQ(*HashOf(o, rewritten), DesiredHash(o));
  // An owned value changes, or an unset key appears: another hash.
  for (const std::string& drifted :
       {std::string("{\"terminal\": {\"size\": 3}, \"files.trimTrailingWhitespace\": true, "
                    "\"editor.fontSize\": 13}"),
        std::string("{\"terminal\": {\"size\": 2}, \"files.trimTrailingWhitespace\": true, "
                    "\"editor.fontSize\": 13, \"window\": {\"zoom\": 0}}")}) {
    SCOPED_TRACE(drifted);
    // The first text has size 3 in place of 2. The second has the three set values right, but
    // window.zoom is present, and for a key to be removed presence alone is drift, whatever its
    // value.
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
  // The new font size leaves the comment behind it alone, while the comment after zoom goes with
  // the removed line. Absent keys are added at the end, and the map is written as an indented
  // block.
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
      {"json", R"({"terminal": 5, "telemetry": 1, "telemetry": 2})"},
      {"json", R"({"window": {"zoom": 1}})"},
      {"json", R"({"a": "}\"{", "b": {"c": []}})"},
      {"yaml", "terminal: [1, 2]\n"},
      {"yaml", "---\n"},
      {"yaml", "window: {zoom: 1, other: 2}\n"},
      {"yaml", "editor.fontSize: '13'\n"},
      // A float equal to the wanted integer is another value.
      {"yaml", "editor.fontSize: 13.0\nterminal:\n  size: 2.\n"},
      {"json", R"({"editor.fontSize": 13.0, "terminal": {"size": 2e0}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Format + ": " + c.Text);
    expectConverges(owned(c.Format), c.Text);
  }
}

TEST(Keyed, RefusesWhatIsNotAMappingDocument) {
  // These have a list at the top, are cut short, or carry text after the closing brace. The last
  // one is valid YAML, but its "terminal" is an alias: it names the same node as base, so setting
  // size through it would change base as well.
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

// --- TOML -------------------------------------------------------------------

Ownership tomlOwned() {
  // In TOML the keys are dotted paths, so "ui.theme" is theme in table ui. The value of "tui" is a
  // map, which owns notifications in that table and leaves its other keys to the application.
  return FromItem("toml",
                  {{"model", core::Value("o3")},
                   {"ui.theme", core::Value("dark")},
                   {"tui", core::Value(core::Value::Map{{"notifications", core::Value(true)}})},
                   {"history.max_bytes", core::Value(int64_t{1000})}},
                  {"telemetry.enabled", "old_key"});
}

TEST(Keyed, TomlKeysAreDottedAndPointersLiteral) {
  Ownership o = tomlOwned();
  ASSERT_EQ(o.Set.size(), 4u);
  // Set is ordered by key, not as listed above: history.max_bytes, model, tui, ui.theme. Unset
  // keeps the order it was given in, with telemetry.enabled ahead of old_key.
  EXPECT_EQ(o.Set[0].Path, (KeyPath{"history", "max_bytes"}));
  EXPECT_EQ(o.Set[3].Path, (KeyPath{"ui", "theme"}));
  EXPECT_EQ(o.Unset[0], (KeyPath{"telemetry", "enabled"}));
  // Quotes, double or single, keep a dot inside one name, and blanks around a separating dot are
  // dropped. A pointer splits at slashes alone, so "/x.y/z" has the two parts x.y and z.
  Ownership quoted =
      FromItem("toml", {{"a.\"b.c\" . d", core::Value(int64_t{1})}}, {"/x.y/z", "'p.q'"});
  EXPECT_EQ(quoted.Set[0].Path, (KeyPath{"a", "b.c", "d"}));
  EXPECT_EQ(quoted.Unset[0], (KeyPath{"x.y", "z"}));
  EXPECT_EQ(quoted.Unset[1], (KeyPath{"p.q"}));
}

TEST(Keyed, TomlKeepsCommentsOrderAndOtherKeys) {
  Ownership o = tomlOwned();
  const std::string before =
      "# app settings\n"
      "model = \"gpt\"   # chosen in the UI\n"
      "zeta = 1\n"
      "old_key = 'x'\n"
      "\n"
      "[ui]\n"
      "# colours\n"
      "theme = \"light\"\n"
      "font = \"mono\"\n"
      "\n"
      "[telemetry]\n"
      "enabled = true\n"
      "endpoint = \"https://x\"\n"
      "\n"
      "[[profiles]]\n"
      "name = \"a\"\n";
  auto after = Apply(o, before);
  ASSERT_TRUE(after) << after.error().message();
  // Values change in place and removed keys take their lines, while [telemetry] stays for its
  // endpoint. The missing tables go to the end under headers of their own. Without a header, a key
  // added there would belong to the last [[profiles]] entry, since TOML gives each key to the
  // header above it.
  EXPECT_EQ(*after,
            "# app settings\n"
            "model = \"o3\"   # chosen in the UI\n"
            "zeta = 1\n"
            "\n"
            "[ui]\n"
            "# colours\n"
            "theme = \"dark\"\n"
            "font = \"mono\"\n"
            "\n"
            "[telemetry]\n"
            "endpoint = \"https://x\"\n"
            "\n"
            "[[profiles]]\n"
            "name = \"a\"\n"
            "\n"
            "[history]\n"
            "max_bytes = 1000\n"
            "\n"
            "[tui]\n"
            "notifications = true\n");
  expectConverges(o, before);
  auto fresh = Apply(o, "");
  ASSERT_TRUE(fresh);
  // Here model has to come first: after the first header there is no way back to the top level in
  // TOML. A blank line separates the later tables from the one before.
  EXPECT_EQ(*fresh,
            "model = \"o3\"\n[history]\nmax_bytes = 1000\n\n[tui]\nnotifications = true\n\n"
            "[ui]\ntheme = \"dark\"\n");
}

TEST(Keyed, TomlHashFollowsOnlyOwnedValues) {
  Ownership o = tomlOwned();
  // Tables written as headers, inline or dotted, other keys added: the same.
  for (const std::string& same :
       {std::string("model = \"o3\"\nextra = [1, 2]\n[history]\nmax_bytes = 1000\n"
                    "[tui]\nnotifications = true\n[ui]\ntheme = 'dark'\n"),
        std::string("ui = { theme = \"dark\", font = \"x\" }\ntui.notifications = true\n"
                    "history = { max_bytes = 1_000 }\nmodel = '''o3'''\n")}) {
    SCOPED_TRACE(same);
    // The hash follows parsed values and not spelling: 1_000 is the integer 1000, and '''o3''' is
    // the same string as "o3".
    EXPECT_EQ(*HashOf(o, same), DesiredHash(o));
  }
  for (const std::string& drifted :
       {std::string("model = \"o3\"\nhistory.max_bytes = 1000\ntui.notifications = false\n"
                    "ui.theme = 'dark'\n"),
        std::string("model = \"o3\"\nhistory.max_bytes = 1000\ntui.notifications = true\n"
                    "ui.theme = 'dark'\nold_key = 1\n"),
        std::string("model = \"o3\"\nhistory.max_bytes = 1000.0\ntui.notifications = true\n"
                    "ui.theme = 'dark'\n")}) {
    SCOPED_TRACE(drifted);
    // The three texts differ by a flipped boolean, by old_key being back, and by type: 1000.0 is a
    // float and does not pass for the integer 1000.
    EXPECT_NE(*HashOf(o, drifted), DesiredHash(o));
  }
}

TEST(Keyed, TomlConvergesFromEveryShape) {
  struct Case {
    std::string Text;
    std::string Keeps;  // a piece of the text the edit must leave in place
  };
  // An owned key may meet a scalar, an inline table, a dotted key, a header or an array of tables,
  // and each has to end with the same hash. A line such as "[not a header]" inside a multi-line
  // string must not be taken for a table. Removing old_key takes [old_key] and [old_key.sub] with
  // their keys but stops before "# after", which stays with [z]. The text with a byte order mark
  // keeps its CRLF line ends.
  const Case cases[] = {
      {"", ""},
      {"# only a comment\n", "# only a comment\n"},
      {"ui = 5 # was a number\n", "# was a number"},
      {"ui = { theme = 'x', a = 1 } # inline\n", "a = 1 } # inline"},
      {"tui = {}\n", ""},
      {"tui = { a.b = 1 }\n", ""},
      {"[ui.sub]\nx = 1 # deep\n", "x = 1 # deep"},
      {"[ui]\n[ui.sub]\nx = 1\n", ""},
      {"telemetry.enabled = false # dotted\nui.font = 'a'\n", "ui.font = 'a'"},
      {"[telemetry]\nenabled = true\n[telemetry.more]\nx = 1 # kept\n", "x = 1 # kept"},
      {"[[history]]\nx = 1\n", ""},
      {"[a]\nb = \"\"\"\n[not a header]\n\"\"\"\n", "[not a header]"},
      {"v = nan\nw = [\n  1,\n  2, # two\n]\n", "2, # two"},
      {"model = 1979-05-27T07:32:00Z\nold_key = { x = 1 }\n", ""},
      {"\xEF\xBB\xBFzeta = 'é' # bom\r\n[ui]\r\ntheme = 'x'\r\n", "zeta = 'é' # bom\r\n"},
      {"history.max_bytes = 5", ""},
      {"model = 'o3' # set already, kept as written\n", "model = 'o3' # set already"},
      {"[old_key]\nx = 1\n[old_key.sub]\ny = 2\n# after\n[z]\n", "# after\n[z]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    expectConverges(tomlOwned(), c.Text);
    auto after = Apply(tomlOwned(), c.Text);
    // Needed although the helper has applied the same text: its ASSERT does not stop this loop,
    // and the result is dereferenced next.
    ASSERT_TRUE(after);
    EXPECT_NE(after->find(c.Keeps), std::string::npos) << *after;
  }
}

TEST(Keyed, TomlWrittenWholeWhereNoLineEditFitsKeepsEveryValue) {
  // A key inside an array of tables has no line edit: toml++ writes the
  // document, comments lost, values kept (a string starting with a newline
  // included, which toml++'s multi-line strings would lose).
  const std::string before =
      "# lost\ns = \"\"\"\n\nstarts with a newline\"\"\"\n[[history]]\nx = 1\n[[history]]\n";
  // The probe owns s, which tomlOwned does not. Equal hashes before and after therefore show that
  // a value outside the ownership survived the rewrite.
  Ownership probe = FromItem("toml", {{"s", core::Value("")}, {"zeta", core::Value("")}}, {});
  auto after = Apply(tomlOwned(), before);
  ASSERT_TRUE(after) << after.error().message();
  // The missing comment proves that the whole document was written anew; a line edit would have
  // left it standing.
  EXPECT_EQ(after->find("# lost"), std::string::npos) << *after;
  EXPECT_EQ(*HashOf(probe, *after), *HashOf(probe, before)) << *after;
  expectConverges(tomlOwned(), before);
}

TEST(Keyed, TomlRefusesWhatIsNotTomlOrHasNoTomlForm) {
  // In order: an array left open, a key given twice, a table defined twice, and a value without a
  // key.
  for (const char* bad : {"a = [\n", "a = 1\na = 2\n", "[a]\n[a]\n", "= 1\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(HashOf(tomlOwned(), bad));
    EXPECT_FALSE(Apply(tomlOwned(), bad));
  }
  // Here the wanted value is at fault and not the text. TOML has no null, and 1 << 63 is
  // 9223372036854775808, one more than a signed 64-bit integer can hold.
  EXPECT_FALSE(Apply(FromItem("toml", {{"a", core::Value()}}, {}), ""));
  EXPECT_FALSE(Apply(FromItem("toml", {{"a", core::Value(uint64_t{1} << 63)}}, {}), ""));
}

TEST(Keyed, TomlNestedTooDeeplyToRewriteIsRefusedWhenRead) {
  // A dotted header nests tables without limit; the library reads back at
  // most 256 levels of what it writes.
  auto header = [](int levels) {
    // For example, header(3) gives "[a.a.a]" followed by "k = 1".
    std::string h = "[a";
    for (int i = 1; i < levels; i++)
      h += ".a";
    return h + "]\nk = 1\n";
  };
  // The limit falls between 255 and 256 header parts, not between 256 and 257, so a header with
  // 256 parts is already too deep. Both calls refuse it, so a document that could not be rewritten
  // is never reported as readable.
  auto deep = HashOf(tomlOwned(), header(256));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "toml: nested deeper than 256 levels");
  EXPECT_FALSE(Apply(tomlOwned(), header(256)));
  expectConverges(tomlOwned(), header(255));
}

// --- INI --------------------------------------------------------------------

Ownership iniOwned() {
  // INI knows a section and a name, and nothing deeper. The dotted key "core.editor" and the map
  // under "color" are two ways to write such a pair.
  return FromItem("ini",
                  {{"core.editor", core::Value("vim")},
                   {"color", core::Value(core::Value::Map{{"ui", core::Value("auto")}})},
                   {"top", core::Value(int64_t{1})},
                   {"user.name", core::Value("Ann")}},
                  {"alias.co", "stale"});
}

TEST(Keyed, IniKeysAreSectionAndName) {
  Ownership o = iniOwned();
  ASSERT_EQ(o.Set.size(), 4u);
  // The map under "color" is flattened into a section and a name. Set follows the keys as written:
  // color, core.editor, top, user.name. A key outside any section still gets a path of two parts.
  EXPECT_EQ(o.Set[0].Path, (KeyPath{"color", "ui"}));
  EXPECT_EQ(o.Set[1].Path, (KeyPath{"core", "editor"}));
  EXPECT_EQ(o.Set[2].Path, (KeyPath{"", "top"}));
  EXPECT_EQ(o.Unset[0], (KeyPath{"alias", "co"}));
  EXPECT_EQ(o.Unset[1], (KeyPath{"", "stale"}));
  // The first dot alone splits a key, so "a.b.c" is name b.c in section a. In a map the inner key
  // is literal, which keeps "session.save" whole. A pointer with a single part is a name outside
  // any section, its dot included.
  Ownership dotted = FromItem(
      "ini", {{"Session", core::Value(core::Value::Map{{"session.save", core::Value("x")}})}},
      {"a.b.c", "/x.y"});
  EXPECT_EQ(dotted.Set[0].Path, (KeyPath{"Session", "session.save"}));
  EXPECT_EQ(dotted.Unset[0], (KeyPath{"a", "b.c"}));
  EXPECT_EQ(dotted.Unset[1], (KeyPath{"", "x.y"}));
}

TEST(Keyed, IniKeepsCommentsBlankLinesAndOrder) {
  Ownership o = iniOwned();
  const std::string before =
      "; written by the app\n"
      "stale = yes\n"
      "[core]\n"
      "# the editor\n"
      "editor = nano ; inline comment\n"
      "pager = less\n"
      "    -R\n"
      "[alias]\n"
      "co = checkout\n"
      "st = status\n"
      "\n"
      "[user]\n"
      "email = a@b\n";
  auto after = Apply(o, before);
  ASSERT_TRUE(after) << after.error().message();
  // The new top key has to stand before the first header, or it would fall into a section. The
  // name goes to the end of the existing [user], and [color] is appended as a new section. The
  // indented "-R" continues pager's value and stays with it.
  EXPECT_EQ(*after,
            "; written by the app\n"
            "top = 1\n"
            "[core]\n"
            "# the editor\n"
            "editor = vim ; inline comment\n"
            "pager = less\n"
            "    -R\n"
            "[alias]\n"
            "st = status\n"
            "\n"
            "[user]\n"
            "email = a@b\n"
            "name = Ann\n"
            "\n"
            "[color]\n"
            "ui = auto\n");
  expectConverges(o, before);
  auto fresh = Apply(o, "");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, "top = 1\n[color]\nui = auto\n\n[core]\neditor = vim\n\n[user]\nname = Ann\n");
}

TEST(Keyed, IniHashFollowsOnlyOwnedValues) {
  Ownership o = iniOwned();
  // Reordered, respaced, other keys and sections added: the same.
  const std::string same =
      "top=1\nnew=2\n[user]\nname: Ann\n[core]\neditor=nano\nx=1\neditor =  vim  \n"
      "[color]\nui = auto ; the app's note\n";
  // The editor is set twice, and the later line counts. A colon works like an equals sign, blanks
  // around a value are dropped, and so is a comment that follows a blank and a semicolon.
  EXPECT_EQ(*HashOf(o, same), DesiredHash(o));
  for (const std::string& drifted :
       {std::string("top = 2\n[user]\nname = Ann\n[core]\neditor = vim\n[color]\nui = auto\n"),
        std::string("top = 1\n[user]\nname = Ann\n[core]\neditor = vim\n[color]\nui = auto\n"
                    "[alias]\nco = checkout\n"),
        std::string("top = 1\n[user]\nname = Ann\n[core]\neditor = vim\n  -x\n[color]\n"
                    "ui = auto\n"),
        std::string("top = 1\n[user]\nname = Ann\n[core]\neditor = vim\xdb\n[color]\n"
                    "ui = auto\n")}) {
    SCOPED_TRACE(drifted);
    // In the third text the indented "-x" continues the editor's value, so it is no longer just
    // vim. The fourth has a byte after vim that is not valid UTF-8, which must not be dropped
    // silently to make a match.
    EXPECT_NE(*HashOf(o, drifted), DesiredHash(o));
  }
}

TEST(Keyed, IniConvergesOrRefusesAsTheReaderReads) {
  const std::string converge[] = {
      "",
      "\xEF\xBB\xBF; bom\r\ntop=0\r\n[core]\r\neditor=\r\n",
      "[core]\neditor = a\neditor = b\n  more\n\n  still more\n",
      "top = 1\nstray line\n[user\n[color]\nui = x;y\n",
      "[core]\neditor = x ;c\n[core]\nother = 1\n",
      "[]\nstale = 1\n[alias]\nco\n",
      "top = 1",
      "  indented stray\n[core]\n",
  };
  for (const auto& text : converge) {
    SCOPED_TRACE(text);
    expectConverges(iniOwned(), text);
  }
  const std::string refused[] = {
      std::string("a = 1\n\0b = 2\n", 12),
      "a = " + std::string(300, 'x') + "\n",
      "[" + std::string(60, 's') + "]\n",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(HashOf(iniOwned(), text));
    EXPECT_FALSE(Apply(iniOwned(), text));
  }
  // inih skips a byte order mark on the first line only: removing the line
  // above one must not turn "\uFEFFb" into the key b.
  {
    const std::string text =
        "stale = 1\n\xEF\xBB\xBF"
        "b = 2\n";
    Ownership b = FromItem("ini", {{"b", core::Value("2")}}, {});
    auto after = Apply(iniOwned(), text);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(*HashOf(b, *after), *HashOf(b, text)) << *after;
    EXPECT_NE(*HashOf(b, *after), DesiredHash(b)) << *after;
  }
  // A continuation line keeps its " ;" (as this inih reads it).
  Ownership two = FromItem("ini", {{"core.editor", core::Value("a\nb ; c")}}, {});
  EXPECT_EQ(*HashOf(two, "[core]\neditor = a ; gone\n\n  b ; c\n"), DesiredHash(two));
  // A key added right before an indented line would take it as a continuation.
  EXPECT_TRUE(HashOf(iniOwned(), "; top\n  [core]\neditor = vim\n"));
  for (const char* text :
       {"; top\n  [core]\neditor = vim\n", "\xEF\xBB\xBF  [core]\neditor = vim\n"}) {
    SCOPED_TRACE(text);
    auto refused = Apply(iniOwned(), text);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("before an indented line"), std::string::npos)
        << refused.error().message();
  }
  // Values and names the format cannot hold would read back otherwise: refused.
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, core::Value>>{{"a", core::Value(" padded")},
                                                        {"a", core::Value("two\nlines")},
                                                        {"s.a=b", core::Value("x")},
                                                        {"a", core::Value("x ; not a comment")},
                                                        {"a", core::Value(core::Value::List{})}}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(Apply(FromItem("ini", {{key, value}}, {}), "[s]\n"));
  }
}

TEST(Keyed, RecordRoundTripsAndPointersAddressNestedKeys) {
  Ownership o = owned("json");
  ASSERT_EQ(o.Unset.size(), 2u);
  EXPECT_EQ(o.Unset[1], (KeyPath{"window", "zoom"}));
  // As in JSON Pointer, ~1 stands for a slash and ~0 for a tilde inside one part of the path.
  EXPECT_EQ(FromItem("json", {}, {"/a~1b/c~0d"}).Unset[0], (KeyPath{"a/b", "c~d"}));
  auto back = Decode(Encode(o));
  ASSERT_TRUE(back) << back.error().message();
  // The encoded texts are compared, which covers Set, Unset and the format at once. The equal hash
  // then shows that a decoded record still judges a file the same way.
  EXPECT_EQ(Encode(*back), Encode(o));
  EXPECT_EQ(DesiredHash(*back), DesiredHash(o));
  // A record that is valid JSON but holds just the format is refused, and not taken for one that
  // owns nothing.
  EXPECT_FALSE(Decode("{\"format\": \"json\"}"));
  EXPECT_FALSE(Decode("not json"));
}

}  // namespace
}  // namespace vessin::keyed
