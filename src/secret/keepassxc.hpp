#pragma once

#include "run/runner.hpp"
#include "secret/store.hpp"

namespace vessin::secret {

// The environment variable that unlocks KeePassXC databases for one run.
inline constexpr const char* kKeePassXCPasswordVar = "VESSIN_KEEPASSXC_PASSWORD";

// Reads entries of a KeePassXC database through `keepassxc-cli`. The
// reference is "DATABASE#ENTRY" or "DATABASE#ENTRY#ATTRIBUTE" (default
// attribute: Password); a DATABASE starting with "~/" is below HOME. The
// database password comes from VESSIN_KEEPASSXC_PASSWORD and reaches the tool
// on its standard input only. Name "keepassxc".
class KeePassXC : public SecretStore {
 public:
  run::Runner* Runner = nullptr;  // null: the real runner

  // The keepassxc package: Homebrew cask on darwin, apt on debian and ubuntu.
  domain::InstallBlock BootstrapInstall(const osinfo::OS& os) const override;
  // Runs `keepassxc-cli show -q -a ATTRIBUTE DATABASE ENTRY`; a failed run
  // reads "keepassxc-cli show %s: %w". The account is ignored.
  core::Result<std::string> Get(const core::Context& ctx, const std::string& ref,
                                const Options& opts) const override;
  std::string Name() const override { return "keepassxc"; }
  // keepassxc-cli on PATH and the password variable set.
  core::Status Ready(const core::Context& ctx) const override;
};

}  // namespace vessin::secret
