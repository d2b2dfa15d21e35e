/*
 * Checks the metrics text from the inside out: escaping of label values, formatting of families,
 * the families built from a StatusMetrics, and the file an exporter reads. The text tests compare
 * whole strings or search for complete lines. The file test writes below a temporary directory and
 * also looks for a leftover temporary file.
 */
#include "ops/metrics.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/fsys.hpp"
#include "support/temp_dir.hpp"

namespace vessin::ops {
namespace {

TEST(Metrics, EscapesLabelValues) {
  struct Case {
    std::string In, Want;
  };
  // Bytes that are not valid UTF-8 become U+FFFD, one for each byte: the lone ff gives one, the
  // cut sequence e2 9c gives two. The explicit length of 6 keeps the text after the NUL.
  const Case cases[] = {
      {"plain", "plain"},
      {R"(a"b)", R"(a\"b)"},
      {R"(C:\dir)", R"(C:\\dir)"},
      {"two\nlines", R"(two\nlines)"},
      {"tab\tand\r", "tab\tand\r"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"bad\xff byte", "bad\xef\xbf\xbd byte"},
      {"cut \xe2\x9c", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EscapeLabelValue(c.In), c.Want) << c.In;
}

TEST(Metrics, FormatsFamiliesInOrder) {
  // Help text escapes the backslash and the line feed; in a label value the quote is escaped too.
  // A sample without labels is printed without braces.
  std::vector<MetricFamily> families = {
      {"a_total", "Help with \\ and\nnewline.", "counter", {{{}, 3}}},
      {"b", "B.", "gauge", {{{{"x", "1\"2"}, {"y", ""}}, 0.5}, {{{"x", "3"}, {"y", "z"}}, -2}}},
  };
  EXPECT_EQ(FormatMetrics(families),
            "# HELP a_total Help with \\\\ and\\nnewline.\n# TYPE a_total counter\na_total 3\n"
            "# HELP b B.\n# TYPE b gauge\nb{x=\"1\\\"2\",y=\"\"} 0.5\nb{x=\"3\",y=\"z\"} -2\n");
}

TEST(Metrics, StatusFamilies) {
  StatusMetrics m;
  m.Tracked = 4;
  m.Modified = 1;
  m.Missing = 2;
  m.Version = "v1";
  m.Machine = "box";
  // m.Last is still untouched, so the timestamp is 0 and the profile is an empty label.
  std::string never = FormatMetrics(StatusMetricFamilies(m));
  EXPECT_NE(never.find("\nvessin_tracked_files 4\n"), std::string::npos) << never;
  EXPECT_NE(never.find("\nvessin_drifted_files{state=\"modified\"} 1\n"
                       "vessin_drifted_files{state=\"missing\"} 2\n"
                       "vessin_drifted_files{state=\"mode\"} 0\n"),
            std::string::npos)
      << never;
  EXPECT_NE(never.find("\nvessin_last_apply_timestamp_seconds 0\n"), std::string::npos);
  EXPECT_NE(never.find("\nvessin_info{version=\"v1\",machine=\"box\",profile=\"\"} 1\n"),
            std::string::npos);

  // A success recorded with a zero time (never applied) does not count.
  m.Last.Success = true;
  EXPECT_NE(FormatMetrics(StatusMetricFamilies(m)).find("\nvessin_last_apply_success 0\n"),
            std::string::npos);
  // The 250000000 nanoseconds become the fraction .25.
  m.Last = {"work", core::fromUnix(1765782368, 250000000), true, 5, true};
  std::string text = FormatMetrics(StatusMetricFamilies(m));
  // The line feeds at both ends make each search match a whole line, so a value of 50 would not
  // pass for 5.
  for (const char* line :
       {"\nvessin_last_apply_timestamp_seconds 1765782368.25\n", "\nvessin_last_apply_success 1\n",
        "\nvessin_last_apply_changed 5\n", "\nvessin_last_apply_partial 1\n",
        "\nvessin_info{version=\"v1\",machine=\"box\",profile=\"work\"} 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

TEST(Metrics, TextfileIsReplacedWhole) {
  testing::TempDir dir;
  // Nothing has created collector yet, so the first write has to.
  std::string path = dir.path() + "/collector/vessin.prom";
  ASSERT_TRUE(WriteTextfile(path, "old 1\n"));
  ASSERT_TRUE(WriteTextfile(path, "new 2\n"));
  auto text = core::fsys::readFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "new 2\n");
  EXPECT_FALSE(core::fsys::exists(path + ".vessin-tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0004, 0u) << "the exporter must be able to read it";

  // A directory where the file should be: the old content of nothing is kept.
  std::string blocked = dir.path() + "/blocked.prom";
  ASSERT_TRUE(core::fsys::mkdirAll(blocked, 0755));
  EXPECT_FALSE(WriteTextfile(blocked, "x 1\n"));
  // The failed write must not leave its temporary file behind either.
  EXPECT_FALSE(core::fsys::exists(blocked + ".vessin-tmp"));
}

}  // namespace
}  // namespace vessin::ops
