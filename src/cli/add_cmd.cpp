/*
 * Connects the `add` command line to ops::runAdd, which does the work. Parsing fills a shared
 * ops::AddOptions; when the command runs, the callback copies it, adds the global flags and a way
 * to ask questions, and passes the copy on with the application name. Terminal input thus reaches
 * the operation only through the Ask callback set here.
 */
#include <memory>
#include <string>

#include "cli/command.hpp"
#include "cli/prompt.hpp"
#include "ops/add.hpp"

namespace vessin::cli {

namespace {

// The flags described here are bound in addFlags, so the two have to change together.
const char* const kAddLong =
    "add documents an impulsive install. It creates\n"
    "apps/.../<name>/app.yaml with the install block you describe, appends\n"
    "<name> to the named profile's applications list, and commits + pushes\n"
    "the change.\n"
    "\n"
    "Two modes:\n"
    "  - flag-driven   vessin add fzf --brew fzf\n"
    "                  vessin add docker --apt docker.io --apt docker-compose\n"
    "                  vessin add xcode --mas Xcode=497799835\n"
    "  - interactive   vessin add fzf            (no PM flags -> prompts)\n"
    "\n"
    "Placement (controls where on disk the new app lands; profile references\n"
    "stay bare-name regardless):\n"
    "  --flat            place at apps/<name>/ (top level).\n"
    "  --in <bucket>     place at apps/<bucket>/<name>/ \u2014 e.g. --in a for\n"
    "                    letter buckets, --in cli/shell for nested groups.\n"
    "  (neither)         prompt for a bucket. Empty answer = flat.\n"
    "                    --non-interactive suppresses the prompt and\n"
    "                    defaults to flat.\n"
    "--flat and --in are mutually exclusive.\n"
    "\n"
    "Scoped to package managers (brew/cask/tap, apt, mas). Configs, vars,\n"
    "handlers, and depends_on are not scaffolded \u2014 edit app.yaml by hand\n"
    "when you need them.";

// Binds each option to a field of f by reference. Parsing writes through those references later,
// so f must still exist then.
void addFlags(CLI::App* app, ops::AddOptions& f) {
  addListFlag(app, "--brew", f.Pkgs.Brew, "brew formula(s); repeatable or comma-split");
  addListFlag(app, "--cask", f.Pkgs.Cask, "brew cask(s); repeatable or comma-split");
  addListFlag(app, "--tap", f.Pkgs.Tap, "brew tap(s); repeatable or comma-split");
  addListFlag(app, "--apt", f.Pkgs.Apt, "apt package(s); repeatable or comma-split");
  addListFlag(app, "--mas", f.Pkgs.Mas, "mas app(s) as label=id; e.g. --mas Xcode=497799835");
  app->add_option("--to-profile", f.Profile,
                  "profile to append the app to (default: the active machine's profile)");
  app->add_flag("--no-push", f.NoPush, "skip the git push (commit local only)");
  CLI::Option* in = app->add_option(
      "--in", f.Bucket, "place the app at apps/<bucket>/<name>/ (mutually exclusive with --flat)");
  CLI::Option* flat = app->add_flag("--flat", f.Flat,
                                    "place the app at apps/<name>/ (mutually exclusive with --in)");
  // One call covers both orders, since CLI11 stores the exclusion on each of the two options.
  in->excludes(flat);
  app->add_flag("--non-interactive", f.NonInteractive,
                "skip the bucket prompt and default to --flat (CI mode)");
}

}  // namespace

// The callback shares ownership of the options, which keeps the parse targets alive after this
// function returns. The global flags are held by reference and have to outlive the command.
void newAddCmd(Commands& cmds) {
  GlobalFlags& g = cmds.flags();
  auto f = std::make_shared<ops::AddOptions>();
  CLI::App* app = cmds.add("add", "Scaffold a new app and append it to a profile", kAddLong,
                           ArgCount::exactly(1),
                           [&g, f](const core::Context& ctx, const std::vector<std::string>& args) {
                             // Works on a copy so that the per-run fields set below do not end up
                             // in the object the parser is bound to.
                             ops::AddOptions opts = *f;
                             opts.ConfigPath = g.ConfigPath;
                             opts.Verbose = g.Verbose;
                             // Holds ctx by reference, so Ask may be called only while this
                             // command is running and must not be stored beyond it.
                             opts.Ask = [&ctx](const std::string& q) { return prompt(ctx, q); };
                             return ops::runAdd(ctx, opts, args[0]);
                           });
  addFlags(app, *f);
}

}  // namespace vessin::cli
