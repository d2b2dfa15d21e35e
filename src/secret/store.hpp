#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/result.hpp"
#include "domain/application.hpp"
#include "osinfo/osinfo.hpp"

namespace vessin::secret {

// Per-call options of a store: the account (empty: the tool's default).
struct Options {
  std::string Account;
};

// Turns a reference written in the variables into a secret value at run time.
// Stores hold no mutable state; Get may run on several threads at once.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The packages this host needs for the store to work; an empty block when none.
  virtual domain::InstallBlock BootstrapInstall(const osinfo::OS& os) const = 0;
  // Fetches one secret.
  virtual core::Result<std::string> Get(const core::Context& ctx, const std::string& ref,
                                        const Options& opts) const = 0;
  // The provider name the store is registered under.
  virtual std::string Name() const = 0;
  // The text every reference of this store begins with, by which a script or
  // template that hands a reference to the store's own tool is recognised;
  // empty when references have no such mark.
  virtual std::string RefPrefix() const { return {}; }
  // Whether the store can be read now: its tool is on PATH and the store is
  // unlocked. The error says what to run to make it so. Called once per run,
  // before the store's first fetch.
  virtual core::Status Ready(const core::Context& ctx) const {
    (void)ctx;
    return core::ok();
  }
  // Whether bootstrap installs the store's tools on every new host; the others
  // are installed by a run only when the repository references the store.
  virtual bool InstallAtBootstrap() const { return false; }
};

// Secret stores by provider name.
using Stores = std::map<std::string, std::shared_ptr<SecretStore>>;

}  // namespace vessin::secret
