/*
 * Registers the undo command and connects its flags to the undo operation, which does all the work
 * and prints to standard output. The callback passes on the operation's status unchanged.
 */
#include <cstdio>
#include <memory>
#include <string>

#include "cli/command.hpp"
#include "ops/undo.hpp"

namespace vessin::cli {

void newUndoCmd(Commands& cmds) {
  GlobalFlags& g = cmds.flags();
  // Both the option and the callback need this value after the function returns, so it lives on
  // the heap and the callback's copy of the pointer keeps it alive.
  auto list = std::make_shared<bool>(false);
  CLI::App* app = cmds.add("undo", "Put the files of the last apply back as they were",
                           "undo restores the machine's files to what they were before the last\n"
                           "apply: replaced files get their old content and mode back, files the\n"
                           "apply created are removed, and the state returns to the previous\n"
                           "run's. Run it again to go back one more apply. Files edited by hand\n"
                           "since that apply are moved aside, not overwritten. Package installs\n"
                           "are not undone; the packages the apply installed are listed.\n"
                           "\n"
                           "The last 10 applies are kept (journal_runs: in the user config).",
                           ArgCount::exactly(0),
                           [&g, list](const core::Context& ctx, const std::vector<std::string>&) {
                             // The options are filled inside the callback because the global flags
                             // and --list have their parsed values only once the command runs.
                             ops::UndoOptions o;
                             o.ConfigPath = g.ConfigPath;
                             o.Verbose = g.Verbose;
                             o.List = *list;
                             return ops::runUndo(ctx, o, stdout);
                           });
  app->add_flag("--list", *list, "list the applies that can be undone, newest first");
}

}  // namespace vessin::cli
