#include "run/sudo_keepalive.hpp"

#include <algorithm>
#include <memory>
#include <thread>

#include "run/process.hpp"

namespace vessin::run {

namespace {

using Clock = std::chrono::steady_clock;

core::Status prime(const core::Context& ctx, const std::string& sudo) {
  if (auto e = ctx.err()) return core::wrap(*e, "sudo");
  ChildSpec child;
  child.Path = sudo;
  child.Argv = {"sudo", "-v"};
  // The password prompt needs the terminal: our standard streams, and our
  // process group so that reading the terminal is allowed.
  child.StdinTerminal = true;
  child.CaptureOutput = false;
  auto exit = runChild(ctx, child, nullptr);
  if (!exit) return core::wrap(exit.error(), "sudo");
  if (!exit->Exited || exit->Code != 0) {
    return exitError(ctx, "sudo", exit->Exited ? exit->Code : -1, "", exit->Killed);
  }
  return core::ok();
}

void refreshLoop(const core::Context& loop, const std::string& sudo,
                 std::chrono::nanoseconds period) {
  OS os;
  Options refresh;
  refresh.Name = sudo;
  refresh.Args = {"-n", "true"};
  auto next = Clock::now() + period;
  while (!loop.waitFor(std::max<Clock::duration>(next - Clock::now(), Clock::duration::zero()))) {
    // Not bound to the run: a refresh under way finishes even when the run is
    // cancelled; its outcome does not matter.
    (void)os.Run(core::Context::background(), refresh);
    next += period;
    if (next <= Clock::now()) next = Clock::now() + period;
  }
}

// The background refresher; stopping it (or dropping the last reference)
// ends the loop and waits for the thread.
class Refresher {
 public:
  Refresher(const core::Context& ctx, const std::string& sudo, std::chrono::nanoseconds period)
      : loop_(ctx.withCancel()), thread_(refreshLoop, loop_, sudo, period) {}
  ~Refresher() { stop(); }
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    loop_.cancel();
    thread_.join();
  }

 private:
  core::Context loop_;
  std::thread thread_;
};

}  // namespace

std::function<void()> SudoKeepalive(const core::Context& ctx, const log::Logger& logger,
                                    const SudoHooks& hooks) {
  auto nothing = [] {};
  if (hooks.Uid() == 0) return nothing;
  auto sudo = hooks.LookPath("sudo");
  if (!sudo) return nothing;
  if (core::Status st = prime(ctx, *sudo); !st) {
    logger.warn("sudo keepalive prime failed", {{"err", st.error()}});
    return nothing;
  }
  logger.debug("sudo keepalive started");
  auto refresher = std::make_shared<Refresher>(ctx, *sudo, hooks.Period);
  return [refresher] { refresher->stop(); };
}

}  // namespace vessin::run
