// Parsing and executing a template against a fixed set of variables and data.
// Each input gets a deadline, so that a template that loops within the step
// bound ends as an error instead of stalling the fuzzer.
#include <chrono>
#include <cstddef>
#include <cstdint>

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  static const core::Value::Map vars = variables();
  static const core::Value::Map dot = data();
  tmpl::Engine engine;
  engine.Vars = vars;
  engine.OS = {"debian", "12", "bookworm", "amd64"};
  engine.Ctx = core::Context::background().withTimeout(std::chrono::seconds(2));
  (void)engine.Render("fuzz.tmpl", fuzz::asText(input, size), &dot);
  engine.Ctx.cancel();
  return 0;
}
