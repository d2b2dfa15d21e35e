/*
 * Connects the `adopt` command line to ops::runAdopt. Parsing fills a shared ops::AdoptOptions,
 * and the callback completes a copy of it with the paths and the global flags when the command
 * runs. Conflicts between the adoption modes are rejected during parsing, before the operation
 * starts.
 */
#include <memory>
#include <string>

#include "cli/command.hpp"
#include "ops/adopt.hpp"

namespace vessin::cli {

namespace {

// Describes behaviour that ops::runAdopt implements, so a change to its refusals or defaults has
// to be reflected here.
const char* const kAdoptLong =
    "adopt takes files or directories that already live in your home\n"
    "directory into the config repo: it copies each one under\n"
    "apps/<app>/files/, appends a config item for it to apps/<app>/app.yaml\n"
    "(creating the app when it does not exist and listing it in the active\n"
    "machine's profile), records it in the state so `vessin status` reports\n"
    "it as ok, then commits + pushes.\n"
    "\n"
    "  vessin adopt ~/.tmux.conf                 app tmux, a copy item\n"
    "  vessin adopt ~/.config/nvim --app neovim  a directory as a tree\n"
    "  vessin adopt ~/.gitconfig --template      adopted as a template\n"
    "  vessin adopt ~/.zshrc --symlink           the file becomes a link\n"
    "  vessin adopt ~/.ssh/id_work --encrypt     kept encrypted with age\n"
    "\n"
    "The app name defaults to the file's name without its leading dot.\n"
    "The executable bit is kept, and a mode other than 0644/0755 is\n"
    "declared with mode:. Paths outside $HOME, paths already managed,\n"
    "special files and links are refused, and so are files that look like\n"
    "private keys or credentials unless --allow-secret or --encrypt is\n"
    "given. --encrypt stores the file encrypted for the age_identity of the\n"
    "user configuration (files/<name>.age, decrypt: age); apply writes the\n"
    "plaintext 0600 unless the item declares a mode.";

}  // namespace

// The options are bound to fields of *f, and the callback's shared_ptr keeps that object alive
// once this function has returned.
void newAdoptCmd(Commands& cmds) {
  GlobalFlags& g = cmds.flags();
  auto f = std::make_shared<ops::AdoptOptions>();
  // At least one path is required. The upper bound of 1 << 20, or 1048576, is there because
  // between needs one; in practice it does not limit the list.
  CLI::App* app = cmds.add("adopt", "Take existing files from $HOME into the config repo",
                           kAdoptLong, ArgCount::between(1, 1 << 20),
                           [&g, f](const core::Context& ctx, const std::vector<std::string>& args) {
                             // The copy takes the values of this run, and the object bound to the
                             // parser stays as parsing left it.
                             ops::AdoptOptions opts = *f;
                             opts.Paths = args;
                             opts.ConfigPath = g.ConfigPath;
                             opts.Verbose = g.Verbose;
                             return ops::runAdopt(ctx, opts);
                           });
  app->add_option("--app", f->App, "the app to adopt into (default: the file's name)");
  app->add_option("--in", f->Bucket, "place a new app at apps/<bucket>/<app>/");
  CLI::Option* tmpl = app->add_flag("--template", f->Template, "adopt as a template");
  CLI::Option* link =
      app->add_flag("--symlink", f->Symlink, "replace the file with a link to the adopted copy");
  // Together with the two exclusions below, this covers the three possible pairs of --template,
  // --symlink and --encrypt, so at most one of them reaches the operation.
  tmpl->excludes(link);
  CLI::Option* encrypt =
      app->add_flag("--encrypt", f->Encrypt, "keep the file encrypted with age in the repo");
  encrypt->excludes(tmpl);
  // The repository holds ciphertext for an encrypted file, so a link to it would not give programs
  // the plaintext they expect.
  encrypt->excludes(link);
  app->add_flag("--no-push", f->NoPush, "skip the git push (commit local only)");
  app->add_flag("--allow-secret", f->AllowSecret,
                "adopt a file even though it looks like a private key or credential");
}

}  // namespace vessin::cli
