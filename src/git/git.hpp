#pragma once

#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "log/logger.hpp"
#include "run/runner.hpp"

namespace vessin::git {

// The configuration repository's Git operations on a working tree named by
// its path on each call. Clone and SetRemoteURL run in-process; Pull, Commit,
// Push and RemoveTree run the git executable through Runner with no standard
// input, the inherited environment and no streaming. Holds no state.
struct Git {
  log::Logger Logger;             // progress messages; a default Logger logs nothing
  run::Runner* Runner = nullptr;  // null: the real runner

  // Clones url into dest (remote "origin", full history): the remote's
  // default branch with every branch fetched, or only refs/heads/<branch>
  // when branch is given. A non-empty token is sent as basic authentication
  // (user "x"); without one an SSH URL authenticates through the agent in
  // SSH_AUTH_SOCK. Ends early when ctx does. Fails with "git clone %s: %w".
  core::Status Clone(const core::Context& ctx, const std::string& url, const std::string& dest,
                     const std::string& branch, const std::string& token) const;

  // Leaves the remote of the repository whose working tree is exactly path
  // with the single URL url, in the repository's own configuration. Fails
  // with "open %s: %w", "read config: %w", "remote %q not configured in %s"
  // (changing nothing) or "write config: %w".
  core::Status SetRemoteURL(const std::string& path, const std::string& name,
                            const std::string& url) const;

  // The first URL of the remote (git remote get-url). Fails with
  // "git remote get-url %s: %w".
  core::Result<std::string> RemoteURL(const core::Context& ctx, const std::string& path,
                                      const std::string& name) const;

  // git -C path pull --ff-only. Fails with "git pull %s: not a git working
  // tree: %w" when path/.git cannot be examined (git is not run), or
  // "git pull %s: %w" (a pull that needs a merge fails). When it cannot
  // fast-forward because the checkout has commits of its own, the failure is
  // one line naming RebaseRecovery instead of git's output.
  core::Status Pull(const core::Context& ctx, const std::string& path) const;

  // The one-line recovery for a checkout whose commits the remote lacks while
  // the remote moved on: "git -C <path> pull --rebase && git -C <path> push".
  static std::string RebaseRecovery(const std::string& path);

  // Whether the current branch and its upstream (as last fetched) each hold
  // commits the other lacks. Any failure to tell counts as false.
  bool Diverged(const core::Context& ctx, const std::string& path) const;

  // Whether the checkout's current branch has an upstream to pull from:
  // false when the repository has no remote, HEAD names no branch, or the
  // branch tracks nothing. Fails with "git upstream %s: %w" when git cannot
  // tell.
  core::Result<bool> HasUpstream(const core::Context& ctx, const std::string& path) const;

  // git -C path add -- the paths that exist on disk, then git -C path commit
  // -m message -- paths, so only those paths land in the commit (a path gone
  // from disk as its deletion) and anything else staged stays staged. With no
  // paths: git -C path commit -m message (everything staged).
  // Fails with "git add: %w" or "git commit: %w".
  core::Status Commit(const core::Context& ctx, const std::string& path, const std::string& message,
                      const std::vector<std::string>& paths) const;

  // git -C path push. Fails with "git push %s: %w".
  core::Status Push(const core::Context& ctx, const std::string& path) const;

  // True when a push failure is the remote refusing a non-fast-forward update.
  static bool PushRejected(const core::Error& err);

  // git -C path rm -r -- rel, then deletes path/rel from disk so untracked
  // and ignored files go too (a path already gone is fine). The removal is
  // staged, not committed. Fails with "git rm -r %s: %w" (nothing deleted) or
  // "rm %s: %w".
  core::Status RemoveTree(const core::Context& ctx, const std::string& path,
                          const std::string& rel) const;

 private:
  run::Runner& runner() const { return run::orDefault(Runner); }
  core::Status git(const core::Context& ctx, const std::string& path,
                   std::vector<std::string> args) const;
  std::pair<run::ProcessResult, core::Status> gitRun(const core::Context& ctx,
                                                     const std::string& path,
                                                     std::vector<std::string> args) const;
};

}  // namespace vessin::git
