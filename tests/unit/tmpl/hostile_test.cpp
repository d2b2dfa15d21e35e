/*
 * Feeds the template engine input built to exhaust stack, memory or time, and checks that each
 * attempt ends in a specific error. Cases about nesting, recursion and widths go through
 * Engine::Render with its default limits. The others use the local run helper, which parses and
 * executes directly so that a test can pass small limits or a cancelled context. Where work could
 * grow without bound, the elapsed time is checked too, since the right error after a very long
 * walk would still be a failure.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/context.hpp"
#include "tmpl/engine.hpp"
#include "tmpl/exec.hpp"
#include "tmpl/parse.hpp"

namespace vessin::tmpl {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++)
    out += s;
  return out;
}

// n must not be negative, because the cast would turn it into an enormous length.
core::Value::Map withList(int n) {
  core::Value::List l(static_cast<std::size_t>(n), core::Value(1));
  return core::Value::Map{{"l", core::Value(std::move(l))}};
}

// Parses and executes with the given limits and data.
core::Result<std::string> run(std::string_view text, const core::Value::Map& data,
                              const ExecLimits& limits, const core::Context* ctx = nullptr) {
  core::Result<std::unique_ptr<Template>> t = parse("t", text, {});
  if (!t) return t.error();
  // A named copy of the data that stays alive until execute has returned, since the root Val is
  // made from it by reference.
  core::Value root(data);
  std::string out;
  ExecOptions opts;
  opts.Limits = limits;
  opts.Ctx = ctx;
  core::Status st = execute(**t, Val::ref(root, false), out, opts);
  if (!st) return st.error();
  return out;
}

// Each text nests far past the limit, so the parser has to refuse on the way down, before its own
// recursion uses up the stack. The unclosed case gives the same message because the depth is
// reached long before the missing ends could be noticed.
TEST(Hostile, DeepNestingFailsToParse) {
  const int n = 100000;
  struct Case {
    const char* What;
    std::string Text;
  } cases[] = {
      {"ifs", repeat("{{if 1}}", n) + repeat("{{end}}", n)},
      {"parentheses", "{{" + repeat("(", n) + "1" + repeat(")", n) + "}}"},
      {"blocks", repeat("{{block \"b\" .}}", n) + repeat("{{end}}", n)},
      {"unclosed", repeat("{{with 1}}{{range .}}", n)},
  };
  Engine e;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    core::Result<std::string> out = e.Render("t", c.Text, nullptr);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "parse t: template: t:1: nesting deeper than 1000 levels");
  }
}

TEST(Hostile, NestingWithinTheLimitRenders) {
  // One level under the limit, so a refusal here would mean that the parser counts too many
  // levels.
  const int n = kMaxParseDepth - 1;
  Engine e;
  core::Result<std::string> ifs =
      e.Render("t", repeat("{{if 1}}", n) + "x" + repeat("{{end}}", n), nullptr);
  ASSERT_TRUE(ifs) << ifs.error().message();
  EXPECT_EQ(*ifs, "x");
  // A long else-if chain nests one level per branch.
  std::string chain = "{{if 0}}" + repeat("{{else if 0}}", n - 1) + "{{else}}last{{end}}";
  core::Result<std::string> out = e.Render("t", chain, nullptr);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "last");
}

TEST(Hostile, EndlessRecursionFails) {
  struct Case {
    const char* What;
    const char* Text;
  } cases[] = {
      {"self", R"({{define "r"}}{{template "r" .}}{{end}}{{template "r" .}})"},
      {"mutual",
       R"({{define "a"}}x{{template "b" .}}{{end}}{{define "b"}}{{template "a" .}}{{end}}{{template "a" .}})"},
      {"block", R"({{block "r" .}}{{template "r" .}}{{end}})"},
      {"inside ranges",
       R"({{define "r"}}{{range .l}}{{with $}}{{if 1}}{{template "r" $}}{{end}}{{end}}{{end}}{{end}}{{template "r" .}})"},
  };
  Engine e;
  // Two elements give the "inside ranges" case something to loop over. It passes $ down, so .l is
  // still found at every level.
  e.Vars = withList(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    core::Result<std::string> out = e.Render("t", c.Text, nullptr);
    ASSERT_FALSE(out);
    const std::string& msg = out.error().message();
    EXPECT_EQ(msg.rfind("execute t: template: t:1:", 0), 0u) << msg;
    // Either guard may trip first: range, with and if around the call use up nesting of their own,
    // so that case can reach the nesting limit before 1000 template calls.
    bool bounded = msg.find("exceeded maximum template depth (1000)") != std::string::npos ||
                   msg.find("template nesting too deep") != std::string::npos;
    EXPECT_TRUE(bounded) << msg;
  }
}

TEST(Hostile, HugeWidthsStayBounded) {
  Engine e;
  e.Vars = withList(100);
  // Beyond seven digits the width is not read at all.
  core::Result<std::string> refused = e.Render("t", R"({{printf "%999999999d" 1}})", nullptr);
  ASSERT_TRUE(refused);
  // With the width refused the verb is lost as well, so the argument is left over and reported as
  // extra.
  EXPECT_EQ(*refused, "%!(NOVERB)%!(EXTRA int=1)");
  core::Result<std::string> star = e.Render("t", R"({{printf "%*d|" 999999999 1}})", nullptr);
  ASSERT_TRUE(star);
  // A width taken from an argument is dropped when too large, and the number prints without
  // padding.
  EXPECT_EQ(*star, "%!(BADWIDTH)1|");
  // A width the language accepts, repeated until the output limit stops it.
  core::Result<std::string> loop =
      e.Render("t", R"({{range .l}}{{printf "%9999999d" 1}}{{end}})", nullptr);
  // Each pass adds 9999999 bytes. Six passes make 59999994 and still fit; the seventh would bring
  // 69999993 and crosses 67108864, well before the list of 100 ends.
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().message().find("output longer than 67108864 bytes"), std::string::npos)
      << loop.error().message();
}

// The growing text is only assigned to $s and never written out, so the limit has to hold for each
// function's result as well as for the output. Doubling from 2 bytes reaches 2^20, the limit
// itself, after 19 passes, so 64 passes are plenty. In "wide verbs" each number fits alone, but
// the two together need 1999998 bytes.
TEST(Hostile, GrowingTextFails) {
  ExecLimits limits;
  limits.MaxOutput = 1 << 20;
  struct Case {
    const char* What;
    const char* Text;
    const char* Want;
  } cases[] = {
      {"doubling", R"({{$s := "xx"}}{{range .l}}{{$s = printf "%s%s" $s $s}}{{end}})",
       "error calling printf: text result longer than 1048576 bytes"},
      {"print", R"({{$s := "xx"}}{{range .l}}{{$s = print $s $s $s}}{{end}})",
       "error calling print: text result longer than 1048576 bytes"},
      {"escaping", R"({{$s := "<<"}}{{range .l}}{{$s = html $s $s}}{{end}})",
       "error calling html: text result longer than 1048576 bytes"},
      {"wide verbs", R"({{printf "%999999d%999999d" 1 2}})",
       "error calling printf: text result longer than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    core::Result<std::string> out = run(c.Text, withList(64), limits);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message().find(c.Want), std::string::npos) << out.error().message();
  }
}

TEST(Hostile, HugeSharedDataPrintsBounded) {
  // Ten levels of ten shared copies: 10^10 leaves behind a few hundred bytes.
  core::Value v("leaf");
  for (int level = 0; level < 10; level++) {
    // Each level holds the previous value ten times, so the number of printed leaves grows tenfold
    // per pass.
    v = core::Value(core::Value::List(10, v));
  }
  core::Value::Map data{{"huge", v}};
  ExecLimits limits;
  limits.MaxOutput = 1 << 20;
  struct Case {
    const char* Text;
    const char* Want;
  } cases[] = {
      {"{{ .huge }}", "output longer than 1048576 bytes"},
      {"{{ printf \"%v\" .huge }}", "error calling printf: text result longer than 1048576 bytes"},
      {"{{ print .huge }}", "error calling print: text result longer than 1048576 bytes"},
      {"{{ html .huge 1 }}", "error calling html: text result longer than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    core::Result<std::string> out = run(c.Text, data, limits);
    ASSERT_FALSE(out) << c.Text;
    EXPECT_NE(out.error().message().find(c.Want), std::string::npos) << out.error().message();
    // The limit must stop the walk while text is being produced. Checking the length only after
    // formatting would visit all the leaves first and take far longer than this.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST(Hostile, LongLoopsStopAtTheStepLimit) {
  ExecLimits limits;
  // The three loops would make 1000^3 passes. Their bodies write nothing, so the output limit
  // can't end them and only the step count can.
  limits.MaxSteps = 200000;
  auto start = std::chrono::steady_clock::now();
  core::Result<std::string> out =
      run("{{range .l}}{{range $.l}}{{range $.l}}{{end}}{{end}}{{end}}", withList(1000), limits);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("execution exceeded 200000 steps"), std::string::npos)
      << out.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Hostile, CancellationStopsExecution) {
  core::Context ctx = core::Context::background().withCancel();
  // Cancelled before execution starts. The template still offers a million inner passes, so the
  // check need not happen on the very first step.
  ctx.cancel();
  core::Result<std::string> out =
      run("{{range .l}}{{range $.l}}{{.}}{{end}}{{end}}", withList(1000), ExecLimits{}, &ctx);
  ASSERT_FALSE(out);
  // The error has to keep its cancelled cause, besides saying in its text that execution was
  // interrupted.
  EXPECT_TRUE(core::isCancelled(out.error())) << out.error().message();
  EXPECT_NE(out.error().message().find("interrupted: context canceled"), std::string::npos);
}

}  // namespace
}  // namespace vessin::tmpl
