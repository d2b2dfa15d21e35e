#pragma once

#include "secret/store.hpp"

namespace vessin::secret {

// Reads a process environment variable named by the reference. Name "env".
class Env : public SecretStore {
 public:
  // Always the empty block.
  domain::InstallBlock BootstrapInstall(const osinfo::OS& os) const override;
  // The variable's value, also when empty; "env: %s not set" when unset. The
  // account is ignored.
  core::Result<std::string> Get(const core::Context& ctx, const std::string& ref,
                                const Options& opts) const override;
  std::string Name() const override { return "env"; }
};

}  // namespace vessin::secret
