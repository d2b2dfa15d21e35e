/*
 * Opens the repository source behind a managed file in the user's editor, then applies and commits
 * the result. newEditCmd binds the flags to runEdit, which finds the source, pulls the repository,
 * hashes the source, runs the editor and hashes it again; equal hashes end the command early. The
 * pull has to come before the first hash, or pulled changes would count as the user's edit. The
 * apply has to come before the commit, so that a source that fails to apply is not committed.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "cli/command.hpp"
#include "config/config.hpp"
#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"
#include "engine/reconcile.hpp"
#include "log/console.hpp"
#include "ops/adopt.hpp"
#include "ops/common.hpp"
#include "pathx/pathx.hpp"
#include "state/hash.hpp"

namespace vessin::cli {

namespace {

const char* const kEditLong =
    "edit opens the repository source of a managed file in $VISUAL (or\n"
    "$EDITOR, or vi): the template for a template item, the copied file\n"
    "for a copy. When the editor exits with status 0 and the source\n"
    "changed, it applies that app's config items and commits + pushes the\n"
    "source. An encrypted source (decrypt: age) is decrypted with the\n"
    "age_identity of the user configuration into a private temporary file\n"
    "for the editor and encrypted back when it changed.\n"
    "\n"
    "  --no-apply   only edit: nothing is applied or committed.";

struct EditFlags {
  bool NoApply = false;
  bool NoPush = false;
};

// The hash of a file, or "" when it cannot be read.
std::string hashOrEmpty(const std::string& path) {
  auto h = state::HashFile(path);
  return h ? *h : "";
}

// Runs the editor on the terminal, through the shell so that a command with
// arguments ("code --wait") works. Returns its exit status.
core::Result<int> runEditor(const std::string& editor, const std::string& file) {
  pid_t pid = fork();
  if (pid < 0) return core::wrap(core::sysError(errno), "start editor");
  if (pid == 0) {
    // The path is handed over as a shell parameter instead of being pasted into the script, so
    // spaces and quotes in it reach the editor untouched. With the editor "code --wait" the script
    // is: code --wait "$1".
    std::string script = editor + " \"$1\"";
    // After -c and the script, the next argument becomes $0 and the one after it $1, which is why
    // a second "sh" stands before the file.
    execl("/bin/sh", "sh", "-c", script.c_str(), "sh", file.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit keeps the child from running the parent's exit handlers
    // or flushing its copy of the parent's stdio buffers; 127 is the shell's own status for a
    // command that could not be run.
    _exit(127);
  }
  int status = 0;
  // A signal delivered to this process can interrupt the wait while the child is still running, so
  // EINTR retries and only other errors give up.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return core::wrap(core::sysError(errno), "wait for editor");
  }
  // Follows the shell convention for death by signal: SIGTERM (15) becomes 143. The result is
  // nonzero, so runEdit treats it as a failed edit.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// VISUAL wins over EDITOR. A variable that is set but empty is passed over like an unset one, so
// the script never starts with an empty command.
std::string editorCommand() {
  for (const char* name : {"VISUAL", "EDITOR"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "vi";
}

// Every step returns on failure, so a later step can rely on all the earlier ones. The path
// argument names the managed file, not its source; findManagedSource makes that step and also
// yields the app name used for the apply and the commit message.
core::Status runEdit(const core::Context& ctx, const GlobalFlags& g, const EditFlags& f,
                     const std::string& path) {
  log::Logger logger = log::New(g.Verbose);
  std::string configPath = g.ConfigPath.empty() ? config::DefaultPath() : g.ConfigPath;
  VESSIN_TRY_ASSIGN(config::Config cfg, config::Load(configPath));
  const std::string& root = cfg.Repo.Path;
  auto abs = core::fsys::absolute(pathx::ExpandHome(path));
  if (!abs) return core::wrapf(abs.error(), "edit {}", path);
  VESSIN_TRY_ASSIGN(ops::ManagedSource src, ops::findManagedSource(root, *abs));
  // With --no-apply nothing will be committed, so the repository is left as it is and not pulled.
  if (!f.NoApply) VESSIN_TRY(ops::pullRepoBeforeEdit(ctx, logger, root, f.NoPush));
  const std::string before = hashOrEmpty(src.Src);
  const std::string editor = editorCommand();
  // Shared by both branches below: the plain branch passes the source itself, the encrypted one
  // leaves it to editEncrypted to choose the file.
  auto editFile = [&](const std::string& file) -> core::Status {
    VESSIN_TRY_ASSIGN(int status, runEditor(editor, file));
    // Checked before the status, so that an interrupted session is reported as cancelled and not
    // as an editor that failed.
    VESSIN_TRY(ops::checkCancelled(ctx));
    if (status != 0) {
      return core::errorf("editor {} exited with status {}; nothing applied", core::quote(editor),
                          status);
    }
    return core::ok();
  };
  if (src.Encrypted) {
    // The editor sees the plaintext in a private temporary file; the
    // repository only ever holds the ciphertext.
    VESSIN_TRY(ops::editEncrypted(ctx, cfg.AgeIdentity, src.Src, editFile));
  } else {
    VESSIN_TRY(editFile(src.Src));
  }
  // Compares the file in the repository, so for an encrypted source it is the ciphertext that is
  // compared, not the text the editor showed.
  if (hashOrEmpty(src.Src) == before) {
    logger.info("source unchanged; nothing to apply", {{"src", src.Src}});
    return core::ok();
  }
  VESSIN_TRY_ASSIGN(std::string rel, core::path::rel(root, src.Src));
  if (f.NoApply) {
    logger.info("source edited; not applied or committed", {{"src", rel}, {"app", src.App}});
    return core::ok();
  }
  engine::ApplyOptions opts;
  opts.ConfigPath = configPath;
  opts.Machine = g.Machine;
  opts.ConfigsOnly = true;
  // The repository was pulled before the edit, and the edited source is still uncommitted at this
  // point.
  opts.NoPull = true;
  // Limits the run to the app that owns the source; together with ConfigsOnly, an edit does not
  // set off work for other apps.
  opts.Only = {src.App};
  opts.Verbose = g.Verbose;
  if (auto st = engine::Reconcile(ctx, opts); !st) {
    return core::wrapf(st.error(), "apply {} (the edited source {} is not committed)", src.App,
                       rel);
  }
  // Only the edited source is listed for the commit, by its path relative to the repository root.
  return ops::commitAndPush(ctx, logger, root, "edit " + src.App, {rel}, f.NoPush);
}

}  // namespace

void newEditCmd(Commands& cmds) {
  GlobalFlags& g = cmds.flags();
  // The flags live on the heap because the parser writes them and the callback reads them after
  // this function has returned; the callback's copy of the pointer keeps them alive.
  auto f = std::make_shared<EditFlags>();
  CLI::App* app = cmds.add("edit", "Edit the repository source of a managed file", kEditLong,
                           ArgCount::exactly(1),
                           [&g, f](const core::Context& ctx, const std::vector<std::string>& args) {
                             return runEdit(ctx, g, *f, args[0]);
                           });
  app->add_flag("--no-apply", f->NoApply, "only edit the source; apply and commit nothing");
  app->add_flag("--no-push", f->NoPush, "skip the git push (commit local only)");
}

}  // namespace vessin::cli
