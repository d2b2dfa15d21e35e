#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/command.hpp"

// Completion scripts and man pages, all generated from one description of the
// command tree, which is read off the registered commands and their flags.
namespace vessin::cli {

// What a value or an argument completes to.
enum class Completes {
  Nothing,   // no value (a flag) or no argument
  Files,     // paths, and anything else free-form
  Apps,      // application names from the repository
  Machines,  // machine names from the repository
  Profiles,  // profile names from the repository
  Words,     // a fixed list of words
};

struct FlagDoc {
  std::vector<std::string> Names;  // "-v", "--verbose", in the order declared
  std::string Help;
  std::string ValueName;  // empty for a flag without a value
  Completes Value = Completes::Nothing;
  bool Repeatable = false;
};

struct CommandDoc {
  std::string Name;
  std::string ShortHelp;
  std::string LongHelp;
  std::string Usage;
  std::vector<FlagDoc> Flags;           // its own flags, help included
  Completes Args = Completes::Nothing;  // what its positional arguments complete to
  std::vector<std::string> ArgWords;    // the choices when Args is Words
  int MaxArgs = -1;                     // -1: no limit
};

struct CliDoc {
  std::string Description;
  std::vector<FlagDoc> Global;  // the root's flags, accepted after any command too
  std::vector<CommandDoc> Commands;
};

// The description of the tree in cmds (internal commands left out).
CliDoc describe(const Commands& cmds);

std::string bashCompletion(const CliDoc& doc);
std::string zshCompletion(const CliDoc& doc);
std::string fishCompletion(const CliDoc& doc);

// The man pages, as (file name, roff text): vessin.1 and vessin-<command>.1.
std::vector<std::pair<std::string, std::string>> manPages(const CliDoc& doc,
                                                          const std::string& version);

}  // namespace vessin::cli
