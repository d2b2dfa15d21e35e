/*
 * Builds the real command tree, turns it into a CliDoc with describe(), and checks the bash, zsh
 * and fish completions and the man pages rendered from that one description. The first test plants
 * an extra command in the tree and looks for its flags in each output and in the CLI11 help text.
 * The others use the tree as registered: one keeps internal commands out and pairs each documented
 * command with a page, the other pins what flag values and arguments complete to. Commands are
 * registered before describe() runs, since the tests work on the CliDoc it returns and not on the
 * tree itself.
 */
#include "cli/shell_docs.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vessin::cli {
namespace {

// A page that does not exist comes back as an empty string, so a missing page fails the later
// substring checks and prints an empty text. The version passed in has a hyphen so that its
// escaping in the .TH line is tested too.
std::string manPage(const CliDoc& doc, const std::string& file) {
  for (const auto& [name, text] : manPages(doc, "snapshot-0123abcd")) {
    if (name == file) return text;
  }
  return "";
}

// The whole tree plus one command with two new flags: each output must carry
// them, generated from the same definitions.
struct Tree {
  // Must stay ahead of Cmds: members are built in declaration order, and Cmds is constructed from
  // this one.
  GlobalFlags Flags;
  Commands Cmds{Flags};
  // CLI11 binds options to variables by reference, so Level and Twice have to live as long as the
  // command that uses them.
  std::string Level;
  bool Twice = false;
  CLI::App* Frob = nullptr;

  Tree() {
    registerCommands(Cmds);
    // The long text collects what roff could misread: a hyphen, a non-ASCII dash, a backslash, a
    // dot after an indent and a quote at the start of a line. The empty line splits it into a
    // filled paragraph and a block that keeps its line breaks.
    Frob = Cmds.add("frobnicate", "Frobnicate the workstation",
                    "frobnicate shakes every app-config until it settles \u2014 twice.\n"
                    "\n"
                    "  .hidden lines stay literal \\ here\n"
                    "'quoted first word",
                    ArgCount::exactly(0),
                    [](const core::Context&, const std::vector<std::string>&) -> core::Status {
                      return core::ok();
                    });
    // A string option with no special meaning: help shows it as TEXT, the man page as string, and
    // the completions expected below offer files for its value.
    Frob->add_option("--frob-level", Level, "how hard to frobnicate");
    Frob->add_flag("--frob-twice", Twice, "frobnicate again");
  }
};

TEST(ShellDocs, NewFlagAppearsInHelpCompletionAndManPage) {
  Tree t;
  CliDoc doc = describe(t.Cmds);
  const std::string help = t.Frob->help();
  const std::string bash = bashCompletion(doc);
  const std::string zsh = zshCompletion(doc);
  const std::string fish = fishCompletion(doc);
  const std::string man = manPage(doc, "vessin-frobnicate.1");
  const std::string rootMan = manPage(doc, "vessin.1");

  struct Want {
    const char* Where;
    const std::string& Text;
    std::vector<std::string> Parts;
  };
  // Each part is searched for separately, so the order of the parts is free, but spacing and line
  // breaks within a part must match exactly. The first bash part also fixes that a command's own
  // flags come before the global ones.
  const Want wants[] = {
      {"help", help, {"--frob-level TEXT", "how hard to frobnicate", "--frob-twice"}},
      {"bash",
       bash,
       {"frobnicate) flags=\"-h --help --frob-level --frob-twice --config -v --verbose",
        " --frob-level ",  // in the list of flags that take a value
        "frobnicate:--frob-level)\n            __vessin_files",
        "compgen -W \"add adopt agent apply bootstrap clone completion "}},
      {"zsh",
       zsh,
       {"(frobnicate)\n        _arguments -s",
        "'--frob-level=[how hard to frobnicate]:string:_files'", "'--frob-twice[frobnicate again]'",
        "'frobnicate:Frobnicate the workstation'"}},
      {"fish",
       fish,
       {"complete -c vessin -n '__vessin_using frobnicate' -l frob-level -r -F -d 'how hard to "
        "frobnicate'",
        "complete -c vessin -n '__vessin_using frobnicate' -l frob-twice -d 'frobnicate again'",
        "-a frobnicate -d 'Frobnicate the workstation'"}},
      {"man",
       man,
       {R"(.TH VESSIN\-FROBNICATE 1 "" "vessin snapshot\-0123abcd")",
        "vessin\\-frobnicate \\- Frobnicate the workstation",
        ".TP\n\\fB\\-\\-frob\\-level\\fR \\fIstring\\fR\nhow hard to frobnicate\n",
        ".TP\n\\fB\\-\\-frob\\-twice\\fR\nfrobnicate again\n",
        ".SH GLOBAL OPTIONS\n.TP\n\\fB\\-\\-config\\fR \\fIstring\\fR\n",
        // prose is filled, an indented block kept as it is, requests guarded
        ".PP\nfrobnicate shakes every app\\-config until it settles \\[u2014] twice.\n",
        ".PP\n.nf\n  .hidden lines stay literal \\e here\n\\&'quoted first word\n.fi\n"}},
      {"root man", rootMan, {".TP\n\\fBvessin\\-frobnicate\\fR(1)\nFrobnicate the workstation\n"}},
  };
  // EXPECT instead of ASSERT lets one run report all the missing parts over all outputs.
  for (const Want& w : wants) {
    for (const std::string& part : w.Parts) {
      EXPECT_NE(w.Text.find(part), std::string::npos) << w.Where << " lacks:\n"
                                                      << part << "\n---\n"
                                                      << w.Text;
    }
  }
}

TEST(ShellDocs, InternalCommandsStayOutAndEveryCommandHasAPage) {
  GlobalFlags flags;
  Commands cmds(flags);
  registerCommands(cmds);
  CliDoc doc = describe(cmds);
  auto pages = manPages(doc, "v");
  for (const std::string& text : {bashCompletion(doc), zshCompletion(doc), fishCompletion(doc)}) {
    EXPECT_EQ(text.find("__generate"), std::string::npos);
    // __complete is only ever called, never offered
    EXPECT_EQ(text.find("__complete\""), std::string::npos);
    // The check before this one catches the name at the end of a quoted word list, this one
    // catches it as a case label after a space.
    EXPECT_EQ(text.find(" __complete)"), std::string::npos);
  }
  // The one page beyond the commands is vessin.1, the page of the root command.
  ASSERT_EQ(pages.size(), doc.Commands.size() + 1);
  for (const CommandDoc& c : doc.Commands) {
    // rfind with position 0 only tests the start of the name, so a double underscore further in
    // would be allowed.
    EXPECT_NE(c.Name.rfind("__", 0), 0u) << c.Name;
    EXPECT_TRUE(std::any_of(pages.begin(), pages.end(), [&](const auto& p) {
      return p.first == "vessin-" + c.Name + ".1";
    })) << c.Name;
  }
}

TEST(ShellDocs, WhatValuesAndArgumentsComplete) {
  GlobalFlags flags;
  Commands cmds(flags);
  registerCommands(cmds);
  CliDoc doc = describe(cmds);
  auto command = [&](const std::string& name) -> const CommandDoc& {
    auto it = std::find_if(doc.Commands.begin(), doc.Commands.end(),
                           [&](const CommandDoc& c) { return c.Name == name; });
    EXPECT_NE(it, doc.Commands.end()) << name;
    return *it;
  };
  // Names holds all spellings of a flag, so a short one such as -q is found like a long one. The
  // result points into the given vector and is null when nothing matches.
  auto flag = [](const std::vector<FlagDoc>& flags, const std::string& name) -> const FlagDoc* {
    for (const FlagDoc& f : flags) {
      if (std::find(f.Names.begin(), f.Names.end(), name) != f.Names.end()) return &f;
    }
    return nullptr;
  };
  struct FlagCase {
    std::string Command;  // "" for the root
    std::string Flag;
    Completes Want;
  };
  const FlagCase flagCases[] = {
      {"", "--machine", Completes::Machines},
      {"", "--config", Completes::Files},
      {"", "--verbose", Completes::Nothing},
      {"", "-q", Completes::Nothing},
      {"", "-V", Completes::Nothing},
      {"apply", "--only", Completes::Apps},
      {"apply", "--skip", Completes::Apps},
      {"diff", "--app", Completes::Apps},
      {"status", "--app", Completes::Apps},
      {"add", "--to-profile", Completes::Profiles},
      {"apply", "--dry-run", Completes::Nothing},
  };
  for (const FlagCase& c : flagCases) {
    // Both arms are lvalues inside doc, so no vector is copied and the returned pointer stays
    // valid as long as doc does.
    const FlagDoc* f = flag(c.Command.empty() ? doc.Global : command(c.Command).Flags, c.Flag);
    // Has to be an ASSERT because the next check dereferences f.
    ASSERT_NE(f, nullptr) << c.Command << " " << c.Flag;
    EXPECT_EQ(f->Value, c.Want) << c.Command << " " << c.Flag;
  }
  EXPECT_TRUE(flag(command("apply").Flags, "--only")->Repeatable);
  struct ArgCase {
    std::string Command;
    Completes Want;
    int Max;
  };
  // Completion kind and argument limit are independent: add accepts one argument but offers
  // nothing for it, while clone offers files for up to two.
  const ArgCase argCases[] = {
      {"disable", Completes::Apps, 1},     {"enable", Completes::Apps, 1},
      {"remove", Completes::Apps, 1},      {"agent", Completes::Words, 1},
      {"completion", Completes::Words, 1}, {"doctor", Completes::Nothing, 0},
      {"add", Completes::Nothing, 1},      {"clone", Completes::Files, 2},
  };
  for (const ArgCase& c : argCases) {
    EXPECT_EQ(command(c.Command).Args, c.Want) << c.Command;
    EXPECT_EQ(command(c.Command).MaxArgs, c.Max) << c.Command;
  }
}

}  // namespace
}  // namespace vessin::cli
