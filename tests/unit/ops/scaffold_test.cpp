/*
 * Checks the helpers that turn names, flags and typed answers into an install block, mostly by
 * comparing exact error texts. The early tests are tables of input and expected message, where an
 * empty message stands for success. Flags and prompts meet in the same label=id parsing, so a bad
 * mas answer is reported with the --mas prefix as well. The prompt tests mostly run on
 * ScriptedAsker, which replays answers and records the questions, so the dialogue can be checked
 * along with its result.
 */
#include "ops/scaffold.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace vessin::ops {
namespace {

// "" when st succeeded, else its message.
std::string messageOf(const core::Status& st) {
  // The status is tested first because error() is only read from a failed one.
  return st ? "" : st.error().message();
}

// Two wordings are told apart: separators and the whole names "." and ".." count as traversal,
// while other bad characters get the allowed set. A dot inside a name is fine, as in
// "docker-compose_2.x". Messages escape the quoted name, so one backslash shows as two, but é is
// printed as it is.
TEST(Scaffold, AppNames) {
  const struct {
    const char* Name;
    const char* Want;
  } cases[] = {
      {"fzf", ""},
      {"docker-compose_2.x", ""},
      {"", "app name is required"},
      {"a/b", R"(invalid app name "a/b" (no separators or traversal segments))"},
      {"a\\b", R"(invalid app name "a\\b" (no separators or traversal segments))"},
      {".", R"(invalid app name "." (no separators or traversal segments))"},
      {"..", R"(invalid app name ".." (no separators or traversal segments))"},
      {"my app", R"(invalid app name "my app" (allowed: [a-zA-Z0-9._-]))"},
      {"caf\xc3\xa9", R"(invalid app name "café" (allowed: [a-zA-Z0-9._-]))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(messageOf(validateAppName(c.Name)), c.Want);
  }
}

// An empty bucket is valid, but an empty segment is not: "a/" splits into "a" and "", which fails.
// A bad character is reported whole, so the two bytes c3 bc appear as 'ü' and not as a lone first
// byte.
TEST(Scaffold, Buckets) {
  const struct {
    const char* Bucket;
    const char* Want;
  } cases[] = {
      {"", ""},
      {"a", ""},
      {"cli/shell", ""},
      {"/abs", R"(--in "/abs": bucket must be a relative path under apps/)"},
      {"./x", R"(--in "./x": traversal segments are not allowed)"},
      {"a/../b", R"(--in "a/../b": traversal segments are not allowed)"},
      {".hidden", R"(--in ".hidden": segment ".hidden" must not start with '.')"},
      {"a//b", R"(--in "a//b": empty path segment)"},
      {"a/", R"(--in "a/": empty path segment)"},
      {"a\\b", R"(--in "a\\b": backslash not allowed)"},
      {"my bucket",
       R"(--in "my bucket": segment "my bucket" contains invalid character ' ' (allowed: [a-zA-Z0-9._-]))"},
      {"ok/\xc3\xbc",
       R"(--in "ok/ü": segment "ü" contains invalid character 'ü' (allowed: [a-zA-Z0-9._-]))"},
      // The first broken rule wins, segment by segment.
      {"a b//c",
       R"(--in "a b//c": segment "a b" contains invalid character ' ' (allowed: [a-zA-Z0-9._-]))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bucket);
    EXPECT_EQ(messageOf(validateBucket(c.Bucket)), c.Want);
  }
}

// Both ends of the range are pinned: 9223372036854775807 parses and one more is out of range,
// while the negative side reaches one further, to -9223372036854775808. Too many digits is a range
// error, not a syntax error. A lone sign, an underscore or a 0x prefix is invalid syntax.
TEST(Scaffold, ParseInt64) {
  const struct {
    const char* Text;
    // Compared only when parsing succeeds; the 0 in failing rows is a filler.
    int64_t Value;
    const char* Err;
  } cases[] = {
      {"497799835", 497799835, ""},
      {"-7", -7, ""},
      {"+7", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 0,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"123456789012345678901234", 0,
       R"(strconv.ParseInt: parsing "123456789012345678901234": value out of range)"},
      {"abc", 0, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"", 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"+", 0, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"1_000", 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    auto got = parseInt64(c.Text);
    EXPECT_EQ(got ? "" : got.error().message(), c.Err);
    if (got) {
      EXPECT_EQ(*got, c.Value);
    }
  }
}

TEST(Scaffold, MasFlags) {
  // Blanks around label and id are trimmed, while the one inside "Final Cut" stays. A repeated
  // label keeps its last id, so Xcode ends as 1.
  auto apps = parseMasFlags({"Xcode=497799835", " Final Cut = 424389933 ", "Xcode=1"});
  ASSERT_TRUE(apps) << apps.error().message();
  // The outer parentheses keep the commas in the map type and its braces from splitting the
  // macro's arguments.
  EXPECT_EQ(*apps, (std::map<std::string, int64_t>{{"Final Cut", 424389933}, {"Xcode", 1}}));

  // One bad value fails the whole call, even after a good "A=1". The message quotes the id
  // untrimmed as " 12x ", but the parse error inside it shows the trimmed "12x" that was really
  // parsed.
  const struct {
    std::vector<std::string> Values;
    const char* Err;
  } failures[] = {
      {{"Xcode"}, R"(--mas "Xcode": expected label=id)"},
      {{"A=1", ""}, R"(--mas "": expected label=id)"},
      {{"Xcode=abc"},
       R"(--mas "Xcode=abc": id "abc" is not numeric: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"Xcode= 12x "},
       R"(--mas "Xcode= 12x ": id " 12x " is not numeric: strconv.ParseInt: parsing "12x": invalid syntax)"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.Err);
    auto got = parseMasFlags(c.Values);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.Err);
  }
}

TEST(Scaffold, BlockFromFlags) {
  PackageFlags f;
  f.Cask = {"iterm2"};
  f.Apt = {"docker.io", "docker-compose"};
  f.Mas = {"Xcode=497799835"};
  auto block = blockFromFlags(f);
  ASSERT_TRUE(block) << block.error().message();
  ASSERT_TRUE(block->Brew);
  // A cask alone is enough to create the Brew block, with its formula list left empty.
  EXPECT_TRUE(block->Brew->Packages.empty());
  EXPECT_EQ(block->Brew->Cask, std::vector<std::string>{"iterm2"});
  ASSERT_TRUE(block->Apt);
  EXPECT_EQ(block->Apt->Packages, (std::vector<std::string>{"docker.io", "docker-compose"}));
  ASSERT_TRUE(block->Mas);
  EXPECT_EQ(block->Mas->Apps.at("Xcode"), 497799835);
  EXPECT_FALSE(block->Script);

  // Resetting the flags drops the cask and mas values, so those managers must now have no block at
  // all, not an empty one.
  f = PackageFlags{};
  f.Apt = {"curl"};
  block = blockFromFlags(f);
  ASSERT_TRUE(block);
  EXPECT_FALSE(block->Brew);
  EXPECT_FALSE(block->Mas);

  // The apt value from above is still set: good flags do not rescue a call with a bad one.
  f.Mas = {"Xcode"};
  EXPECT_EQ(blockFromFlags(f).error().message(), R"(--mas "Xcode": expected label=id)");
}

// Answers the questions in turn; past the last answer, end of input.
struct ScriptedAsker {
  // Consumed from the front, one per question.
  std::deque<std::string> Answers;
  std::vector<std::string> Asked;

  Asker fn() {
    // The lambda holds a pointer to this object, so the ScriptedAsker must outlive the Asker and
    // stay where it is.
    return [this](const std::string& q) -> core::Result<InputLine> {
      // Recorded before the check for answers, so a question that meets the end of input is
      // counted too.
      Asked.push_back(q);
      if (Answers.empty()) return InputLine{"", true};
      // The front element is copied before pop_front() destroys it.
      InputLine line{Answers.front(), false};
      Answers.pop_front();
      return line;
    };
  }
};

// The manager answer is trimmed and lowercased, so " BREW " selects brew. "fzf, ripgrep,, " splits
// into four parts, of which the two blank ones are dropped.
TEST(Scaffold, PromptForBrew) {
  ScriptedAsker a{{" BREW ", "fzf, ripgrep,, ", "", "homebrew/cask-fonts"}, {}};
  auto block = promptForBlock(a.fn());
  ASSERT_TRUE(block) << block.error().message();
  EXPECT_EQ(a.Asked, (std::vector<std::string>{"Package manager? [brew/apt/mas]: ",
                                               "brew formulas (comma-separated, blank for none): ",
                                               "brew casks (comma-separated, blank for none): ",
                                               "brew taps (comma-separated, blank for none): "}));
  ASSERT_TRUE(block->Brew);
  EXPECT_EQ(block->Brew->Packages, (std::vector<std::string>{"fzf", "ripgrep"}));
  EXPECT_TRUE(block->Brew->Cask.empty());
  EXPECT_EQ(block->Brew->Tap, std::vector<std::string>{"homebrew/cask-fonts"});

  // Three blank answers (the last one the end of input) leave no brew block.
  ScriptedAsker blank{{"brew", " ", ","}, {}};
  block = promptForBlock(blank.fn());
  ASSERT_TRUE(block);
  // Three answers but four questions: the manager, formulas, casks, and then taps, which meets the
  // end of input.
  EXPECT_EQ(blank.Asked.size(), 4u);
  EXPECT_FALSE(block->Brew);
  EXPECT_TRUE(block->IsEmpty());
}

TEST(Scaffold, PromptForAptAndMas) {
  ScriptedAsker apt{{"apt", "curl, jq"}, {}};
  auto block = promptForBlock(apt.fn());
  ASSERT_TRUE(block);
  EXPECT_EQ(apt.Asked.back(), "apt packages (comma-separated): ");
  ASSERT_TRUE(block->Apt);
  EXPECT_EQ(block->Apt->Packages, (std::vector<std::string>{"curl", "jq"}));

  ScriptedAsker mas{{"Mas", "Xcode=497799835, Pages = 409201541"}, {}};
  block = promptForBlock(mas.fn());
  ASSERT_TRUE(block) << block.error().message();
  EXPECT_EQ(mas.Asked.back(), "mas apps (comma-separated label=id pairs): ");
  ASSERT_TRUE(block->Mas);
  EXPECT_EQ(block->Mas->Apps,
            (std::map<std::string, int64_t>{{"Pages", 409201541}, {"Xcode", 497799835}}));

  // The end of input at the apps question gives no mas block and no error.
  ScriptedAsker noMas{{"mas"}, {}};
  block = promptForBlock(noMas.fn());
  ASSERT_TRUE(block);
  EXPECT_FALSE(block->Mas);
}

// No answer at all is an unknown manager "", and the manager is quoted in lowercase. In a mas list
// the empty part after a trailing comma is an error, whereas brew lists skip blanks.
TEST(Scaffold, PromptFailures) {
  const struct {
    std::deque<std::string> Answers;
    const char* Err;
  } cases[] = {
      {{}, R"(unknown package manager "" (want brew/apt/mas))"},
      {{"Snap"}, R"(unknown package manager "snap" (want brew/apt/mas))"},
      {{"mas", "Xcode=1,"}, R"(--mas "": expected label=id)"},
      {{"mas", "Xcode=x"},
       R"(--mas "Xcode=x": id "x" is not numeric: strconv.ParseInt: parsing "x": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Err);
    // Works on a copy of the answers, since asking uses them up and the table is const.
    ScriptedAsker a{c.Answers, {}};
    auto got = promptForBlock(a.fn());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.Err);
  }
}

// A line of blanks is an answer, unlike the end of input: it succeeds with an empty block after
// one question.
TEST(Scaffold, EmptyManagerAnswerMeansNoPackages) {
  ScriptedAsker a{{"  "}, {}};
  auto got = promptForBlock(a.fn());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->IsEmpty());
  EXPECT_FALSE(got->Brew || got->Apt || got->Mas || got->Script);
  EXPECT_EQ(a.Asked.size(), 1u);
}

// The asker's own error is not passed on. The result is the same message as when input ends at the
// first question, not the success that a blank line gives.
TEST(Scaffold, UnreadableAnswerCountsAsEmpty) {
  Asker failing = [](const std::string&) -> core::Result<InputLine> {
    return core::cancelledError();
  };
  auto got = promptForBlock(failing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), R"(unknown package manager "" (want brew/apt/mas))");
}

}  // namespace
}  // namespace vessin::ops
