/*
 * Registers the merge command, which takes one path and hands it to ops::runMerge. The callback
 * gathers the global flags, the path and --no-push into one MergeOptions value, and the merge
 * reports to standard output.
 */
#include <cstdio>
#include <memory>
#include <string>

#include "cli/command.hpp"
#include "ops/three_way.hpp"

namespace vessin::cli {

namespace {

const char* const kMergeLong =
    "merge runs a three-way merge on a file that both the repository and\n"
    "a hand edit changed since vessin last wrote it: the base is what vessin\n"
    "wrote (kept by the apply journal), ours the file on disk, theirs what\n"
    "the repository renders now (git merge-file does the merge).\n"
    "\n"
    "A clean result is written and recorded as applied. For a plain copy it\n"
    "also becomes the repository's source, committed and pushed; a template\n"
    "is left alone, and apply keeps the merged file until the template\n"
    "renders something new. Conflicts are left in the file as the standard\n"
    "markers and status reports it as \"conflict\": resolve them, then run\n"
    "merge again to record the result. The answer 3 in 'vessin fix' does the\n"
    "same.";

}  // namespace

void newMergeCmd(Commands& cmds) {
  GlobalFlags& g = cmds.flags();
  // Outlives this function through the callback's copy of the pointer; the parser fills it in
  // before the callback runs.
  auto noPush = std::make_shared<bool>(false);
  CLI::App* app =
      cmds.add("merge", "Merge the repository's changes into a file edited by hand", kMergeLong,
               ArgCount::exactly(1),
               [&g, noPush](const core::Context& ctx, const std::vector<std::string>& args) {
                 // Built anew for each run, from values that are final only after parsing.
                 ops::MergeOptions o;
                 o.ConfigPath = g.ConfigPath;
                 // Reading the first argument needs no check here, because the argument count
                 // above admits exactly one.
                 o.Path = args[0];
                 o.Verbose = g.Verbose;
                 o.NoPush = *noPush;
                 return ops::runMerge(ctx, o, stdout);
               });
  app->add_flag("--no-push", *noPush, "skip the git push after writing a copy's source");
}

}  // namespace vessin::cli
