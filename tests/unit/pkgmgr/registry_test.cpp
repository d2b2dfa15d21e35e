/*
 * Checks which package managers Default builds for an OS family and host, and how it sets them up.
 * FakeHost values describe the machine, Default returns a map from name to shared manager, and the
 * tests compare the names or cast entries to their concrete types to read their fields.
 */
#include "pkgmgr/registry.hpp"

#include <gtest/gtest.h>

#include "pkgmgr/apt.hpp"
#include "pkgmgr/brew.hpp"
#include "pkgmgr/mas.hpp"
#include "pkgmgr/script.hpp"
#include "unit/pkgmgr/support.hpp"

namespace vessin::pkgmgr {
namespace {

using testsupport::FakeHost;

// A std::map iterates in key order, so the result is sorted and can be compared with a literal
// list. A manager whose own name differs from its key is a non-fatal failure, and its key is still
// returned.
std::vector<std::string> keys(const std::map<std::string, std::shared_ptr<PackageManager>>& m) {
  std::vector<std::string> out;
  for (const auto& [name, mgr] : m) {
    EXPECT_EQ(mgr->Name(), name);
    out.push_back(name);
  }
  return out;
}

TEST(Registry, ManagersByFamilyAndAvailability) {
  FakeHost mac;
  mac.MacOs = true;
  mac.OnPath = {"brew", "mas"};
  // Copied before PATH is narrowed, so MacOs stays true and only mas is absent.
  FakeHost macBrewOnly = mac;
  macBrewOnly.OnPath = {"brew"};
  FakeHost deb;
  deb.OnPath = {"apt-get"};
  deb.Existing = {"/etc/debian_version"};
  // Holds what the mac and deb hosts hold together, so in the cases that use it the family alone
  // explains why only script is left.
  FakeHost everything = mac;
  everything.OnPath = {"brew", "mas", "apt-get"};
  everything.Existing = {"/etc/debian_version"};

  struct Case {
    const char* Family;
    FakeHost Host;
    std::vector<std::string> Want;
  };
  const Case cases[] = {
      {"darwin", mac, {"brew", "mas", "script"}}, {"darwin", macBrewOnly, {"brew", "script"}},
      {"darwin", FakeHost{}, {"script"}},         {"debian", deb, {"apt", "script"}},
      {"ubuntu", deb, {"apt", "script"}},         {"debian", FakeHost{}, {"script"}},
      {"fedora", everything, {"script"}},         {"arch", everything, {"script"}},
      {"unknown", everything, {"script"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Family);
    osinfo::OS os;
    os.Family = c.Family;
    auto m = Default(core::Context::background(), {}, os, c.Host.queries());
    EXPECT_EQ(keys(m), c.Want);
  }
}

TEST(Registry, StreamFollowsDebugLoggingAndScriptIsAdditive) {
  FakeHost mac;
  mac.MacOs = true;
  mac.OnPath = {"brew", "mas"};
  FakeHost deb;
  deb.OnPath = {"apt-get"};
  deb.Existing = {"/etc/debian_version"};
  // Discards each line and reports success; only the handler's level matters here.
  auto ignore = [](std::string_view) { return core::ok(); };
  struct Case {
    const char* Name;
    log::Logger Logger;
    bool WantStream;
  };
  const Case cases[] = {
      {"no logger", log::Logger{}, false},
      {"info logger", log::Logger(log::newHandler(ignore, log::kInfo, false)), false},
      {"debug logger", log::Logger(log::newHandler(ignore, log::kDebug, false)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    osinfo::OS darwin{"darwin", "", "", "arm64"};
    osinfo::OS debian{"debian", "12", "bookworm", "amd64"};
    // brew and mas are expected for darwin and apt for debian, so it takes two maps to reach all
    // four types.
    auto m = Default(core::Context::background(), c.Logger, darwin, mac.queries());
    auto d = Default(core::Context::background(), c.Logger, debian, deb.queries());
    // at() throws when a name is absent, and the cast gives null for another type, which the
    // ASSERT below catches before the pointers are used.
    auto brew = std::dynamic_pointer_cast<Brew>(m.at("brew"));
    auto mas = std::dynamic_pointer_cast<Mas>(m.at("mas"));
    auto apt = std::dynamic_pointer_cast<Apt>(d.at("apt"));
    auto script = std::dynamic_pointer_cast<Script>(d.at("script"));
    ASSERT_TRUE(brew && mas && apt && script);
    EXPECT_EQ(brew->Stream, c.WantStream);
    EXPECT_EQ(mas->Stream, c.WantStream);
    EXPECT_EQ(apt->Stream, c.WantStream);
    EXPECT_EQ(script->Stream, c.WantStream);
    EXPECT_FALSE(script->Interactive);
    // Default leaves the runner unset and does not choose one itself.
    EXPECT_EQ(brew->Runner, nullptr);
    // Compares presence only: apt has a logger exactly when one was passed in.
    EXPECT_EQ(static_cast<bool>(apt->Logger), static_cast<bool>(c.Logger));
    EXPECT_FALSE(brew->Additive());
    EXPECT_FALSE(mas->Additive());
    EXPECT_FALSE(apt->Additive());
    EXPECT_TRUE(script->Additive());
  }
}

}  // namespace
}  // namespace vessin::pkgmgr
