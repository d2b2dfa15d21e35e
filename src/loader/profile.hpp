#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/value.hpp"
#include "domain/profile.hpp"
#include "loader/repo.hpp"

// Profile inheritance (extends, excludes) and the machine laid on top of the
// profile it runs.
namespace vessin::loader {

// The effective profile: its parents merged in order, its excludes applied to
// what they contributed, its own content on top, then validated. Extends and
// Excludes of the result are empty.
core::Result<domain::Profile> LoadProfile(const Repo& repo, std::string_view name);

// What a machine runs: the effective profile with the machine's vars and
// overrides laid on top, and the machine's only/skip lists unchanged.
struct MachineProfile {
  domain::Profile Profile;
  std::vector<std::string> Only;
  std::vector<std::string> Skip;
};

// Resolves the machine with its own profile, or with profileName when that is
// not empty. Profile and validation failures read "machine %q: …"; failures
// of the machine document itself are returned unchanged.
core::Result<MachineProfile> LoadMachineWithProfile(const Repo& repo, std::string_view machine,
                                                    std::string_view profileName = {});

// Overlay on base: name and description when set, vars and overrides merged
// (overlay wins), applications joined without repeats; extends/excludes empty.
domain::Profile mergeProfile(const domain::Profile& base, const domain::Profile& overlay);

// base then overlay, each name kept at its first occurrence.
std::vector<std::string> mergeApps(const std::vector<std::string>& base,
                                   const std::vector<std::string>& overlay);

// For each application on either side, base's mapping merged with overlay's.
std::map<std::string, core::Value::Map> mergeOverrides(
    const std::map<std::string, core::Value::Map>& base,
    const std::map<std::string, core::Value::Map>& overlay);

// Removes the names from the profile's applications (order of the rest kept)
// and their entries from its overrides.
void applyExcludes(domain::Profile& profile, const std::vector<std::string>& excludes);

}  // namespace vessin::loader
