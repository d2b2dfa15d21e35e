/*
 * Checks the two steps that run ahead of the graph: fetching the secrets that variables refer to,
 * and working out which tools must be installed first. SecretsPreflight finds references in all
 * applications' variables, asks each store it needs whether it is ready, and only then fetches
 * values into a cache. Preflight's collect turns encrypted config items and referenced providers
 * into install blocks for the host's family. A counting store stands in where the number of calls
 * matters, and the real registry where the provider's tool does.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "engine/preflight.hpp"
#include "secret/registry.hpp"

namespace vessin::engine {
namespace {

// A store that counts readiness checks and fetches, and can be locked.
class CountingStore : public secret::SecretStore {
 public:
  // The counters are mutable because the store interface is const.
  mutable std::atomic<int> Checks{0};
  mutable std::atomic<int> Fetches{0};
  bool Locked = false;

  domain::InstallBlock BootstrapInstall(const osinfo::OS& /*os*/) const override { return {}; }
  core::Result<std::string> Get(const core::Context& /*ctx*/, const std::string& ref,
                                const secret::Options& opts) const override {
    // The value spells out ref and account, so a test can tell which lookup filled a cache entry.
    Fetches++;
    return "value of " + ref + "/" + opts.Account;
  }
  std::string Name() const override { return "counting"; }
  core::Status Ready(const core::Context& /*ctx*/) const override {
    Checks++;
    if (Locked) return core::Error("counting: locked; run `counting unlock`");
    return core::ok();
  }
};

// Builds a reference in the shape used in variables: a map whose "secret" key holds provider and
// ref. The account is added only when it is not empty, so a reference without one has no such key.
core::Value ref(const std::string& r, const std::string& account = "",
                const std::string& provider = "counting") {
  core::Value::Map secret{{"provider", core::Value(provider)}, {"ref", core::Value(r)}};
  if (!account.empty()) secret["account"] = core::Value(account);
  return core::Value(core::Value::Map{{"secret", core::Value(secret)}});
}

TEST(SecretsPreflightTest, ChecksAStoreOnceThenFetchesEachRefOnce) {
  auto store = std::make_shared<CountingStore>();
  // Four references, one of them inside a list, give three fetches. The ref t appears in both
  // applications and is fetched once, while t with account work is a separate secret.
  std::map<std::string, Vars> appVars{
      {"a", Vars{{"token", ref("t")}, {"list", core::Value(core::Value::List{ref("u")})}}},
      {"b", Vars{{"same", ref("t")}, {"other", ref("t", "work")}}},
  };
  SecretsPreflight pf;
  // Passed by address, so appVars has to outlive the call to Run.
  pf.AppVars = &appVars;
  pf.Secrets = {{"counting", store}};
  auto cache = pf.Run(core::Context::background());
  ASSERT_TRUE(cache) << cache.error().message();
  EXPECT_EQ(store->Checks.load(), 1);
  EXPECT_EQ(store->Fetches.load(), 3);  // t, t with account work, u
  EXPECT_EQ((*cache)->Get("counting", "t", "work").value_or(""), "value of t/work");

  // Placeholders neither check nor fetch.
  auto idle = std::make_shared<CountingStore>();
  pf.Secrets = {{"counting", idle}};
  // The same references are still in appVars, so the zero below comes from this flag and not from
  // a lack of work.
  pf.Placeholders = true;
  ASSERT_TRUE(pf.Run(core::Context::background()));
  EXPECT_EQ(idle->Checks.load() + idle->Fetches.load(), 0);
}

// Readiness is settled before the first value is asked for. Two references wait here, and neither
// is fetched once the store reports that it is locked.
TEST(SecretsPreflightTest, ALockedStoreFailsBeforeAnyFetch) {
  auto store = std::make_shared<CountingStore>();
  store->Locked = true;
  std::map<std::string, Vars> appVars{{"a", Vars{{"token", ref("t")}, {"k", ref("k")}}}};
  SecretsPreflight pf;
  pf.AppVars = &appVars;
  pf.Secrets = {{"counting", store}};
  auto cache = pf.Run(core::Context::background());
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().message(),
            "secrets preflight: provider \"counting\": counting: locked; run `counting unlock`");
  EXPECT_EQ(store->Fetches.load(), 0);
}

TEST(ProviderPreflightTest, AgeIsInstalledOnlyForAnEncryptedItem) {
  domain::ConfigItem plain;
  plain.Strategy = "copy";
  // A copy of the plain item, so Decrypt is the only difference that can cause the install.
  domain::ConfigItem sealed = plain;
  sealed.Decrypt = "age";
  domain::Application a;
  a.Name = "a";
  a.Configs = {plain};
  // When neither manager is wanted, no block at all is expected. That covers debian without an
  // encrypted item and also fedora, where an encrypted item yields no block.
  struct Case {
    const char* Family;
    bool Encrypted;
    bool WantApt, WantBrew;
  } cases[] = {{"debian", true, true, false},
               {"darwin", true, false, true},
               {"debian", false, false, false},
               {"fedora", true, false, false}};
  for (const Case& c : cases) {
    std::vector<domain::Application> apps{a};
    if (c.Encrypted) apps[0].Configs.push_back(sealed);
    Preflight pf;
    pf.OS.Family = c.Family;
    pf.Apps = apps;
    std::vector<PreflightBlock> blocks = pf.collect();
    bool any = c.WantApt || c.WantBrew;
    ASSERT_EQ(blocks.size(), any ? 1u : 0u) << c.Family << c.Encrypted;
    if (!any) continue;
    EXPECT_EQ(blocks[0].Name, "age");
    const auto& block = blocks[0].Block;
    // Exactly the manager of the family may be filled in. These checks must stop the test, since
    // the next comparison reads one of the two optionals.
    ASSERT_EQ(block.Apt.has_value(), c.WantApt);
    ASSERT_EQ(block.Brew.has_value(), c.WantBrew);
    EXPECT_EQ((c.WantApt ? block.Apt->Packages : block.Brew->Packages),
              std::vector<std::string>{"age"});
  }
}

// The registry knows more providers than the variables use, and only a referenced one can bring in
// its tool. Of the two references here, pass needs a package and command does not.
TEST(ProviderPreflightTest, AStoreToolOnlyWhenReferenced) {
  domain::Application a;
  a.Name = "a";
  std::map<std::string, Vars> appVars{
      {"a", Vars{{"t", ref("work/github", "", "pass")}, {"c", ref("true", "", "command")}}}};
  std::vector<domain::Application> apps{a};
  Preflight pf;
  pf.OS.Family = "debian";
  pf.Apps = apps;
  pf.AppVars = &appVars;
  pf.Secrets = secret::Registry(log::Logger());
  std::vector<PreflightBlock> blocks = pf.collect();
  // command needs nothing; keepassxc and the others are not referenced.
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Name, "pass");
  EXPECT_EQ(blocks[0].Block.Apt->Packages, std::vector<std::string>{"pass"});
}

}  // namespace
}  // namespace vessin::engine
