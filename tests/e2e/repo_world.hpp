#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "e2e/harness.hpp"

namespace vessin::e2e {

// A sandbox with a configuration repository checked out from a local bare
// remote (branch main, upstream set), a machine "box" using the profile
// "work", and the user configuration pointing at both. The given files are
// part of the first commit, "init".
struct RepoWorld {
  Sandbox sb;
  std::string remote = sb.root() + "/remote.git";
  std::string repo = sb.root() + "/repo";

  explicit RepoWorld(std::initializer_list<std::pair<std::string, std::string>> files) {
    run({"git", "init", "-q", "--bare", "-b", "main", remote});
    run({"git", "init", "-q", "-b", "main", repo});
    run({"git", "-C", repo, "remote", "add", "origin", remote});
    sb.writeFile(repo + "/machines/box.yaml", "profile: work\n");
    for (const auto& [rel, content] : files)
      sb.writeFile(repo + "/" + rel, content);
    sb.writeFile("config/vessin/config.yaml", "repo:\n    path: " + repo + "\nmachine: box\n");
    run({"git", "-C", repo, "add", "-A"});
    run({"git", "-C", repo, "commit", "-q", "-m", "init"});
    run({"git", "-C", repo, "push", "-q", "-u", "origin", "main"});
  }

  // Runs a program in the sandbox; a failure fails the test. Returns stdout.
  std::string run(const std::vector<std::string>& argv) const {
    RunResult r = sb.runProgram(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
    return r.out;
  }

  // git -C repo args...
  std::string git(std::vector<std::string> args) const {
    args.insert(args.begin(), {"git", "-C", repo});
    return run(args);
  }

  // The commit subjects of the checkout and of the remote, newest first.
  std::string log() const { return git({"log", "--format=%s"}); }
  std::string remoteLog() const { return run({"git", "--git-dir", remote, "log", "--format=%s"}); }
};

}  // namespace vessin::e2e
