// Parsing and executing a template against a fixed set of variables and data.
// Each input gets a deadline, so that a template that loops within the step
// bound ends as an error instead of stalling the fuzzer. One watchdog thread
// enforces it: a timer thread per input would cost more than the render.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "support/fuzz_support.hpp"
#include "tmpl/engine.hpp"

using namespace vessin;

static core::Value::Map variables() {
  core::Value::Map user{{"name", "ada"}, {"email", "ada@example.test"}, {"uid", 1000}};
  core::Value::Map vars{
      {"user", user},
      {"editor", "vim"},
      {"ports", core::Value::List{22, 80, 443}},
      {"ratio", 0.25},
      {"enabled", true},
      {"nothing", nullptr},
      {"big", uint64_t{18446744073709551615u}},
      {"token",
       core::Value::Map{{"secret", core::Value::Map{{"provider", "env"}, {"ref", "HOME"}}}}}};
  return vars;
}

static core::Value::Map data() {
  return {{"DagIndex", 3},
          {"key", "alpha"},
          {"value", core::Value::Map{{"path", "~/a.conf"}, {"mode", "0644"}}},
          {"items", core::Value::List{"x", "y", core::Value::List{1, 2}}}};
}

// Cancels the input that has run for longer than two seconds.
class Watchdog {
 public:
  Watchdog() {
    std::thread([this] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(mu_);
        if (current_ && std::chrono::steady_clock::now() - started_ > std::chrono::seconds(2)) {
          current_->cancel();
          current_.reset();
        }
      }
    }).detach();
  }
  core::Context Start() {
    std::lock_guard lock(mu_);
    current_ = core::Context::background().withCancel();
    started_ = std::chrono::steady_clock::now();
    return *current_;
  }
  void Stop() {
    std::lock_guard lock(mu_);
    current_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<core::Context> current_;
  std::chrono::steady_clock::time_point started_;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  static const core::Value::Map vars = variables();
  static const core::Value::Map dot = data();
  static auto* watchdog = new Watchdog();
  tmpl::Engine engine;
  engine.Vars = vars;
  engine.OS = {"debian", "12", "bookworm", "amd64"};
  // Widths and precisions up to a million make megabytes from a few bytes of
  // input; under the sanitizers that costs seconds and finds nothing new.
  engine.Limits.MaxOutput = std::size_t(1) << 20;
  engine.Ctx = watchdog->Start();
  (void)engine.Render("fuzz.tmpl", fuzz::asText(input, size), &dot);
  watchdog->Stop();
  return 0;
}
