#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/value.hpp"

// The application manifest (app.yaml) and the blocks it is made of.
namespace vessin::domain {

// Config strategies (the values of ConfigItem::Strategy).
inline constexpr std::string_view StrategySymlink = "symlink";
inline constexpr std::string_view StrategyCopy = "copy";
inline constexpr std::string_view StrategyTemplate = "template";
inline constexpr std::string_view StrategyDownload = "download";
inline constexpr std::string_view StrategyUnarchive = "unarchive";
inline constexpr std::string_view StrategyMerge = "merge";
using Strategy = std::string;

// The one way a source may be encrypted (ConfigItem::Decrypt).
inline constexpr std::string_view DecryptAge = "age";

// brew: formulas, casks and taps.
struct BrewBlock {
  static constexpr std::string_view kYamlType = "BrewBlock";
  std::vector<std::string> Packages;
  std::vector<std::string> Cask;
  std::vector<std::string> Tap;
  // No packages, no casks and no taps.
  bool IsEmpty() const { return Packages.empty() && Cask.empty() && Tap.empty(); }
};

// One apt signing key: where it is fetched and where it is stored.
struct AptKey {
  static constexpr std::string_view kYamlType = "AptKey";
  std::string URL;
  std::string Path;
};

// One apt source (Component is optional).
struct AptRepo {
  static constexpr std::string_view kYamlType = "AptRepo";
  std::string Name;
  std::string URI;
  std::string Suite;
  std::string Component;
  std::string KeyPath;
};

struct AptBlock {
  static constexpr std::string_view kYamlType = "AptBlock";
  std::vector<std::string> Packages;
  std::vector<AptKey> Keys;
  std::vector<AptRepo> Repos;
  // No packages, no keys and no repos.
  bool IsEmpty() const { return Packages.empty() && Keys.empty() && Repos.empty(); }
};

// Mac App Store applications: display label → store id.
struct MasBlock {
  static constexpr std::string_view kYamlType = "MasBlock";
  std::map<std::string, int64_t> Apps;
  bool IsEmpty() const { return Apps.empty(); }
};

// A shell command run once per host (gated by Creates), optionally as root.
struct ScriptBlock {
  static constexpr std::string_view kYamlType = "ScriptBlock";
  std::string Run;
  std::string Creates;
  std::vector<std::string> OS;
  bool Sudo = false;
  // Run is empty (the other keys do not count).
  bool IsEmpty() const { return Run.empty(); }
};

// Packages to install; an absent member differs from a present empty one.
struct InstallBlock {
  static constexpr std::string_view kYamlType = "InstallBlock";
  std::optional<BrewBlock> Brew;
  std::optional<AptBlock> Apt;
  std::optional<MasBlock> Mas;
  std::optional<ScriptBlock> Script;
  // Every present member is empty by its own rule.
  bool IsEmpty() const;
  // The managers with a present, non-empty member, in the order apt, brew,
  // mas, script.
  std::vector<std::string> Managers() const;
};

// Materialise into a directory instead of a single destination.
struct DropIn {
  static constexpr std::string_view kYamlType = "DropIn";
  std::string Dir;
};

// Repeat a config item for every entry of a mapping variable.
struct ForEach {
  static constexpr std::string_view kYamlType = "ForEach";
  std::string Var;
  std::string KeyAs;
  std::string ValueAs;
};

// One file to materialise.
struct ConfigItem {
  static constexpr std::string_view kYamlType = "ConfigItem";
  std::string Strategy;
  std::string Src;
  std::string Dst;
  std::string URL;
  std::string Checksum;
  std::string Format;
  int64_t Strip = 0;
  std::string Mode;
  std::optional<domain::DropIn> DropIn;
  std::optional<domain::ForEach> ForEach;
  std::vector<std::string> Notify;
  // Create-once: written only where nothing exists yet; from then on the file
  // is the user's (never overwritten, never drift, never pruned).
  bool Once = false;
  // Gitignore-style patterns of a directory copy's leaves that are left out:
  // not copied, recorded, checked for drift or pruned.
  std::vector<std::string> Exclude;
  // strategy merge: the keys owned inside the structured file at Dst (Format
  // "json" or "yaml"): set to these values, or removed.
  core::Value::Map Set;
  std::vector<std::string> Unset;
  // How src is encrypted in the repository ("age"); empty: plain.
  std::string Decrypt;

  // The first violated rule, as a message without the application prefix.
  core::Status Validate() const;
};

// A named shell command fired by notify.
struct Handler {
  static constexpr std::string_view kYamlType = "Handler";
  std::string Run;
};

// One app.yaml.
struct Application {
  static constexpr std::string_view kYamlType = "Application";
  std::string Name;
  bool Disabled = false;
  std::vector<std::string> DependsOn;
  core::Value::Map Vars;
  InstallBlock Install;
  std::vector<ConfigItem> Configs;
  std::map<std::string, Handler> Handlers;

  // The first violated rule ("application %q: ..."), or success.
  core::Status Validate() const;
};

}  // namespace vessin::domain
