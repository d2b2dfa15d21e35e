#pragma once

#include <string>

#include "log/logger.hpp"
#include "pkgmgr/manager.hpp"
#include "run/runner.hpp"

namespace vessin::pkgmgr {

// The Mac App Store manager ("mas", not additive): the apps of the block's mas
// section, by numeric store id. Commands run with no standard input and the
// inherited environment; only the install is echoed (label "mas", when Stream
// is set).
struct Mas : PackageManager {
  log::Logger Logger;             // progress messages; a default Logger logs nothing
  run::Runner* Runner = nullptr;  // null: the real runner
  bool Stream = false;            // echo the output of the install command live
  HostQueries Host;               // macOS test, PATH lookup, bundle existence

  bool Additive() const override { return false; }
  // True exactly on macOS with a mas executable on PATH.
  bool Available(const core::Context& ctx) const override;
  // One mas install with every id in ascending numeric order; fails with
  // "mas install %v: %w" (the sorted ids).
  core::Status Install(const core::Context& ctx, const domain::InstallBlock& block) const override;
  std::string Name() const override { return "mas"; }
  // Moves each app's bundle under /Applications to the Trash through Finder,
  // labels in byte order; a missing bundle only warns. Failures ("mas
  // uninstall %s (id=%d): %w") are collected and returned joined by line feeds.
  core::Status Uninstall(const core::Context& ctx,
                         const domain::InstallBlock& block) const override;
  // mas upgrade; fails with "mas upgrade: %w".
  core::Status Update(const core::Context& ctx) const override;

 private:
  run::Runner& runner() const { return run::orDefault(Runner); }
};

// The AppleScript that asks Finder to move the file at path to the Trash.
std::string finderDeleteScript(const std::string& path);

}  // namespace vessin::pkgmgr
