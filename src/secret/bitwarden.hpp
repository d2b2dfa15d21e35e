#pragma once

#include "run/runner.hpp"
#include "secret/store.hpp"

namespace vessin::secret {

// Reads item passwords through the Bitwarden command-line tool `bw`, in the
// session that BW_SESSION holds. The reference is an item's id or name.
// Name "bitwarden".
class Bitwarden : public SecretStore {
 public:
  run::Runner* Runner = nullptr;  // null: the real runner

  // The bitwarden-cli formula on darwin; elsewhere the empty block (the tool
  // comes from the npm registry: npm install -g @bitwarden/cli).
  domain::InstallBlock BootstrapInstall(const osinfo::OS& os) const override;
  // Runs `bw get password --nointeraction REF`; a failed run reads
  // "bw get password %s: %w". The account is ignored.
  core::Result<std::string> Get(const core::Context& ctx, const std::string& ref,
                                const Options& opts) const override;
  std::string Name() const override { return "bitwarden"; }
  // bw on PATH, and `bw status` reports the vault unlocked.
  core::Status Ready(const core::Context& ctx) const override;
};

}  // namespace vessin::secret
