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
  std::string Name;
  std::vector<std::string> Args;
  int StdinMode = run::StdinNone;
  std::vector<std::string> Env;
  bool Stream = false;
  std::string Prefix;

  bool operator==(const Cmd& o) const {
    return Name == o.Name && Args == o.Args && StdinMode == o.StdinMode && Env == o.Env &&
           Stream == o.Stream && Prefix == o.Prefix;
  }
  friend std::ostream& operator<<(std::ostream& os, const Cmd& c) {
    os << c.Name;
    for (const auto& a : c.Args)
      os << ' ' << core::quote(a);
    return os << " stdin=" << c.StdinMode << " env=" << core::formatList(c.Env)
              << " stream=" << c.Stream << " prefix=" << core::quote(c.Prefix);
  }
};

inline std::vector<Cmd> recorded(const std::vector<run::Options>& calls) {
  std::vector<Cmd> out;
  out.reserve(calls.size());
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
    a.Result.Code = 1;
    a.Result.Stderr = it->second;
    a.Error = o.Name + ": exit 1: " + it->second;
    return a;
  };
}

// Every log line (uncoloured, debug and up) without its "[vessin] " tag.
struct LogCapture {
  std::vector<std::string> Lines;
  log::Logger logger() {
    return log::Logger(log::newHandler(
        [this](std::string_view line) {
          std::string l(line);
          if (l.rfind("[vessin] ", 0) == 0) l.erase(0, 9);
          if (!l.empty() && l.back() == '\n') l.pop_back();
          Lines.push_back(l);
          return core::ok();
        },
        log::kDebug, false));
  }
};

// Host queries that answer from fixed sets and never look at this machine.
struct FakeHost {
  uid_t Uid = 1000;
  std::set<std::string> OnPath;              // executable names found on PATH
  std::set<std::string> Existing;            // paths that exist
  std::map<std::string, std::string> Files;  // readable files
  bool MacOs = false;

  HostQueries queries() const {
    HostQueries h;
    h.Uid = [u = Uid] { return u; };
    h.LookPath = [p = OnPath](const std::string& name) -> core::Result<std::string> {
      if (p.count(name) == 0) return core::Error("not found", core::ErrorKind::NotExist);
      return "/usr/bin/" + name;
    };
    h.PathExists = [e = Existing](const std::string& path) { return e.count(path) > 0; };
    h.ReadFile = [f = Files](const std::string& path) -> core::Result<std::string> {
      auto it = f.find(path);
      if (it == f.end()) return core::Error("open " + path + ": no such file or directory");
      return it->second;
    };
    h.MacOs = [m = MacOs] { return m; };
    return h;
  }
};

}  // namespace vessin::pkgmgr::testsupport
