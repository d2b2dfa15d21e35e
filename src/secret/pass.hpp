#pragma once

#include "run/runner.hpp"
#include "secret/store.hpp"

namespace vessin::secret {

// Reads entries of the standard Unix password store through `pass`, on gpg.
// Name "pass".
class Pass : public SecretStore {
 public:
  run::Runner* Runner = nullptr;  // null: the real runner

  // The pass package: Homebrew formula on darwin, apt on debian and ubuntu.
  domain::InstallBlock BootstrapInstall(const osinfo::OS& os) const override;
  // Runs `pass show REF` and returns the entry's first line (the password, by
  // the store's convention). A failed run reads "pass show %s: %w", with the
  // command that unlocks the key. The account is ignored.
  core::Result<std::string> Get(const core::Context& ctx, const std::string& ref,
                                const Options& opts) const override;
  std::string Name() const override { return "pass"; }
  // pass on PATH.
  core::Status Ready(const core::Context& ctx) const override;
};

}  // namespace vessin::secret
