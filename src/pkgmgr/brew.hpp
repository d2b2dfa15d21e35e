#pragma once

#include <string>
#include <vector>

#include "log/logger.hpp"
#include "pkgmgr/manager.hpp"
#include "run/runner.hpp"

namespace vessin::pkgmgr {

// The Homebrew manager ("brew", not additive): taps, formulae and casks of the
// block's brew section. Every command runs with no standard input and the
// inherited environment; install commands are echoed with the label "brew"
// when Stream is set, the others never.
struct Brew : PackageManager {
  log::Logger Logger;             // progress messages; a default Logger logs nothing
  run::Runner* Runner = nullptr;  // null: the real runner
  bool Stream = false;            // echo the output of install commands live
  HostQueries Host;               // PATH lookup for Available

  bool Additive() const override { return false; }
  // True when a brew executable is found on PATH.
  bool Available(const core::Context& ctx) const override;
  // brew tap <name> per tap, then one brew install for all formulae, then one
  // brew install --cask for all casks; stops at the first failure with
  // "brew tap %s: %w", "brew install %v: %w" or "brew install --cask %v: %w".
  core::Status Install(const core::Context& ctx, const domain::InstallBlock& block) const override;
  std::string Name() const override { return "brew"; }
  // Uninstalls each formula, then each cask, that brew lists as present;
  // carries on after a failure and returns every failure ("brew uninstall %s:
  // %w", "brew uninstall --cask %s: %w") joined by line feeds. Taps stay.
  core::Status Uninstall(const core::Context& ctx,
                         const domain::InstallBlock& block) const override;
  // brew update, upgrade, cleanup in turn; stops with "brew %v: %w".
  core::Status Update(const core::Context& ctx) const override;

 private:
  run::Runner& runner() const { return run::orDefault(Runner); }
  core::Status installList(const core::Context& ctx, const std::vector<std::string>& names,
                           bool cask) const;
  bool present(const core::Context& ctx, const std::string& name, bool cask) const;
};

}  // namespace vessin::pkgmgr
