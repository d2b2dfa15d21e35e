#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/time.hpp"
#include "core/value.hpp"
#include "dag/graph.hpp"
#include "domain/application.hpp"
#include "engine/host.hpp"
#include "engine/payload.hpp"
#include "fs/applier.hpp"
#include "fs/journal.hpp"
#include "log/logger.hpp"
#include "osinfo/osinfo.hpp"
#include "pathx/pathx.hpp"
#include "pkgmgr/manager.hpp"
#include "run/runner.hpp"
#include "secret/store.hpp"
#include "state/state.hpp"
#include "tmpl/secret_cache.hpp"

namespace vessin::engine {

class DiffRecorder;

// What an engine call reports beyond its error, for callers that ask.
struct ApplyOutcome {
  // The state lock stayed busy for the whole LockWait; nothing ran.
  bool LockBusy = false;
  // Steps were left out because they need a password (unattended runs).
  bool Partial = false;
};

// How one graph run ended, as the summary line reports it.
struct RunSummary {
  std::string Profile;
  bool DryRun = false;
  int64_t Installs = 0;
  int64_t Configs = 0;
  int64_t Changed = 0;
  int64_t Errors = 0;
  int64_t Skipped = 0;  // nodes not run because a node they depend on failed
  int64_t LeftOut = 0;  // steps an unattended run left out
  bool Partial = false;
  bool Success = false;
};

// Follows a run as it goes, for callers that show or report it. The node
// calls come from the graph's threads at once: an observer guards its own
// state. Every call has an empty default.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // The graph is about to run; its nodes in level order.
  virtual void GraphStarted(const std::vector<const dag::Node*>& nodes) { (void)nodes; }
  virtual void NodeStarted(const dag::Node& node) { (void)node; }
  // A node ran: st is its result, secrets taken out of the error.
  virtual void NodeFinished(const dag::Node& node, const core::Status& st) {
    (void)node;
    (void)st;
  }
  // A node did not run because failedID, a node it depends on, failed.
  virtual void NodeSkipped(const dag::Node& node, const std::string& failedID) {
    (void)node;
    (void)failedID;
  }
  // A destination was (or, in a dry run, would be) changed.
  virtual void Changed(const std::string& app, const std::string& path,
                       const std::string& strategy) {
    (void)app;
    (void)path;
    (void)strategy;
  }
  // The graph run and what follows it are over; the summary line comes next.
  virtual void Finished(const RunSummary& summary) { (void)summary; }
};

// The options of one engine call. Commands fill it and pass it by value.
struct ApplyOptions {
  std::string ConfigPath;  // always set: commands resolve the default path first
  std::string Machine;     // empty: the machine named in the user configuration
  bool DryRun = false;
  bool Force = false;
  bool ConfigsOnly = false;
  bool InstallsOnly = false;
  std::vector<std::string> Only;  // replaces the machine's own `only` when non-empty
  std::vector<std::string> Skip;  // replaces the machine's own `skip` when non-empty
  bool NoPull = false;
  // After a failed node, go on with every node that does not depend on one.
  bool KeepGoing = false;
  std::string RenderTo;
  bool NoResolveSecrets = false;
  bool Verbose = false;
  std::string ProfileOverride;
  std::vector<domain::Application> ExtraApps;
  std::function<core::Time()> Clock;  // empty: the host's clock
  engine::Host Host;                  // what the run reaches outside the process through
  // Install scripts that use a secret never run with placeholders: such a
  // run holds them back and, when this is set, adds their applications here.
  // A configs-only run given the set runs those applications' scripts (with
  // real secrets) and nothing else of the installs.
  std::shared_ptr<std::set<std::string>> DeferredScripts;
  // When set, the run's applier reports every change it is asked to make
  // here, and the run's secret cache is handed over once resolved.
  std::shared_ptr<DiffRecorder> Diff;
  // An unattended run (the agent): no step may wait on a person. An install
  // that would ask for a sudo password is skipped with a warning instead, and
  // the run is recorded as partial.
  bool Unattended = false;
  // How long to wait for a state lock another process holds; zero waits as
  // long as it takes. When the wait runs out, the run is skipped with a
  // warning and succeeds, with Outcome->LockBusy set.
  std::chrono::milliseconds LockWait{0};
  // When set, filled with how the run went.
  std::shared_ptr<ApplyOutcome> Outcome;
  // When set, told about the run's nodes and changes as they happen.
  std::shared_ptr<RunObserver> Observer;
};

// One application's merged template variables.
using Vars = core::Value::Map;

// Logs a Vars without showing its contents: "<vars: nil>" or
// "<vars: %d keys, redacted>".
class VarsLog : public log::LogValuer {
 public:
  explicit VarsLog(const Vars* v) : v_(v) {}
  log::AttrValue logValue() const override;

 private:
  const Vars* v_;
};

// The secret stores of a run by provider name.
using Secrets = secret::Stores;

// The counters of one run, updated atomically from the node threads.
struct Stats {
  std::atomic<int64_t> InstallNodes{0};
  std::atomic<int64_t> ConfigNodes{0};
  std::atomic<int64_t> Changed{0};
  std::atomic<int64_t> Errors{0};
};

// One handler of one application.
struct HandlerKey {
  std::string App;
  std::string Name;
  friend bool operator<(const HandlerKey& a, const HandlerKey& b) {
    return a.App != b.App ? a.App < b.App : a.Name < b.Name;
  }
  friend bool operator==(const HandlerKey& a, const HandlerKey& b) {
    return a.App == b.App && a.Name == b.Name;
  }
};

// Everything one engine call shares; owned by the entry point that created it
// and shared by reference with every graph node.
class RunContext {
 public:
  core::Context Ctx = core::Context::background();
  osinfo::OS OS;
  std::string ProfileName;
  std::string RepoRoot;
  std::map<std::string, std::string> AppDirs;
  // Real paths of source directories, for the check that keeps sources inside
  // the repository.
  mutable pathx::RealPathCache RealPaths;
  std::map<std::string, Vars> AppVars;
  std::map<std::string, std::shared_ptr<pkgmgr::PackageManager>> PkgMgrs;
  engine::Secrets Secrets;
  std::shared_ptr<tmpl::SecretCache> SecretCache;  // set by the secrets preflight
  std::unique_ptr<state::Store> State;
  std::shared_ptr<const fs::Applier> FS;
  // What a real apply replaces, kept so that `undo` can put it back; null
  // for dry runs, sandbox renders and with journal_runs: 0.
  std::shared_ptr<fs::Journal> Journal;
  int JournalRuns = 10;     // how many journalled runs to keep
  std::string AgeIdentity;  // the user's age identity file; empty when none is configured
  engine::Stats Stats;
  bool DryRun = false;
  bool Force = false;
  bool ConfigsOnly = false;
  bool InstallsOnly = false;
  bool Placeholders = false;  // secrets are filled with placeholders (--no-resolve-secrets)
  bool Unattended = false;    // see ApplyOptions
  // Steps an unattended run left out; any makes the run partial.
  std::atomic<int64_t> LeftOut{0};
  std::shared_ptr<std::set<std::string>> DeferredScripts;  // see ApplyOptions
  std::function<core::Time()> Clock;
  log::Logger Logger;
  std::map<std::string, std::map<std::string, domain::Handler>> Handlers;
  run::Runner* Runner = nullptr;  // null: the real process runner
  // The applications --only/--skip narrowed the run to; unset when the run
  // acts on the machine's whole selection. Orphans are only looked for among
  // the files of these.
  std::optional<std::set<std::string>> Narrowed;
  std::shared_ptr<RunObserver> Observer;  // see ApplyOptions

  // Counts a destination the run changed (or would change) and tells the observer.
  void NoteChanged(const std::string& app, const std::string& dst, const std::string& strategy);

  // Records that this run handled the destination.
  void MarkTouched(const std::string& dst);
  // Queues a handler of an application, at most once per run.
  void Notify(const std::string& app, const std::string& handler);
  // Runs the handlers still pending from earlier runs (those of applications
  // this run selected), then the ones queued in this run, each once, one
  // after another. Every handler that fails, and every one left unfired by
  // an interrupt, stays pending in the state; a handler this run's
  // applications no longer define is dropped with a warning. Returns the
  // first handler failure. A dry run only logs and leaves the state alone.
  core::Status FireHandlers(const core::Context& ctx);
  // After a failed or cancelled graph run: the handlers queued in this run
  // join the pending ones in the state, to fire on the next run that gets
  // that far.
  void KeepPendingHandlers();
  // Recorded destinations this run did not handle, sorted; with Narrowed,
  // only those of the narrowed applications.
  std::vector<std::string> Orphans();
  // Whether sudo would have to ask for a password: `sudo -n true` fails.
  // Asked once per run, on first need.
  bool SudoNeedsPassword(const core::Context& ctx);

 private:
  std::vector<HandlerKey> takeQueue();
  const domain::Handler* findHandler(const HandlerKey& key) const;
  // Runs one handler; its failure, logged and counted, comes back wrapped.
  core::Status runHandler(const core::Context& ctx, const HandlerKey& key);

  std::mutex touchMu_;
  std::optional<std::set<std::string>> touched_;
  std::mutex handlerMu_;
  std::vector<HandlerKey> pendingHandlers_;
  std::optional<std::set<HandlerKey>> firedSeen_;
  std::mutex sudoMu_;
  std::optional<bool> sudoNeedsPassword_;
};

}  // namespace vessin::engine
