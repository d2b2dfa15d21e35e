/*
 * Registers the `add` command and carries it out: it writes an app.yaml for a new application,
 * lists the application in a profile and commits both files. Command-line parsing fills a shared
 * AddFlags, which the callback passes to runAdd. There the profile, the bucket and the free target
 * directory are settled before the install block is built, so the manifest is written only once
 * the application has validated. The manifest goes to disk first, then the profile entry, and the
 * commit comes last because it names both files. A failing step ends the run at once.
 */
#include <memory>
#include <string>

#include "cli/command.hpp"
#include "cli/common.hpp"
#include "cli/scaffold.hpp"
#include "cli/yaml_edit.hpp"
#include "config/config.hpp"
#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"
#include "domain/codec.hpp"
#include "loader/load.hpp"
#include "log/console.hpp"

namespace vessin::cli {

namespace {

// An empty profile or bucket means the flag was not given, so `--in ""` behaves like leaving --in
// out.
struct AddFlags {
  PackageFlags pkgs;
  std::string profile;
  bool noPush = false;
  std::string bucket;
  bool flat = false;
  bool nonInteractive = false;
};

// The placement section restates the rules of resolveBucket, and the flags named here are bound in
// addFlags, so a change in either place has to be carried over to this text.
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

// With --to-profile the machine is not loaded at all, so a broken machine definition stops the
// command only when the flag is missing. The name is returned unchecked; runAdd resolves it to a
// file later.
core::Result<std::string> chooseProfile(const loader::Repo& repo, const config::Config& cfg,
                                        const AddFlags& f) {
  if (!f.profile.empty()) return f.profile;
  auto machine = loader::LoadMachineRaw(repo, cfg.Machine);
  if (!machine) return core::wrapf(machine.error(), "resolve machine {}", core::quote(cfg.Machine));
  return machine->Profile;
}

// Empty means flat placement; without --in, --flat or --non-interactive the
// user is asked, and end of input is a failure.
core::Result<std::string> resolveBucket(const core::Context& ctx, const AddFlags& f) {
  // A --in value is returned as typed, whereas a prompted answer is trimmed. Both go through
  // validateBucket in runAdd.
  if (!f.bucket.empty()) return f.bucket;
  // This suppresses the bucket question only: without package flags, buildApp still prompts for
  // the install block.
  if (f.flat || f.nonInteractive) return std::string();
  auto line = prompt(ctx, "bucket (empty for apps/<name>/, e.g. 'a' for apps/a/<name>/): ");
  if (!line) return core::wrap(line.error(), "read bucket");
  // An empty line is a valid answer that selects flat placement, so a closed input has to be told
  // apart from it, or a piped run would be placed at the top level without anyone choosing that.
  if (line->eof) return core::wrap(eofError(), "read bucket");
  // An answer of blanks alone trims to nothing and so also means flat placement.
  return trimSpace(line->text);
}

// The install block comes either from flags or from prompts, never from a mix: once f.pkgs.any()
// holds, no package question is asked. Both sources then pass the same checks.
core::Result<domain::Application> buildApp(const core::Context& ctx, const AddFlags& f,
                                           const std::string& name) {
  auto block = f.pkgs.any()
                   ? blockFromFlags(f.pkgs)
                   : promptForBlock([&ctx](const std::string& q) { return prompt(ctx, q); });
  if (!block) return core::wrap(block.error(), "install block");
  domain::Application app;
  app.Name = name;
  app.Install = std::move(*block);
  if (auto st = app.Validate(); !st) return core::wrap(st.error(), "validate");
  // Stops an application that would install nothing before any file exists, with a message that
  // names the ways to fill the block.
  if (app.Install.IsEmpty()) {
    return core::Error(
        "install block is empty; declare at least one package via --brew/--apt/--mas or via the "
        "prompts");
  }
  return app;
}

// Makes no check of its own for an existing application; runAdd has to rule that out first. The
// returned path is what runAdd later hands to the commit.
core::Result<std::string> writeManifest(const std::string& dir, const domain::Application& app) {
  // A nested bucket needs its parent directories as well: for apps/cli/shell/fzf, both apps/cli
  // and apps/cli/shell may be missing.
  if (auto st = core::fsys::mkdirAll(dir, 0755); !st) {
    return core::wrapf(st.error(), "mkdir {}", dir);
  }
  std::string file = core::path::join({dir, "app.yaml"});
  if (auto st = core::fsys::writeFile(file, domain::EncodeApplication(app), 0644); !st) {
    return core::wrapf(st.error(), "write {}", file);
  }
  return file;
}

core::Status runAdd(const core::Context& ctx, const globalFlags& g, const AddFlags& f,
                    const std::string& name) {
  log::Logger logger = log::New(g.verbose);
  // The name becomes a directory and a profile entry, so it is checked before either use.
  VESSIN_TRY(validateAppName(name));
  VESSIN_TRY_ASSIGN(config::Config cfg,
                    config::Load(g.configPath.empty() ? config::DefaultPath() : g.configPath));
  const std::string& root = cfg.Repo.Path;
  loader::Repo repo(root);
  VESSIN_TRY_ASSIGN(std::string profile, chooseProfile(repo, cfg, f));
  auto bucket = resolveBucket(ctx, f);
  if (!bucket) return core::wrap(bucket.error(), "bucket");
  // Flat placement arrives here as an empty string, so validateBucket has to keep accepting one.
  VESSIN_TRY(validateBucket(*bucket));
  // Bucket cli/shell and name fzf give apps/cli/shell/fzf. The relative form serves the error
  // message, the joined one the disk.
  const std::string relDir = core::path::join({"apps", *bucket, name});
  const std::string dir = core::path::join({root, relDir});
  // Tested before buildApp so that nobody answers the package prompts for an application that is
  // then refused.
  if (core::fsys::lstatPath(dir)) {
    return core::errorf("{} already exists; use `vessin disable` + edit instead", relDir);
  }
  VESSIN_TRY_ASSIGN(domain::Application app, buildApp(ctx, f, name));
  VESSIN_TRY_ASSIGN(std::string manifest, writeManifest(dir, app));
  auto profilePath = repo.ProfilePath(profile);
  if (!profilePath) {
    return core::wrapf(profilePath.error(), "resolve profile {}", core::quote(profile));
  }
  // The profile receives the bare name without the bucket, so its entry does not depend on where
  // the application lies under apps/.
  if (auto st = appendToProfileApps(*profilePath, name); !st) {
    return core::wrapf(st.error(), "update profile {}", *profilePath);
  }
  // The commit takes paths relative to the repository root, so root/apps/a/fzf/app.yaml is passed
  // as apps/a/fzf/app.yaml.
  VESSIN_TRY_ASSIGN(std::string relManifest, core::path::rel(root, manifest));
  VESSIN_TRY_ASSIGN(std::string relProfile, core::path::rel(root, *profilePath));
  VESSIN_TRY(commitAndPush(ctx, logger, root, "add " + name, {relManifest, relProfile}, f.noPush));
  logger.info("added", {{"app", name},
                        {"profile", profile},
                        {"next", "run `vessin apply` to install + materialize configs"}});
  return core::ok();
}

// The options keep references into f and write to it during parsing, so f has to outlive this
// call.
void addFlags(CLI::App* app, AddFlags& f) {
  addListFlag(app, "--brew", f.pkgs.brew, "brew formula(s); repeatable or comma-split");
  addListFlag(app, "--cask", f.pkgs.cask, "brew cask(s); repeatable or comma-split");
  addListFlag(app, "--tap", f.pkgs.tap, "brew tap(s); repeatable or comma-split");
  addListFlag(app, "--apt", f.pkgs.apt, "apt package(s); repeatable or comma-split");
  addListFlag(app, "--mas", f.pkgs.mas, "mas app(s) as label=id; e.g. --mas Xcode=497799835");
  app->add_option("--to-profile", f.profile,
                  "profile to append the app to (default: the active machine's profile)");
  app->add_flag("--no-push", f.noPush, "skip the git push (commit local only)");
  CLI::Option* in = app->add_option(
      "--in", f.bucket, "place the app at apps/<bucket>/<name>/ (mutually exclusive with --flat)");
  CLI::Option* flat = app->add_flag("--flat", f.flat,
                                    "place the app at apps/<name>/ (mutually exclusive with --in)");
  // CLI11 records an exclusion on both options, so one call rejects the pair in either order at
  // parse time. resolveBucket therefore need not deal with both being set.
  in->excludes(flat);
  app->add_flag("--non-interactive", f.nonInteractive,
                "skip the bucket prompt and default to --flat (CI mode)");
}

}  // namespace

// The flags live in a shared_ptr because parsing and the callback both happen after this function
// has returned; the callback's copy keeps them alive. Reading args[0] relies on the exact argument
// count of one.
void newAddCmd(Commands& cmds) {
  globalFlags& g = cmds.flags();
  auto f = std::make_shared<AddFlags>();
  CLI::App* app = cmds.add("add", "Scaffold a new app and append it to a profile", kAddLong,
                           ArgCount::exactly(1),
                           [&g, f](const core::Context& ctx, const std::vector<std::string>& args) {
                             return runAdd(ctx, g, *f, args[0]);
                           });
  addFlags(app, *f);
}

}  // namespace vessin::cli
