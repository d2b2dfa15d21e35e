#include "engine/types.hpp"

#include <fmt/format.h>

#include <utility>

namespace vessin::engine {

log::AttrValue VarsLog::logValue() const {
  if (v_ == nullptr) return std::string("<vars: nil>");
  return fmt::format("<vars: {} keys, redacted>", v_->size());
}

void RunContext::MarkTouched(const std::string& dst) {
  std::lock_guard<std::mutex> lock(touchMu);
  if (!touched) touched.emplace();
  touched->insert(dst);
}

void RunContext::Notify(const std::string& app, const std::string& handler) {
  std::lock_guard<std::mutex> lock(handlerMu);
  if (!firedSeen) firedSeen.emplace();
  handlerKey key{app, handler};
  if (!firedSeen->insert(key).second) return;
  pendingHandlers.push_back(std::move(key));
}

void RunContext::FireHandlers(const core::Context& ctx) {
  std::vector<handlerKey> pending;
  {
    std::lock_guard<std::mutex> lock(handlerMu);
    pending.swap(pendingHandlers);
  }
  for (const handlerKey& key : pending) {
    const domain::Handler* handler = nullptr;
    if (auto app = Handlers.find(key.App); app != Handlers.end()) {
      if (auto h = app->second.find(key.Name); h != app->second.end()) handler = &h->second;
    }
    if (handler == nullptr) {
      Logger.warn("handler not found", {{"app", key.App}, {"name", key.Name}});
      continue;
    }
    Logger.info("handler fired", {{"app", key.App}, {"name", key.Name}});
    if (DryRun) continue;
    run::Options opts;
    opts.Name = "sh";
    opts.Args = {"-c", handler->Run};
    auto [res, st] = run::orDefault(Runner).Run(ctx, opts);
    if (!st) {
      Logger.warn("handler failed", {{"app", key.App}, {"name", key.Name}, {"err", st.error()}});
    }
  }
}

std::vector<std::string> RunContext::Orphans() {
  std::lock_guard<std::mutex> lock(touchMu);
  std::vector<std::string> out;
  if (!State) return out;
  // Files() is a sorted map, so the result comes out sorted.
  for (const auto& [dst, entry] : State->Files()) {
    if (!touched || touched->count(dst) == 0) out.push_back(dst);
  }
  return out;
}

}  // namespace vessin::engine
