/*
 * Checks shell completion by running the generated scripts in real shells and comparing the
 * offered words with the expected ones. The fixture builds a small repository and puts a `vessin`
 * wrapper on PATH, so a script that calls back by name reaches the binary under test. Each test
 * first asks the binary for a script, saves it in the sandbox and then loads or parses it there.
 * Candidate order is ignored, because both sides are sorted before comparison. A separate test,
 * with its own sandbox, generates the man pages and runs them through groff.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "e2e/harness.hpp"

namespace vessin::e2e {
namespace {

// Dropping blank lines matters for the bash driver: with an empty COMPREPLY its printf still
// prints one newline, which must count as no candidates.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  std::sort(out.begin(), out.end());
  return out;
}

using Words = std::vector<std::string>;

// A sandbox whose default configuration points at a repository with three
// applications (one in a bucket), two machines and a profile, a second
// configuration at another repository, and `vessin` on PATH as the shells
// find it.
class Completion : public testing::Test {
 protected:
  void SetUp() override {
    // The neovim file sits one level deeper than the others, yet the tests expect the plain name
    // "neovim", without its bucket "editors".
    for (const char* app :
         {"apps/git/app.yaml", "apps/editors/neovim/app.yaml", "apps/tmux/app.yaml"}) {
      sb_.writeFile(std::string("repo/") + app, "{}\n");
    }
    sb_.writeFile("repo/machines/box.yaml", "profile: work\n");
    sb_.writeFile("repo/machines/laptop.yaml", "profile: work\n");
    sb_.writeFile("repo/profiles/work.yaml", "apps: [git]\n");
    sb_.writeFile("config/vessin/config.yaml",
                  "repo:\n    path: " + sb_.root() + "/repo\nmachine: box\n");
    sb_.writeFile("other/apps/zsh/app.yaml", "{}\n");
    // Holds one application the default repository lacks, so a completion of "zsh" proves that
    // --config on the typed line was honoured.
    other_ = sb_.writeFile("other.yaml", "repo:\n    path: " + sb_.root() + "/other\nmachine: m\n");
    // Quoting "$@" passes empty arguments through intact, and exec makes the binary's exit status
    // the wrapper's own.
    sb_.addFake("vessin", std::string("#!/bin/sh\nexec ") + vessinBinary() + " \"$@\"\n");
  }

  // Returns the path of the saved script, not its text. Failures here are non-fatal, so the
  // calling test carries on and may report further errors.
  std::string script(const std::string& shell) {
    RunResult r = sb_.run({"completion", shell});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    return sb_.writeFile("completion." + shell, r.Out);
  }

  Sandbox sb_;
  std::string other_;
};

// The bash script under bash-completion, driven as readline drives it: the
// words of the line (split at "=" as COMP_WORDBREAKS does), the line itself
// with no blanks around "=", the cursor at the end.
TEST_F(Completion, BashCompletesCommandsFlagsAndNames) {
  std::string bashScript = script("bash");
  // The first argument is the completion script and the rest are the words of the line, the last
  // being the one under the cursor. Words next to "=" are joined without a blank: `vessin apply
  // --only = g` becomes the line `vessin apply --only=g`, while COMP_WORDS keeps five entries and
  // COMP_CWORD is 4.
  std::string driver = sb_.writeFile("drive.sh", R"SH(
source /usr/share/bash-completion/bash_completion
source "$1"
shift
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE=${COMP_WORDS[0]}
for ((i = 1; i < ${#COMP_WORDS[@]}; i++)); do
    if [[ ${COMP_WORDS[i]} == = || ${COMP_WORDS[i - 1]} == = ]]; then
        COMP_LINE+=${COMP_WORDS[i]}
    else
        COMP_LINE+=" ${COMP_WORDS[i]}"
    fi
done
COMP_POINT=${#COMP_LINE}
_vessin vessin "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)SH");
  struct Case {
    Words Line;
    Words Want;
  };
  const Words apps = {"git", "neovim", "tmux"};
  const Case cases[] = {
      {{"vessin", "ap"}, {"apply"}},
      {{"vessin", "a"}, {"add", "adopt", "agent", "apply"}},
      {{"vessin", "--ver"}, {"--verbose", "--version"}},
      {{"vessin", "apply", "--dr"}, {"--dry-run"}},
      {{"vessin", "apply", "--q"}, {"--quiet"}},  // the root's flags after a command
      {{"vessin", "disable", ""}, apps},
      {{"vessin", "enable", "n"}, {"neovim"}},
      {{"vessin", "-v", "remove", "t"}, {"tmux"}},
      {{"vessin", "disable", "tmux", ""}, {}},  // one app only
      {{"vessin", "apply", "--only", ""}, apps},
      {{"vessin", "apply", "--only", "=", "g"}, {"git"}},
      {{"vessin", "apply", "--skip", "git", "--only", "t"}, {"tmux"}},
      {{"vessin", "diff", "--app", ""}, apps},
      {{"vessin", "--machine", ""}, {"box", "laptop"}},
      {{"vessin", "status", "--machine", "l"}, {"laptop"}},
      {{"vessin", "add", "--to-profile", ""}, {"work"}},
      {{"vessin", "--config", other_, "remove", ""}, {"zsh"}},
      {{"vessin", "--config", sb_.root() + "/none.yaml", "remove", ""}, {}},
      {{"vessin", "completion", ""}, {"bash", "fish", "zsh"}},
      {{"vessin", "agent", "st"}, {"status"}},
      {{"vessin", "doctor", ""}, {}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& w : c.Line)
      shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    // Each word is a separate argument rather than part of a command string, so a trailing ""
    // survives as the empty word being completed.
    Words argv = {"bash", "--norc", "--noprofile", driver, bashScript};
    argv.insert(argv.end(), c.Line.begin(), c.Line.end());
    RunResult r = sb_.runProgram(argv);
    EXPECT_EQ(r.Status, 0) << r.Err;
    // Catches shell errors that would still leave a plausible list of candidates.
    EXPECT_EQ(r.Err, "");
    Words want = c.Want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines(r.Out), want);
  }
}

TEST_F(Completion, FishCompletesCommandsFlagsAndNames) {
  std::string fishScript = script("fish");
  struct Case {
    std::string Line;
    Words Want;
  };
  const Case cases[] = {
      {"vessin ap", {"apply"}},
      {"vessin apply --dr", {"--dry-run"}},
      {"vessin disable ", {"git", "neovim", "tmux"}},
      {"vessin apply --only t", {"tmux"}},
      {"vessin --machine l", {"laptop"}},
      {"vessin --config " + other_ + " enable ", {"zsh"}},
      {"vessin completion ", {"bash", "fish", "zsh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    // The line is placed inside single quotes in fish code, so a case must not contain a single
    // quote. Its trailing blank is significant: it asks for a new word instead of completing the
    // last one.
    RunResult r = sb_.runProgram(
        {"fish", "--no-config", "-c", "source " + fishScript + "; complete -C '" + c.Line + "'"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    Words got;
    // fish separates a candidate from its description with a tab. Without a tab, find gives npos
    // and the whole line is kept. Cutting after the sort keeps the order, since a tab sorts below
    // the characters used in these names.
    for (const std::string& l : lines(r.Out))
      got.push_back(l.substr(0, l.find('\t')));
    Words want = c.Want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(Completion, ZshAndFishScriptsParse) {
  // The -n option reads the script without executing it, so this covers syntax only; zsh
  // completions are not exercised here.
  RunResult z = sb_.runProgram({"zsh", "-n", script("zsh")});
  EXPECT_EQ(z.Status, 0) << z.Err;
  EXPECT_EQ(z.Err, "");
  RunResult f = sb_.runProgram({"fish", "--no-config", "--no-execute", script("fish")});
  EXPECT_EQ(f.Status, 0) << f.Err;
  EXPECT_EQ(f.Err, "");
  RunResult b = sb_.runProgram({"bash", "-n", script("bash")});
  EXPECT_EQ(b.Status, 0) << b.Err;
}

TEST_F(Completion, UnknownShellFails) {
  RunResult r = sb_.run({"completion", "tcsh"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "vessin: completion: unknown shell \"tcsh\": want bash, zsh or fish\n");
}

// The man pages the build generates format without a warning, and the root
// page names every command's page.
TEST(ManPages, GeneratedPagesFormatCleanly) {
  Sandbox sb;
  RunResult r = sb.run({"__generate", sb.root() + "/gen"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  for (const char* f : {"gen/bash/vessin", "gen/zsh/_vessin", "gen/fish/vessin.fish"}) {
    EXPECT_TRUE(sb.exists(f)) << f;
  }
  RunResult list = sb.runProgram({"ls", sb.root() + "/gen/man1"});
  Words pages = lines(list.Out);
  // Stops the test if the listing is empty or short; otherwise the loop below could pass without
  // checking anything.
  ASSERT_GT(pages.size(), 20u);
  std::string root = sb.readFile("gen/man1/vessin.1");
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    if (page != "vessin.1") {
      // Strips the 7 characters of "vessin-" and the 2 of ".1": "vessin-apply.1" has 14
      // characters, so 5 are taken from offset 7, giving "apply". The root page has no such prefix
      // and is excluded above.
      std::string cmd = page.substr(7, page.size() - 9);
      // Hyphens are written as \- in the page source, so a command "a-b" must be searched for as
      // "a\-b".
      EXPECT_NE(
          root.find("\\fBvessin\\-" + std::regex_replace(cmd, std::regex("-"), "\\-") + "\\fR(1)"),
          std::string::npos);
    }
    // With -ww all warnings are enabled and -z suppresses the formatted output, leaving stderr as
    // the result to check.
    RunResult g =
        sb.runProgram({"groff", "-man", "-Tutf8", "-ww", "-z", sb.root() + "/gen/man1/" + page});
    EXPECT_EQ(g.Status, 0);
    EXPECT_EQ(g.Err, "");
  }
  // The -cbou options go to the terminal driver and turn off colour, bold, overstriking and
  // underlining, whose control sequences would otherwise split the phrases searched for below.
  RunResult text = sb.runProgram(
      {"groff", "-man", "-Tascii", "-P", "-cbou", sb.root() + "/gen/man1/vessin-apply.1"});
  EXPECT_NE(text.Out.find("--only strings"), std::string::npos) << text.Out;
  EXPECT_NE(text.Out.find("GLOBAL OPTIONS"), std::string::npos) << text.Out;
}

}  // namespace
}  // namespace vessin::e2e
