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
  Sandbox Sb;
  std::string Remote = Sb.root() + "/remote.git";
  std::string Repo = Sb.root() + "/repo";

  explicit RepoWorld(std::initializer_list<std::pair<std::string, std::string>> files) {
    run({"git", "init", "-q", "--bare", "-b", "main", Remote});
    run({"git", "init", "-q", "-b", "main", Repo});
    run({"git", "-C", Repo, "remote", "add", "origin", Remote});
    Sb.writeFile(Repo + "/machines/box.yaml", "profile: work\n");
    for (const auto& [rel, content] : files)
      Sb.writeFile(Repo + "/" + rel, content);
    Sb.writeFile("config/vessin/config.yaml", "repo:\n    path: " + Repo + "\nmachine: box\n");
    run({"git", "-C", Repo, "add", "-A"});
    run({"git", "-C", Repo, "commit", "-q", "-m", "init"});
    run({"git", "-C", Repo, "push", "-q", "-u", "origin", "main"});
  }

  // Runs a program in the sandbox; a failure fails the test. Returns stdout.
  std::string run(const std::vector<std::string>& argv) const {
    RunResult r = Sb.runProgram(argv);
    EXPECT_EQ(r.Status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.Err;
    return r.Out;
  }

  // git -C repo args...
  std::string git(std::vector<std::string> args) const {
    args.insert(args.begin(), {"git", "-C", Repo});
    return run(args);
  }

  // The commit subjects of the checkout and of the remote, newest first.
  std::string log() const { return git({"log", "--format=%s"}); }
  std::string remoteLog() const { return run({"git", "--git-dir", Remote, "log", "--format=%s"}); }
};

}  // namespace vessin::e2e
