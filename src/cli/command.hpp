#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"

namespace vessin::cli {

// The process-wide flag record: global flags and those of apply and prune.
struct GlobalFlags {
  std::string ConfigPath;
  bool Verbose = false;
  bool Quiet = false;  // warnings and errors only
  bool DryRun = false;
  bool Force = false;
  bool ConfigsOnly = false;
  bool Yes = false;
  std::string Machine;
  std::vector<std::string> Only;
  std::vector<std::string> Skip;
  std::string RenderTo;
  bool NoPull = false;
  bool NoResolveSecrets = false;
  bool KeepGoing = false;
  bool Json = false;  // --json: one machine-readable document on stdout
};

// How many positional arguments a command accepts; checked before its action.
struct ArgCount {
  int Min = 0;
  int Max = -1;         // -1: no limit
  bool Ignored = true;  // positional arguments are accepted and not checked

  static ArgCount any() { return {}; }
  static ArgCount exactly(int n) { return {n, n, false}; }
  static ArgCount between(int lo, int hi) { return {lo, hi, false}; }
};

// The action of a command: its context and its positional arguments.
using Action =
    std::function<core::Status(const core::Context& ctx, const std::vector<std::string>& args)>;

// The command tree of one process: the root command and its subcommands with
// their actions. Subcommand constructors (newXxxCmd) register themselves here.
class Commands {
 public:
  explicit Commands(GlobalFlags& flags);

  CLI::App& root() { return root_; }
  const CLI::App& root() const { return root_; }
  GlobalFlags& flags() { return flags_; }

  // Adds a subcommand with its help texts, argument rule and action. The
  // returned App is where the command declares its own flags.
  CLI::App* add(const std::string& name, const std::string& shortHelp, const std::string& longHelp,
                ArgCount count, Action action);

  // Parses argv and runs the selected command (or prints the root's help).
  core::Status execute(const core::Context& ctx, int argc, const char* const* argv);

  // What the completion scripts and man pages are generated from: the
  // commands users see (a command whose group is empty is internal), in
  // registration order, with their help texts, usage lines and argument rules.
  std::vector<const CLI::App*> visible() const;
  std::string longHelp(const CLI::App* app) const;
  std::string usage(const CLI::App* app) const;
  ArgCount argCount(const CLI::App* app) const;

 private:
  struct Entry {
    CLI::App* App;
    ArgCount Count;
    Action Run;
    std::vector<std::string> Args;
  };
  core::Status checkArgs(const Entry& e) const;

  GlobalFlags& flags_;
  CLI::App root_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::shared_ptr<std::map<const CLI::App*, std::string>> longHelp_;
};

// Adds a repeatable list flag whose values may also be comma-separated;
// every name is collected in the order given (a,b then c → a b c).
CLI::Option* addListFlag(CLI::App* app, const std::string& name, std::vector<std::string>& into,
                         const std::string& help);

// Registers every command in the documented order on the root.
void registerCommands(Commands& cmds);

// Subcommand constructors; each registers one command.
void newAddCmd(Commands& cmds);
void newAdoptCmd(Commands& cmds);
void newAgentCmd(Commands& cmds);
void newApplyCmd(Commands& cmds);
void newBootstrapCmd(Commands& cmds);
void newCloneCmd(Commands& cmds);
void newDiffCmd(Commands& cmds);
void newDisableCmd(Commands& cmds);
void newDoctorCmd(Commands& cmds);
void newEditCmd(Commands& cmds);
void newEnableCmd(Commands& cmds);
void newFixCmd(Commands& cmds);
void newMergeCmd(Commands& cmds);
void newPlanCmd(Commands& cmds);
void newPruneCmd(Commands& cmds);
void newRemoveCmd(Commands& cmds);
void newRestoreCmd(Commands& cmds);
void newStatusCmd(Commands& cmds);
void newUndoCmd(Commands& cmds);
void newUpdateCmd(Commands& cmds);
void newValidateCmd(Commands& cmds);
void newVersionCmd(Commands& cmds);
void newCompletionCmd(Commands& cmds);
void newGenerateCmd(Commands& cmds);

}  // namespace vessin::cli
