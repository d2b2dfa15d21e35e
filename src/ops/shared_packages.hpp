#pragma once

#include <string>
#include <vector>

#include "domain/application.hpp"
#include "log/logger.hpp"

// Which of an application's packages disable may take off the machine.
namespace vessin::ops {

// A package left installed, and why.
struct KeptPackage {
  std::string Manager;  // "apt" or "brew"
  std::string Name;
  std::string Reason;  // the other application that declares it, or "vessin"
};

// The block with the apt packages and brew packages and casks left out that
// another of `others` declares for the same manager, or that this program
// needs itself (git). What was left out is appended to kept, in block order.
domain::InstallBlock packagesToRemove(const domain::InstallBlock& block,
                                      const std::vector<domain::Application>& others,
                                      std::vector<KeptPackage>& kept);

// The enabled applications of the repository other than the one in skipDir,
// read leniently: a manifest that cannot be read or decoded is passed over.
std::vector<domain::Application> otherEnabledApps(const std::string& repoRoot,
                                                  const std::string& skipDir);

// packagesToRemove against the other enabled applications of the repository,
// logging each package kept.
domain::InstallBlock removableInstall(const domain::InstallBlock& block,
                                      const std::string& repoRoot, const std::string& appDir,
                                      const log::Logger& logger);

}  // namespace vessin::ops
