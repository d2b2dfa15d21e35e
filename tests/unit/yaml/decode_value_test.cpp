/*
 * Decodes short YAML texts with decodeValue and checks what comes back: the type name and printed
 * text of a value, the form its maps take, or the message of a failure. Scalars and failures are
 * tables run through a loop, where SCOPED_TRACE puts the current row into a failure report. Map
 * keys, binary keys, roots that are not mappings and the nesting and alias limits have documents
 * of their own. The tests share no state, so rows can be added or moved freely.
 */
#include "yaml/decode.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vessin::yaml {
namespace {

// Type and Text are both needed: !!str 123 prints just as an integer would, so only Type shows
// that the tag was obeyed, and only Text shows that 010 was read as octal 8.
struct ScalarCase {
  // Goes after "k: " on the same line, so a block scalar row brings its own line breaks and the
  // indentation of its following lines.
  const char* Yaml;
  const char* Type;  // the reference's Go type name
  const char* Text;  // the reference's %v of the value
};

// Every row was produced by the reference decoder (template-oracle -decode)
// on the document "k: <yaml>".
TEST(DecodeValue, ScalarsResolveLikeTheReference) {
  // Integers are tried by range: 9223372036854775807 is an int, one more is a uint64, and
  // 18446744073709551616, past 64 bits, is a float64; below the int range there is no uint64 step.
  // A leading zero means octal, so 0644 is 6*64 + 4*8 + 4 = 420, but 08 has no octal reading and
  // becomes a float64. A float too large, 1e400, stays text, while 1e-400 becomes 0. A day that
  // does not exist, such as 2001-02-30, stays text too.
  const ScalarCase cases[] = {
      {"010", "int", "8"},
      {"0644", "int", "420"},
      {"08", "float64", "8"},
      {"1_000", "int", "1000"},
      {"0x1F", "int", "31"},
      {"0o17", "int", "15"},
      {"0b101", "int", "5"},
      {"-0b11", "int", "-3"},
      {"0b-1", "int", "-1"},
      {"0b+1", "int", "1"},
      {"0o-7", "int", "-7"},
      {"-0b-1", "string", "-0b-1"},
      {"0x-1", "string", "0x-1"},
      {"+12", "int", "12"},
      {"-0", "int", "0"},
      {"9223372036854775807", "int", "9223372036854775807"},
      {"9223372036854775808", "uint64", "9223372036854775808"},
      {"18446744073709551616", "float64", "1.8446744073709552e+19"},
      {"-9223372036854775809", "float64", "-9.223372036854776e+18"},
      {"0xFFFFFFFFFFFFFFFF", "uint64", "18446744073709551615"},
      {"1__0", "int", "10"},
      {"0B11", "int", "3"},
      {"0O17", "int", "15"},
      {"-0x10", "int", "-16"},
      {"0_7", "int", "7"},
      {"1.5", "float64", "1.5"},
      {"1e400", "string", "1e400"},
      {"1e-400", "float64", "0"},
      {".5", "float64", "0.5"},
      {"1.", "float64", "1"},
      {"+.5", "float64", "0.5"},
      {".inf", "float64", "+Inf"},
      {"-.Inf", "float64", "-Inf"},
      {".NaN", "float64", "NaN"},
      {"1e5", "float64", "100000"},
      {"1_0.5", "float64", "10.5"},
      {".5_0", "float64", "0.5"},
      {"-0.0", "float64", "-0"},
      {"0x1p-2", "string", "0x1p-2"},
      {"1.5e+3", "float64", "1500"},
      {"._5", "string", "._5"},
      {"6.8523015e+5", "float64", "685230.15"},
      {"685.230_15e+03", "float64", "685230.15"},
      {"+.INF", "float64", "+Inf"},
      {".e5", "string", ".e5"},
      {"yes", "string", "yes"},
      {"on", "string", "on"},
      {"y", "string", "y"},
      {"True", "bool", "true"},
      {"TRUE", "bool", "true"},
      {"tRUE", "string", "tRUE"},
      {"false", "bool", "false"},
      {"\"true\"", "string", "true"},
      {"No", "string", "No"},
      {"~", "<nil>", "<nil>"},
      {"null", "<nil>", "<nil>"},
      {"", "<nil>", "<nil>"},
      {"Null", "<nil>", "<nil>"},
      {"NULL", "<nil>", "<nil>"},
      {"nULL", "string", "nULL"},
      {"2001-12-14", "time.Time", "2001-12-14 00:00:00 +0000 UTC"},
      {"2001-12-14t21:59:43.10-05:00", "time.Time", "2001-12-14 21:59:43.1 -0500 -0500"},
      {"2001-12-14 21:59:43.10 -5", "string", "2001-12-14 21:59:43.10 -5"},
      {"2001-12-14 21:59:43.10", "time.Time", "2001-12-14 21:59:43.1 +0000 UTC"},
      {"2001-12-15T02:59:43.1Z", "time.Time", "2001-12-15 02:59:43.1 +0000 UTC"},
      {"2002-12-14T00:00:00+00:00", "time.Time", "2002-12-14 00:00:00 +0000 UTC"},
      {"2001-12-14T21:59:43", "string", "2001-12-14T21:59:43"},
      {"2001-1-2", "time.Time", "2001-01-02 00:00:00 +0000 UTC"},
      {"\"2001-12-14\"", "string", "2001-12-14"},
      {"2001-02-30", "string", "2001-02-30"},
      {"2001-12-14T21:59:43.1234567891Z", "string", "2001-12-14T21:59:43.1234567891Z"},
      {"2001-12-14T24:00:00Z", "string", "2001-12-14T24:00:00Z"},
      {"2001-12-14T21:59:43,5Z", "time.Time", "2001-12-14 21:59:43.5 +0000 UTC"},
      {"20011-12-14", "string", "20011-12-14"},
      {"2001-12-14T21:59:43+05:30", "time.Time", "2001-12-14 21:59:43 +0530 +0530"},
      {"!!timestamp 2001-12-14", "time.Time", "2001-12-14 00:00:00 +0000 UTC"},
      {"2001-12-14T21:59:43.10+25:00", "time.Time", "2001-12-14 21:59:43.1 +2500 +2500"},
      {"!!str 123", "string", "123"},
      {"!!int \"12\"", "int", "12"},
      {"!!float 1", "float64", "1"},
      {"!foo 123", "string", "123"},
      {"!!binary aGVsbG8=", "string", "hello"},
      {"'010'", "string", "010"},
      {"! 12", "int", "12"},
      {"<<", "string", "<<"},
      {"0x", "string", "0x"},
      {"1:20", "string", "1:20"},
      {"12e", "string", "12e"},
      {"+", "string", "+"},
      {"0.1.2", "string", "0.1.2"},
      {R"("a\tb")", "string", "a\tb"},
      {"'it''s'", "string", "it's"},
      {"|\n  lit\n  two", "string", "lit\ntwo\n"},
      {">-\n  fold\n  ed", "string", "fold ed"},
      {"0b", "string", "0b"},
      {"0.", "float64", "0"},
      {"-.5e-3", "float64", "-0.0005"},
      {"0x_1F", "int", "31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Yaml);
    // For the empty row this makes a key with nothing after it, which must read as null.
    auto v = decodeValue(std::string("k: ") + c.Yaml + "\n");
    // ASSERT leaves the whole test, so the rows after a failed decode do not run; a mismatch in
    // the EXPECT lines below lets them go on.
    ASSERT_TRUE(v) << v.error().message();
    const core::Value* k = v->find("k");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->typeName(), c.Type);
    EXPECT_EQ(k->toString(), c.Text);
  }
}

// Shapes checked against the reference decoder as well: top-level keys are
// always text (a null key is dropped), nested maps keep typed keys unless all
// keys are text, merge keys fill only missing keys, aliases repeat values.
TEST(DecodeValue, MapsKeysMergesAndAliases) {
  // In e the merge offers p: 1 and q: 2, but the map's own q: 3 wins. In f two maps offer m, and
  // the first in the list wins. The quoted "<<" is an ordinary key, not a merge. In i the keys 01
  // and 1 are written differently but are both the integer 1, so one entry is left, with the later
  // value b.
  auto v = decodeValue(
      "a: {1: x, \"2\": y}\n"
      "b: {x: 1, y: 2}\n"
      "c: {~: n, true: t, 1.5: f, 2001-01-01: d}\n"
      "~: dropped\n"
      "3: three\n"
      "d: &base {p: 1, q: 2}\n"
      "e:\n  <<: *base\n  q: 3\n"
      "f:\n  <<: [{m: 1}, {m: 2, n: 2}]\n"
      "g: !foo {a: 1}\n"
      "h: [1, ~, \"x\", *base]\n"
      "\"<<\": lit\n"
      "i: {01: a, 1: b}\n");
  ASSERT_TRUE(v) << v.error().message();
  // The top-level keys print in byte order, not in the order written: "3" comes before "<<", and
  // both before the letters. The null key is gone at the top level but kept inside c.
  EXPECT_EQ(v->toString(),
            "map[3:three <<:lit a:map[1:x 2:y] b:map[x:1 y:2] "
            "c:map[<nil>:n true:t 1.5:f 2001-01-01 00:00:00 +0000 UTC:d] d:map[p:1 q:2] "
            "e:map[p:1 q:3] f:map[m:1 n:2] g:map[a:1] h:[1 <nil> x map[p:1 q:2]] i:map[1:b]]");
  // The printed form cannot tell the integer 1 from the text "1", so the kinds of the two keys in
  // a are checked on the entries themselves.
  EXPECT_TRUE(v->find("a")->isAnyMap());
  EXPECT_EQ(v->find("a")->asAnyMap()[0].first, core::Value(1));
  EXPECT_EQ(v->find("a")->asAnyMap()[1].first, core::Value("2"));
  EXPECT_TRUE(v->find("b")->isMap());
  EXPECT_TRUE(v->find("e")->isMap());
}

// A binary key stands for its bytes, not for the base64 text it is written
// in: beside a key of that text it is another key, as it is when written.
TEST(DecodeValue, BinaryKeysAreTheirBytes) {
  // As base64, s, t, e and s are 44, 45, 30 and 44, which join to the 24 bits of B2 D7 AC. The two
  // keys are thus four letters and three bytes, though written with the same characters.
  auto v = decodeValue("m: {stes: t, !!binary stes: b}\n");
  ASSERT_TRUE(v) << v.error().message();
  // Needed before asAnyMap below, and a check of its own: the binary key keeps the map in its
  // typed-key form.
  ASSERT_TRUE(v->find("m")->isAnyMap());
  const core::Value::AnyMap want{{core::Value("stes"), core::Value("t")},
                                 {core::Value("\xB2\xD7\xAC"), core::Value("b")}};
  EXPECT_EQ(v->find("m")->asAnyMap(), want);
}

// A document without content is a null value, not an error, so callers must be ready for a root
// that is no map.
TEST(DecodeValue, EmptyInputAndNonMappingRoots) {
  for (const char* text : {"", "# only a comment\n", "---\n", "~\n"}) {
    SCOPED_TRACE(text);
    auto v = decodeValue(text);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_TRUE(v->isNull());
  }
  auto list = decodeValue("- 1\n- {2: b}\n");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->toString(), "[1 map[2:b]]");
  // The integer key 2 keeps this inner map in the form with keys of any type.
  EXPECT_EQ(list->asList()[1].typeName(), "map[interface {}]interface {}");
  // The second document has a flow list that is never closed, so decoding can succeed only if it
  // stops after the first.
  auto second = decodeValue("a: 1\n---\nb: [unterminated\n");
  ASSERT_TRUE(second) << "later documents must not be read";
  EXPECT_EQ(second->toString(), "map[a:1]");
}

struct ErrorCase {
  const char* Name;
  // A std::string because the binary row holds a zero byte, at which a C string would end; its
  // length is therefore given as 8.
  std::string Yaml;
  const char* Message;
};

// Messages are compared whole, so the wording and the position are both fixed. Lines and columns
// count from 1: in "a: &x [*x]" the alias begins at column 8.
TEST(DecodeValue, BadInputFailsWithPosition) {
  // Duplicates are found by the text of the key: 1 and "1" clash here, although one is a number
  // and the other a string, whereas 01 and 1 in the map test above do not.
  const ErrorCase cases[] = {
      {"duplicate key", "a: 1\nb: 2\na: 3\n",
       "yaml: line 3: mapping key \"a\" already defined at line 1"},
      {"duplicate quoted key", "m:\n  1: x\n  \"1\": y\n",
       "yaml: line 3: mapping key \"1\" already defined at line 2"},
      {"recursive alias", "a: &x [*x]\n",
       "yaml: line 1, column 8: anchor 'x' value contains itself"},
      {"unknown alias", "a: *nope\n", "yaml: line 1, column 4: unknown anchor 'nope' referenced"},
      {"bad tagged int", "a: !!int abc\n",
       "yaml: line 1, column 4: cannot decode !!str `abc` as a !!int"},
      {"bad base64", "a: !!binary \"!!\"\n",
       "yaml: line 1, column 4: !!binary value contains invalid base64 data"},
      {"merge of a scalar", "a: {<<: 1}\n",
       "yaml: line 1, column 9: map merge requires map or sequence of maps as the value"},
      {"list as key", "k: {[1]: x}\n", "yaml: line 1, column 5: invalid map key: [1]"},
      {"unterminated quote", "a: \"abc\n",
       "yaml: line 2, column 1: found unexpected end of stream (while scanning a quoted scalar at "
       "line 1, column 4)"},
      {"tab indentation", "a:\n\tb: 1\n",
       "yaml: line 2, column 1: found character that cannot start any token (while scanning for "
       "the next token at line 2, column 1)"},
      {"unclosed flow", "a: [1, 2\n",
       "yaml: line 2, column 1: did not find expected ',' or ']' (while parsing a flow sequence at "
       "line 1, column 4)"},
      {"binary junk", std::string("a: \x01\xff\x00zz", 8),
       "yaml: line 1, column 4: control characters are not allowed #x01"},
      {"invalid utf-8", "a: \xc3\x28\n",
       "yaml: line 1, column 5: invalid trailing UTF-8 octet #x28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto v = decodeValue(c.Yaml);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.Message);
  }
}

TEST(DecodeValue, NestingAndAliasExpansionAreBounded) {
  // Column 1003 is the 1000th bracket, after the three characters of "a: ". With the mapping
  // around it that makes 1001 levels, one over the limit.
  std::string deep = "a: " + std::string(5000, '[') + std::string(5000, ']') + "\n";
  auto v = decodeValue(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "yaml: line 1, column 1003: exceeded max depth of 1000");

  // 900 lists and the root mapping stay below the limit, so nesting as such is not refused.
  std::string ok = "a: " + std::string(900, '[') + std::string(900, ']') + "\n";
  EXPECT_TRUE(decodeValue(ok));

  // Nine levels of ten aliases each would expand to a billion scalars.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Builds "a1: &a1 [*a0, *a0, ...]" and so on. Each line holds ten times the scalars of the one
  // before, 100 in a1 and 1000 in a2, while the text grows by one short line.
  for (int i = 1; i <= 9; ++i) {
    // Names the anchor of the line before, which must be defined by then, or the failure would be
    // an unknown anchor instead.
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k)
      bomb += (k ? ", " : "") + prev;
    bomb += "]\n";
  }
  // A steady clock is not moved by changes to the system time. The bound checked below is
  // generous: it only has to tell an early refusal from a full expansion.
  auto start = std::chrono::steady_clock::now();
  auto b = decodeValue(bomb);
  ASSERT_FALSE(b);
  // Looks for the phrase alone, so the position in the message is left open here.
  EXPECT_NE(b.error().message().find("document contains excessive aliasing"), std::string::npos)
      << b.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vessin::yaml
