/*
 * Implements the clone subcommand: it fetches a config repository and leaves the user with a
 * configuration that names it, or with advice on an existing one. Control runs in a fixed order:
 * choose the destination, make sure nothing is there, clone, report, then handle the
 * configuration. Each step returns early on failure, so no configuration is written for a clone
 * that did not succeed.
 */
#include <cstdio>
#include <memory>
#include <string>

#include "cli/command.hpp"
#include "config/config.hpp"
#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"
#include "git/git.hpp"
#include "loader/repo.hpp"
#include "log/console.hpp"
#include "ops/bootstrap.hpp"
#include "pathx/pathx.hpp"

namespace vessin::cli {

namespace {

const char* const kCloneLong =
    "clone fetches a config repository with vessin's built-in Git client.\n"
    "\n"
    "The default path is ~/.dotfiles. The cloned repository must contain a\n"
    "vessin.yaml at its root, or wherever your config points. After cloning,\n"
    "point ~/.config/vessin/config.yaml at the new path and run `vessin apply`.\n"
    "\n"
    "Authentication: SSH URLs (git@host:owner/repo) go through the SSH agent\n"
    "named by SSH_AUTH_SOCK, so the 1Password SSH agent works without further\n"
    "setup; public HTTPS URLs need no authentication; private HTTPS\n"
    "repositories are not supported yet.";

// The second argument (home-expanded) when given and not empty, else ~/.dotfiles.
core::Result<std::string> destination(const std::vector<std::string>& args) {
  // An empty second argument counts as absent, so an unset shell variable in quotes gives
  // ~/.dotfiles rather than an empty path.
  if (args.size() > 1 && !args[1].empty()) return pathx::ExpandHome(args[1]);
  auto home = core::fsys::homeDir();
  if (!home) return core::wrap(home.error(), "default path");
  return core::path::join({*home, ".dotfiles"});
}

// Anything at the destination, even a dangling link or an empty directory,
// refuses the clone.
core::Status checkFree(const std::string& dest) {
  // There are three outcomes: a successful lstat means the path is taken, a not-exist error means
  // it is free, and any other error, such as a directory that may not be searched, stops the clone
  // because the state of the path is unknown.
  auto st = core::fsys::lstatPath(dest);
  if (st) {
    return core::errorf("path {} already exists; remove it first or pick a different path", dest);
  }
  if (core::isNotExist(st.error())) return core::ok();
  return core::wrapf(st.error(), "stat {}", dest);
}

// Points a first user configuration at the clone, or says what to do with
// an existing one.
core::Status nextStep(const GlobalFlags& g, const std::string& url, const std::string& dest) {
  std::string cfgPath = g.ConfigPath.empty() ? config::DefaultPath() : g.ConfigPath;
  // The configuration outlives this working directory, so the path is made absolute first: "dots"
  // given in /home/u is recorded as /home/u/dots.
  VESSIN_TRY_ASSIGN(std::string repo, core::fsys::absolute(dest));
  // An existing configuration is left untouched, even if it names another repository; the user
  // just gets the path to put in it.
  if (core::fsys::lstatPath(cfgPath)) {
    std::printf(
        "next: make repo.path in %s name %s if it does not yet, then run `vessin plan` "
        "and `vessin apply`\n",
        cfgPath.c_str(), repo.c_str());
    std::fflush(stdout);
    return core::ok();
  }
  std::string machine = g.Machine;
  auto machines = loader::Repo(repo).MachineNames();
  // A machine given by flag wins. Otherwise a repository with exactly one machine settles the
  // choice; with two, or when the names cannot be read, the name stays empty and the message below
  // asks the user to set it.
  if (machine.empty() && machines && machines->size() == 1) machine = machines->front();
  VESSIN_TRY(ops::writeUserConfig(cfgPath, repo, machine, url));
  if (machine.empty()) {
    std::printf(
        "wrote %s naming the clone; set machine: in it to one of %s, then run `vessin "
        "plan` and `vessin apply`\n",
        cfgPath.c_str(),
        core::formatList(machines ? *machines : std::vector<std::string>{}).c_str());
  } else {
    std::printf("wrote %s (repo %s, machine %s); next: run `vessin plan`, then `vessin apply`\n",
                cfgPath.c_str(), repo.c_str(), machine.c_str());
  }
  std::fflush(stdout);
  return core::ok();
}

core::Status runClone(const core::Context& ctx, const GlobalFlags& g, const std::string& branch,
                      const std::vector<std::string>& args) {
  // Indexing is valid because the argument rule of one to two positionals is checked before the
  // action runs.
  const std::string& url = args[0];
  VESSIN_TRY_ASSIGN(std::string dest, destination(args));
  VESSIN_TRY(checkFree(dest));
  git::Git gitOps;
  gitOps.Logger = log::New(g.Verbose);
  VESSIN_TRY(gitOps.Clone(ctx, url, dest, branch, ""));
  // Reported and flushed before the configuration step, so the user knows the clone exists even if
  // that step fails. Running the command again would then be refused by checkFree.
  std::printf("cloned %s -> %s\n", url.c_str(), dest.c_str());
  std::fflush(stdout);
  return nextStep(g, url, dest);
}

}  // namespace

void newCloneCmd(Commands& cmds) {
  GlobalFlags& g = cmds.flags();
  auto branch = std::make_shared<std::string>();
  CLI::App* app = cmds.add(
      "clone", "Clone a config repo for vessin to manage", kCloneLong, ArgCount::between(1, 2),
      [&g, branch](const core::Context& ctx, const std::vector<std::string>& args) {
        return runClone(ctx, g, *branch, args);
      });
  app->add_option("--branch", *branch, "branch or tag to clone (default: repo default)");
}

}  // namespace vessin::cli
