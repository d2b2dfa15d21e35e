#pragma once

#include "log/logger.hpp"
#include "run/runner.hpp"
#include "secret/store.hpp"

namespace vessin::secret {

// The apt signing key and Debian repository base of the 1Password project.
inline constexpr const char* kOnePasswordKeyURL =
    "https://downloads.1password.com/linux/keys/1password.asc";
inline constexpr const char* kOnePasswordRepoBase = "https://downloads.1password.com/linux/debian/";
inline constexpr const char* kOnePasswordKeyPath =
    "/etc/apt/keyrings/1password-archive-keyring.gpg";

// Reads item fields through the 1Password command-line tool `op`. Name "1password".
class OnePassword : public SecretStore {
 public:
  log::Logger Logger;             // default: logs nothing
  run::Runner* Runner = nullptr;  // null: the real runner

  // Homebrew formula and cask on darwin; apt key, repository and packages on
  // debian and ubuntu; the empty block elsewhere.
  domain::InstallBlock BootstrapInstall(const osinfo::OS& os) const override;
  // Runs `op read --no-newline [--account=ACCOUNT] REF` and returns its output
  // byte for byte. A ref not starting with "op://" fails before any process
  // ("1password: ref must start with op:// (got %q)"); a failed run reads
  // "op read %s: %w". The value is never logged.
  core::Result<std::string> Get(const core::Context& ctx, const std::string& ref,
                                const Options& opts) const override;
  std::string Name() const override { return "1password"; }
  std::string RefPrefix() const override { return "op://"; }
  bool InstallAtBootstrap() const override { return true; }
};

}  // namespace vessin::secret
