/*
 * Runs two doctor checks against a fake DoctorHost, so that the programs and paths of the test
 * machine do not decide the result. hostWith answers program lookups from a set, and the
 * destinations test swaps in its own answers for path and write queries. Results are compared as
 * the text formatCheck prints, which pins severity, wording and fix hint together.
 */
#include "ops/doctor.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vessin::ops {
namespace {

// A host whose PATH holds exactly the named programs.
DoctorHost hostWith(const std::set<std::string>& onPath, bool macOs) {
  DoctorHost h;
  // The set is captured by value because the host outlives the argument, which may be a temporary.
  h.Queries.LookPath = [onPath](const std::string& name) -> core::Result<std::string> {
    if (onPath.count(name) != 0) return "/fake/bin/" + name;
    return core::Error("executable file not found in $PATH");
  };
  h.Queries.PathExists = [](const std::string& p) { return p == "/etc/debian_version"; };
  h.Queries.MacOs = [macOs] { return macOs; };
  return h;
}

std::string render(const std::vector<CheckResult>& rs) {
  std::string out;
  for (const auto& r : rs)
    out += formatCheck(r) + "\n";
  return out;
}

// The managers each host family needs, and how much their absence matters:
// brew and apt are required, mas only for App Store apps.
TEST(DoctorPackageManagers, ByFamily) {
  struct Case {
    const char* Family;
    std::set<std::string> OnPath;
    bool MacOs;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"darwin", {"brew", "mas"}, true, "ok    brew: present\nok    mas: present\n"},
      {"darwin",
       {},
       true,
       "fail  brew: not usable on this darwin host; fix: install Homebrew and put brew on PATH\n"
       "warn  mas: not usable on this darwin host; fix: `brew install mas` (needed for App Store "
       "apps only)\n"},
      {"ubuntu", {"apt-get"}, false, "ok    apt: present\n"},
      {"debian",
       {},
       false,
       "fail  apt: not usable on this debian host; fix: put apt-get on PATH (apt installs need "
       "it)\n"},
      {"unknown",
       {"apt-get", "brew"},
       false,
       "warn  packages: no package manager for host family \"unknown\"; fix: use script installs "
       "on this host\n"},
  };
  auto ctx = core::Context::background();
  for (const auto& c : cases) {
    // Two darwin cases share a family name, so the count of programs tells them apart in a
    // failure.
    SCOPED_TRACE(std::string(c.Family) + " " + std::to_string(c.OnPath.size()));
    osinfo::OS os;
    os.Family = c.Family;
    EXPECT_EQ(render(checkPackageManagers(ctx, os, hostWith(c.OnPath, c.MacOs))), c.Want);
  }
}

// A destination whose directory does not exist yet is judged by the nearest
// directory that does, where apply would create the rest.
TEST(DoctorDestinations, NearestExistingAncestorMustBeWritable) {
  MachineApps m;
  domain::Application app;
  app.Name = "a";
  for (const char* dst : {"/home/u/.config/new/deep/rc", "/home/u/.zshrc", "/etc/locked/x.conf",
                          "~/{{ .name }}/templated", "relative"}) {
    domain::ConfigItem item;
    item.Dst = dst;
    app.Configs.push_back(item);
  }
  m.Apps.push_back(app);
  std::vector<std::string> asked;
  DoctorHost h = hostWith({}, false);
  // Walking up from /home/u/.config/new/deep, the first directory reported to exist is /home/u.
  h.Queries.PathExists = [](const std::string& p) {
    return p == "/home/u" || p == "/home" || p == "/" || p == "/etc/locked" || p == "/etc";
  };
  h.Writable = [&asked](const std::string& dir) {
    asked.push_back(dir);
    return dir != "/etc/locked";
  };
  CheckResult r = checkDestinations(m, h);
  // Five destinations give two questions: both paths under /home/u share one, and the templated
  // and relative ones are left out. /etc/locked comes first although its item was added third, so
  // the expected order is sorted, not that of the config.
  EXPECT_EQ(asked, (std::vector<std::string>{"/etc/locked", "/home/u"}));
  EXPECT_EQ(formatCheck(r),
            "fail  destinations: not writable: [/etc/locked]; fix: fix their owner or "
            "permissions, or run as the user who owns them");

  // With the same destinations, the count in the passing text is of directories, not of config
  // items.
  h.Writable = [](const std::string&) { return true; };
  EXPECT_EQ(formatCheck(checkDestinations(m, h)),
            "ok    destinations: 2 destination directories writable");
}

}  // namespace
}  // namespace vessin::ops
