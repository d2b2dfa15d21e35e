/*
 * Registers the bootstrap subcommand and hands its work to ops::runBootstrap. Registration creates
 * one flag record, gives the parser references to its fields, and lets the action share ownership
 * of it. Parsing fills the record, and the action then passes it on with the global config path
 * and verbosity, a reader on standard input and std::cout for output. No setup step runs here, so
 * a change to the flow belongs in ops, while a change to flags or help text belongs here.
 */
#include <iostream>
#include <memory>

#include "cli/command.hpp"
#include "cli/prompt.hpp"
#include "ops/bootstrap.hpp"

namespace vessin::cli {

namespace {

// Adjacent literals join into one string, so where the source wraps has no effect on the help;
// line breaks come from the \n escapes alone. Rewording a step means moving those escapes by hand
// to keep the numbered list aligned.
const char* const kBootstrapLong =
    "bootstrap is the fresh-machine setup flow.\n\nAfter installing the vessin binary (via "
    "install.sh or a manual fetch),\nrun vessin bootstrap. It will:\n\n  1. Prompt for your "
    "config repo URL (HTTPS) and machine name\n     (skipped if --repo and --machine are passed, "
    "or if a previous\n     vessin.yaml already exists).\n  2. Install pre-clone host prereqs: "
    "Homebrew (macOS) or apt deps\n     (Linux). vessin \u2014 not the user \u2014 installs "
    "these.\n  3. Clone the config repo via HTTPS. Public repos need no auth;\n     private "
    "repos take --token (or GITHUB_TOKEN). The token is\n     used once for the clone and not "
    "persisted.\n  4. Write ~/.config/vessin/config.yaml pointing at the cloned repo.\n  5. "
    "Install the machine's bootstrap profile plus every registered\n     secret-store "
    "provider's BootstrapInstall block. This brings up\n     1Password.app + the op CLI on "
    "macOS.\n  6. Wait for the user to sign into 1Password (skipped with\n     "
    "--no-bootstrap-apps), then verify SSH_AUTH_SOCK is reachable.\n  7. Materialise the "
    "bootstrap profile's configs (ssh, gitconfig,\n     ...) now that secrets are reachable.\n "
    " 8. Rewrite the origin remote from HTTPS to SSH so every later git\n     op uses the SSH "
    "agent. Disable with --no-rewrite-remote; override\n     the derived URL with --ssh-url.\n "
    " 9. Stop. Pass --apply to chain a full vessin apply.\n\nRe-running bootstrap on a host "
    "with existing config is safe: prompts\nare skipped and the clone short-circuits if the "
    "path is populated.";

}  // namespace

void newBootstrapCmd(Commands& cmds) {
  GlobalFlags& g = cmds.flags();
  // The parser keeps references to these fields after this function has returned. The action's
  // copy of the shared pointer keeps the record alive until the command runs; a plain local would
  // leave those references dangling.
  auto f = std::make_shared<ops::BootstrapFlags>();
  CLI::App* app = cmds.add(
      "bootstrap",
      "Fresh-machine setup: clone via HTTPS, install bootstrap profile, rewrite remote to SSH",
      kBootstrapLong, ArgCount::exactly(0),
      [&g, f](const core::Context& ctx, const std::vector<std::string>&) {
        return ops::runBootstrap(ctx, *f, g.ConfigPath, g.Verbose, stdinReader(), std::cout);
      });
  app->add_option("--repo", f->Repo,
                  "config repo URL (HTTPS only at bootstrap; skips the interactive prompt)");
  // This fills the command's own record, not the global Machine. The action forwards just
  // ConfigPath and Verbose from the global flags, so a machine name given before the subcommand
  // does not reach runBootstrap through this call.
  app->add_option("--machine", f->Machine,
                  "machine name (skips the interactive prompt; this overrides the global "
                  "--machine for bootstrap)");
  app->add_option("--repo-path", f->RepoPath,
                  "where to clone the config repo (default: ~/.dotfiles)");
  app->add_option("--token", f->Token,
                  "HTTPS basic-auth password for the initial clone (private repos); falls back "
                  "to GITHUB_TOKEN");
  // The exclusion looks up --token by name, and CLI11 throws when that option is not registered
  // yet, so this declaration has to stay below the one for --token. Giving both is then a usage
  // error.
  app->add_flag("--token-stdin", f->TokenStdin,
                "read the --token value from the first line of standard input instead, so it "
                "stays out of the command line and shell history")
      ->excludes(app->get_option("--token"));
  app->add_option("--ssh-url", f->SshUrl,
                  "override the SSH URL used for the post-clone remote rewrite (default: derived "
                  "from --repo)");
  app->add_flag("--no-brew", f->NoBrew, "(macOS) skip Homebrew install");
  app->add_flag("--no-bootstrap-apps", f->NoBootstrapApps,
                "skip the bootstrap-profile apply + signin gate + remote rewrite (CI / minimal "
                "bootstrap)");
  app->add_flag("--no-rewrite-remote", f->NoRewriteRemote,
                "keep the origin remote at the HTTPS clone URL instead of rewriting to SSH");
  app->add_flag("--apply", f->Apply, "after bootstrap, run a full vessin apply end-to-end");
  // The parser does not tie this flag to --repo and --machine; all three values simply travel to
  // runBootstrap in the record.
  app->add_flag("--non-interactive", f->NonInteractive,
                "fail instead of prompting (CI mode); requires --repo + --machine");
}

}  // namespace vessin::cli
