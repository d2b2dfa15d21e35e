/*
 * Checks how the 1Password and environment stores fetch a secret, and what gets installed for the
 * stores on each OS family. For 1Password a RecordingRunner takes the place of the real process: a
 * test queues a result, points the store's Runner at it, calls Get and then reads the recorded
 * command. The environment store runs against real variables of the test process, which are set
 * first and removed at the end. The last tests compare install blocks, registry names and
 * bootstrap applications with fixed values.
 */
#include <gtest/gtest.h>
#include <cstdlib>

#include "core/format.hpp"
#include "osinfo/osinfo.hpp"
#include "secret/env.hpp"
#include "secret/onepassword.hpp"
#include "secret/registry.hpp"
#include "support/recording_runner.hpp"

namespace vessin::secret {
namespace {

core::Context ctx() {
  return core::Context::background();
}

// An empty account leaves the --account flag out altogether; a set one goes in as a single
// --account=value argument ahead of the reference.
TEST(OnePasswordTest, RunsOpRead) {
  struct Case {
    const char* Account;
    const char* Want;
  } cases[] = {
      {"", "op read --no-newline op://Private/GitHub/token"},
      {"work.example.com",
       "op read --no-newline --account=work.example.com op://Private/GitHub/token"},
  };
  for (const Case& c : cases) {
    testing::RecordingRunner runner;
    runner.push({run::ProcessResult{"s3cr3t\n", "", 0}, ""});
    OnePassword op;
    // The store is handed the runner's address, so the runner has to outlive the calls to Get.
    op.Runner = &runner;
    core::Result<std::string> v = op.Get(ctx(), "op://Private/GitHub/token", Options{c.Account});
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, "s3cr3t\n");  // byte for byte, trailing newline kept
    ASSERT_EQ(runner.commandLines(), std::vector<std::string>{c.Want});
    // The command line does not show these settings: no entries in Env, no standard input and no
    // streaming of the output, which holds the secret.
    const run::Options o = runner.calls()[0];
    EXPECT_TRUE(o.Env.empty());
    EXPECT_EQ(o.Stdin, run::StdinNone);
    EXPECT_FALSE(o.Stream);
  }
}

TEST(OnePasswordTest, RefusesOtherRefsWithoutAProcess) {
  // The prefix must match exactly: a missing scheme, upper case, a single slash and an empty
  // reference are all refused.
  for (const char* ref : {"Private/GitHub/token", "OP://x/y", "op:/x", ""}) {
    testing::RecordingRunner runner;
    OnePassword op;
    op.Runner = &runner;
    core::Result<std::string> v = op.Get(ctx(), ref, Options{});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(),
              std::string("1password: ref must start with op:// (got ") + core::quote(ref) + ")");
    EXPECT_TRUE(runner.calls().empty());
  }
}

TEST(OnePasswordTest, FailingOpIsWrapped) {
  testing::RecordingRunner runner;
  runner.pushFailure("op", 1, "[ERROR] item not found");
  OnePassword op;
  op.Runner = &runner;
  core::Result<std::string> v = op.Get(ctx(), "op://v/i/f", Options{"acct"});
  ASSERT_FALSE(v);
  // The store puts "op read" and the reference in front of the runner's own "op: exit 1: ..."
  // text; the account is not part of the message.
  EXPECT_EQ(v.error().message(), "op read op://v/i/f: op: exit 1: [ERROR] item not found");
  EXPECT_EQ(runner.calls().size(), 1u);
}

// A variable set to the empty string is a valid secret; only an unset one is an error. Line feeds
// in the value are kept, including the last.
TEST(EnvTest, ReadsTheEnvironment) {
  ::setenv("VESSIN_TT_STORE_SET", "value with\nnewline\n", 1);
  ::setenv("VESSIN_TT_STORE_EMPTY", "", 1);
  ::unsetenv("VESSIN_TT_STORE_UNSET");
  Env env;
  EXPECT_EQ(env.Get(ctx(), "VESSIN_TT_STORE_SET", Options{"ignored"}).value_or("<failed>"),
            "value with\nnewline\n");
  // The fallback text keeps an error apart from a value that is really empty.
  EXPECT_EQ(env.Get(ctx(), "VESSIN_TT_STORE_EMPTY", Options{}).value_or("<failed>"), "");
  core::Result<std::string> unset = env.Get(ctx(), "VESSIN_TT_STORE_UNSET", Options{});
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message(), "env: VESSIN_TT_STORE_UNSET not set");
  ::unsetenv("VESSIN_TT_STORE_SET");
  ::unsetenv("VESSIN_TT_STORE_EMPTY");
}

osinfo::OS host(const char* family) {
  return osinfo::OS{family, "", "", "amd64"};
}

// On macOS the command line tool is a package and the application a cask. Debian and Ubuntu share
// one apt repository and key, and the other families listed get an empty block.
TEST(BootstrapTest, InstallBlocksPerFamily) {
  OnePassword op;
  domain::InstallBlock mac = op.BootstrapInstall(host("darwin"));
  ASSERT_TRUE(mac.Brew);
  EXPECT_EQ(mac.Brew->Packages, std::vector<std::string>{"1password-cli"});
  EXPECT_EQ(mac.Brew->Cask, std::vector<std::string>{"1password"});
  EXPECT_TRUE(mac.Brew->Tap.empty());
  EXPECT_FALSE(mac.Apt);

  for (const char* family : {"debian", "ubuntu"}) {
    domain::InstallBlock b = op.BootstrapInstall(host(family));
    ASSERT_TRUE(b.Apt) << family;
    EXPECT_FALSE(b.Brew);
    EXPECT_EQ(b.Apt->Packages, (std::vector<std::string>{"1password", "1password-cli"}));
    ASSERT_EQ(b.Apt->Keys.size(), 1u);
    EXPECT_EQ(b.Apt->Keys[0].URL, "https://downloads.1password.com/linux/keys/1password.asc");
    EXPECT_EQ(b.Apt->Keys[0].Path, "/etc/apt/keyrings/1password-archive-keyring.gpg");
    ASSERT_EQ(b.Apt->Repos.size(), 1u);
    const domain::AptRepo& r = b.Apt->Repos[0];
    EXPECT_EQ(r.Name, "1password");
    // The last part comes from osinfo::BuildArch(), not from the architecture passed in through
    // host(), so the expected text is built the same way.
    EXPECT_EQ(r.URI, "https://downloads.1password.com/linux/debian/" + osinfo::BuildArch());
    EXPECT_EQ(r.Suite, "stable");
    EXPECT_EQ(r.Component, "main");
    // Has to equal the path the key is stored under, or apt would look for the repository's key in
    // the wrong place.
    EXPECT_EQ(r.KeyPath, "/etc/apt/keyrings/1password-archive-keyring.gpg");
  }
  for (const char* family : {"fedora", "arch", "unknown"}) {
    EXPECT_TRUE(op.BootstrapInstall(host(family)).IsEmpty()) << family;
  }
  for (const char* family : {"darwin", "ubuntu", "fedora"}) {
    EXPECT_TRUE(Env().BootstrapInstall(host(family)).IsEmpty()) << family;
  }
}

TEST(BootstrapTest, RegistryAndBootstrapApps) {
  Stores s = Registry(log::Logger());
  std::vector<std::string> names;
  for (const auto& [name, store] : s) {
    // The key a store is registered under must agree with the name it reports.
    EXPECT_EQ(store->Name(), name);
    names.push_back(name);
  }
  // Comparing whole lists also fixes the order, which is alphabetical, and fails when a store is
  // added or removed.
  EXPECT_EQ(names, (std::vector<std::string>{"1password", "bitwarden", "command", "env",
                                             "keepassxc", "pass"}));

  // Only the 1Password tools come with bootstrap; the other stores' tools are
  // installed by a run that references them.
  for (const char* family : {"darwin", "ubuntu", "debian"}) {
    std::vector<domain::Application> apps = BootstrapApps(host(family), log::Logger());
    ASSERT_EQ(apps.size(), 1u) << family;
    EXPECT_EQ(apps[0].Name, "1password");
    EXPECT_FALSE(apps[0].Install.IsEmpty());
    EXPECT_TRUE(apps[0].Configs.empty());
    EXPECT_TRUE(apps[0].DependsOn.empty());
  }
  EXPECT_TRUE(BootstrapApps(host("ubuntu"), log::Logger())[0].Install.Apt.has_value());
  // Fedora has an empty install block for 1Password, and the application is then left out instead
  // of listed with nothing to install.
  EXPECT_TRUE(BootstrapApps(host("fedora"), log::Logger()).empty());
}

}  // namespace
}  // namespace vessin::secret
