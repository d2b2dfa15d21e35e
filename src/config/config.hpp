#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

// The user configuration file: where the configuration repository is
// checked out and which machine document describes this host.
namespace vessin::config {

// Where the repository is.
struct RepoSpec {
  static constexpr std::string_view kYamlType = "RepoSpec";
  std::string URL;
  std::string Path;    // absolute after Load
  std::string Branch;  // accepted and kept; nothing reads it
};

struct Config {
  static constexpr std::string_view kYamlType = "Config";
  RepoSpec Repo;
  std::string Machine;
  std::string StatePath;     // empty = the state store's default
  bool Pull = true;          // false: commands never pull the repository on their own
  int64_t JournalRuns = 10;  // applies kept for `undo`; 0 keeps none
  std::string AgeIdentity;   // the age identity file for encrypted sources; absolute after Load

  // "repo.path is required", then "machine is required".
  core::Status Validate() const;
};

// $XDG_CONFIG_HOME/vessin/config.yaml when that is set, else
// $HOME/.config/vessin/config.yaml, else the relative "vessin.yaml".
std::string DefaultPath();

// Reads, strictly decodes and validates the file; repo.path and a non-empty
// state_path are home-expanded, and a relative one is joined to the file's
// directory. Fails with "read %s: %w", "decode %s: %w" or "%s: %w".
core::Result<Config> Load(const std::string& path);

}  // namespace vessin::config
