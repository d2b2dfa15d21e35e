#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/result.hpp"
#include "log/logger.hpp"
#include "ops/bootstrap_phase.hpp"
#include "ops/common.hpp"

// The fresh-machine bootstrap: inputs, clone, user configuration and the
// closing remote rewrite. Host preparation and the bootstrap phase live in
// cli/bootstrap_phase.hpp.
namespace vessin::ops {

// The bootstrap command's own flags.
struct BootstrapFlags {
  std::string Repo{};
  std::string Machine{};
  std::string RepoPath{};
  std::string Token{};
  bool TokenStdin = false;  // read the token from the first line of standard input
  std::string SshUrl{};
  bool NoBrew = false;
  bool NoBootstrapApps = false;
  bool NoRewriteRemote = false;
  bool Apply = false;
  bool NonInteractive = false;
};

// What the prompts or flags produced. RepoURL may be empty when the
// repository is already cloned; RepoPath is home-expanded and absolute.
struct BootstrapInputs {
  std::string RepoURL;
  std::string MachineName;
  std::string RepoPath;
};

// True when path is not empty and path/.git is a directory or a regular file.
bool isClonedRepo(const std::string& path);

// Fills the inputs from the flags, then from the user configuration at
// configPath (when it loads), then by prompting on out and reading answers
// from in. Fails with the --non-interactive message naming what is missing,
// "read repo URL: %w" / "read machine name: %w" (cancellation and end of
// input included), "repo URL is required" or "machine name is required".
core::Result<BootstrapInputs> gatherInputs(const core::Context& ctx, const std::string& configPath,
                                           const BootstrapFlags& flags, LineReader& in,
                                           std::ostream& out);

// Accepts https://, http:// and file:// URLs; refuses SSH forms with a hint
// and anything else as unsupported.
core::Status validateBootstrapURL(const std::string& url);

// git@host:path(.git) from an http(s)://[user@]host/path URL; user info is
// dropped. Fails with "not an HTTPS URL", "URL missing host/path separator",
// or, for a URL with a port, "URL names port %s; the SSH address cannot be
// guessed from it".
core::Result<std::string> deriveSSHURL(const std::string& url);

// True for ssh:// URLs and the scp-like [user@]host:path form.
bool isSSHURL(const std::string& url);

// The token for cloning url: the given one (from --token or standard
// input), else GITHUB_TOKEN when url is on github.com or one of its
// subdomains, else none. A token bound for a plain http:// URL is refused.
core::Result<std::string> cloneToken(const std::string& url, const std::string& given,
                                     const char* githubToken);

// Clones url into path unless something is there already: an existing clone
// is kept as it is (logged), anything else there fails. The token is only
// handed to the clone.
core::Status cloneIfNeeded(const core::Context& ctx, const log::Logger& logger,
                           const std::string& url, const std::string& path,
                           const std::string& token);

// Writes the user configuration file naming repoPath, machine and, when not
// empty, the repository's url (mode 0644, parents 0755), quoting values that
// need it. An existing file is edited, keeping every other key and its
// comments. Fails with "mkdir %s: %w", "read %s: %w", "edit %s: %w" (a file
// that is not a YAML mapping) or "write %s: %w".
core::Status writeUserConfig(const std::string& path, const std::string& repoPath,
                             const std::string& machine, const std::string& url = "");

// The whole command after flag parsing: configPath is the --config value
// (empty: the default path). Prompts and messages go to out, answers come
// from in.
core::Status runBootstrap(const core::Context& ctx, const BootstrapFlags& flags,
                          const std::string& configPath, bool verbose, LineReader& in,
                          std::ostream& out, const BootstrapHooks& hooks = {});

}  // namespace vessin::ops
