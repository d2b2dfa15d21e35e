/*
 * Pins the exact text of quoted strings and runes, durations, floats, lists and maps through
 * tables of input and expected output. The formatters are called directly and share no state, so a
 * failing row points at one rule of one function.
 */
#include "core/format.hpp"

#include <gtest/gtest.h>

namespace vessin::core {
namespace {

// Expected texts were produced by the reference toolchain's strconv.Quote.
TEST(Quote, MatchesReferenceEscaping) {
  struct Case {
    std::string In, Want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a b", R"("a b")"},
      {"tab\there", R"("tab\there")"},
      {"nl\n", R"("nl\n")"},
      {"q\"uote", R"("q\"uote")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\v\r", R"("\a\b\f\v\r")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"h\u00e9llo", "\"h\u00e9llo\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\u00a0nbsp", R"("\u00a0nbsp")"},
      {"\u200bzw", R"("\u200bzw")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"\U000E0001", R"("\U000e0001")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"日本", "\"日本\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(quote(c.In), c.Want);
  }
}

// The roles of the quotes swap compared with quote(): here the single quote is escaped and the
// double quote is left alone. The argument is a code point, not a byte, so 0xE9 is a whole letter.
TEST(Quote, RunesUseSingleQuotes) {
  EXPECT_EQ(quoteRune('a'), "'a'");
  EXPECT_EQ(quoteRune('\''), R"('\'')");
  EXPECT_EQ(quoteRune(' '), "' '");
  EXPECT_EQ(quoteRune('\\'), R"('\\')");
  EXPECT_EQ(quoteRune('\n'), R"('\n')");
  EXPECT_EQ(quoteRune(0xA0), R"('\u00a0')");
  EXPECT_EQ(quoteRune('"'), "'\"'");
  EXPECT_EQ(quoteRune(0xE9), "'\u00e9'");
}

TEST(FormatDuration, MatchesReference) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t Ns;
    std::string Want;
  };
  // Below one second a single unit with a fraction is used; from a minute on, smaller units are
  // written even when zero. 3723.5 s is 3600 + 120 + 3.5, hence 1h2m3.5s, and hours are not turned
  // into days.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {250000000, "250ms"},
      {1500000000, "1.5s"},
      {5000000000, "5s"},
      {3723500000000, "1h2m3.5s"},
      {-1500000000, "-1.5s"},
      {360000000000000, "100h0m0s"},
      {60000000000, "1m0s"},
      {1001000, "1.001ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(formatDuration(nanoseconds(c.Ns)), c.Want);
  }
}

TEST(FormatFloat, MatchesReference) {
  struct Case {
    double V;
    // The letter is the format and the digits are the precision; a name without digits means -1,
    // the shortest text that reads back as the same double.
    std::string G, E, F, G3, E2, F2, G10;
  };
  // The g format switches to an exponent below 1e-4 or once the exponent reaches the precision,
  // with 6 used for the shortest form. So 100000 stays plain in G but becomes 1e+05 in G3, and 1e6
  // is plain again in G10.
  const Case cases[] = {
      {0, "0", "0e+00", "0", "0", "0.00e+00", "0.00", "0"},
      {1.5, "1.5", "1.5e+00", "1.5", "1.5", "1.50e+00", "1.50", "1.5"},
      {1e6, "1e+06", "1e+06", "1000000", "1e+06", "1.00e+06", "1000000.00", "1000000"},
      {100000, "100000", "1e+05", "100000", "1e+05", "1.00e+05", "100000.00", "100000"},
      {1234567, "1.234567e+06", "1.234567e+06", "1234567", "1.23e+06", "1.23e+06", "1234567.00",
       "1234567"},
      {1.5e-7, "1.5e-07", "1.5e-07", "0.00000015", "1.5e-07", "1.50e-07", "0.00", "1.5E-07"},
      {1e-4, "0.0001", "1e-04", "0.0001", "0.0001", "1.00e-04", "0.00", "0.0001"},
      {1.0 / 3, "0.3333333333333333", "3.333333333333333e-01", "0.3333333333333333", "0.333",
       "3.33e-01", "0.33", "0.3333333333"},
      {1e21, "1e+21", "1e+21", "1000000000000000000000", "1e+21", "1.00e+21",
       "1000000000000000000000.00", "1E+21"},
      {-2.5, "-2.5", "-2.5e+00", "-2.5", "-2.5", "-2.50e+00", "-2.50", "-2.5"},
      {5e-324, "5e-324", "5e-324", std::string("0.") + std::string(323, '0') + "5", "4.94e-324",
       "4.94e-324", "0.00", "4.940656458E-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.G);
    EXPECT_EQ(formatFloat(c.V, 'g', -1), c.G);
    EXPECT_EQ(formatFloat(c.V, 'e', -1), c.E);
    EXPECT_EQ(formatFloat(c.V, 'f', -1), c.F);
    EXPECT_EQ(formatFloat(c.V, 'g', 3), c.G3);
    EXPECT_EQ(formatFloat(c.V, 'e', 2), c.E2);
    EXPECT_EQ(formatFloat(c.V, 'f', 2), c.F2);
    EXPECT_EQ(formatFloat(c.V, 'G', 10), c.G10);
  }
  EXPECT_EQ(formatFloatV(1.0 / 0.0), "+Inf");
  EXPECT_EQ(formatFloatV(-1.0 / 0.0), "-Inf");
  EXPECT_EQ(formatFloatV(-0.0), "-0");
}

TEST(FormatList, ListsAndMaps) {
  EXPECT_EQ(formatList({}), "[]");
  EXPECT_EQ(formatList({"a", "b", "c"}), "[a b c]");
  // Keys are given as b, a and must come out sorted.
  EXPECT_EQ(formatMap({{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]");
}

}  // namespace
}  // namespace vessin::core
