/*
 * Implements the diff subcommand, which compares the machine's current files with what apply would
 * write. The engine collects a report of changes, the command line narrows it by app and path, and
 * the result goes out as JSON or as text through a pager. The exit status is part of the result: 0
 * for no difference, 1 for some and 2 for errors, set through the shared exitCodes record.
 */
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/diff_output.hpp"
#include "cli/exit_status.hpp"
#include "config/config.hpp"
#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"
#include "engine/diff.hpp"
#include "log/console.hpp"
#include "ops/recorded_diff.hpp"
#include "pathx/pathx.hpp"

namespace vessin::cli {

namespace {

struct DiffFlags {
  std::vector<std::string> Apps;
  bool ShowSecrets = false;
  bool NoPager = false;
};

const char* const kDiffLong =
    "diff shows, for every config item of the active machine, a unified diff\n"
    "from what is on disk now to what `vessin apply` would write there.\n"
    "Templates are rendered as apply renders them; directory copies and\n"
    "archives are compared file by file; links show as \"link PATH -> TARGET\".\n"
    "Files edited by hand are compared with what `apply --force` would write.\n"
    "Lines holding a resolved secret print as <secret redacted>.\n"
    "\n"
    "Exit status: 0 when nothing differs, 1 when something does, 2 on errors.";

// The destinations named on the command line, as absolute clean paths.
std::vector<std::string> destinationArgs(const std::vector<std::string>& args) {
  // selectChanges compares paths as text, so what the user typed must first take the absolute
  // form: ~/.zshrc becomes /home/u/.zshrc. If no absolute path can be formed, the cleaned input is
  // used instead of failing.
  std::vector<std::string> out;
  for (const std::string& a : args) {
    std::string p = pathx::ExpandHome(a);
    auto abs = core::fsys::absolute(p);
    out.push_back(abs ? *abs : core::path::clean(p));
  }
  return out;
}

core::Status runDiff(const core::Context& ctx, const GlobalFlags& g, const DiffFlags& f,
                     const std::vector<std::string>& args) {
  engine::ApplyOptions opts;
  opts.ConfigPath = g.ConfigPath.empty() ? config::DefaultPath() : g.ConfigPath;
  opts.Machine = g.Machine;
  opts.Verbose = g.Verbose;
  opts.Host.NewLogger = ops::diffRunLogger;
  VESSIN_TRY_ASSIGN(engine::DiffReport report, engine::CollectDiff(ctx, opts));
  // Without this check a misspelt app name would select nothing and exit with 0, which reads as
  // "no difference".
  for (const std::string& app : f.Apps) {
    if (std::find(report.Apps.begin(), report.Apps.end(), app) == report.Apps.end()) {
      return core::errorf("diff: app {} is not applied on this machine", core::quote(app));
    }
  }
  auto changes = selectChanges(report.Changes, f.Apps, destinationArgs(args));
  if (g.Json) {
    // Colour is off because the diff text is embedded in a document. The secrets come from the
    // report, so redaction covers the values this run resolved.
    engine::DiffFormat format{false, f.ShowSecrets, report.Secrets, false};
    VESSIN_TRY_ASSIGN(Json list, changesJson(changes, format));
    VESSIN_TRY(printJson({{"differs", !changes.empty()}, {"changes", std::move(list)}}));
  } else {
    engine::DiffFormat format{log::ColorEnabled(STDOUT_FILENO), f.ShowSecrets, report.Secrets,
                              false};
    VESSIN_TRY_ASSIGN(std::string text, formatChanges(changes, format));
    VESSIN_TRY(showText(text, !f.NoPager));
  }
  // Checked after printing on purpose: a run that failed partway still shows the changes it
  // collected, and then reports its error. Moving this up would hide them.
  if (!report.Result) return report.Result.error();
  // A difference is not an error, so the status stays ok and just the exit code for success
  // changes. The test uses the filtered list: if only git differs, --app zsh exits with 0.
  if (!changes.empty()) exitCodes().Success = 1;
  return core::ok();
}

}  // namespace

// The pre-parse callback runs as parsing of this subcommand begins, before its own flags are read.
// That way an unknown flag already exits with 2, and other commands keep their own failure code.
void newDiffCmd(Commands& cmds) {
  GlobalFlags& g = cmds.flags();
  auto f = std::make_shared<DiffFlags>();
  CLI::App* app = cmds.add("diff", "Show what apply would change, as a unified diff", kDiffLong,
                           ArgCount::any(),
                           [&g, f](const core::Context& ctx, const std::vector<std::string>& args) {
                             return runDiff(ctx, g, *f, args);
                           });
  // Like diff(1): a usage error is an error too.
  app->preparse_callback([](std::size_t) { exitCodes().Failure = 2; });
  // Destinations may follow: the flag takes one value (a comma list) each time.
  addListFlag(app, "--app", f->Apps, "only show files of these apps (comma-separated)")
      ->allow_extra_args(false);
  app->add_flag("--show-secrets", f->ShowSecrets,
                "print lines holding resolved secrets instead of <secret redacted>");
  app->add_flag("--no-pager", f->NoPager, "never pipe the output through a pager");
  addJsonFlag(app, g.Json);
}

}  // namespace vessin::cli
