// The apt manager against the real apt-get: installs and removes one tiny
// Debian package. Runs only as root on a Debian host that can reach its
// package mirror; skips (with the reason) everywhere else. Adds no signing
// keys and no source lists.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/fsys.hpp"
#include "pkgmgr/apt.hpp"
#include "run/runner.hpp"

namespace vessin::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPackage = "sl";
constexpr const char* kProgram = "/usr/games/sl";

// Runs everything for real and keeps each command line.
class RecordingOS : public run::Runner {
 public:
  std::pair<run::ProcessResult, core::Status> Run(const core::Context& ctx,
                                                  const run::Options& opts) override {
    std::string line = opts.Name;
    for (const auto& a : opts.Args)
      line += " " + a;
    Lines.push_back(line);
    return os_.Run(ctx, opts);
  }
  std::vector<std::string> Lines;

 private:
  run::OS os_;
};

std::string dpkgStatus() {
  run::OS os;
  run::Options o;
  o.Name = "dpkg-query";
  o.Args = {"-W", "-f=${Status}", kPackage};
  auto [res, st] = os.Run(core::Context::background(), o);
  return st ? res.Stdout : "";
}

bool installed() {
  return dpkgStatus() == "install ok installed";
}

// Failures that say the host cannot install from its mirror right now, not
// that the manager is wrong.
const char* unreachableReason(const std::string& err) {
  for (const char* text : {"Failed to fetch", "Temporary failure resolving", "Could not resolve",
                           "Unable to locate package", "Could not get lock"}) {
    if (err.find(text) != std::string::npos) return text;
  }
  return nullptr;
}

// Removes the package again if the test stops half-way.
struct RemoveOnExit {
  ~RemoveOnExit() {
    if (!installed()) return;
    pkgmgr::Apt apt;
    (void)apt.Uninstall(core::Context::background(),
                        domain::InstallBlock{std::nullopt, domain::AptBlock{{kPackage}, {}, {}},
                                             std::nullopt, std::nullopt});
  }
};

TEST(AptRealAsRoot, InstallsAndRemovesATinyPackage) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run apt-get";
  const core::Context ctx = core::Context::background().withTimeout(5min);
  pkgmgr::Apt apt;
  if (!apt.Available(ctx)) GTEST_SKIP() << "not a Debian host with apt-get";
  if (installed()) GTEST_SKIP() << kPackage << " is already installed here; leaving it alone";

  RecordingOS runner;
  apt.Runner = &runner;
  domain::InstallBlock block;
  block.Apt = domain::AptBlock{{kPackage}, {}, {}};
  RemoveOnExit cleanup;

  core::Status st = apt.Install(ctx, block);
  if (!st) {
    if (const char* why = unreachableReason(st.error().message())) {
      GTEST_SKIP() << "Debian mirror not usable (" << why << "): " << st.error().message();
    }
    FAIL() << st.error().message();
  }
  EXPECT_EQ(runner.Lines, std::vector<std::string>{"apt-get install -y -- sl"});
  EXPECT_TRUE(installed()) << dpkgStatus();
  EXPECT_TRUE(core::fsys::exists(kProgram));

  runner.Lines.clear();
  st = apt.Uninstall(ctx, block);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(runner.Lines, std::vector<std::string>{"apt-get remove -y -- sl"});
  EXPECT_FALSE(installed()) << dpkgStatus();
  EXPECT_FALSE(core::fsys::exists(kProgram));
}

}  // namespace
}  // namespace vessin::e2e
