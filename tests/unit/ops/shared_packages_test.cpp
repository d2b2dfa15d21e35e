/*
 * Checks which packages of an app may be uninstalled and which must stay because another app or
 * vessin itself needs them. Each case hands packagesToRemove a target and the other apps, then
 * compares both results: the block left to remove and the list of kept packages with reasons.
 */
#include "ops/shared_packages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vessin::ops {
namespace {

domain::Application app(const std::string& name, std::vector<std::string> apt,
                        const std::vector<std::string>& brew = {},
                        const std::vector<std::string>& casks = {}) {
  domain::Application a;
  a.Name = name;
  // Without packages the block stays unset, as for an app that doesn't use that manager.
  if (!apt.empty()) a.Install.Apt = domain::AptBlock{std::move(apt), {}, {}};
  if (!brew.empty() || !casks.empty()) a.Install.Brew = domain::BrewBlock{brew, casks, {}};
  return a;
}

// The text keeps the list's order and ends each entry with a space, hence the trailing blank in
// "apt:jq<-b ".
std::string keptText(const std::vector<KeptPackage>& kept) {
  std::string out;
  for (const auto& k : kept)
    out += k.Manager + ":" + k.Name + "<-" + k.Reason + " ";
  return out;
}

// A cask is kept under the manager name brew, as in "brew:zed<-b".
TEST(PackagesToRemove, LeavesOutWhatOthersOrVessinNeed) {
  struct Case {
    const char* Name;
    domain::Application Target;
    std::vector<domain::Application> Others;
    std::vector<std::string> AptLeft, BrewLeft, CaskLeft;
    std::string Kept;
  };
  const Case cases[] = {
      {"nobody else", app("a", {"x", "y"}), {app("b", {"z"})}, {"x", "y"}, {}, {}, ""},
      {"shared apt package",
       app("a", {"x", "jq"}),
       {app("b", {"jq"})},
       {"x"},
       {},
       {},
       "apt:jq<-b "},
      {"same name under another manager is no match",
       app("a", {"jq"}),
       {app("b", {}, {"jq"})},
       {"jq"},
       {},
       {},
       ""},
      {"git is never removed", app("a", {"git", "tig"}), {}, {"tig"}, {}, {}, "apt:git<-vessin "},
      {"brew packages and casks",
       app("a", {}, {"git", "fd"}, {"kitty", "zed"}),
       {app("b", {}, {}, {"zed"})},
       {},
       {"fd"},
       {"kitty"},
       "brew:git<-vessin brew:zed<-b "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<KeptPackage> kept;
    domain::InstallBlock out = packagesToRemove(c.Target.Install, c.Others, kept);
    // An absent block and an empty list compare equal here.
    EXPECT_EQ(out.Apt ? out.Apt->Packages : std::vector<std::string>{}, c.AptLeft);
    EXPECT_EQ(out.Brew ? out.Brew->Packages : std::vector<std::string>{}, c.BrewLeft);
    EXPECT_EQ(out.Brew ? out.Brew->Cask : std::vector<std::string>{}, c.CaskLeft);
    EXPECT_EQ(keptText(kept), c.Kept);
  }
}

}  // namespace
}  // namespace vessin::ops
