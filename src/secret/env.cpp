/*
 * Looks the reference up in this process's own environment and copies the value, since getenv's
 * pointer belongs to the environment.
 */
#include "secret/env.hpp"

#include <cstdlib>

namespace vessin::secret {

domain::InstallBlock Env::BootstrapInstall(const osinfo::OS&) const {
  return {};
}

core::Result<std::string> Env::Get(const core::Context&, const std::string& ref,
                                   const Options&) const {
  const char* v = std::getenv(ref.c_str());
  if (v == nullptr) return core::errorf("env: {} not set", ref);
  return std::string(v);
}

}  // namespace vessin::secret
