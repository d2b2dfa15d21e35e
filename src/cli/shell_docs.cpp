/*
 * Generates the completion scripts for bash, zsh and fish and the manual pages from the registered
 * commands. describe first copies what the outputs need from the CLI11 objects into a CliDoc; each
 * generator then works from that document alone, so a new command or flag appears in all outputs
 * without a change here. Names of apps, machines and profiles are not written into the scripts:
 * the scripts call the hidden "__complete" command of the program while the user types. Text
 * passes through the quoting of its target format, and hints for values and arguments are kept in
 * two small tables.
 */
#include "cli/shell_docs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>

namespace vessin::cli {

namespace {

// Flags whose values name something in the repository; any other value is
// completed as a path.
Completes valueCompletes(const std::string& longName) {
  static const std::map<std::string, Completes, std::less<>> kValues = {
      {"--only", Completes::Apps},
      {"--skip", Completes::Apps},
      {"--app", Completes::Apps},
      {"--machine", Completes::Machines},
      {"--to-profile", Completes::Profiles},
  };
  auto it = kValues.find(longName);
  return it != kValues.end() ? it->second : Completes::Files;
}

// What the positional arguments of a command complete to, where that is not
// a path. A command that takes no arguments completes nothing.
void argCompletion(CommandDoc& c, const ArgCount& count) {
  struct Hint {
    std::string_view Command;
    Completes Args;
    std::vector<std::string> Words;
  };
  static const std::vector<Hint> kHints = {
      {"add", Completes::Nothing, {}},  // a new name
      {"agent", Completes::Words, {"enable", "disable", "status"}},
      {"completion", Completes::Words, {"bash", "zsh", "fish"}},
      {"disable", Completes::Apps, {}},
      {"enable", Completes::Apps, {}},
      {"remove", Completes::Apps, {}},
  };
  // Here -1 stands for no limit. c.Name must already be set, because the hints below are looked up
  // by it.
  c.MaxArgs = count.Ignored ? -1 : count.Max;
  c.Args = c.MaxArgs == 0 ? Completes::Nothing : Completes::Files;
  // A hint replaces the guess made from the count: "add" takes an argument but completes nothing,
  // since the user is inventing a name. Commands without a hint keep paths, or nothing if they
  // take no arguments.
  for (const Hint& h : kHints) {
    if (h.Command != c.Name) continue;
    c.Args = h.Args;
    c.ArgWords = h.Words;
  }
}

// The placeholder shown for a flag's value: CLI11 calls plain text "TEXT", which becomes "string";
// other type names are only put in lower case.
std::string valueName(const CLI::Option* opt) {
  std::string t = opt->get_type_name();
  if (t == "TEXT") return "string";
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char
  // parameter.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return t;
}

std::vector<FlagDoc> flagDocs(const CLI::App* app) {
  std::vector<FlagDoc> out;
  for (const CLI::Option* opt : app->get_options()) {
    // Leaves out the positional "args" option that Commands::add declares, and hidden options.
    // What remains has a short or a long name, so f.Names is not empty when back() is called on
    // it.
    if (!opt->nonpositional() || opt->get_group().empty()) continue;
    FlagDoc f;
    // Short names go first, so that back() gives a long name whenever there is one. The lookup of
    // value hints, inherited and fishCompletion rely on this order.
    for (const std::string& s : opt->get_snames())
      f.Names.push_back("-" + s);
    for (const std::string& l : opt->get_lnames())
      f.Names.push_back("--" + l);
    f.Help = opt->get_description();
    // Plain switches expect no items and keep an empty ValueName, which is how takesValue tells
    // them apart later.
    if (opt->get_items_expected_max() != 0) {  // takes a value
      f.ValueName = valueName(opt);
      f.Value = valueCompletes(f.Names.back());
      f.Repeatable = opt->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
      if (!opt->get_default_str().empty()) {
        f.Help += " (default " + opt->get_default_str() + ")";
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

bool isLong(const std::string& name) {
  return name.rfind("--", 0) == 0;
}

bool takesValue(const FlagDoc& f) {
  return !f.ValueName.empty();
}

// The root's flags that a command accepts after its name, less those it
// declares itself (help) and the root's own -V/--version.
std::vector<FlagDoc> inherited(const CliDoc& doc, const CommandDoc& c) {
  // A root flag is dropped whole if the command declares even one of its names; otherwise a script
  // or page would show the same name twice.
  std::set<std::string> own;
  for (const FlagDoc& f : c.Flags)
    own.insert(f.Names.begin(), f.Names.end());
  std::vector<FlagDoc> out;
  for (const FlagDoc& f : doc.Global) {
    bool shadowed = std::any_of(f.Names.begin(), f.Names.end(),
                                [&](const std::string& n) { return own.count(n) > 0; });
    if (!shadowed && f.Names.back() != "--version") out.push_back(f);
  }
  return out;
}

std::string join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

std::string flagNames(const std::vector<FlagDoc>& flags) {
  std::vector<std::string> names;
  for (const FlagDoc& f : flags)
    names.insert(names.end(), f.Names.begin(), f.Names.end());
  return join(names, " ");
}

// A text in single quotes for sh, zsh (' closes, \' and ' reopen).
std::string shQuote(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('\'');
  return out;
}

// A text in single quotes for fish, where \' and \\ are the escapes.
std::string fishQuote(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('\'');
  return out;
}

// The word does double duty: it is the argument that the scripts pass to "__complete", and an
// empty result tells namesRepository that the kind is not looked up in the repository.
std::string kindWord(Completes kind) {
  switch (kind) {
    case Completes::Apps:
      return "apps";
    case Completes::Machines:
      return "machines";
    case Completes::Profiles:
      return "profiles";
    default:
      return "";
  }
}

bool namesRepository(Completes kind) {
  return !kindWord(kind).empty();
}

// ---- bash ----------------------------------------------------------------

const char* const kBashBody = R"SH(# Paths (bash-completion's _filedir when it is loaded).
__vessin_files() {
    if declare -F _filedir >/dev/null; then
        _filedir
    else
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

# Names of one kind (apps, machines, profiles) in the repository of the
# configuration named on the command line, or of the default one. Prints
# nothing when there is none.
__vessin_names() {
    local i
    local -a config=()
    for ((i = 1; i < ${#words[@]}; i++)); do
        case ${words[i]} in
            --config) config=(--config "${words[i + 1]}") ;;
            --config=*) config=("${words[i]}") ;;
        esac
    done
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$("${words[0]}" "${config[@]}" __complete "$1" 2>/dev/null)" -- "$cur"))
}

_vessin() {
    local cur prev words cword split
    if declare -F _init_completion >/dev/null; then
        _init_completion -s || return
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
    fi

    # The command, and how many of its arguments come before the current word.
    local cmd="" nargs=0 i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -*=*) ;;
            -*) [[ $__vessin_valued == *" ${words[i]} "* ]] && i=$((i + 1)) ;;
            *) if [[ -z $cmd ]]; then cmd=${words[i]}; else nargs=$((nargs + 1)); fi ;;
        esac
    done

)SH";

std::string bashValueCase(const CliDoc& doc) {
  // Patterns per completion, command-specific ones first so they win over
  // the root's flags of the same name.
  std::vector<std::pair<std::string, Completes>> arms;
  for (const CommandDoc& c : doc.Commands) {
    for (const FlagDoc& f : c.Flags) {
      if (!takesValue(f)) continue;
      for (const std::string& n : f.Names)
        arms.emplace_back(c.Name + ":" + n, f.Value);
    }
  }
  // The root's flags match under any command, and also before one is typed, when $cmd is empty.
  // With --machine the arm is "*:--machine)" and calls "__vessin_names machines".
  for (const FlagDoc& f : doc.Global) {
    if (!takesValue(f)) continue;
    for (const std::string& n : f.Names)
      arms.emplace_back("*:" + n, f.Value);
  }
  // The pattern joins the command and the previous word, so one case statement finds the flag
  // whose value is being typed. Bash takes the first arm that matches, which is why the order of
  // arms matters.
  std::string out = "    case $cmd:$prev in\n";
  for (const auto& [pattern, kind] : arms) {
    std::string action =
        namesRepository(kind) ? "__vessin_names " + kindWord(kind) : "__vessin_files";
    out += fmt::format("        {})\n            {}\n            return\n            ;;\n", pattern,
                       action);
  }
  out += "    esac\n\n";
  return out;
}

// Offers flag names once the current word starts with '-'. Before a command the root's full list
// applies; after one, the command's own flags and those it inherits, which leaves out --version.
std::string bashFlagCase(const CliDoc& doc) {
  std::string out = "    if [[ $cur == -* ]]; then\n        local flags\n        case $cmd in\n";
  out += fmt::format("            \"\") flags=\"{}\" ;;\n", flagNames(doc.Global));
  for (const CommandDoc& c : doc.Commands) {
    std::vector<FlagDoc> all = c.Flags;
    std::vector<FlagDoc> more = inherited(doc, c);
    all.insert(all.end(), more.begin(), more.end());
    out += fmt::format("            {}) flags=\"{}\" ;;\n", c.Name, flagNames(all));
  }
  out +=
      "        esac\n        COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n        return\n"
      "    fi\n\n";
  return out;
}

// Completes words that are neither flags nor flag values: command names while $cmd is empty, then
// the arguments of the command. It must be the last of the three blocks, as the other two return
// when they apply.
std::string bashArgCase(const CliDoc& doc) {
  std::vector<std::string> names;
  for (const CommandDoc& c : doc.Commands)
    names.push_back(c.Name);
  std::string out = "    case $cmd in\n";
  out += fmt::format("        \"\") COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")) ;;\n",
                     join(names, " "));
  for (const CommandDoc& c : doc.Commands) {
    std::string action;
    switch (c.Args) {
      case Completes::Nothing:
        // No arm at all, so the shell offers nothing for this command.
        continue;
      case Completes::Words:
        action =
            fmt::format(R"SH(COMPREPLY=($(compgen -W "{}" -- "$cur")))SH", join(c.ArgWords, " "));
        break;
      case Completes::Files:
        action = "__vessin_files";
        break;
      // Only apps, machines and profiles are left for this branch, so kindWord gives a word here.
      default:
        action = "__vessin_names " + kindWord(c.Args);
    }
    // Stops offering arguments when enough are present: with a limit of 1 the guard is "((nargs <
    // 1)) && ", true only for the first argument. Without a limit there is no guard.
    std::string guard = c.MaxArgs >= 0 ? fmt::format("((nargs < {})) && ", c.MaxArgs) : "";
    out += fmt::format("        {}) {}{} ;;\n", c.Name, guard, action);
  }
  out += "    esac\n";
  return out;
}

// ---- zsh -----------------------------------------------------------------

std::string zshEscape(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // Brackets and colons separate the parts of an _arguments specification, so they are escaped
    // within a description or a value name.
    if (ch == '\\' || ch == '[' || ch == ']' || ch == ':') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

// The action part of a specification: a call that asks the program for names, a fixed list such as
// "(bash zsh fish)", or zsh's own _files.
std::string zshAction(Completes kind, const std::vector<std::string>& words) {
  if (namesRepository(kind)) return "__vessin_names " + kindWord(kind);
  if (kind == Completes::Words) return "(" + join(words, " ") + ")";
  return "_files";
}

// Writes one specification for each name of a flag, each on a continued line of the _arguments
// call; the leading backslash and line feed attach it to whatever was written before.
std::string zshSpecs(const std::vector<FlagDoc>& flags) {
  std::string out;
  for (const FlagDoc& f : flags) {
    for (const std::string& n : f.Names) {
      std::string flagLine;
      if (!takesValue(f)) {
        flagLine = n + "[" + zshEscape(f.Help) + "]";
      } else {
        // The '*' lets a flag be given again. '=' accepts a long flag's value after an equals sign
        // or as the next word, '+' a short flag's value attached or as the next word. The root's
        // --machine gives "--machine=[override the machine selected in
        // config]:string:__vessin_names machines".
        flagLine = (f.Repeatable ? "*" : "") + n + (isLong(n) ? "=" : "+") + "[" +
                   zshEscape(f.Help) + "]:" + zshEscape(f.ValueName) + ":" + zshAction(f.Value, {});
      }
      out += " \\\n        " + shQuote(flagLine);
    }
  }
  return out;
}

// ---- man -----------------------------------------------------------------

// One line of text for roff: backslashes and hyphens escaped, and a line that
// would read as a request guarded.
std::string roffLine(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i++) {
    char ch = text[i];
    auto lead = static_cast<unsigned char>(ch);
    // This range holds the lead bytes of UTF-8 sequences of two to four bytes; ASCII and stray
    // continuation bytes go on to the plain handling below.
    if (lead >= 0xC0 && lead < 0xF8) {
      // A character beyond ASCII as its code point, \[uXXXX], which every
      // groff reads whatever the input encoding.
      int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
      // Keeps the payload bits of the lead byte: 5, 4 or 3 of them for 1, 2 or 3 continuation
      // bytes. A dash stored as E2 80 94 has extra = 2, starts with cp = 2 and ends as 0x2014,
      // written "\[u2014]".
      uint32_t cp = lead & (0x3F >> extra);
      std::size_t j = i + 1;
      for (; j < text.size() && j <= i + static_cast<std::size_t>(extra); j++) {
        auto b = static_cast<unsigned char>(text[j]);
        // A byte that does not continue the sequence ends it early. The test after the loop then
        // fails, and the lead byte is copied as it is instead of as a wrong code point.
        if ((b & 0xC0) != 0x80) break;
        cp = (cp << 6) | (b & 0x3F);
      }
      if (j == i + 1 + static_cast<std::size_t>(extra)) {
        out += fmt::format("\\[u{:04X}]", cp);
        // Stops on the last byte of the sequence, because the outer loop still adds one.
        i = j - 1;
        continue;
      }
    }
    if (ch == '\\') {
      out += "\\e";
    } else if (ch == '-') {
      // roff may set a bare hyphen as a typographic one; the escaped form stays a minus sign, so
      // flags can be copied from the page.
      out += "\\-";
    } else {
      out.push_back(ch);
    }
  }
  // roff reads a line starting with a dot or an apostrophe as a request. The zero-width "\&" in
  // front makes it text without printing anything.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The comparison includes the end of the text, so "a\n" gives "a" and an empty line, and an
  // empty text gives one empty line.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Paragraphs of a help text: filled prose, and indented blocks (lists,
// examples) kept line for line.
std::string roffText(std::string_view text) {
  std::string out;
  std::vector<std::string> para;
  auto flush = [&] {
    if (para.empty()) return;
    // One indented line makes the whole paragraph literal. The numbered steps in the help of
    // remove are such a block; without .nf roff would run them together into filled prose.
    bool literal = std::any_of(para.begin(), para.end(), [](const std::string& l) {
      return !l.empty() && (l[0] == ' ' || l[0] == '\t');
    });
    out += literal ? ".PP\n.nf\n" : ".PP\n";
    for (const std::string& l : para)
      out += roffLine(l) + "\n";
    if (literal) out += ".fi\n";
    para.clear();
  };
  for (const std::string& line : splitLines(text)) {
    if (line.find_first_not_of(" \t") == std::string::npos) {
      flush();
    } else {
      para.push_back(line);
    }
  }
  // The last paragraph usually has no blank line after it, so it has to be written out here.
  flush();
  return out;
}

std::string roffFlags(const std::vector<FlagDoc>& flags) {
  std::string out;
  for (const FlagDoc& f : flags) {
    std::vector<std::string> names;
    for (const std::string& n : f.Names)
      names.push_back("\\fB" + roffLine(n) + "\\fR");
    // .TP takes the next line, the flag's names, as the tag and the line after it as the indented
    // body. The help must therefore stay one line here.
    out += ".TP\n" + join(names, ", ");
    if (takesValue(f)) out += " \\fI" + roffLine(f.ValueName) + "\\fR";
    out += "\n" + roffLine(f.Help) + "\n";
  }
  return out;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char ch) { return std::toupper(ch); });
  return text;
}

std::string manHeader(const std::string& page, const std::string& version) {
  // The date field is left empty, so the page depends only on its name and the version.
  return fmt::format(".TH {} 1 \"\" {} \"vessin manual\"\n", roffLine(upper(page)),
                     "\"vessin " + roffLine(version) + "\"");
}

}  // namespace

// Has to run after the commands are registered. Hidden commands are absent from visible() and thus
// from every script and page.
CliDoc describe(const Commands& cmds) {
  CliDoc doc;
  for (const CLI::App* app : cmds.visible()) {
    CommandDoc c;
    c.Name = app->get_name();
    c.ShortHelp = app->get_description();
    c.LongHelp = cmds.longHelp(app);
    c.Usage = cmds.usage(app);
    c.Flags = flagDocs(app);
    // Comes after c.Name is set, which the table of hints needs.
    argCompletion(c, cmds.argCount(app));
    doc.Commands.push_back(std::move(c));
  }
  doc.Description = cmds.root().get_description();
  doc.Global = flagDocs(&cmds.root());
  return doc;
}

// Puts the script together in order: the list of flags with values, the fixed functions, the three
// generated case blocks and the closing lines.
std::string bashCompletion(const CliDoc& doc) {
  std::set<std::string> valued;
  // Flags of all commands go into one set, because the script skips their values while it is still
  // looking for the command. The set also removes names that several commands share.
  auto collect = [&](const std::vector<FlagDoc>& flags) {
    for (const FlagDoc& f : flags) {
      if (takesValue(f)) valued.insert(f.Names.begin(), f.Names.end());
    }
  };
  collect(doc.Global);
  for (const CommandDoc& c : doc.Commands)
    collect(c.Flags);
  std::string out =
      "# bash completion for vessin                               -*- shell-script -*-\n"
      "# Generated from the command definitions by \"vessin completion bash\".\n\n"
      "# Flags that take a value, wherever they appear.\n";
  // The blanks at both ends let the script search for a name with a blank on each side, so that
  // only whole names match.
  out += "__vessin_valued=\" " + join({valued.begin(), valued.end()}, " ") + " \"\n\n";
  // This text ends inside the _vessin function, which stays open until the brace appended below;
  // the case blocks between them use its local variables.
  out += kBashBody;
  // The order matters: a flag's value is tried first, then flag names, then arguments, and the
  // first two blocks return once they have matched.
  out += bashValueCase(doc) + bashFlagCase(doc) + bashArgCase(doc);
  out += "}\n\ncomplete -F _vessin vessin\n";
  return out;
}

// Builds a two-stage completion: the outer _arguments handles the root's flags and the command
// name, and a case on the command then runs a second _arguments with that command's flags and
// arguments.
std::string zshCompletion(const CliDoc& doc) {
  std::string out = R"SH(#compdef vessin
# zsh completion for vessin
# Generated from the command definitions by "vessin completion zsh".

# Names of one kind (apps, machines, profiles) in the repository of the
# configuration named on the command line, or of the default one.
__vessin_names() {
  local -a names config
  local i
  for ((i = 2; i <= $#vessin_words; i++)); do
    case $vessin_words[i] in
      (--config) config=(--config "$vessin_words[i+1]") ;;
      (--config=*) config=("$vessin_words[i]") ;;
    esac
  done
  names=(${(f)"$(${~vessin_words[1]} $config __complete $1 2>/dev/null)"})
  _wanted $1 expl ${1%s} compadd -a names
}

__vessin_commands() {
  local -a commands
  commands=()SH";
  for (const CommandDoc& c : doc.Commands)
    out += "\n    " + shQuote(c.Name + ":" + c.ShortHelp);
  out += R"SH(
  )
  _describe -t commands 'vessin command' commands
}

_vessin() {
  local curcontext=$curcontext state state_descr line ret=1
  local -a vessin_words
  vessin_words=("${words[@]}")
  typeset -A opt_args
  _arguments -C -s)SH";
  // Continues the _arguments line that ends the text above. That text saves the whole line in
  // vessin_words first, as __vessin_names later needs the program name and --config from it.
  out += zshSpecs(doc.Global);
  // With '*::' zsh narrows $words to the words from the command on, so $words[1] is the command in
  // the second stage.
  out += " \\\n        '1: :__vessin_commands' \\\n        '*:: :->command' && ret=0\n";
  out +=
      "  if [[ $state == command ]]; then\n"
      "    curcontext=${curcontext%:*:*}:vessin-$words[1]:\n"
      "    case $words[1] in\n";
  for (const CommandDoc& c : doc.Commands) {
    out += "      (" + c.Name + ")\n        _arguments -s";
    out += zshSpecs(c.Flags);
    out += zshSpecs(inherited(doc, c));
    if (c.Args != Completes::Nothing) {
      std::string action = zshAction(c.Args, c.ArgWords);
      // A single argument is completed in first place only; for any other limit the '*' form goes
      // on offering completions.
      std::string argLine = c.MaxArgs == 1 ? "1:argument:" + action : "*:argument:" + action;
      out += " \\\n        " + shQuote(argLine);
    }
    out += " && ret=0\n        ;;\n";
  }
  // The final call makes the first completion work: zsh loads the file as the body of _vessin,
  // which by then has only defined the functions.
  out += "    esac\n  fi\n  return ret\n}\n\n_vessin \"$@\"\n";
  return out;
}

// Writes helper functions first and then independent "complete" lines, each of which carries the
// condition under which fish offers it.
std::string fishCompletion(const CliDoc& doc) {
  // The root's flags are enough here: __vessin_command stops at the first command name, and a
  // command's own flags come after it.
  std::set<std::string> valued;
  for (const FlagDoc& f : doc.Global) {
    if (takesValue(f)) valued.insert(f.Names.begin(), f.Names.end());
  }
  // The script passes through fmt::format to fill in the list of flags with values, so any literal
  // brace added to it would have to be doubled.
  std::string out = fmt::format(R"SH(# fish completion for vessin
# Generated from the command definitions by "vessin completion fish".

# The command on the line (the first word that is neither a flag nor the
# value of one); fails when there is none yet.
function __vessin_command
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l skip 0
    for t in $tokens
        if test $skip = 1
            set skip 0
            continue
        end
        switch $t
            case {}
                set skip 1
            case '-*'
            case '*'
                echo $t
                return 0
        end
    end
    return 1
end

function __vessin_needs_command
    not __vessin_command >/dev/null
end

# Whether the command on the line is one of the arguments.
function __vessin_using
    set -l cmd (__vessin_command); or return 1
    contains -- $cmd $argv
end

# Names of one kind (apps, machines, profiles) in the repository of the
# configuration named on the command line, or of the default one.
function __vessin_names
    set -l tokens (commandline -opc)
    set -l config
    for i in (seq 2 (count $tokens))
        switch $tokens[$i]
            case --config
                set -l next (math $i + 1)
                set -q tokens[$next]; and set config --config $tokens[$next]
            case '--config=*'
                set config $tokens[$i]
        end
    end
    $tokens[1] $config __complete $argv[1] 2>/dev/null
end

complete -c vessin -f
)SH",
                                join({valued.begin(), valued.end()}, " "));
  auto flagLine = [](const std::string& cond, const FlagDoc& f) {
    std::string line = "complete -c vessin";
    if (!cond.empty()) line += " -n " + fishQuote(cond);
    for (const std::string& n : f.Names) {
      // fish wants names without their dashes: "--config" becomes "-l config" and "-v" becomes "-s
      // v".
      line += isLong(n) ? " -l " + n.substr(2) : " -s " + n.substr(1);
    }
    if (takesValue(f)) {
      if (namesRepository(f.Value)) {
        // -x requires a value and rules out file names, leaving only the names that the program
        // prints.
        line += " -x -a " + fishQuote("(__vessin_names " + kindWord(f.Value) + ")");
      } else {
        // -F turns file completion back on for this value, since the script switches it off for
        // the whole program with "complete -c vessin -f".
        line += " -r -F";
      }
    }
    return line + " -d " + fishQuote(f.Help) + "\n";
  };
  out += "\n# Commands\n";
  for (const CommandDoc& c : doc.Commands) {
    out += "complete -c vessin -n __vessin_needs_command -a " + c.Name + " -d " +
           fishQuote(c.ShortHelp) + "\n";
  }
  out += "\n# Flags of every command\n";
  for (const FlagDoc& f : doc.Global)
    out += flagLine("", f);
  for (const CommandDoc& c : doc.Commands) {
    out += "\n# " + c.Name + "\n";
    // Limits the lines that follow to this command; the helper compares the command found on the
    // line with its arguments.
    std::string cond = "__vessin_using " + c.Name;
    for (const FlagDoc& f : c.Flags) {
      if (f.Names.back() == "--help") continue;  // the root's -h/--help covers it
      out += flagLine(cond, f);
    }
    switch (c.Args) {
      case Completes::Nothing:
        break;
      case Completes::Files:
        out += "complete -c vessin -n " + fishQuote(cond) + " -F\n";
        break;
      case Completes::Words:
        out += "complete -c vessin -n " + fishQuote(cond) + " -a " +
               fishQuote(join(c.ArgWords, " ")) + "\n";
        break;
      // As in the bash script, what is left here are the kinds whose names come from the
      // repository.
      default:
        out += "complete -c vessin -n " + fishQuote(cond) + " -a " +
               fishQuote("(__vessin_names " + kindWord(c.Args) + ")") + "\n";
    }
  }
  return out;
}

// Returns pairs of file name and page text: "vessin.1" first, then one page for each visible
// command, such as "vessin-prune.1".
std::vector<std::pair<std::string, std::string>> manPages(const CliDoc& doc,
                                                          const std::string& version) {
  std::vector<std::pair<std::string, std::string>> pages;
  std::string summary = doc.Description;
  // The NAME line already begins with "vessin", so the 7 characters "vessin " are cut from the
  // description, and the final full stop as well: "reconciles a workstation against a declarative
  // config repo".
  if (summary.rfind("vessin ", 0) == 0) summary.erase(0, 7);
  if (!summary.empty() && summary.back() == '.') summary.pop_back();

  std::string root = manHeader("vessin", version);
  root += ".SH NAME\nvessin \\- " + roffLine(summary) + "\n";
  root += ".SH SYNOPSIS\n.B vessin\n[\\fIflags\\fR] \\fIcommand\\fR [\\fIargs\\fR]\n";
  root += ".SH DESCRIPTION\n" + roffText(doc.Description) +
          ".PP\nEach command has a page of its own, listed below.\n";
  root += ".SH COMMANDS\n";
  for (const CommandDoc& c : doc.Commands) {
    root += ".TP\n\\fBvessin\\-" + roffLine(c.Name) + "\\fR(1)\n" + roffLine(c.ShortHelp) + "\n";
  }
  root += ".SH OPTIONS\n" + roffFlags(doc.Global);
  pages.emplace_back("vessin.1", root);

  for (const CommandDoc& c : doc.Commands) {
    // The hyphenated page name matches the entry in the COMMANDS list of the main page and the
    // file name below.
    std::string page = manHeader("vessin-" + c.Name, version);
    page += ".SH NAME\nvessin\\-" + roffLine(c.Name) + " \\- " + roffLine(c.ShortHelp) + "\n";
    page += ".SH SYNOPSIS\n" + roffLine(c.Usage) + "\n";
    page += ".SH DESCRIPTION\n" + roffText(c.LongHelp);
    if (!c.Flags.empty()) page += ".SH OPTIONS\n" + roffFlags(c.Flags);
    // Uses the same filter as the bash and zsh scripts, so a flag listed under OPTIONS is not
    // listed here again.
    page += ".SH GLOBAL OPTIONS\n" + roffFlags(inherited(doc, c));
    page += ".SH SEE ALSO\n\\fBvessin\\fR(1)\n";
    pages.emplace_back("vessin-" + c.Name + ".1", page);
  }
  return pages;
}

}  // namespace vessin::cli
