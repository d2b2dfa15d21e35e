#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "dag/graph.hpp"
#include "engine/types.hpp"
#include "fs/applier.hpp"
#include "log/console.hpp"
#include "state/state.hpp"
#include "support/recording_runner.hpp"
#include "support/temp_dir.hpp"

namespace vessin::engine::testsupport {

// Every line a logger wrote, uncoloured, debug level included.
class LogLines {
 public:
  log::Logger logger() {
    return log::Logger(log::newHandler(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.emplace_back(line);
          return core::ok();
        },
        log::kDebug, false));
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The lines that contain text.
  std::vector<std::string> matching(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines())
      out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A run context over a temporary world: an application directory "app" in
// repo/, a home directory, a state store (not locked) and a real or dry-run
// applier, with a fixed clock.
struct RunWorld {
  testing::TempDir Dir;
  LogLines Log;
  testing::RecordingRunner Runner;
  std::unique_ptr<RunContext> Run;
  core::Time Clock = core::fromUnix(1765000000, 0);

  explicit RunWorld(bool dryRun = false, bool force = false) { reset(dryRun, force); }

  std::string repo(const std::string& rel = "") const { return Dir / ("repo/app/" + rel); }
  std::string home(const std::string& rel = "") const { return Dir / ("home/" + rel); }
  std::string statePath() const { return Dir / "state/state.json"; }

  // A fresh run context (as the next apply would make) over the same files and
  // the state as saved; the previous one is saved first.
  void reset(bool dryRun = false, bool force = false) {
    if (Run) (void)Run->State->Save();
    Run = std::make_unique<RunContext>();
    auto store = state::Load(statePath());
    Run->State = std::move(*store);
    Run->AppDirs["app"] = Dir / "repo/app";
    Run->DryRun = dryRun;
    Run->Force = force;
    Run->Logger = Log.logger();
    Run->Runner = &Runner;
    Run->Clock = [this] { return Clock; };
    if (dryRun) {
      Run->FS = std::make_shared<fs::DryRunApplier>(Run->Logger, Run->Clock);
    } else {
      Run->FS = std::make_shared<fs::RealApplier>(Run->Logger, force, Run->Clock);
    }
  }
};

// A config node of application "app" for the item.
inline dag::Node configNode(const std::string& id, domain::ConfigItem item,
                            core::Value::Map bindings = {}, int dagIndex = 0) {
  dag::Node n;
  n.ID = id;
  n.AppName = "app";
  n.Kind = dag::NodeKind::Config;
  n.Payload = ConfigPayload{std::move(item), std::move(bindings)};
  n.DagIndex = dagIndex;
  return n;
}

inline domain::ConfigItem item(const std::string& strategy, const std::string& src,
                               const std::string& dst, const std::string& mode = "") {
  domain::ConfigItem i;
  i.Strategy = strategy;
  i.Src = src;
  i.Dst = dst;
  i.Mode = mode;
  return i;
}

}  // namespace vessin::engine::testsupport
