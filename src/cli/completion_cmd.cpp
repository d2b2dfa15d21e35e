/*
 * Registers the completion command for users and two internal commands, __complete and __generate.
 * The scripts and man pages are built from a description of the live command tree, so a newly
 * registered command reaches them without a change here. The generated scripts call back into
 * __complete for names that depend on the user's repository. Both internal commands have an empty
 * group, which keeps them out of the visible commands that the scripts and pages describe.
 */
#include <iostream>

#include "cli/command.hpp"
#include "cli/shell_docs.hpp"
#include "config/config.hpp"
#include "core/format.hpp"
#include "core/fsys.hpp"
#include "loader/repo.hpp"
#include "version/version.hpp"

namespace vessin::cli {

namespace {

const char* const kCompletionLong =
    "completion prints a script that teaches the shell to complete vessin's\n"
    "commands and flags, and the names of applications, machines and\n"
    "profiles from the configuration repository where a flag or an\n"
    "argument wants one.\n"
    "\n"
    "Load it for the running shell, or install it where the shell looks:\n"
    "  bash:  source <(vessin completion bash)\n"
    "         vessin completion bash > ~/.local/share/bash-completion/completions/vessin\n"
    "  zsh:   vessin completion zsh > \"${fpath[1]}/_vessin\"\n"
    "  fish:  vessin completion fish > ~/.config/fish/completions/vessin.fish\n"
    "\n"
    "Packages and 'cmake --install' put the scripts in place already.";

// Prints the names of one kind from the repository of the user
// configuration, one a line. Completion runs this on every key press, so
// anything missing (no configuration, no repository) prints nothing.
void printNames(const std::string& configPath, const std::string& kind) {
  // The --config value is honoured, so completion offers names from the same repository the
  // finished command line would use.
  auto cfg = config::Load(configPath.empty() ? config::DefaultPath() : configPath);
  if (!cfg) return;
  loader::Repo repo(cfg->Repo.Path);
  // Starting from an error makes an unknown kind take the same silent exit as a repository that
  // cannot be read. A new kind needs one more line below, and nothing else in this function.
  core::Result<std::vector<std::string>> names = core::Error("unknown kind");
  if (kind == "apps") names = repo.AppNames();
  if (kind == "machines") names = repo.MachineNames();
  if (kind == "profiles") names = repo.ProfileNames();
  if (!names) return;
  for (const std::string& n : *names)
    std::cout << n << '\n';
}

}  // namespace

void newCompletionCmd(Commands& cmds) {
  cmds.add("completion", "Print a shell completion script (bash, zsh or fish)", kCompletionLong,
           ArgCount::exactly(1),
           [&cmds](const core::Context&, const std::vector<std::string>& args) -> core::Status {
             // The tree is described when the action runs, not while this command is being
             // registered; at that point commands registered later would be absent from the
             // script.
             CliDoc doc = describe(cmds);
             const std::string& shell = args[0];
             if (shell == "bash") {
               std::cout << bashCompletion(doc);
             } else if (shell == "zsh") {
               std::cout << zshCompletion(doc);
             } else if (shell == "fish") {
               std::cout << fishCompletion(doc);
             } else {
               // Nothing has been printed by now, so a misspelt shell name leaves standard output
               // empty and a redirected script file gets no partial content.
               return core::Error("completion: unknown shell " + core::quote(shell) +
                                  ": want bash, zsh or fish");
             }
             std::cout << std::flush;
             return core::ok();
           });

  // The names the completion scripts ask for; never fails.
  GlobalFlags& g = cmds.flags();
  // Accepts any number of arguments so that a malformed call from a script does not raise a usage
  // error at the prompt. Anything but exactly one argument prints no names and still succeeds.
  cmds.add("__complete", "List names for shell completion", "", ArgCount::any(),
           [&g](const core::Context&, const std::vector<std::string>& args) -> core::Status {
             if (args.size() == 1) printNames(g.ConfigPath, args[0]);
             std::cout << std::flush;
             return core::ok();
           })
      ->group("");
}

void newGenerateCmd(Commands& cmds) {
  // Writes the completion scripts and man pages into a directory at build
  // time: bash/vessin, zsh/_vessin, fish/vessin.fish and man1/*.1.
  cmds.add(
          "__generate", "Write completion scripts and man pages", "", ArgCount::exactly(1),
          [&cmds](const core::Context&, const std::vector<std::string>& args) -> core::Status {
            const std::string& dir = args[0];
            CliDoc doc = describe(cmds);
            // Page names come from manPages and can change between builds, so the directory is
            // emptied first; otherwise the page of a removed command would linger. The three
            // scripts have fixed names and are simply overwritten.
            VESSIN_TRY(core::fsys::removeAll(dir + "/man1"));
            // Every directory is created before the first write, including man1, which was just
            // removed.
            for (const char* sub : {"/bash", "/zsh", "/fish", "/man1"}) {
              VESSIN_TRY(core::fsys::mkdirAll(dir + sub, 0755));
            }
            VESSIN_TRY(core::fsys::writeFile(dir + "/bash/vessin", bashCompletion(doc), 0644));
            VESSIN_TRY(core::fsys::writeFile(dir + "/zsh/_vessin", zshCompletion(doc), 0644));
            VESSIN_TRY(core::fsys::writeFile(dir + "/fish/vessin.fish", fishCompletion(doc), 0644));
            // Each pair is a file name and its text. The first write that fails ends the command
            // and leaves the files written so far in place, so a failed run can leave a mixed
            // directory.
            for (const auto& [name, text] : manPages(doc, std::string(version::kVersion))) {
              VESSIN_TRY(core::fsys::writeFile(dir + "/man1/" + name, text, 0644));
            }
            return core::ok();
          })
      ->group("");
}

}  // namespace vessin::cli
