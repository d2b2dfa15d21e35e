/*
 * Registers the fix command with its help text and --no-push, and leaves the session itself to
 * ops::runFix. What belongs to the terminal is passed in as a FixIO, so the operation is given its
 * input and output instead of choosing them.
 */
#include <cstdio>
#include <memory>

#include "cli/command.hpp"
#include "cli/prompt.hpp"
#include "ops/fix.hpp"

namespace vessin::cli {

namespace {

const char* const kFixLong =
    "fix walks every state-tracked file, compares it to disk, and for\n"
    "each drift asks how to reconcile.\n"
    "\n"
    "  [g]it      Remove the drifted file. Run 'vessin apply' afterward\n"
    "             to re-create from the source. Works for every strategy.\n"
    "  [m]achine  Make the on-disk content the new truth in the repo.\n"
    "             Only valid for plain (single-file) copy strategy:\n"
    "             tree-copy leaves, templates, symlinks, downloads, and\n"
    "             unarchives can't be back-ported.\n"
    "  3          Three-way merge: what the repository renders now merged\n"
    "             into the file on disk, against what vessin last wrote\n"
    "             (see 'vessin merge'). Copy and template files only.\n"
    "  [s]kip     Leave both as-is.\n"
    "  [q]uit     Stop processing; commit any \"m\" choices made so far.\n"
    "  [d]iff     Show how the file on disk differs from what the repo\n"
    "             renders now, then ask again.\n"
    "\n"
    "\"m\" choices modify source files in apps/<app>/; fix commits and\n"
    "pushes them at the end.";

}  // namespace

void newFixCmd(Commands& cmds) {
  GlobalFlags& g = cmds.flags();
  // The parser stores the flag here after this function has returned, and the callback's copy of
  // the pointer keeps the value alive until then.
  auto noPush = std::make_shared<bool>(false);
  // An argument count of exactly zero makes a stray file name an error, where it might otherwise
  // be taken for a filter on the files to fix.
  CLI::App* app = cmds.add("fix", "Interactively resolve drift between recorded state and disk",
                           kFixLong, ArgCount::exactly(0),
                           [&g, noPush](const core::Context& ctx, const std::vector<std::string>&) {
                             // The flags are read inside the callback, after parsing. Questions
                             // are read from the shared stdin reader and the dialogue goes to
                             // stdout.
                             return ops::runFix(ctx, g.ConfigPath, g.Verbose, *noPush,
                                                ops::FixIO{stdinReader(), stdout});
                           });
  app->add_flag("--no-push", *noPush, "skip the git push after \"m\" decisions");
}

}  // namespace vessin::cli
