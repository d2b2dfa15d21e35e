#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "log/console.hpp"
#include "pkgmgr/manager.hpp"
#include "run/runner.hpp"
#include "support/recording_runner.hpp"

namespace vessin::pkgmgr::testsupport {

// One recorded command with everything the managers decide about it.
struct Cmd {
  std::string name;
  std::vector<std::string> args;
  int stdinMode = run::StdinNone;
  std::vector<std::string> env;
  bool stream = false;
  std::string prefix;

  bool operator==(const Cmd& o) const {
    return name == o.name && args == o.args && stdinMode == o.stdinMode && env == o.env &&
           stream == o.stream && prefix == o.prefix;
  }
  friend std::ostream& operator<<(std::ostream& os, const Cmd& c) {
    os << c.name;
    for (const auto& a : c.args)
      os << ' ' << core::quote(a);
    return os << " stdin=" << c.stdinMode << " env=" << core::formatList(c.env)
              << " stream=" << c.stream << " prefix=" << core::quote(c.prefix);
  }
};

inline std::vector<Cmd> recorded(const std::vector<run::Options>& calls) {
  std::vector<Cmd> out;
  for (const auto& o : calls)
    out.push_back({o.Name, o.Args, static_cast<int>(o.Stdin), o.Env, o.Stream, o.StreamPrefix});
  return out;
}

// A responder for RecordingRunner that fails exactly the listed command
// lines ("name arg arg") with "name: exit 1: <stderr>" and lets the rest succeed.
inline std::function<std::optional<testing::RecordingRunner::Answer>(const run::Options&)> failing(
    std::map<std::string, std::string> stderrByLine) {
  return [m = std::move(stderrByLine)](
             const run::Options& o) -> std::optional<testing::RecordingRunner::Answer> {
    std::string line = o.Name;
    for (const auto& a : o.Args)
      line += " " + a;
    auto it = m.find(line);
    if (it == m.end()) return testing::RecordingRunner::Answer{};
    testing::RecordingRunner::Answer a;
    a.result.Code = 1;
    a.result.Stderr = it->second;
    a.error = o.Name + ": exit 1: " + it->second;
    return a;
  };
}

// Every log line (uncoloured, debug and up) without its "[vessin] " tag.
struct LogCapture {
  std::vector<std::string> lines;
  log::Logger logger() {
    return log::Logger(log::newHandler(
        [this](std::string_view line) {
          std::string l(line);
          if (l.rfind("[vessin] ", 0) == 0) l.erase(0, 9);
          if (!l.empty() && l.back() == '\n') l.pop_back();
          lines.push_back(l);
          return core::ok();
        },
        log::kDebug, false));
  }
};

// Host queries that answer from fixed sets and never look at this machine.
struct FakeHost {
  uid_t uid = 1000;
  std::set<std::string> onPath;              // executable names found on PATH
  std::set<std::string> existing;            // paths that exist
  std::map<std::string, std::string> files;  // readable files
  bool macOS = false;

  HostQueries queries() const {
    HostQueries h;
    h.uid = [u = uid] { return u; };
    h.lookPath = [p = onPath](const std::string& name) -> core::Result<std::string> {
      if (p.count(name) == 0) return core::Error("not found", core::ErrorKind::NotExist);
      return "/usr/bin/" + name;
    };
    h.pathExists = [e = existing](const std::string& path) { return e.count(path) > 0; };
    h.readFile = [f = files](const std::string& path) -> core::Result<std::string> {
      auto it = f.find(path);
      if (it == f.end()) return core::Error("open " + path + ": no such file or directory");
      return it->second;
    };
    h.macOS = [m = macOS] { return m; };
    return h;
  }
};

}  // namespace vessin::pkgmgr::testsupport
