/*
 * Turns the command line into the run of one command. Execute creates the flags and the Commands
 * table and has each command register itself through Commands::add; Commands::execute then parses
 * with CLI11, checks the argument count and the home directory, and calls the action. Long help
 * texts sit in a map that the table shares with the help formatter, keyed by App pointer. Argument
 * counts are checked here and not by CLI11, so that the error can name a missing argument and show
 * the usage line. The same table answers the queries from which completions and manual pages are
 * made.
 */
#include "cli/root.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <map>

#include "cli/command.hpp"
#include "core/format.hpp"
#include "log/console.hpp"
#include "version/version.hpp"

namespace vessin::cli {

namespace {

// Help layout: the long help of the command shown, short helps in lists.
class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(std::shared_ptr<std::map<const CLI::App*, std::string>> longHelp)
      : longHelp_(std::move(longHelp)) {
    column_width(24);
  }

  std::string make_description(const CLI::App* app) const override {
    // Only Commands::add fills the map, so the root is not in it and falls back to its own
    // description.
    auto it = longHelp_->find(app);
    const std::string& text = it != longHelp_->end() ? it->second : app->get_description();
    return text.empty() ? "" : text + "\n\n";
  }

 private:
  std::shared_ptr<std::map<const CLI::App*, std::string>> longHelp_;
};

// Turns a CLI11 parse failure into the one-line message we print.
core::Error parseError(const CLI::ParseError& e, const CLI::App& root) {
  if (const auto* extras = dynamic_cast<const CLI::ExtrasError*>(&e)) {
    (void)extras;
    // Leftover words may be held by the root or by the subcommand that was parsed, so both are
    // gathered. Only the first one is reported: "vessin aply" gives an unknown command, a leftover
    // starting with '-' an unknown flag.
    std::vector<std::string> rest = root.remaining();
    for (const CLI::App* sub : root.get_subcommands()) {
      auto more = sub->remaining();
      rest.insert(rest.end(), more.begin(), more.end());
    }
    if (!rest.empty()) {
      const std::string& first = rest.front();
      if (first.rfind('-', 0) == 0) return core::Error("unknown flag: " + first);
      return core::Error("unknown command " + core::quote(first) + " for \"vessin\"");
    }
  }
  return core::Error(e.what());
}

// Without a home directory "~/x" stays literal: the default configuration
// would be ./vessin.yaml and a destination ~/.bashrc a directory named "~"
// below wherever the command runs. Nothing but version works without one.
// The usage line of each command, with its arguments; a wrong argument count
// shows it. Commands missing here print "vessin <name> [flags]".
std::string usageLine(const std::string& name) {
  static const std::map<std::string, std::string> kUsage = {
      {"add", "vessin add <app> [flags]"},          {"clone", "vessin clone <url> [path] [flags]"},
      {"completion", "vessin completion <shell>"},  {"disable", "vessin disable <app> [flags]"},
      {"enable", "vessin enable <app> [flags]"},    {"remove", "vessin remove <app> [flags]"},
      {"restore", "vessin restore [path] [flags]"},
  };
  auto it = kUsage.find(name);
  return it != kUsage.end() ? it->second : "vessin " + name + " [flags]";
}

// The name of the first missing argument, read off the usage line
// ("<app>" for "vessin disable <app>" given nothing).
std::string missingArg(const std::string& usage, int given) {
  // Skips as many '<' marks as arguments were given. For "vessin clone <url> [path] [flags]" and 0
  // given, the first mark is at 13 and '>' at 17, so 5 characters, "<url>", are returned; with 1
  // given no mark is left and the result is empty. Optional arguments stand in square brackets and
  // are never named.
  int seen = 0;
  for (std::size_t pos = 0; (pos = usage.find('<', pos)) != std::string::npos; pos++) {
    if (seen++ < given) continue;
    return usage.substr(pos, usage.find('>', pos) - pos + 1);
  }
  return "";
}

// Commands that never read the home directory: they print what the binary
// itself knows.
bool needsHome(const std::string& name) {
  return name != "version" && name != "completion" && name != "__generate";
}

// An empty HOME counts as unset.
core::Status checkHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return core::Error("HOME is not set");
  return core::ok();
}

}  // namespace

Commands::Commands(GlobalFlags& flags)
    : flags_(flags),
      root_("vessin reconciles a workstation against a declarative config repo.", "vessin"),
      longHelp_(std::make_shared<std::map<const CLI::App*, std::string>>()) {
  // Must come before any add: a CLI11 subcommand copies its parent's formatter when it is created.
  // The map may still be empty here, since the formatter shares it and looks texts up only when
  // help is printed.
  root_.formatter(std::make_shared<HelpFormatter>(longHelp_));
  // Zero is allowed so that a bare "vessin" reaches the end of execute and prints the help; at
  // most one command can be selected.
  root_.require_subcommand(0, 1);
  root_.add_option("--config", flags.ConfigPath,
                   "path to vessin config (default: $XDG_CONFIG_HOME/vessin/config.yaml)");
  root_.add_flag("-v,--verbose", flags.Verbose, "verbose (debug) logging");
  root_.add_flag("-q,--quiet", flags.Quiet, "show warnings and errors only");
  root_.add_option("--machine", flags.Machine, "override the machine selected in config");
  root_.set_version_flag("-V,--version", std::string(version::kVersion),
                         "print the vessin version");
}

CLI::App* Commands::add(const std::string& name, const std::string& shortHelp,
                        const std::string& longHelp, ArgCount count, Action action) {
  CLI::App* app = root_.add_subcommand(name, shortHelp);
  app->fallthrough();  // global flags may follow the command name
  (*longHelp_)[app] = longHelp.empty() ? shortHelp : longHelp;
  // The entry lives on the heap because CLI11 keeps a reference to its Args. Stored by value, it
  // would move when entries_ grows and the reference would dangle.
  auto e = std::make_unique<Entry>(Entry{app, count, std::move(action), {}});
  // Accepts any number of words, so that checkArgs decides on the count; the empty group hides
  // this option from the help.
  app->add_option("args", e->Args)->expected(0, -1)->group("");
  entries_.push_back(std::move(e));
  return app;
}

core::Status Commands::checkArgs(const Entry& e) const {
  if (e.Count.Ignored) return core::ok();
  int n = static_cast<int>(e.Args.size());
  // A negative Max means no upper limit. "vessin restore a b" has n = 2 against 0 to 1, so it
  // fails with "accepts between 0 and 1 arg(s), received 2" and the usage line.
  if (n >= e.Count.Min && (e.Count.Max < 0 || n <= e.Count.Max)) return core::ok();
  std::string msg = e.Count.Min == e.Count.Max
                        ? fmt::format("accepts {} arg(s), received {}", e.Count.Min, n)
                        : fmt::format("accepts between {} and {} arg(s), received {}", e.Count.Min,
                                      e.Count.Max, n);
  std::string usage = usageLine(e.App->get_name());
  if (std::string missing = missingArg(usage, n); n < e.Count.Min && !missing.empty()) {
    msg += "; missing " + missing;
  }
  return core::Error(msg + "\nusage: " + usage);
}

core::Status Commands::execute(const core::Context& ctx, int argc, const char* const* argv) {
  try {
    // The help and version exceptions derive from ParseError in CLI11, so their handlers have to
    // stand before the general one, or they would be reported as errors.
    root_.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CLI11 passes help() on to the selected subcommand, so "vessin prune --help" shows the text
    // of prune.
    std::cout << root_.help() << std::flush;
    return core::ok();
  } catch (const CLI::CallForAllHelp&) {
    std::cout << root_.help("", CLI::AppFormatMode::All) << std::flush;
    return core::ok();
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << '\n' << std::flush;
    return core::ok();
  } catch (const CLI::ParseError& e) {
    return parseError(e, root_);
  }
  if (flags_.Quiet && flags_.Verbose)
    return core::Error("--quiet and --verbose exclude each other");
  log::setQuiet(flags_.Quiet);
  for (const auto& e : entries_) {
    if (!e->App->parsed()) continue;
    // The count is checked before HOME, so a wrong call gets its usage message even without a home
    // directory.
    if (auto st = checkArgs(*e); !st) return st;
    if (needsHome(e->App->get_name())) VESSIN_TRY(checkHome());
    return e->Run(ctx, e->Args);
  }
  std::cout << root_.help() << std::flush;
  return core::ok();
}

std::vector<const CLI::App*> Commands::visible() const {
  std::vector<const CLI::App*> out;
  // An empty group is CLI11's mark for a hidden command; such commands still run but are left out
  // here.
  for (const auto& e : entries_) {
    if (!e->App->get_group().empty()) out.push_back(e->App);
  }
  return out;
}

std::string Commands::longHelp(const CLI::App* app) const {
  auto it = longHelp_->find(app);
  return it != longHelp_->end() ? it->second : app->get_description();
}

std::string Commands::usage(const CLI::App* app) const {
  return usageLine(app->get_name());
}

ArgCount Commands::argCount(const CLI::App* app) const {
  for (const auto& e : entries_) {
    if (e->App == app) return e->Count;
  }
  return ArgCount::any();
}

CLI::Option* addListFlag(CLI::App* app, const std::string& name, std::vector<std::string>& into,
                         const std::string& help) {
  // Each use takes one word, so a positional argument after it is not swallowed; the word is split
  // at commas and repeated uses add up: "a,b" and then "c" give a, b, c. The TakeAll policy is
  // also what flagDocs reads to mark a flag repeatable.
  return app->add_option(name, into, help)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->delimiter(',')
      ->type_name("strings");
}

// The order of these calls is the order in which visible() returns the commands, and so their
// order in completions and manual pages.
void registerCommands(Commands& cmds) {
  newAddCmd(cmds);
  newAdoptCmd(cmds);
  newAgentCmd(cmds);
  newApplyCmd(cmds);
  newBootstrapCmd(cmds);
  newCloneCmd(cmds);
  newCompletionCmd(cmds);
  newDiffCmd(cmds);
  newDisableCmd(cmds);
  newDoctorCmd(cmds);
  newEditCmd(cmds);
  newEnableCmd(cmds);
  newFixCmd(cmds);
  newMergeCmd(cmds);
  newPlanCmd(cmds);
  newPruneCmd(cmds);
  newRemoveCmd(cmds);
  newRestoreCmd(cmds);
  newStatusCmd(cmds);
  newUndoCmd(cmds);
  newUpdateCmd(cmds);
  newValidateCmd(cmds);
  newVersionCmd(cmds);
  newGenerateCmd(cmds);
}

core::Status Execute(const core::Context& ctx, int argc, const char* const* argv) {
  // Declared before cmds and so destroyed after it: the table keeps a reference to the flags and
  // binds its options to their fields.
  GlobalFlags flags;
  Commands cmds(flags);
  registerCommands(cmds);
  return cmds.execute(ctx, argc, argv);
}

}  // namespace vessin::cli
