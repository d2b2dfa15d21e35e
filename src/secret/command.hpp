#pragma once

#include "run/runner.hpp"
#include "secret/store.hpp"

namespace vessin::secret {

// Runs any program that prints the secret. The reference is the command line,
// split into words (SplitWords) and run without a shell. Name "command".
class Command : public SecretStore {
 public:
  run::Runner* Runner = nullptr;  // null: the real runner

  // Always the empty block: the program is the user's.
  domain::InstallBlock BootstrapInstall(const osinfo::OS& os) const override;
  // The program's standard output without its final line feed. A ref that is
  // no command line fails before any process ("command: %s"); a failed run
  // reads "run %s: %w" with the program's name. The account is ignored.
  core::Result<std::string> Get(const core::Context& ctx, const std::string& ref,
                                const Options& opts) const override;
  std::string Name() const override { return "command"; }
};

}  // namespace vessin::secret
