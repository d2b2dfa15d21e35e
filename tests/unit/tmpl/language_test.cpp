/*
 * Pins the template language down to exact bytes: which texts render and to what, and which fail
 * and with what message. Two tables hold the cases, and each is run by one loop that renders every
 * entry against the same sample variables. A last test builds its own map, because it needs keys
 * of many types. A new case normally means only a new table row. Expected text is compared whole,
 * so a change in spacing, number format, key order or error column shows up as a failure.
 */
#include <gtest/gtest.h>

#include "tmpl/engine.hpp"
#include "unit/tmpl/test_data.hpp"

namespace vessin::tmpl {
namespace {

// Outputs and messages below come from the reference renderer, for the
// variables of sampleVars().
struct OkCase {
  // Label put into the failure trace, since many of the template texts are hard to tell apart.
  const char* What;
  const char* Text;
  const char* Want;
};

// Some literals are split after a hex escape because the escape swallows every hex digit that
// follows: "\x9f" directly before "e" would be read as \x9fe. In the case with "range $x = .sl",
// the assignment first gives $x the whole list, and each element then goes to the variable
// declared last, $y, hence "[b a c],b;". In "slices keep capacity", the inner slice has length 1,
// yet the outer one may extend it to 3, because the limit is the capacity of the list underneath.
const OkCase kOkCases[] = {
    {"numbers",
     "{{ 1_000.5 }} {{ 0_7 }} {{ 0x_1F }} {{ 0b101 }} {{ 0o17 }} {{ 1e3 }} {{ 0x1.8p1 }} {{ -0 }}",
     "1000.5 7 31 5 15 1000 3 0"},
    {"char constants are ints", R"({{ 'a' }} {{ '\n' }} {{ '\u00e9' }} {{ printf "%T" 'x' }})",
     "97 10 233 int"},
    {"raw strings drop CR", "{{ `a\r\nb` }}|{{ \"\\x41\\101\\u00e9\" }}|{{ \"a\\xffb\" | len }}",
     "a\nb|AA\xc3"
     "\xa9"
     "|3"},
    {"trim and comments", "a  {{- 1 -}}  b {{- /* c */ -}} c{{/* d */}}d", "a1bcd"},
    {"unicode names",
     "{{ $gr\xc3"
     "\xb6"
     "\xc3"
     "\x9f"
     "e := 3 }}{{ $gr\xc3"
     "\xb6"
     "\xc3"
     "\x9f"
     "e }}",
     "3"},
    {"field chains", "{{ (index .im 10) }} {{ $m := .m }}{{ $m.b }} {{ (.m).a }}", "ten x 1"},
    {"range with = sets the innermost variable",
     "{{ $x := 0 }}{{ $y := 1 }}{{ range $x = .sl }}{{ $x }},{{ $y }};{{ end }}",
     "[b a c],b;[b a c],a;[b a c],c;"},
    {"range else sees the declared variables",
     "{{ range $i, $v := .el }}{{ else }}[{{ $i }}{{ $v }}]{{ end }}", "[[][]]"},
    {"if and with declarations",
     "{{ if $x := .i }}{{ $x }}{{ end }}{{ with $y := .nul }}{{ else }}[{{ $y }}]{{ end }}",
     "42[<no value>]"},
    {"template pipeline declares in caller",
     R"({{ template "a" $z := 5 }}{{ define "a" }}[{{ . }}]{{ end }}{{ $z }})", "[5]5"},
    {"else if", "{{ if eq .i 1 }}one{{ else if eq .i 42 }}answer{{ else }}other{{ end }}",
     "answer"},
    {"break leaves only the inner loop",
     "{{ range .sl }}{{ range $.sl }}{{ break }}{{ end }}{{ . }}{{ end }}", "bac"},
    {"int keys in numeric order", "{{ range $k, $v := .im }}{{ $k }}={{ $v }} {{ end }}",
     "1=one 2=two 10=ten "},
    {"map values in key order", "{{ range .m }}[{{ . }}]{{ end }}", "[1][x][<no value>]"},
    {"blank definition may be replaced",
     R"({{ define "a" }} {{ end }}{{ define "a" }}B{{ end }}{{ template "a" }})", "B"},
    {"blank definition keeps the earlier one",
     R"({{ define "a" }}B{{ end }}{{ define "a" }} {{ end }}{{ template "a" }})", "B"},
    {"block", "{{ block \"b\" .m }}{{ .b }}{{ end }}", "x"},
    {"blank main text yields to a definition of its name",
     "{{ define \"t.tmpl\" }}inner{{ end }}  ", "inner"},
    {"slices keep capacity", "{{ slice (slice .sl 0 1) 0 3 }} {{ slice .sl 1 }} {{ slice .s 1 3 }}",
     "[b a c] [a c] \xc3"
     "\xa9"
     ""},
    {"indexing text yields bytes",
     R"({{ index "abc" 1 }} {{ printf "%T %q" (index "abc" 1) (index "abc" 1) }})", "98 uint8 'b'"},
    {"index", "{{ index .im 2 }}[{{ index .m \"zz\" }}]{{ index .l 1 }}", "two[<no value>]a"},
    {"and or", "{{ and 1 .e 2 }}|{{ or 0 .e .s }}",
     "|h\xc3"
     "\xa9"
     "llo"},
    {"not len", "{{ not .l }} {{ not .nul }} {{ not .d }} {{ len .im }} {{ len .s }}",
     "false true false 3 6"},
    {"comparisons",
     "{{ eq .u .u }} {{ lt -1 .u }} {{ eq .nul nil }} {{ eq .l nil }} {{ ne .d .d }} {{ le 2 2 }} "
     "{{ ge \"a\" \"b\" }}",
     "true true true false false true false"},
    {"escapers",
     "{{ html \"<a href='x'>&\\\"\" }}|{{ js \"\\u2028'<\xc3"
     "\xa9"
     ">\\x00\" }}|{{ urlquery \"a b&c=d/\xc3"
     "\xa9"
     "\" }}|{{ html .nul 1 }}",
     "&lt;a href=&#39;x&#39;&gt;&amp;&#34;|\\u2028\\'\\u003C\xc3"
     "\xa9"
     "\\u003E\\u0000|a+b%26c%3Dd%2F%C3%A9|&lt;no value&gt;1"},
    {"print", R"({{ print 1 2 "a" 3 nil .l }}|{{ println "a" 1 }}|{{ print }})",
     "1 2a3 <nil> [1 a <nil> 2.5 true]|a 1\n|"},
    {"printf numbers",
     "{{ printf \"%5.1f|%-6d|%+d|% d|%06.2f|%x|%X|%o|%O|%b\" .f .i .i .i -1.5 -255 255 8 8 5 }}",
     "  3.5|42    |+42| 42|-01.50|-ff|FF|10|0o10|101"},
    {"printf padding",
     "{{ printf \"%05d|%.4d|%-5d|%08.3d|%+06d|%#08x|%5s|%-4s|%3c|%-6q|%06s|%x\" -42 7 7 7 3 255 "
     "\"\xc3\xa9\" \"\xc3\xbf\" 233 \"\xc3\xa9\" \"ab\" 12345678901 }}",
     "-0042|0007|7    |     007|+00003|0x000000ff|    \xc3\xa9|\xc3\xbf   |"
     "  \xc3\xa9|\"\xc3\xa9\"   |0000ab|2dfdc1c35"},
    {"printf floats",
     "{{ printf \"%e|%E|%g|%G|%.3g|%#g|%b|%x|%#.3x\" 1234.5678 0.000123 1e21 1e-7 .f 1.0 5.5 -3.25 "
     "1.0 }}",
     "1.234568e+03|1.230000E-04|1e+21|1E-07|3.5|1.00000|6192449487634432p-50|-0x1.ap+01|0x1.000p+"
     "00"},
    {"printf text",
     R"({{ printf "%q|%+q|%#q|%x|% X|%.2s|%5.1q|%-5s|" .s .s "a`b" .s "hi" .s "abc" "ab" }})",
     "\"h\xc3"
     "\xa9"
     "llo\"|\"h\\u00e9llo\"|\"a`b\"|68c3a96c6c6f|68 69|h\xc3"
     "\xa9"
     "|  \"a\"|ab   |"},
    {"printf characters", "{{ printf \"%c|%U|%#U|%q|%c\" 0x1F600 0x1F600 65 10 -1 }}",
     "\xf0"
     "\x9f"
     "\x98"
     "\x80"
     "|U+1F600|U+0041 'A'|'\\n'|\xef"
     "\xbf"
     "\xbd"
     ""},
    {"printf lists", "{{ printf \"%v|%d|%s|%x|%5v|\" .l .l .sl .sl .sl }}",
     "[1 a <nil> 2.5 true]|[1 %!d(string=a) <nil> %!d(float64=2.5) %!d(bool=true)]|[b a c]|[62 61 "
     "63]|[    b     a     c]|"},
    {"printf maps and Go syntax", "{{ printf \"%v|%d|%#v|%#v|%#v\" .m .im .l .m .u }}",
     "map[a:1 b:x c:<nil>]|map[1:%!d(string=one) 2:%!d(string=two) 10:%!d(string=ten)]|[]interface "
     "{}{1, \"a\", interface {}(nil), 2.5, true}|map[string]interface {}{\"a\":1, \"b\":\"x\", "
     "\"c\":interface {}(nil)}|0xffffffffffffffff"},
    {"printf time", "{{ printf \"%v|%s|%d|%#v\" .d .d .d .d }}",
     "2001-12-14 00:00:00 +0000 UTC|2001-12-14 00:00:00 +0000 UTC|{0 63143884800 "
     "0}|time.Date(2001, time.December, 14, 0, 0, 0, 0, time.UTC)"},
    {"printf misuse",
     "{{ printf \"%d %s\" 1 }}|{{ printf \"%d\" 1 2 nil }}|{{ printf \"%[2]d %[1]d\" 1 2 }}|{{ "
     "printf \"%[3]d\" 1 }}|{{ printf \"%!\" }}|{{ printf \"50%\" }}|{{ printf \"%*d|%.*f\" \"x\" "
     "1 -1 2.0 }}|{{ printf \"%z\" 1 }}|{{ printf \"%d\" nil }}",
     "1 %!s(MISSING)|1%!(EXTRA int=2, <nil>)|2 "
     "1|%!d(BADINDEX)|%!!(MISSING)|50%!(NOVERB)|%!(BADWIDTH)1|%!(BADPREC)2.000000|%!z(int=1)|%!d(<"
     "nil>)"},
    {"printf odd widths",
     "{{ printf \"%999999999d\" 1 }}|{{ printf \"%.0d|%5.0d|\" 0 0 }}|{{ printf \"%t %t\" 1 true "
     "}}|{{ printf \"%w\" .l }}",
     "%!(NOVERB)%!(EXTRA int=1)||     ||%!t(int=1) true|%!w([]interface {}=[1 a <nil> 2.5 true])"},
};

// One engine renders all the cases, so nothing may carry over from one to the next; several define
// a template "a" with different bodies. Text is measured in bytes: .s shows five characters but
// its len is 6, and slice .s 1 3 cuts out the two bytes of its second character. A null written by
// an action prints as "<no value>", while print and printf show it as "<nil>".
TEST(Language, RendersLikeReference) {
  Engine e;
  e.Vars = testing::sampleVars();
  for (const OkCase& c : kOkCases) {
    SCOPED_TRACE(c.What);
    core::Result<std::string> out = e.Render("t.tmpl", c.Text, nullptr);
    // A failed render ends the whole test, because there is no output to dereference below. A
    // wrong output is only recorded, and the remaining cases still run.
    ASSERT_TRUE(out) << c.Text << ": " << out.error().message();
    EXPECT_EQ(*out, c.Want) << c.Text;
  }
}

// Has no label, since the short template text identifies the case in a failure.
struct ErrCase {
  const char* Text;
  const char* Want;
};

const ErrCase kErrCases[] = {
    {"{{ .i", "parse t.tmpl: template: t.tmpl:1: unclosed action"},
    {"a\n{{ if .b\n}}", "parse t.tmpl: template: t.tmpl:3: unexpected EOF"},
    {"{{ \"a\n\" }}", "parse t.tmpl: template: t.tmpl:1: unterminated quoted string"},
    {"{{ 08 }}", "parse t.tmpl: template: t.tmpl:1: integer overflow: \"08\""},
    {"{{ 1e400 }}", "parse t.tmpl: template: t.tmpl:1: illegal number syntax: \"1e400\""},
    {R"({{ "\q" }})", "parse t.tmpl: template: t.tmpl:1: invalid syntax"},
    {"{{ 'ab' }}", "parse t.tmpl: template: t.tmpl:1: malformed character constant: 'ab'"},
    {"{{ 1 | 2 }}", "parse t.tmpl: template: t.tmpl:1: non executable command in pipeline stage 2"},
    {"{{ (1 }}", "parse t.tmpl: template: t.tmpl:1: unclosed left paren"},
    {"{{ 1) }}", "parse t.tmpl: template: t.tmpl:1: unexpected \")\" in command"},
    {"{{ range .l }}{{ break 1 }}{{ end }}",
     "parse t.tmpl: template: t.tmpl:1: unexpected \"1\" in {{break}}"},
    {"{{ .i.x }}",
     "execute t.tmpl: template: t.tmpl:1:5: executing \"t.tmpl\" at <.i.x>: can't evaluate field x "
     "in type interface {}"},
    {"{{ slice .sl .i }}",
     "execute t.tmpl: template: t.tmpl:1:3: executing \"t.tmpl\" at <slice .sl .i>: error calling "
     "slice: cannot index slice/array with type interface {}"},
    {"{{ slice .sl 1 0 }}",
     "execute t.tmpl: template: t.tmpl:1:3: executing \"t.tmpl\" at <slice .sl 1 0>: error calling "
     "slice: invalid slice index: 1 > 0"},
    {"{{ index .sl 3 }}",
     "execute t.tmpl: template: t.tmpl:1:3: executing \"t.tmpl\" at <index .sl 3>: error calling "
     "index: reflect: slice index out of range"},
    {"{{ eq .l .l }}",
     "execute t.tmpl: template: t.tmpl:1:3: executing \"t.tmpl\" at <eq .l .l>: error calling eq: "
     "non-comparable type [%!s(int=1) a <nil> %!s(float64=2.5) %!s(bool=true)]: []interface {}"},
    {"{{ lt .b .b }}",
     "execute t.tmpl: template: t.tmpl:1:3: executing \"t.tmpl\" at <lt .b .b>: error calling lt: "
     "invalid type for comparison"},
    {"{{ call .sl }}",
     "execute t.tmpl: template: t.tmpl:1:3: executing \"t.tmpl\" at <call .sl>: error calling "
     "call: non-function of type []interface {}"},
    {"{{ .m.a 1 }}",
     "execute t.tmpl: template: t.tmpl:1:5: executing \"t.tmpl\" at <.m.a>: a is not a method but "
     "has arguments"},
    {"{{ $x = 1 }}",
     "execute t.tmpl: template: t.tmpl:1:8: executing \"t.tmpl\" at <1>: undefined variable: $x"},
    {"{{ range .d }}{{ end }}",
     "execute t.tmpl: template: t.tmpl:1:9: executing \"t.tmpl\" at <.d>: range can't iterate over "
     "2001-12-14 00:00:00 +0000 UTC"},
    {"{{ 18446744073709551615 }}",
     "execute t.tmpl: template: t.tmpl:1:3: executing \"t.tmpl\" at <18446744073709551615>: "
     "18446744073709551615 overflows int"},
    {"{{ printf .i }}",
     "execute t.tmpl: template: t.tmpl:1:10: executing \"t.tmpl\" at <.i>: wrong type for value; "
     "expected string; got int"},
    {"{{ define \"x\" }}\n\n{{ .zz }}{{ end }}{{ template \"x\" . }}",
     "execute t.tmpl: template: t.tmpl:3:3: executing \"x\" at <.zz>: map has no entry for key "
     "\"zz\""},
};

TEST(Language, FailsLikeReference) {
  Engine e;
  e.Vars = testing::sampleVars();
  for (const ErrCase& c : kErrCases) {
    core::Result<std::string> out = e.Render("t.tmpl", c.Text, nullptr);
    // The output is streamed only when the assertion fails, which is exactly when out holds a
    // value.
    ASSERT_FALSE(out) << c.Text << " rendered " << *out;
    EXPECT_EQ(out.error().message(), c.Want);
  }
}

// Keys are grouped by type before they are compared: null, bool, float, signed integer, text,
// unsigned integer, then time. Numbers of different types are therefore not ordered by value, and
// 1.5 comes before -1.
TEST(Language, MixedKeysPrintInReferenceOrder) {
  using core::Value;
  // Days since 1970 times 86400 seconds give midnight UTC: 11670 * 86400 = 1008288000.
  core::Time d = core::fromUnix(core::daysFromCivil(2001, 12, 14) * 86400, 0);
  // Listed in an order unlike the expected one, so keeping insertion order would fail. The "big"
  // key is the largest 64-bit unsigned value and doesn't fit a signed integer, which puts it in a
  // group of its own after the text key.
  Value m = Value::anyMap({{Value(1), Value("int")},
                           {Value("a"), Value("str")},
                           {Value(true), Value("bool")},
                           {Value(1.5), Value("float")},
                           {Value(-1), Value("neg")},
                           {Value(uint64_t{18446744073709551615ULL}), Value("big")},
                           {Value(d), Value("date")},
                           {Value(), Value("nul")}});
  Engine e;
  // Variables themselves are named by text, so the map with mixed keys has to sit one level down,
  // under "m".
  e.Vars = Value::Map{{"m", m}};
  core::Result<std::string> out =
      e.Render("t.tmpl", "{{ .m }}|{{ range $k, $v := .m }}{{ $v }} {{ end }}", nullptr);
  ASSERT_TRUE(out) << out.error().message();
  // Printing the map and ranging over it must agree: the values before the bar and after it come
  // in the same order.
  EXPECT_EQ(*out,
            "map[<nil>:nul true:bool 1.5:float -1:neg 1:int a:str 18446744073709551615:big "
            "2001-12-14 00:00:00 +0000 UTC:date]|nul bool float neg int str big date ");
}

}  // namespace
}  // namespace vessin::tmpl
