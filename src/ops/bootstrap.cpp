/*
 * Sets up a new machine from a config repository: it gathers the inputs, prepares the host, clones
 * the repository, writes the user configuration, then runs the bootstrap phase, points origin at
 * SSH and optionally applies. Control runs from runBootstrap through bootstrapSteps to
 * afterConfig, and the first failing step ends the run with its error. Inputs come from flags
 * first, then an existing user configuration, then prompts. A clone that is already there is kept,
 * so a run that stopped halfway can be started again.
 */
#include "ops/bootstrap.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include <fmt/ranges.h>

#include "config/config.hpp"
#include "core/format.hpp"
#include "core/fsys.hpp"
#include "core/path.hpp"
#include "engine/reconcile.hpp"
#include "git/git.hpp"
#include "log/console.hpp"
#include "pathx/pathx.hpp"

namespace vessin::ops {

namespace {

// Shown in the prompt only; a blank answer does not fall back to it.
const char* const kExampleURL = "https://github.com/you/dotfiles.git";

// Fills empty flag values from the user configuration, when there is one.
void fillFromConfig(const std::string& configPath, BootstrapFlags& f) {
  auto cfg = config::Load(configPath);
  // A configuration that cannot be loaded is ignored, since on a first run there is none yet;
  // flags and prompts then have to supply the values.
  if (!cfg) return;
  if (f.Repo.empty()) f.Repo = cfg->Repo.URL;
  if (f.Machine.empty()) f.Machine = cfg->Machine;
  if (f.RepoPath.empty()) f.RepoPath = cfg->Repo.Path;
}

// The clone's place: home-expanded and made absolute, so the user
// configuration (whose relative paths count from its own directory) names
// the same directory the clone went to.
core::Result<std::string> repoPathOf(const std::string& given) {
  std::string p;
  if (!given.empty()) {
    p = pathx::ExpandHome(given);
  } else {
    auto home = core::fsys::homeDir();
    if (!home) return core::wrap(home.error(), "default repo path");
    p = core::path::join({*home, ".dotfiles"});
  }
  if (core::path::isAbs(p)) return p;
  auto abs = core::fsys::absolute(p);
  if (!abs) return core::wrap(abs.error(), "repo path");
  return abs;
}

// Prints the question and reads the trimmed answer; the end of input before
// a line feed counts as a failed read.
core::Result<std::string> ask(const core::Context& ctx, LineReader& in, std::ostream& out,
                              const std::string& question, const char* what) {
  // The question ends without a line feed, so it is flushed to be visible before the read waits.
  out << question << std::flush;
  auto line = in.readLine(ctx);
  if (!line) return core::wrapf(line.error(), "read {}", what);
  if (line->Eof) return core::wrapf(eofError(), "read {}", what);
  return trimSpace(line->Text);
}

// Asks for each input that is still empty. The URL is asked for even when only the machine name
// was missing, and a blank answer is stored as it is, so gatherInputs checks both again
// afterwards.
core::Status askMissing(const core::Context& ctx, BootstrapInputs& in, LineReader& reader,
                        std::ostream& out) {
  if (in.RepoURL.empty()) {
    VESSIN_TRY_ASSIGN(
        in.RepoURL,
        ask(ctx, reader, out,
            std::string("config repo URL (HTTPS, e.g. ") + kExampleURL + "): ", "repo URL"));
  }
  if (in.MachineName.empty()) {
    VESSIN_TRY_ASSIGN(in.MachineName,
                      ask(ctx, reader, out,
                          "machine name (must match a file under <repo>/machines/<name>.yaml): ",
                          "machine name"));
  }
  return core::ok();
}

// substr clamps its length, so a string shorter than the prefix compares unequal instead of
// reading past its end.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Points origin of the clone at SSH. An explicit SshUrl is used unchanged; only without one is the
// address derived from the clone URL.
core::Status rewriteRemote(const BootstrapFlags& f, const BootstrapInputs& in,
                           const log::Logger& logger, std::ostream& out) {
  std::string url = f.SshUrl;
  if (url.empty()) {
    auto derived = deriveSSHURL(in.RepoURL);
    if (!derived) {
      return core::wrapText(derived.error(),
                            fmt::format("derive SSH URL from {}: {} (pass --ssh-url to override)",
                                        core::quote(in.RepoURL), derived.error().message()));
    }
    url = *derived;
  }
  git::Git g;
  g.Logger = logger;
  if (auto st = g.SetRemoteURL(in.RepoPath, "origin", url); !st) {
    return core::wrap(st.error(), "rewrite origin to SSH");
  }
  out << "origin rewritten to " << url << "\n" << std::flush;
  return core::ok();
}

// Runs what needs the written configuration, as both the bootstrap phase and the reconcile are
// given configPath. With NoBootstrapApps it returns at once, so the remote stays as it is and
// Apply has no effect.
core::Status afterConfig(const core::Context& ctx, const BootstrapFlags& f,
                         const BootstrapInputs& in, const std::string& configPath, bool verbose,
                         const log::Logger& logger, std::ostream& out, const BootstrapHooks& h) {
  if (f.NoBootstrapApps) {
    out << "bootstrap done (skipped bootstrap profile / signin / remote rewrite). Configure SSH "
           "manually, then `git -C "
        << in.RepoPath << " remote set-url origin <ssh-url>` and run `vessin apply`.\n"
        << std::flush;
    return core::ok();
  }
  VESSIN_TRY(
      bootstrapPhase(ctx, out, configPath, in.MachineName, verbose, f.NoRewriteRemote, logger, h));
  // The rewrite follows a successful bootstrap phase; if that phase fails, origin keeps the URL it
  // had.
  if (!f.NoRewriteRemote) VESSIN_TRY(rewriteRemote(f, in, logger, out));
  if (f.Apply) {
    engine::ApplyOptions opts;
    opts.ConfigPath = configPath;
    opts.Verbose = verbose;
    opts.Host = h.Host;
    return h.Reconcile(ctx, opts);
  }
  out << "bootstrap done. Run `vessin apply` to materialise the rest of your machine.\n"
      << std::flush;
  return core::ok();
}

core::Status bootstrapSteps(const core::Context& ctx, const BootstrapFlags& f,
                            const std::string& configPath, bool verbose, LineReader& reader,
                            std::ostream& out, const log::Logger& logger, const osinfo::OS& os,
                            const BootstrapHooks& h) {
  VESSIN_TRY_ASSIGN(BootstrapInputs in, gatherInputs(ctx, configPath, f, reader, out));
  const char* envToken = std::getenv("GITHUB_TOKEN");
  // The flag wins over GITHUB_TOKEN, an empty flag counts as not given, and with neither the token
  // is empty.
  const std::string token = !f.Token.empty() ? f.Token : envToken ? envToken : "";
  // An unsupported URL is refused here, before the host is touched. An empty one gets past
  // gatherInputs only when the clone exists, so there is nothing to check.
  if (!in.RepoURL.empty()) VESSIN_TRY(validateBootstrapURL(in.RepoURL));
  VESSIN_TRY(prepareHost(ctx, os, f.NoBrew, logger, h));
  VESSIN_TRY(cloneIfNeeded(ctx, logger, in.RepoURL, in.RepoPath, token));
  VESSIN_TRY(writeUserConfig(configPath, in.RepoPath, in.MachineName));
  out << "config written: " << configPath << "\n" << std::flush;
  return afterConfig(ctx, f, in, configPath, verbose, logger, out, h);
}

}  // namespace

bool isClonedRepo(const std::string& path) {
  // In a linked worktree or a submodule .git is a regular file rather than a directory, so both
  // kinds count.
  if (path.empty()) return false;
  auto st = core::fsys::statPath(core::path::join({path, ".git"}));
  return st && (S_ISDIR(st->st_mode) || S_ISREG(st->st_mode));
}

core::Result<BootstrapInputs> gatherInputs(const core::Context& ctx, const std::string& configPath,
                                           const BootstrapFlags& flags, LineReader& reader,
                                           std::ostream& out) {
  BootstrapFlags f = flags;
  fillFromConfig(configPath, f);
  BootstrapInputs in{f.Repo, f.Machine, ""};
  // The path is resolved before the missing inputs are listed, because an existing clone there
  // makes the URL optional.
  VESSIN_TRY_ASSIGN(in.RepoPath, repoPathOf(f.RepoPath));
  std::vector<std::string> missing;
  if (in.RepoURL.empty() && !isClonedRepo(in.RepoPath)) missing.push_back("repo URL");
  if (in.MachineName.empty()) missing.push_back("machine name");
  if (!missing.empty()) {
    // Without prompts every gap is reported in one error: no URL, no clone and no machine name
    // give "repo URL, machine name".
    if (f.NonInteractive) {
      return core::errorf(
          "--non-interactive: missing required inputs ({}); pass --repo and --machine",
          fmt::join(missing, ", "));
    }
    VESSIN_TRY(askMissing(ctx, in, reader, out));
  }
  // Answers are trimmed, so pressing Enter or typing only spaces leaves the field empty and is
  // caught here.
  if (in.RepoURL.empty() && !isClonedRepo(in.RepoPath)) {
    return core::Error("repo URL is required");
  }
  if (in.MachineName.empty()) return core::Error("machine name is required");
  return in;
}

core::Status validateBootstrapURL(const std::string& url) {
  for (const char* ok : {"https://", "http://", "file://"}) {
    if (startsWith(url, ok)) return core::ok();
  }
  if (startsWith(url, "ssh://") || startsWith(url, "git@")) {
    return core::errorf(
        "bootstrap requires an HTTPS URL (got {}); SSH only works after stage 8 rewrites the "
        "remote. Use https://... at bootstrap, or pass --no-rewrite-remote to keep HTTPS",
        core::quote(url));
  }
  return core::errorf("unsupported clone URL {} (expected https:// or http://)", core::quote(url));
}

core::Result<std::string> deriveSSHURL(const std::string& url) {
  std::string rest;
  if (startsWith(url, "https://")) {
    rest = url.substr(8);
  } else if (startsWith(url, "http://")) {
    rest = url.substr(7);
  } else {
    return core::Error("not an HTTPS URL");
  }
  std::size_t slash = rest.find('/');
  if (slash == std::string::npos || slash == 0 || slash == rest.size() - 1) {
    return core::Error("URL missing host/path separator");
  }
  std::string path = rest.substr(slash + 1);
  if (!path.ends_with(".git")) path += ".git";
  return "git@" + rest.substr(0, slash) + ":" + path;
}

core::Status cloneIfNeeded(const core::Context& ctx, const log::Logger& logger,
                           const std::string& url, const std::string& path,
                           const std::string& token) {
  auto st = core::fsys::statPath(path);
  // Only "does not exist" leads to a clone; another stat failure, such as a denied permission,
  // leaves the state of the path unknown and stops here.
  if (!st && !core::isNotExist(st.error())) return core::wrapf(st.error(), "stat {}", path);
  if (!st) {
    git::Git g;
    g.Logger = logger;
    if (auto cloned = g.Clone(ctx, url, path, "", token); !cloned) {
      return core::wrapf(cloned.error(), "clone {} -> {}", url, path);
    }
    logger.info("config repo cloned", {{"url", url}, {"path", path}});
    return core::ok();
  }
  // The path exists, so it must already hold a .git entry; even an empty directory is refused. An
  // existing clone is neither updated nor compared with url.
  if (!core::fsys::statPath(core::path::join({path, ".git"}))) {
    return core::errorf(
        "path {} exists but is not a git repo; remove it or pass a different --repo-path", path);
  }
  logger.info("config repo already cloned", {{"path", path}});
  return core::ok();
}

// Creates the parent directory first, as it may not exist on a new machine. repoPath should be
// absolute, as gatherInputs returns it, because a relative one would count from the
// configuration's directory.
core::Status writeUserConfig(const std::string& path, const std::string& repoPath,
                             const std::string& machine) {
  std::string dir = core::path::dir(path);
  if (auto st = core::fsys::mkdirAll(dir, 0755); !st) {
    return core::wrapf(st.error(), "mkdir {}", dir);
  }
  std::string text = fmt::format(
      "# Generated by vessin bootstrap. Edit by hand or re-run bootstrap.\nrepo:\n  path: "
      "{}\nmachine: {}\n",
      repoPath, machine);
  if (auto st = core::fsys::writeFile(path, text, 0644); !st) {
    return core::wrapf(st.error(), "write {}", path);
  }
  return core::ok();
}

core::Status runBootstrap(const core::Context& ctx, const BootstrapFlags& flags,
                          const std::string& configPath, bool verbose, LineReader& in,
                          std::ostream& out, const BootstrapHooks& hooks) {
  BootstrapHooks h = hooks.withDefaults();
  log::Logger logger = h.Host.NewLogger(verbose);
  osinfo::OS os = h.Host.Detect();
  std::string path = configPath.empty() ? config::DefaultPath() : configPath;
  // Keepalive hands back the function that ends it. The steps live in their own function so that
  // their early error returns still come back here and reach stop().
  std::function<void()> stop = h.Keepalive(ctx, logger);
  core::Status st = bootstrapSteps(ctx, flags, path, verbose, in, out, logger, os, h);
  stop();
  return st;
}

}  // namespace vessin::ops
