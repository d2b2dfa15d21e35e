#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "pkgmgr/manager.hpp"
#include "run/runner.hpp"

namespace vessin::pkgmgr {

// Where signing keys live by default and where source lists are written.
inline constexpr std::string_view kKeyringDir = "/etc/apt/keyrings";
inline constexpr std::string_view kSourcesDir = "/etc/apt/sources.list.d";

// value in single quotes for sh, each single quote inside written as '\''.
std::string shellQuote(std::string_view value);

// The sh command line that installs a signing key at key.Path: it makes
// keyringDir, downloads key.URL and dearmors it into a private temporary
// directory, and only when both succeeded writes the result to key.Path with
// tee. With sudo, mkdir and tee run through sudo (the download does not).
// A failed download or dearmoring fails the line and leaves key.Path alone.
std::string aptKeyCommand(const domain::AptKey& key, bool sudo,
                          std::string_view keyringDir = kKeyringDir);

// The source-list line of a repository for the architecture:
// "deb [arch=A signed-by=K] URI SUITE[ COMPONENT]\n".
std::string aptSourceLine(const domain::AptRepo& repo, std::string_view arch);

// The sh command line that writes line to target through tee (sudo tee with sudo).
std::string aptRepoCommand(const std::string& line, const std::string& target, bool sudo);

// The apt manager ("apt", not additive): signing keys, source lists and
// packages of the block's apt section. Not running as root, every command goes
// through sudo and gets the program's standard input; as root they get none.
// Every command is labelled "apt" and echoed live when Stream is set; apt-get
// always gets DEBIAN_FRONTEND=noninteractive (kept across sudo by -E).
struct Apt : PackageManager {
  log::Logger Logger;                   // progress messages; a default Logger logs nothing
  run::Runner* Runner = nullptr;        // null: the real runner
  bool Stream = false;                  // echo command output live
  HostQueries Host;                     // uid, PATH lookup, existence, file reads
  std::string KeyringDir{kKeyringDir};  // the directory the key command makes
  std::string SourcesDir{kSourcesDir};  // where "<name>.list" files are written

  bool Additive() const override { return false; }
  // True when apt-get is on PATH and /etc/debian_version exists.
  bool Available(const core::Context& ctx) const override;
  // Installs missing keys ("apt key %s: %w"), then out-of-date source lists
  // ("apt repo %s: %w"), refreshes the index only when one of them was written
  // ("apt-get update: %w"; what this call wrote is removed again then, so the
  // next call writes it and refreshes once more), then runs one apt-get install -y -- for all
  // packages
  // ("apt-get install %v: %w"). Stops at the first failure. Fails with "apt
  // requires root: re-run as root or install sudo" before running anything
  // when not root and sudo is not on PATH.
  core::Status Install(const core::Context& ctx, const domain::InstallBlock& block) const override;
  std::string Name() const override { return "apt"; }
  // apt-get remove -y -- with every package ("apt-get remove %v: %w"); keys and
  // source lists stay.
  core::Status Uninstall(const core::Context& ctx,
                         const domain::InstallBlock& block) const override;
  // apt-get update, upgrade -y, autoremove -y in turn; stops with
  // "apt-get %v: %w".
  core::Status Update(const core::Context& ctx) const override;

 private:
  run::Runner& runner() const { return run::orDefault(Runner); }
  core::Result<bool> escalation() const;
  run::Options aptGet(bool sudo, const std::vector<std::string>& args) const;
  run::Options shell(bool sudo, std::string line) const;
  core::Result<bool> installKey(const core::Context& ctx, const domain::AptKey& key,
                                bool sudo) const;
  core::Result<bool> installRepo(const core::Context& ctx, const domain::AptRepo& repo,
                                 bool sudo) const;
  core::Status runAptGet(const core::Context& ctx, bool sudo,
                         const std::vector<std::string>& args) const;
  // Removes the keys and source lists of a call whose index refresh failed.
  void forgetWritten(const core::Context& ctx, bool sudo,
                     const std::vector<std::string>& paths) const;
};

}  // namespace vessin::pkgmgr
