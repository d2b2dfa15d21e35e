#pragma once

// A configuration repository of a few hundred files for the tests that
// interrupt, overlap or starve `vessin apply`, and the checks they share:
// what the home directory holds, what the state file records, whether the
// state lock is free and whether a process group still has live members.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "state/hash.hpp"

namespace vessin::e2e {

// Regular files (by content) and links (as "-> target") below root, keyed by
// their path relative to root.
inline std::map<std::string, std::string> treeOf(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root, ec).string();
    if (it->is_symlink(ec)) {
      out[rel] = "-> " + fs::read_symlink(it->path(), ec).string();
    } else if (it->is_regular_file(ec)) {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out[rel] = ss.str();
    }
  }
  return out;
}

// An empty home directory and no state, as before the first apply.
inline void resetHome(const Sandbox& sb) {
  std::filesystem::remove_all(sb.home());
  std::filesystem::remove_all(sb.stateHome());
  std::filesystem::create_directories(sb.home());
}

// Paths below root whose name ends in suffix.
inline std::vector<std::string> filesEndingIn(const std::string& root, const std::string& suffix) {
  std::vector<std::string> out;
  for (const auto& [rel, body] : treeOf(root)) {
    if (rel.size() >= suffix.size() &&
        rel.compare(rel.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(root + "/" + rel);
    }
  }
  return out;
}

// True when no process holds the lock (the test takes it and drops it again).
inline bool lockIsFree(const std::string& lockPath) {
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;  // never created: nobody holds it
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (free) ::flock(fd, LOCK_UN);
  ::close(fd);
  return free;
}

// Pids of the processes of group pgid that are still alive (zombies, which
// only wait to be reaped, do not count).
inline std::vector<int> liveMembers(int pgid) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold blanks and parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    if (group == pgid && state != 'Z' && state != 'X') out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// A repository of `bulkApps` applications that each copy a directory of
// `filesPerApp` files, and one application whose template is rendered once
// per entry of a map of `entries` (all those nodes sit in one graph level).
// Two versions, "A" and "B", differ in every file they produce.
class Workstation {
 public:
  struct Shape {
    int BulkApps = 3;
    int FilesPerApp = 100;
    int Entries = 40;
  };

  Workstation(Sandbox& sb, Shape shape) : sb_(sb), shape_(shape) {
    RunResult r = sb_.runProgram({"git", "init", "-q", "-b", "main", repo()});
    EXPECT_EQ(r.Status, 0) << r.Err;
    sb_.writeFile("config/vessin/config.yaml", "repo:\n    path: " + repo() + "\nmachine: box\n");
  }

  std::string repo() const { return sb_.root() + "/repo"; }
  std::string home(const std::string& rel) const { return sb_.home() + "/" + rel; }
  std::string lockPath() const { return sb_.statePath() + ".lock"; }

  // The apply command line every test uses (no pull: the checkout is edited
  // in place).
  static std::vector<std::string> applyArgs() { return {"apply", "--configs-only", "--no-pull"}; }

  // Rewrites the repository to produce version v.
  void write(char v) {
    std::string apps;
    for (int a = 0; a < shape_.BulkApps; a++) {
      std::string name = "bulk" + std::to_string(a);
      apps += name + ", ";
      file("apps/" + name + "/app.yaml",
           "configs:\n    - strategy: copy\n      src: files\n      dst: ~/" + name + "\n");
      for (int f = 0; f < shape_.FilesPerApp; f++) {
        file("apps/" + name + "/files/" + bulkRel(f), bulkBody(a, f, v));
      }
    }
    std::string entries;
    for (int e = 0; e < shape_.Entries; e++) {
      entries += "        " + entryName(e) + ":\n            n: " + std::to_string(e) + "\n";
    }
    file("apps/wide/app.yaml",
         "vars:\n    version: " + std::string(1, v) + "\n    entries:\n" + entries +
             "configs:\n    - strategy: template\n      src: entry.tmpl\n"
             "      dst: \"~/wide/{{ .name }}.conf\"\n      for_each:\n          var: entries\n"
             "          key_as: name\n          value_as: entry\n");
    file("apps/wide/entry.tmpl",
         "entry {{ .name }} number {{ .entry.n }} version {{ .version }}\n");
    file("machines/box.yaml", "profile: work\n");
    file("profiles/work.yaml", "applications: [" + apps + "wide]\n");
  }

  // What version v puts below the home directory, by relative path.
  std::map<std::string, std::string> expected(char v) const {
    std::map<std::string, std::string> out;
    for (int a = 0; a < shape_.BulkApps; a++) {
      for (int f = 0; f < shape_.FilesPerApp; f++) {
        out["bulk" + std::to_string(a) + "/" + bulkRel(f)] = bulkBody(a, f, v);
      }
    }
    for (int e = 0; e < shape_.Entries; e++) {
      out["wide/" + entryName(e) + ".conf"] = "entry " + entryName(e) + " number " +
                                              std::to_string(e) + " version " + std::string(1, v) +
                                              "\n";
    }
    return out;
  }

  // The state's files as destination → hash, or nothing when the state file
  // is absent; a state file that does not parse fails the test.
  std::optional<std::map<std::string, std::string>> recordedHashes() const {
    if (!sb_.exists(sb_.statePath())) return std::nullopt;
    nlohmann::json doc = nlohmann::json::parse(sb_.readFile(sb_.statePath()), nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << "state file does not parse";
    std::map<std::string, std::string> out;
    if (doc.is_discarded()) return out;
    for (const auto& [dst, entry] : doc["files"].items()) {
      out[dst] = entry["hash"].get<std::string>();
    }
    return out;
  }

  // The hashes an uninterrupted apply of version v records.
  std::map<std::string, std::string> hashesOf(char v) const {
    std::map<std::string, std::string> out;
    for (const auto& [rel, body] : expected(v)) {
      out[home(rel)] = state::HashBytes(body);
    }
    return out;
  }

  // Applies to completion, checking that the run succeeded and left exactly
  // version v on disk and in the state file.
  void converge(char v) {
    RunResult r = sb_.run(applyArgs());
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Err.find("moved aside"), std::string::npos) << r.Err;
    expectExactly(v);
  }

  void expectExactly(char v) const {
    EXPECT_TRUE(treeOf(sb_.home()) == expected(v)) << "home differs from version " << v;
    auto hashes = recordedHashes();
    ASSERT_TRUE(hashes.has_value());
    EXPECT_TRUE(*hashes == hashesOf(v)) << "state differs from version " << v;
  }

 private:
  // Whole files only: plan may read the repository while it changes.
  void file(const std::string& rel, const std::string& body) {
    std::string staged = sb_.writeFile("staging", body);
    std::string dst = repo() + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(dst).parent_path());
    std::filesystem::rename(staged, dst);
  }
  static std::string bulkRel(int f) {
    return "d" + std::to_string(f % 10) + "/f" + std::to_string(f) + ".txt";
  }
  static std::string bulkBody(int a, int f, char v) {
    // A few KiB each, so that a write is more than one system call's worth.
    std::string line = "app " + std::to_string(a) + " file " + std::to_string(f) + " version " +
                       std::string(1, v) + "\n";
    std::string body;
    while (body.size() < 4096)
      body += line;
    return body;
  }
  static std::string entryName(int e) {
    std::string n = std::to_string(e);
    return "e" + std::string(n.size() < 3 ? 3 - n.size() : 0, '0') + n;
  }

  Sandbox& sb_;
  Shape shape_;
};

}  // namespace vessin::e2e
