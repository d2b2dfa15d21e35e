/*
 * Keeps the bookkeeping the nodes of a run share: destinations touched, changes counted, handlers
 * queued and the answer of the sudo probe. Nodes report here while the graph runs, so the sets and
 * the queue are guarded by mutexes. Afterwards FireHandlers or KeepPendingHandlers drains the
 * queue and merges it with the handlers the state still holds as pending. Orphans then compares
 * the touched destinations with the recorded files.
 */
#include "engine/types.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/format.hpp"
#include "domain/application.hpp"

namespace vessin::engine {

// Only the size is logged, so two variables give "<vars: 2 keys, redacted>". An empty map prints 0
// keys and stays distinct from a null one.
log::AttrValue VarsLog::logValue() const {
  if (v_ == nullptr) return std::string("<vars: nil>");
  return fmt::format("<vars: {} keys, redacted>", v_->size());
}

void RunContext::MarkTouched(const std::string& dst) {
  std::lock_guard<std::mutex> lock(touchMu_);
  // Orphans reads a missing set as nothing touched.
  if (!touched_) touched_.emplace();
  touched_->insert(dst);
}

void RunContext::NoteChanged(const std::string& app, const std::string& dst,
                             const std::string& strategy) {
  Stats.Changed++;
  // No lock is held here, so an observer must cope with calls from nodes running in parallel.
  if (Observer) Observer->Changed(app, dst, strategy);
}

// Queues a handler once per run, in order of first notice: a, b, a leaves a, b. takeQueue does not
// clear firedSeen_, so a handler already drained is not queued again.
void RunContext::Notify(const std::string& app, const std::string& handler) {
  std::lock_guard<std::mutex> lock(handlerMu_);
  if (!firedSeen_) firedSeen_.emplace();
  HandlerKey key{app, handler};
  if (!firedSeen_->insert(key).second) return;
  pendingHandlers_.push_back(std::move(key));
}

namespace {

// A linear search keeps the order of the list, which is the order handlers fire in.
void appendUnique(std::vector<HandlerKey>& list, const HandlerKey& key) {
  for (const HandlerKey& k : list) {
    if (k == key) return;
  }
  list.push_back(key);
}

std::vector<HandlerKey> pendingInState(const state::Store* store) {
  std::vector<HandlerKey> out;
  if (store == nullptr) return out;
  for (const auto& p : store->PendingHandlers())
    appendUnique(out, HandlerKey{p.App, p.Name});
  return out;
}

std::vector<state::PendingHandler> forState(const std::vector<HandlerKey>& keys) {
  std::vector<state::PendingHandler> out;
  out.reserve(keys.size());
  for (const HandlerKey& k : keys)
    out.push_back(state::PendingHandler{k.App, k.Name});
  return out;
}

}  // namespace

// The swap keeps the lock short: handlers run later without handlerMu_ held.
std::vector<HandlerKey> RunContext::takeQueue() {
  std::lock_guard<std::mutex> lock(handlerMu_);
  std::vector<HandlerKey> pending;
  pending.swap(pendingHandlers_);
  return pending;
}

// The result points into Handlers and is valid only while that map is left unchanged.
const domain::Handler* RunContext::findHandler(const HandlerKey& key) const {
  auto app = Handlers.find(key.App);
  if (app == Handlers.end()) return nullptr;
  auto h = app->second.find(key.Name);
  return h == app->second.end() ? nullptr : &h->second;
}

core::Status RunContext::runHandler(const core::Context& ctx, const HandlerKey& key) {
  const domain::Handler* handler = findHandler(key);
  // A handler that no longer exists counts as done; an error here would make FireHandlers keep it
  // pending for every later run.
  if (handler == nullptr) {
    Logger.warn("handler not found", {{"app", key.App}, {"name", key.Name}});
    return core::ok();
  }
  Logger.info("handler fired", {{"app", key.App}, {"name", key.Name}});
  if (DryRun) return core::ok();
  run::Options opts;
  opts.Name = "sh";
  opts.Args = {"-c", handler->Run};
  auto [res, st] = run::orDefault(Runner).Run(ctx, opts);
  if (st) return core::ok();
  Logger.warn("handler failed", {{"app", key.App}, {"name", key.Name}, {"err", st.error()}});
  Stats.Errors++;
  return core::wrapf(st.error(), "handler {} of app {} failed", core::quote(key.Name),
                     core::quote(key.App));
}

// With -n sudo fails instead of prompting, and any failure of the probe counts as needing a
// password. The lock is held during the probe, so parallel callers wait for one shared answer.
bool RunContext::SudoNeedsPassword(const core::Context& ctx) {
  std::lock_guard lock(sudoMu_);
  if (!sudoNeedsPassword_) {
    run::Options opts;
    opts.Name = "sudo";
    opts.Args = {"-n", "true"};
    auto [res, st] = run::orDefault(Runner).Run(ctx, opts);
    sudoNeedsPassword_ = !st.has_value();
    if (!st) Logger.debug("sudo -n true failed", {{"err", st.error()}});
  }
  return *sudoNeedsPassword_;
}

// Fires older pending handlers first, then this run's own, each once. If the state holds a/x and
// b/y, the run covers only a, and its nodes queued a/x and a/z, then a/x and a/z fire and b/y
// stays pending.
core::Status RunContext::FireHandlers(const core::Context& ctx) {
  std::vector<HandlerKey> own = takeQueue();
  // Pending handlers of applications outside this run wait for a run that
  // selects them.
  std::vector<HandlerKey> stillPending, order;
  for (const HandlerKey& key : pendingInState(State.get())) {
    if (AppDirs.count(key.App) == 0 && Handlers.count(key.App) == 0) {
      stillPending.push_back(key);
    } else {
      appendUnique(order, key);
    }
  }
  for (const HandlerKey& key : own)
    appendUnique(order, key);
  std::optional<core::Error> failed;
  for (std::size_t i = 0; i < order.size(); i++) {
    if (ctx.done()) {
      // An interrupt before index 1 of three handlers keeps the second and third pending.
      stillPending.insert(stillPending.end(), order.begin() + static_cast<std::ptrdiff_t>(i),
                          order.end());
      break;
    }
    if (core::Status st = runHandler(ctx, order[i]); !st) {
      // A failed handler is kept for the next run and does not stop the ones after it; the first
      // error is the one returned.
      stillPending.push_back(order[i]);
      if (!failed) failed = st.error();
    }
  }
  // The list is set anew, so handlers that succeeded drop out of it. reconcileLocked saves the
  // state afterwards.
  if (!DryRun && State) State->SetPendingHandlers(forState(stillPending));
  if (failed) return *failed;
  return core::ok();
}

// Adds this run's queued handlers behind the recorded ones without firing any, so a later run can
// fire them. The queue is emptied even when nothing is stored.
void RunContext::KeepPendingHandlers() {
  std::vector<HandlerKey> own = takeQueue();
  if (DryRun || !State) return;
  std::vector<HandlerKey> pending = pendingInState(State.get());
  for (const HandlerKey& key : own)
    appendUnique(pending, key);
  State->SetPendingHandlers(forState(pending));
}

std::vector<std::string> RunContext::Orphans() {
  std::lock_guard<std::mutex> lock(touchMu_);
  std::vector<std::string> out;
  if (!State) return out;
  // Files() is a sorted map, so the result comes out sorted.
  for (const auto& [dst, entry] : State->Files()) {
    // The nodes of applications left out of a narrowed run never ran, so their files being
    // untouched says nothing about them.
    if (Narrowed && Narrowed->count(entry.SourceApp) == 0) continue;
    // A create-once file is the user's, a file with owned keys the application's.
    if (entry.Seeded || entry.Strategy == domain::StrategyMerge) continue;
    if (!touched_ || touched_->count(dst) == 0) out.push_back(dst);
  }
  return out;
}

}  // namespace vessin::engine
