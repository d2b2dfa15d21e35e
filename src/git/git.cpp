/*
 * Does the git work on a checkout: most operations run the git program on it, while cloning and
 * changing a remote's URL use the in-process client. gitRun starts the commands; methods that need
 * output or an exit code call it directly, and the others go through git, which keeps only the
 * status. Pull asks Diverged after a failure so that it can name the commands that recover. Commit
 * and RemoveTree take paths relative to the checkout.
 */
#include "git/git.hpp"

#include <cstdio>

#include "core/fsys.hpp"
#include "core/path.hpp"
#include "git/client.hpp"

namespace vessin::git {

namespace {

// Git ends its output with a line feed, which must not end up in a configuration key or a returned
// URL.
std::string trimmed(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

// Returns the result beside the status because a failed command still has an exit code, which
// HasUpstream needs to tell "no" from an error.
std::pair<run::ProcessResult, core::Status> Git::gitRun(const core::Context& ctx,
                                                        const std::string& path,
                                                        std::vector<std::string> args) const {
  run::Options opts;
  opts.Name = "git";
  opts.Args = {"-C", path};
  opts.Args.insert(opts.Args.end(), std::make_move_iterator(args.begin()),
                   std::make_move_iterator(args.end()));
  return runner().Run(ctx, opts);
}

core::Status Git::git(const core::Context& ctx, const std::string& path,
                      std::vector<std::string> args) const {
  return gitRun(ctx, path, std::move(args)).second;
}

core::Result<bool> Git::HasUpstream(const core::Context& ctx, const std::string& path) const {
  // symbolic-ref -q exits 1, quietly, exactly when HEAD is detached.
  auto [head, headSt] = gitRun(ctx, path, {"symbolic-ref", "-q", "--short", "HEAD"});
  if (!headSt && head.Code == 1) return false;
  // Other failures, such as a path that is no repository, are errors and must not read as "no
  // upstream".
  if (!headSt) return core::wrapf(headSt.error(), "git upstream {}", path);
  // The configuration, not the ref: a fresh clone of an empty repository
  // tracks a branch that has no commit yet. config --get exits 1 when unset.
  std::string key = "branch." + trimmed(head.Stdout) + ".merge";
  // On branch main the first command prints "main" and a line feed, so the key is
  // "branch.main.merge".
  auto [merge, mergeSt] = gitRun(ctx, path, {"config", "--get", key});
  if (!mergeSt && merge.Code == 1) return false;
  if (!mergeSt) return core::wrapf(mergeSt.error(), "git upstream {}", path);
  return !trimmed(merge.Stdout).empty();
}

core::Status Git::Clone(const core::Context& ctx, const std::string& url, const std::string& dest,
                        const std::string& branch, const std::string& token) const {
  // The token is deliberately not among the logged fields; keep it so when adding any.
  Logger.info("git clone", {{"url", url}, {"path", dest}, {"branch", branch}});
  if (core::Status st = cloneRepository(ctx, url, dest, branch, token); !st) {
    return core::wrapf(st.error(), "git clone {}", url);
  }
  return core::ok();
}

core::Status Git::SetRemoteURL(const std::string& path, const std::string& name,
                               const std::string& url) const {
  // The error goes out as it is, since it already names the step or the remote; the log line is
  // written only after the change succeeded.
  VESSIN_TRY(replaceRemoteURL(path, name, url));
  Logger.info("git remote set-url", {{"name", name}, {"url", url}, {"path", path}});
  return core::ok();
}

std::string Git::RebaseRecovery(const std::string& path) {
  return "git -C " + path + " pull --rebase && git -C " + path + " push";
}

bool Git::Diverged(const core::Context& ctx, const std::string& path) const {
  // The left count is commits only in HEAD, the right one commits only upstream. "3 2" means
  // diverged; "3 0" is merely ahead and gives false. A failure, such as a missing upstream, also
  // gives false, so Pull then reports git's own error.
  auto [res, st] = gitRun(ctx, path, {"rev-list", "--left-right", "--count", "HEAD...@{upstream}"});
  if (!st) return false;
  unsigned long ours = 0, theirs = 0;
  if (std::sscanf(res.Stdout.c_str(), "%lu %lu", &ours, &theirs) != 2) return false;
  return ours > 0 && theirs > 0;
}

core::Result<std::string> Git::RemoteURL(const core::Context& ctx, const std::string& path,
                                         const std::string& name) const {
  auto [res, st] = gitRun(ctx, path, {"remote", "get-url", name});
  if (!st) return core::wrapf(st.error(), "git remote get-url {}", name);
  return trimmed(res.Stdout);
}

bool Git::PushRejected(const core::Error& err) {
  const std::string& m = err.message();
  // The answer rests on git's wording in the error's message; any one of the three phrases is
  // enough.
  return m.find("[rejected]") != std::string::npos ||
         m.find("non-fast-forward") != std::string::npos ||
         m.find("fetch first") != std::string::npos;
}

core::Status Git::Pull(const core::Context& ctx, const std::string& path) const {
  // Looking for .git in path itself keeps git from searching upwards and pulling a parent
  // repository. A plain stat is enough, as .git is a file in linked worktrees and submodules.
  if (auto st = core::fsys::statPath(core::path::join({path, ".git"})); !st) {
    return core::wrapf(st.error(), "git pull {}: not a git working tree", path);
  }
  Logger.info("git pull", {{"path", path}});
  if (core::Status st = git(ctx, path, {"pull", "--ff-only"}); !st) {
    // After a cancellation Diverged is skipped, since its command would run under the same
    // finished context.
    if (!core::isCancelled(st.error()) && Diverged(ctx, path)) {
      return core::errorf(
          "git pull {}: cannot fast-forward: this checkout has commits the remote does not have; "
          "run `{}`",
          path, RebaseRecovery(path));
    }
    return core::wrapf(st.error(), "git pull {}", path);
  }
  return core::ok();
}

core::Status Git::Commit(const core::Context& ctx, const std::string& path,
                         const std::string& message, const std::vector<std::string>& paths) const {
  // New files must be added before a commit can name them; a path that is
  // gone (a removed tree) cannot be added, and its deletion is taken by the
  // commit itself.
  std::vector<std::string> present;
  for (const auto& p : paths) {
    // lstat does not follow links, so a symlink whose target is gone still counts as present and
    // is added.
    if (core::fsys::lstatPath(core::path::join({path, p}))) present.push_back(p);
  }
  if (!present.empty()) {
    // The "--" makes git read what follows as paths, even a name that starts with a dash.
    std::vector<std::string> args = {"add", "--"};
    args.insert(args.end(), present.begin(), present.end());
    if (core::Status st = git(ctx, path, std::move(args)); !st) {
      return core::wrap(st.error(), "git add");
    }
  }
  Logger.info("git commit", {{"message", message}, {"path", path}});
  // Naming the paths keeps whatever else the user had staged out of this
  // commit (and out of the push that follows); it stays staged.
  std::vector<std::string> commit = {"commit", "-m", message};
  // With no paths given, the commit takes everything that is staged.
  if (!paths.empty()) {
    commit.emplace_back("--");
    commit.insert(commit.end(), paths.begin(), paths.end());
  }
  if (core::Status st = git(ctx, path, std::move(commit)); !st) {
    return core::wrap(st.error(), "git commit");
  }
  return core::ok();
}

core::Status Git::Push(const core::Context& ctx, const std::string& path) const {
  Logger.info("git push", {{"path", path}});
  // No remote or branch is named, so git's configuration for the checkout decides where the push
  // goes.
  if (core::Status st = git(ctx, path, {"push"}); !st) {
    return core::wrapf(st.error(), "git push {}", path);
  }
  return core::ok();
}

core::Status Git::RemoveTree(const core::Context& ctx, const std::string& path,
                             const std::string& rel) const {
  // This must come before the delete below: without -f git rm refuses files with local changes,
  // and the early return then leaves them on disk. The removal is only staged; a later Commit
  // naming rel records it, even though the path is gone by then.
  if (core::Status st = git(ctx, path, {"rm", "-r", "--", rel}); !st) {
    return core::wrapf(st.error(), "git rm -r {}", rel);
  }
  // git rm leaves untracked and ignored files behind; the tree must go entirely.
  const std::string full = core::path::join({path, rel});
  if (core::Status st = core::fsys::removeAll(full); !st) {
    return core::wrapf(st.error(), "rm {}", full);
  }
  return core::ok();
}

}  // namespace vessin::git
