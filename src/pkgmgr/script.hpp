#pragma once

#include <string>

#include "log/logger.hpp"
#include "pkgmgr/manager.hpp"
#include "run/runner.hpp"

namespace vessin::pkgmgr {

// The script manager ("script", additive): runs the block's script section
// with sh (sudo sh when it asks for sudo) from a temporary 0600 file that is
// removed afterwards, so its text (which may hold rendered secrets) never
// appears in a process's arguments; once: an existing Creates path (a
// leading ~ expanded) means it already ran. Nothing is ever uninstalled.
struct Script : PackageManager {
  log::Logger Logger;             // progress messages; a default Logger logs nothing
  run::Runner* Runner = nullptr;  // null: the real runner
  bool Interactive = false;       // give the script the terminal and always echo its output
  bool Stream = false;            // echo the script's output live
  HostQueries Host;               // existence of the Creates path

  bool Additive() const override { return true; }
  // Always true.
  bool Available(const core::Context&) const override { return true; }
  // Runs the script unless its Creates path exists. It gets the program's
  // standard input when Interactive or Sudo is set, and is echoed with the
  // label "script" when Interactive or Stream is set. Fails with
  // "script install: %w".
  core::Status Install(const core::Context& ctx, const domain::InstallBlock& block) const override;
  std::string Name() const override { return "script"; }
  // Only warns that a script's effects must be reverted by hand; never fails.
  core::Status Uninstall(const core::Context& ctx,
                         const domain::InstallBlock& block) const override;
  // Does nothing.
  core::Status Update(const core::Context&) const override { return core::ok(); }

 private:
  run::Runner& runner() const { return run::orDefault(Runner); }
};

}  // namespace vessin::pkgmgr
