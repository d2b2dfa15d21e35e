/*
 * Registers the restore command, which either puts one file back or lists backups, depending on
 * --list. The allowed argument count differs between the two modes, so the registration admits
 * both and runRestore checks the rest.
 */
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "core/fsys.hpp"
#include "ops/restore.hpp"

namespace vessin::cli {

namespace {

const char* const kRestoreLong =
    "restore puts back the newest backup of a file: what apply, disable,\n"
    "prune, fix and remove moved aside to <file>.vessin-backup-<time>\n"
    "instead of deleting it. When something else sits at the path, it is\n"
    "moved aside first, so restoring never loses anything.\n"
    "\n"
    "With --list, restore lists backups newest first: those of the path\n"
    "given, or every backup below the home directory.";

core::Status runRestore(bool list, const std::vector<std::string>& args) {
  if (!list) {
    // The registration lets zero arguments through because --list needs no path, so a restore
    // without a path is refused here, before args[0] is read.
    if (args.size() != 1) return core::errorf("accepts 1 arg(s), received {}", args.size());
    return ops::runRestore(args[0], stdout);
  }
  if (args.size() > 1) return core::errorf("accepts at most 1 arg(s), received {}", args.size());
  if (!args.empty()) {
    ops::printBackups(stdout, ops::backupsOf(args[0]));
    return core::ok();
  }
  // The home directory is looked up only for a listing without a path; the other modes do not ask
  // for it here.
  VESSIN_TRY_ASSIGN(std::string home, core::fsys::homeDir());
  ops::printBackups(stdout, ops::backupsBelow(home));
  return core::ok();
}

}  // namespace

void newRestoreCmd(Commands& cmds) {
  // Shared between the flag, which parsing writes, and the action, which reads it later; a local
  // bool would be gone by then.
  auto list = std::make_shared<bool>(false);
  CLI::App* app = cmds.add("restore", "Put back a file that vessin moved aside", kRestoreLong,
                           ArgCount::between(0, 1),
                           [list](const core::Context&, const std::vector<std::string>& args) {
                             return runRestore(*list, args);
                           });
  app->add_flag("--list", *list, "list backups, newest first, instead of restoring");
}

}  // namespace vessin::cli
