/*
 * Exercises secret lookup, variable merging, template functions, limits and error texts by
 * rendering short templates and comparing whole results. The fixture wires one Engine to a
 * counting fake store and a cache, so a test sets Vars, renders, then reads the store's call count
 * and the cache to learn which path a secret took. A lookup goes to the cache first, then to the
 * provider's store, and a successful answer ends up in the cache. The SecretCache tests use the
 * cache by itself, and the thread tests rely on it being shared between engine copies.
 */
#include "tmpl/engine.hpp"

#include <gtest/gtest.h>
#include <cstdlib>

#include <atomic>
#include <thread>
#include <vector>

namespace vessin::tmpl {
namespace {

using core::Value;

// A store that counts its calls and answers with a fixed value or error.
class FakeStore : public secret::SecretStore {
 public:
  domain::InstallBlock BootstrapInstall(const osinfo::OS&) const override { return {}; }
  core::Result<std::string> Get(const core::Context&, const std::string& ref,
                                const secret::Options& opts) const override {
    // Counted before the failure check, so a failing lookup raises the count too.
    Calls++;
    // Returns a copy and leaves Fail set, so every later call fails as well until a test resets
    // it.
    if (Fail) return *Fail;
    // The answer carries both inputs, so a test can tell from the text what was asked for: ref "r"
    // with no account gives "value-of-r@", and with account "work" it gives "value-of-r@work".
    return "value-of-" + ref + "@" + opts.Account;
  }
  std::string Name() const override { return "fake"; }

  // Mutable because Get is const, and atomic because ConcurrentRendersShareTheCache may enter Get
  // from several threads at once.
  mutable std::atomic<int> Calls{0};
  // Empty means lookups succeed. It has no lock, so set it before rendering starts.
  std::optional<core::Error> Fail;
};

// Builds the nested shape that resolve accepts, {"secret": {"provider": ..., "ref": ...}}. An
// empty account leaves the key out instead of storing empty text, so these tests cover the missing
// key.
Value SecretRef(const std::string& provider, const std::string& ref, const std::string& account) {
  Value::Map s{{"provider", Value(provider)}, {"ref", Value(ref)}};
  if (!account.empty()) s["account"] = Value(account);
  return Value(Value::Map{{"secret", Value(std::move(s))}});
}

class EngineTest : public ::testing::Test {
 protected:
  // The engine gets plain pointers to stores_ and cache_, so both must outlive its use. Declaring
  // e_ last makes it the first of them to be destroyed.
  void SetUp() override {
    stores_["fake"] = store_;
    e_.Secrets = &stores_;
    e_.Cache = &cache_;
    e_.OS = osinfo::OS{"ubuntu", "22.04", "jammy", "arm64"};
  }
  core::Result<std::string> render(std::string_view text, const Value::Map* data = nullptr) {
    return e_.Render("t.tmpl", text, data);
  }

  // Owned jointly with stores_, so a test can change Fail or read Calls here on the same object
  // that the engine reaches through the map.
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  secret::Stores stores_;
  SecretCache cache_;
  Engine e_;
};

TEST(SecretCacheTest, KeysAreExactTriples) {
  SecretCache c;
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_FALSE(c.Get("env", "HOME", ""));
  c.Set("env", "HOME", "", "a");
  c.Set("env", "HOME", "work", "b");
  // Same triple as the first Set, so it replaces "a" with "c" and the length stays at two. The
  // "work" entry differs only in its account and keeps "b".
  c.Set("env", "HOME", "", "c");
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_EQ(c.Get("env", "HOME", ""), "c");
  EXPECT_EQ(c.Get("env", "HOME", "work"), "b");
  EXPECT_FALSE(c.Get("1password", "HOME", ""));
}

// One cached value is the start of another, so the longer one has to be replaced first: taking
// "abc" out of "abcdef" first would leave "[redacted]def" and show part of the longer value.
TEST(SecretCacheTest, RedactTakesOutEveryValue) {
  SecretCache c;
  EXPECT_EQ(c.Redact("nothing cached"), "nothing cached");
  c.Set("env", "A", "", "abc");
  c.Set("env", "B", "", "abcdef");
  // An empty value matches at every position of a text, so Redact has to pass over it.
  c.Set("env", "C", "", "");
  EXPECT_EQ(c.Redact("x abcdef y abc abcabc"), "x [redacted] y [redacted] [redacted][redacted]");
  EXPECT_EQ(c.Redact(""), "");
}

TEST(SecretCacheTest, SafeFromManyThreads) {
  SecretCache c;
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 500; i++) {
        c.Set("p", std::to_string(i), std::to_string(t % 2), "v");
        (void)c.Get("p", std::to_string(i), "0");
        (void)c.Len();
      }
    });
  }
  for (auto& th : threads)
    th.join();
  // Each thread writes 500 refs under account "0" or "1", chosen by t % 2. The 4000 writes
  // therefore meet on 500 * 2 = 1000 distinct triples.
  EXPECT_EQ(c.Len(), 1000u);
}

// Only an opening "{{" starts an action, so a stray "}}", single braces and CRLF come through
// untouched. The "<failed>" fallback keeps a failed render from passing as the empty text.
TEST_F(EngineTest, TextWithoutActionsRendersItself) {
  for (const char* text : {"", "plain\n", "a }} b {x}\r\n"}) {
    EXPECT_EQ(render(text).value_or("<failed>"), text);
  }
}

TEST_F(EngineTest, DataWinsOverVars) {
  e_.Vars = Value::Map{{"a", Value("var")},
                       {"b", Value("var")},
                       {"m", Value(Value::Map{{"x", Value(1)}, {"y", Value(2)}})}};
  Value::Map data{{"b", Value("data")}, {"m", Value(Value::Map{{"y", Value(3)}})}};
  // Nested maps are merged key by key: m keeps x:1 from Vars and takes y:3 from data, where
  // replacing the whole map would print map[y:3].
  EXPECT_EQ(render("{{.a}} {{.b}} {{.m}}", &data).value_or("<failed>"), "var data map[x:1 y:3]");
  // Rendering again without data shows that the merge did not write into e_.Vars.
  EXPECT_EQ(render("{{.b}}").value_or("<failed>"), "var");
}

// The argument is evaluated before the function runs, so neither default nor or can rescue a
// missing key. The column differs between the cases, so only the message up to the line number and
// the reason are compared.
TEST_F(EngineTest, MissingKeysFail) {
  e_.Vars = Value::Map{{"user", Value(Value::Map{})}};
  for (const char* text : {"{{ .nope }}", "{{ .nope | default \"x\" }}", "{{ .user.nope }}",
                           "{{ if .nope }}{{ end }}", "{{ or .nope \"x\" }}"}) {
    core::Result<std::string> out = render(text);
    ASSERT_FALSE(out) << text;
    EXPECT_EQ(out.error().message().rfind("execute t.tmpl: template: t.tmpl:1:", 0), 0u);
    EXPECT_NE(out.error().message().find("map has no entry for key \"nope\""), std::string::npos)
        << out.error().message();
  }
}

// Zero, false, an empty list and a lone space count as real values and pass through default
// unchanged.
TEST_F(EngineTest, DefaultReplacesOnlyNullAndEmptyText) {
  e_.Vars = Value::Map{{"null", Value()},    {"empty", Value("")},           {"zero", Value(0)},
                       {"no", Value(false)}, {"list", Value(Value::List{})}, {"blank", Value(" ")}};
  struct Case {
    const char* Key;
    const char* Want;
  } cases[] = {{"null", "fb"},  {"empty", "fb"}, {"zero", "0"},
               {"no", "false"}, {"list", "[]"},  {"blank", " "}};
  for (const Case& c : cases) {
    std::string text = std::string("{{ .") + c.Key + " | default \"fb\" }}";
    EXPECT_EQ(render(text).value_or("<failed>"), c.Want) << c.Key;
  }
  // Unlike .absent, index on a map without the key yields no value instead of an error, so default
  // gets to supply 7.
  EXPECT_EQ(
      render("{{ default \"fb\" nil }}|{{ index . \"absent\" | default 7 }}").value_or("<failed>"),
      "fb|7");
}

TEST_F(EngineTest, HostAndEnvironmentFunctions) {
  ::setenv("VESSIN_TT_ENGINE_SET", "a b", 1);
  ::setenv("VESSIN_TT_ENGINE_EMPTY", "", 1);
  ::unsetenv("VESSIN_TT_ENGINE_UNSET");
  EXPECT_EQ(render("{{ osFamily }}/{{ codename }}/{{ arch }}").value_or("<failed>"),
            "ubuntu/jammy/arm64");
  // An unset variable renders like an empty one. The brackets make the empty results visible.
  EXPECT_EQ(
      render(
          R"([{{ env "VESSIN_TT_ENGINE_SET" }}][{{ env "VESSIN_TT_ENGINE_EMPTY" }}][{{ env "VESSIN_TT_ENGINE_UNSET" }}])")
          .value_or("<failed>"),
      "[a b][][]");
  ::unsetenv("VESSIN_TT_ENGINE_SET");
  ::unsetenv("VESSIN_TT_ENGINE_EMPTY");
}

TEST_F(EngineTest, ResolveFetchesOnceAndCaches) {
  e_.Vars = Value::Map{{"plain", Value("text")}, {"ref", SecretRef("fake", "op://a/b", "work")}};
  EXPECT_EQ(
      render("{{ resolve .plain }}|{{ .ref | resolve }}|{{ resolve .ref }}").value_or("<failed>"),
      "text|value-of-op://a/b@work|value-of-op://a/b@work");
  // The two uses of .ref share one fetch, and plain text goes through resolve without reaching the
  // store.
  EXPECT_EQ(store_->Calls, 1);
  EXPECT_EQ(cache_.Get("fake", "op://a/b", "work"), "value-of-op://a/b@work");
}

TEST_F(EngineTest, ResolveUsesTheCacheBeforeTheStore) {
  store_->Fail = core::Error("must not be called");
  cache_.Set("fake", "r", "", "cached");
  cache_.Set("nowhere", "r", "", "cached-unknown");
  // No store is registered as "nowhere", so .b can resolve only if the cache is asked before the
  // provider is looked up.
  e_.Vars = Value::Map{{"a", SecretRef("fake", "r", "")}, {"b", SecretRef("nowhere", "r", "")}};
  EXPECT_EQ(render("{{ resolve .a }} {{ resolve .b }}").value_or("<failed>"),
            "cached cached-unknown");
  EXPECT_EQ(store_->Calls, 0);
}

TEST_F(EngineTest, ResolveFailures) {
  // Inserted out of order, while the expected message lists the keys sorted as [alpha zeta].
  Value::Map noSecret{{"zeta", Value(1)}, {"alpha", Value(2)}};
  Value::Map numProvider{
      {"secret", Value(Value::Map{{"provider", Value(1)}, {"ref", Value("r")}})}};
  e_.Vars = Value::Map{
      {"num", Value(42)},
      {"list", Value(Value::List{})},
      {"nosecret", Value(noSecret)},
      {"notmap", Value(Value::Map{{"secret", Value("x")}})},
      {"numprovider", Value(numProvider)},
      {"noref", Value(Value::Map{{"secret", Value(Value::Map{{"provider", Value("fake")}})}})},
      {"unknown", SecretRef("vault", "r", "")},
  };
  struct Case {
    const char* Key;
    const char* Want;
  } cases[] = {
      {"num", "resolve: expected string or map, got int"},
      {"list", "resolve: expected string or map, got []interface {}"},
      {"nosecret", "resolve: map value must have a \"secret\" key (got keys [alpha zeta])"},
      {"notmap", "resolve: \"secret\" must be a map, got string"},
      {"numprovider", "resolve: secret.provider is required"},
      {"noref", "resolve: secret.ref is required"},
      {"unknown", "resolve: unknown secret provider \"vault\""},
  };
  for (const Case& c : cases) {
    core::Result<std::string> out = render(std::string("{{ resolve .") + c.Key + " }}");
    ASSERT_FALSE(out) << c.Key;
    // Column 3 is the byte offset of "resolve" counted from zero, just after "{{ ". It is the same
    // for all cases because only the key after it changes.
    EXPECT_EQ(
        out.error().message(),
        std::string("execute t.tmpl: template: t.tmpl:1:3: executing \"t.tmpl\" at <resolve .") +
            c.Key + ">: error calling resolve: " + c.Want);
  }
}

TEST_F(EngineTest, StoreErrorsTravelUnchanged) {
  store_->Fail = core::wrap(core::cancelledError(), "op read op://x");
  e_.Vars = Value::Map{{"ref", SecretRef("fake", "op://x", "")}};
  core::Result<std::string> out = render("{{ resolve .ref }}");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "execute t.tmpl: template: t.tmpl:1:3: executing \"t.tmpl\" at <resolve .ref>: error "
            "calling resolve: op read op://x: context canceled");
  // The cause must survive each layer of wrapping, so a caller can still tell cancellation from an
  // ordinary failure.
  EXPECT_TRUE(core::isCancelled(out.error()));
  // A failed lookup leaves nothing in the cache, so a later render asks the store again.
  EXPECT_EQ(cache_.Len(), 0u);
}

// With Secrets and Cache left at their defaults, a secret reference fails as an unknown provider
// instead of crashing, and plain text still resolves.
TEST_F(EngineTest, WorksWithoutStoresOrCache) {
  Engine bare;
  bare.Vars = Value::Map{{"ref", SecretRef("env", "HOME", "")}};
  core::Result<std::string> out = bare.Render("t", "{{ resolve .ref }}", nullptr);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("resolve: unknown secret provider \"env\""),
            std::string::npos);
  EXPECT_EQ(bare.Render("t", "{{ resolve \"x\" }}", nullptr).value_or("<failed>"), "x");
}

TEST_F(EngineTest, FailuresNameParseOrExecute) {
  core::Result<std::string> p = e_.Render("ssh/config.tmpl", "a\n{{ .x", nullptr);
  ASSERT_FALSE(p);
  // Parse errors carry the line alone, while execution errors add a column and the failing
  // expression. Both start with the stage and the name passed to Render.
  EXPECT_EQ(p.error().message(),
            "parse ssh/config.tmpl: template: ssh/config.tmpl:2: unclosed action");
  core::Result<std::string> x = e_.Render("app:install.script", "ok\n{{ index 5 0 }}", nullptr);
  ASSERT_FALSE(x);
  EXPECT_EQ(
      x.error().message(),
      "execute app:install.script: template: app:install.script:2:3: executing "
      "\"app:install.script\" at <index 5 0>: error calling index: can't index item of type int");
}

TEST_F(EngineTest, RendersKeepTheEnginesLimits) {
  e_.Limits.MaxOutput = 16;
  // The width pads the number to 20 bytes, over the limit of 16.
  core::Result<std::string> wide = render(R"({{ printf "%20d" 1 }})");
  ASSERT_FALSE(wide);
  EXPECT_NE(wide.error().message().find("text result longer than 16 bytes"), std::string::npos)
      << wide.error().message();
  // Restores the defaults first, so the next failure can come only from the step limit.
  e_.Limits = {};
  e_.Limits.MaxSteps = 100;
  e_.Vars = Value::Map{{"l", Value(Value::List(1000, Value(1)))}};
  core::Result<std::string> steps = render("{{ range .l }}.{{ end }}");
  ASSERT_FALSE(steps);
  EXPECT_NE(steps.error().message().find("execution exceeded 100 steps"), std::string::npos)
      << steps.error().message();
  e_.Limits = {};
  EXPECT_EQ(render(R"({{ printf "%20d" 1 }})").value_or("<failed>"), std::string(19, ' ') + "1");
}

TEST_F(EngineTest, ConcurrentRendersShareTheCache) {
  e_.Vars = Value::Map{{"ref", SecretRef("fake", "r", "")}};
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  threads.reserve(8);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([this, &good] {
      // Each thread renders with its own copy of the engine, but the copied pointers still lead to
      // the same stores and cache.
      Engine mine = e_;
      for (int i = 0; i < 50; i++) {
        if (mine.Render("t", "{{ resolve .ref }}", nullptr).value_or("") == "value-of-r@") good++;
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(good, 400);
  // Several threads may miss the cache before the first answer is stored, so more than one call is
  // allowed. They all write the same triple, which leaves one entry.
  EXPECT_GE(store_->Calls, 1);
  EXPECT_EQ(cache_.Len(), 1u);
}

}  // namespace
}  // namespace vessin::tmpl
