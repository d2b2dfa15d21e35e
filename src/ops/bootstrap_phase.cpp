/*
 * Gets a fresh host ready for a clone, then runs the bootstrap phase around the sign-in check. The
 * phase loads the user configuration and the machine, builds one set of engine options, installs,
 * checks op and the SSH agent, and writes configs last, because fetching secrets needs a signed-in
 * op. Both engine passes start from copies of the same options. The hooks are called without
 * testing whether they are set, so they must have been through withDefaults first.
 */
#include "ops/bootstrap_phase.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>

#include "config/config.hpp"
#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"
#include "engine/reconcile.hpp"
#include "loader/load.hpp"
#include "loader/repo.hpp"
#include "ops/common.hpp"
#include "pkgmgr/script.hpp"
#include "run/sudo_keepalive.hpp"
#include "secret/registry.hpp"

namespace vessin::ops {

namespace {

// The path given to the installer's script block, the new PATH entry and the line in the login
// file are all built from this prefix, so they have to change together.
const char* const kBrewPrefix = "/usr/local";
// The installer is fetched over HTTPS only, redirects included, before it runs.
const char* const kBrewInstall =
    "/bin/bash -c \"$(curl --proto '=https' --tlsv1.2 -fsSL "
    "https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh)\"";

// The placeholder takes the text of signinDetail, which brings its own leading space: an empty
// detail gives "accounts; enable", a filled one "accounts (op stderr: ...); enable". The string is
// formatted at run time, so a stray brace here is not caught when compiling.
const char* const kNoAccounts =
    "1Password CLI has no registered accounts{}; enable the desktop-app CLI integration "
    "(Settings \u2192 Developer \u2192 Integrate with 1Password CLI), or run `op account add` "
    "once on this host, then re-run vessin bootstrap. Pass --no-bootstrap-apps to skip this "
    "check.";

const char* const kNoAgent =
    "SSH_AUTH_SOCK is empty; no SSH agent reachable from this process. Enable 1Password's SSH "
    "agent (Settings \u2192 Developer \u2192 Use the SSH agent), then re-run vessin bootstrap. "
    "Pass --no-rewrite-remote to keep the HTTPS clone URL and skip this check.";

// An unset variable and an empty one both come back as "". The value is copied, so a later setenv
// does not disturb it.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// One made-up application holding only an install block.
domain::Application syntheticApp(const std::string& name, domain::InstallBlock block) {
  domain::Application app;
  app.Name = name;
  app.Install = std::move(block);
  return app;
}

core::Status installSynthetic(const core::Context& ctx, const log::Logger& logger,
                              const osinfo::OS& os, const BootstrapHooks& hooks,
                              domain::Application app) {
  return hooks.RunInstalls(ctx, {std::move(app)}, hooks.Host.NewManagers(ctx, logger, os), logger,
                           os);
}

// Runs the installer, then makes the new brew visible twice: to this process through PATH and to
// later login shells through the login file. With PATH "/usr/bin:/bin" the result is
// "/usr/local/bin:/usr/bin:/bin"; an empty PATH is left as it is.
core::Status installBrew(const core::Context& ctx, const log::Logger& logger,
                         const BootstrapHooks& hooks) {
  pkgmgr::Script script;
  script.Logger = logger;
  script.Runner = hooks.Host.Runner;
  // Homebrew's installer may stop to ask for confirmation or a password.
  script.Interactive = true;
  domain::InstallBlock block;
  block.Script =
      domain::ScriptBlock{kBrewInstall, core::path::join({kBrewPrefix, "bin", "brew"}), {}, false};
  if (auto st = script.Install(ctx, block); !st) return core::wrap(st.error(), "install brew");
  // Later lookups (the brew manager, the installs below) must find the new brew.
  if (std::string path = envOr("PATH"); !path.empty()) {
    ::setenv("PATH", (core::path::join({kBrewPrefix, "bin"}) + ":" + path).c_str(), 1);
  }
  // A warning is enough here, since the rest of this run works from the PATH set above and does
  // not read the login file.
  if (auto st = persistBrewShellenv(kBrewPrefix, logger); !st) {
    logger.warn("brew shellenv: could not persist to shell rc", {{"err", st.error()}});
  }
  return core::ok();
}

core::Status prepareDarwin(const core::Context& ctx, const osinfo::OS& os, bool noBrew,
                           const log::Logger& logger, const BootstrapHooks& hooks) {
  // This leaves out git as well, because on darwin it would come through brew; the host must then
  // already have it.
  if (noBrew) return core::ok();
  VESSIN_TRY(installBrew(ctx, logger, hooks));
  domain::InstallBlock block;
  block.Brew = domain::BrewBlock{{"git"}, {}, {}};
  return installSynthetic(ctx, logger, os, hooks, syntheticApp("git", std::move(block)));
}

core::Status appendLine(const std::string& file, const std::string& line) {
  core::fsys::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return core::wrapf(core::sysError(errno), "open {}", file);
  // The leading line feed keeps the new line apart from a last line that has no line feed of its
  // own; without it the two would run together into one broken command.
  if (auto st = core::fsys::writeAll(fd.get(), "\n" + line + "\n"); !st) {
    return core::wrapf(st.error(), "write {}", file);
  }
  // Closing can report a write error that was held back until then, so its result counts as part
  // of the write.
  if (auto st = fd.close(); !st) return core::wrapf(st.error(), "write {}", file);
  return core::ok();
}

// Why op account list did not show an account, as the message's detail.
std::string signinDetail(const core::Context& opCtx, std::chrono::nanoseconds timeout,
                         const std::string& stderrText) {
  if (opCtx.done()) {
    return fmt::format(" (op account list timed out after {})", core::formatDuration(timeout));
  }
  std::string trimmed = trimSpace(stderrText);
  return trimmed.empty() ? "" : " (op stderr: " + trimmed + ")";
}

core::Status checkOpAccounts(const core::Context& ctx, std::ostream& out,
                             const BootstrapHooks& hooks) {
  // The deadline sits on a derived context. The caller's context stays live when the deadline
  // passes, which is how the check further down tells an interrupt from a timeout.
  core::Context opCtx = ctx.withTimeout(hooks.SigninTimeout);
  run::Options opts;
  opts.Name = "op";
  opts.Args = {"account", "list"};
  auto [res, st] = run::orDefault(hooks.Host.Runner).Run(opCtx, opts);
  // A successful exit is not proof of an account: the output may be empty or hold just the
  // heading. Both conditions are needed, and failing either one leads to the same advice message.
  if (st && hasAccountRow(res.Stdout)) {
    out << "1Password CLI: at least one account is registered\n" << std::flush;
    return core::ok();
  }
  core::Error err(
      fmt::format(fmt::runtime(kNoAccounts), signinDetail(opCtx, hooks.SigninTimeout, res.Stderr)));
  // An interrupt, unlike the deadline, ends the command as a cancellation.
  if (ctx.done()) return core::wrapText(*ctx.err(), err.message());
  return err;
}

// Builds what both engine passes have in common; each pass copies the result and sets its own
// flags. The copies share one DeferredScripts set through the pointer, so what the installs pass
// puts off is there for the configs pass.
engine::ApplyOptions phaseOptions(const std::string& configPath, const std::string& machine,
                                  const std::string& profile,
                                  const std::vector<domain::Application>& extras, bool verbose) {
  engine::ApplyOptions opts;
  opts.ConfigPath = configPath;
  opts.Machine = machine;
  opts.ProfileOverride = profile;
  opts.ExtraApps = extras;
  opts.NoPull = true;
  opts.Verbose = verbose;
  // Scripts that need a secret wait for the configs phase, which has them.
  opts.DeferredScripts = std::make_shared<std::set<std::string>>();
  return opts;
}

core::Status installBootstrapApps(const core::Context& ctx, const engine::ApplyOptions& base,
                                  const log::Logger& logger, const osinfo::OS& os,
                                  const BootstrapHooks& hooks) {
  // With a profile the engine reconciles it together with the extra applications carried in the
  // options. Without one there is nothing to reconcile, and the extra applications go straight to
  // RunInstalls.
  if (!base.ProfileOverride.empty()) {
    engine::ApplyOptions opts = base;
    opts.InstallsOnly = true;
    // The sign-in check comes after this step, so no secret store can be relied on yet. The flag
    // is set on the local copy, which leaves the later configs pass free to fetch secrets.
    opts.NoResolveSecrets = true;
    if (auto st = hooks.Reconcile(ctx, opts); !st) {
      return core::wrapf(st.error(), "install bootstrap profile {}",
                         core::quote(base.ProfileOverride));
    }
    return core::ok();
  }
  auto st =
      hooks.RunInstalls(ctx, base.ExtraApps, hooks.Host.NewManagers(ctx, logger, os), logger, os);
  if (!st) return core::wrap(st.error(), "install bootstrap providers");
  return core::ok();
}

}  // namespace

// Members already set are kept, so a test can replace one hook and get the real thing for the
// rest.
BootstrapHooks BootstrapHooks::withDefaults() const {
  BootstrapHooks h = *this;
  if (!h.Reconcile) h.Reconcile = engine::Reconcile;
  if (!h.RunInstalls) h.RunInstalls = engine::RunInstalls;
  h.Host = Host.withDefaults();
  if (!h.BootstrapApps) h.BootstrapApps = secret::BootstrapApps;
  if (!h.Keepalive) {
    h.Keepalive = [](const core::Context& ctx, const log::Logger& logger) {
      return run::SudoKeepalive(ctx, logger);
    };
  }
  if (!h.LookPath) h.LookPath = run::LookPath;
  return h;
}

core::Status prepareHost(const core::Context& ctx, const osinfo::OS& os, bool noBrew,
                         const log::Logger& logger, const BootstrapHooks& hooks) {
  if (os.Family == osinfo::kDarwin) return prepareDarwin(ctx, os, noBrew, logger, hooks);
  if (os.Family == osinfo::kDebian || os.Family == osinfo::kUbuntu) {
    domain::InstallBlock block;
    block.Apt = domain::AptBlock{};
    block.Apt->Packages = {"git", "gnupg", "ca-certificates"};
    return installSynthetic(ctx, logger, os, hooks, syntheticApp("base", std::move(block)));
  }
  return core::errorf("bootstrap: unsupported os family {} (only darwin/debian/ubuntu today)",
                      core::quote(os.Family));
}

core::Status persistBrewShellenv(const std::string& prefix, const log::Logger& logger) {
  std::string shellPath = envOr("SHELL");
  std::string shell = core::path::base(shellPath);
  // The name comes from the last path element, so "/bin/zsh" selects .zprofile. An unset SHELL
  // matches neither name and ends in the skip below.
  std::string rcName = shell == "zsh" ? ".zprofile" : shell == "bash" ? ".bash_profile" : "";
  if (rcName.empty()) {
    logger.debug("brew shellenv: unsupported shell, skipping rc file write",
                 {{"shell", shellPath}});
    return core::ok();
  }
  auto home = core::fsys::homeDir();
  if (!home) return core::wrap(home.error(), "user home");
  std::string file = core::path::join({*home, rcName});
  std::string line = fmt::format("eval \"$({}/bin/brew shellenv {})\"", prefix, shell);
  // Searching for the exact line makes a second run add nothing. A file that cannot be read, such
  // as one not there yet, falls through to the append, which creates it or reports the error.
  if (auto data = core::fsys::readFile(file); data && data->find(line) != std::string::npos) {
    logger.debug("brew shellenv already present in rc file", {{"path", file}});
    return core::ok();
  }
  VESSIN_TRY(appendLine(file, line));
  logger.info("brew shellenv persisted to shell rc", {{"path", file}});
  return core::ok();
}

bool hasAccountRow(std::string_view output) {
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t nl = output.find('\n', start);
    // A last line without a line feed ends at the end of the text. Setting start one past that
    // point then ends the loop.
    if (nl == std::string_view::npos) nl = output.size();
    std::string line = trimSpace(std::string(output.substr(start, nl - start)));
    // Output of "URL  EMAIL\n" gives a skipped heading and an empty rest, hence false; a further
    // line with an account makes it true.
    if (!line.empty() && !line.starts_with("URL")) return true;
    start = nl + 1;
  }
  return false;
}

core::Status waitForOpSignin(const core::Context& ctx, std::ostream& out, bool noRewriteRemote,
                             const BootstrapHooks& hooks) {
  // A missing op is reported but is no failure, and the agent check below still runs.
  if (!hooks.LookPath("op")) {
    out << "1Password CLI ('op') not on PATH; skipping signin check\n" << std::flush;
  } else {
    VESSIN_TRY(checkOpAccounts(ctx, out, hooks));
  }
  // The agent matters for the SSH remote that the rewrite would set up; a clone that keeps its
  // HTTPS address does without it.
  if (noRewriteRemote) return core::ok();
  if (envOr("SSH_AUTH_SOCK").empty()) return core::Error(kNoAgent);
  out << "SSH_AUTH_SOCK reachable\n" << std::flush;
  return core::ok();
}

core::Status bootstrapPhase(const core::Context& ctx, std::ostream& out,
                            const std::string& configPath, const std::string& machine, bool verbose,
                            bool noRewriteRemote, const log::Logger& logger,
                            const BootstrapHooks& hooks) {
  // The configuration file must already name the checkout, and the checkout must hold the machine,
  // because the repository path is taken from here.
  auto cfg = config::Load(configPath);
  if (!cfg) return core::wrap(cfg.error(), "load user config");
  loader::Repo repo(cfg->Repo.Path);
  auto m = loader::LoadMachineRaw(repo, machine);
  if (!m) return core::wrapf(m.error(), "load machine {}", core::quote(machine));
  osinfo::OS os = hooks.Host.Detect();
  engine::ApplyOptions base =
      phaseOptions(configPath, machine, m->Bootstrap, hooks.BootstrapApps(os, logger), verbose);
  // Gives the engine the same runner, detection and managers that the direct calls in this phase
  // use.
  base.Host = hooks.Host;
  if (!m->Bootstrap.empty() || !base.ExtraApps.empty()) {
    VESSIN_TRY(installBootstrapApps(ctx, base, logger, os, hooks));
  }
  // Runs after the installs, which may be what puts op on the host, and before the configs, which
  // need its secrets. It runs even when nothing had to be installed.
  VESSIN_TRY(waitForOpSignin(ctx, out, noRewriteRemote, hooks));
  // Without a bootstrap profile there are no configs to write, so the phase ends with the check.
  if (m->Bootstrap.empty()) return core::ok();
  engine::ApplyOptions opts = base;
  opts.ConfigsOnly = true;
  return hooks.Reconcile(ctx, opts);
}

}  // namespace vessin::ops
