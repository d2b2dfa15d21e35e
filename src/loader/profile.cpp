/*
 * Builds a flat profile out of a chain of extends, and lays a machine's own settings on top when
 * asked. Loading is recursive: a profile's parents are fully resolved and merged first, then its
 * excludes are applied, then its own content is merged over the result. The set of names on the
 * current path is handed down by each call to detect cycles. The merge helpers build new values
 * from their inputs, while the exclude step edits its profile in place.
 */
#include "loader/profile.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/format.hpp"
#include "core/merge.hpp"
#include "domain/machine.hpp"
#include "loader/load.hpp"

namespace vessin::loader {

using core::Result;
using core::Status;
using domain::Machine;
using domain::Profile;

namespace {

using NameSet = std::set<std::string, std::less<>>;

// Declared ahead because it and mergeParents call each other.
Result<Profile> loadProfile(const Repo& repo, std::string_view name, const NameSet& resolving);

// The parents in order, each merged over what came before, starting from the
// profile's own name and description.
Result<Profile> mergeParents(const Repo& repo, const Profile& own, const NameSet& path) {
  Profile acc;
  acc.Name = own.Name;
  acc.Description = own.Description;
  for (const std::string& parent : own.Extends) {
    auto loaded = loadProfile(repo, parent, path);
    if (!loaded) {
      return core::wrapf(loaded.error(), "profile {}: extends {}", core::quote(own.Name),
                         core::quote(parent));
    }
    // A loaded parent has a non-empty name, which replaces the one in acc; the later merge with
    // the profile's own content puts the right name back. A description left empty in the profile
    // ends up as that of the last parent that has one.
    acc = mergeProfile(acc, *loaded);
  }
  return acc;
}

Result<Profile> loadProfile(const Repo& repo, std::string_view name, const NameSet& resolving) {
  if (Status st = validateName(name); !st) {
    return core::wrapf(st.error(), "profile {}", core::quote(name));
  }
  // resolving holds the profiles between the first request and this one, not this one itself. A
  // profile x that extends x is caught on the second call, when the set is {x}.
  if (resolving.count(name) != 0)
    return core::errorf("profile {}: extends cycle", core::quote(name));
  // Each branch carries its own copy of the path, so a profile reached
  // through two parents (a diamond) is loaded twice and is no cycle.
  NameSet path = resolving;
  path.emplace(name);

  VESSIN_TRY_ASSIGN(std::string file, repo.ProfilePath(name));
  Profile own;
  VESSIN_TRY(decodeFile(file, own));
  VESSIN_TRY(checkFileName(own.Name, file));

  // A misspelt exclude would leave the application it meant in place.
  for (const std::string& excluded : own.Excludes) {
    Status st = validateName(excluded);
    if (!st) return core::wrapf(st.error(), "{}: excludes {}", file, core::quote(excluded));
    // Only the application's existence in the repo is checked, so excluding one that no parent
    // lists is accepted and has no effect.
    if (auto found = repo.appPath(excluded); !found) {
      return core::wrapf(found.error(), "{}: excludes {}", file, core::quote(excluded));
    }
  }
  VESSIN_TRY_ASSIGN(Profile acc, mergeParents(repo, own, path));
  // Before the profile's own lists go in, so excludes only remove what the
  // parents brought.
  applyExcludes(acc, own.Excludes);
  // With parents giving [a, b], excludes [a] and own applications [c, a], the result is [b, c, a]:
  // a profile can drop an inherited entry and list it again itself.
  Profile result = mergeProfile(acc, own);
  if (Status st = result.Validate(); !st) return core::wrap(st.error(), file);
  return result;
}

}  // namespace

Result<Profile> LoadProfile(const Repo& repo, std::string_view name) {
  return loadProfile(repo, name, NameSet{});
}

Result<MachineProfile> LoadMachineWithProfile(const Repo& repo, std::string_view machine,
                                              std::string_view profileName) {
  VESSIN_TRY_ASSIGN(Machine m, LoadMachineRaw(repo, machine));
  // A profile name given by the caller takes precedence over the one in the machine document.
  std::string chosen = profileName.empty() ? m.Profile : std::string(profileName);
  auto loaded = LoadProfile(repo, chosen);
  if (!loaded) return core::wrapf(loaded.error(), "machine {}", core::quote(machine));
  Profile p = std::move(loaded).value();
  if (!m.Vars.empty()) p.Vars = core::Merge({&p.Vars, &m.Vars});
  for (const auto& [app, vars] : m.Overrides) {
    auto it = p.Overrides.find(app);
    // Merged into a separate map first, since the input may be the very entry that the next line
    // overwrites. A null pointer stands for an application the profile has no overrides for.
    core::Value::Map merged = core::Merge({it == p.Overrides.end() ? nullptr : &it->second, &vars});
    p.Overrides[app] = std::move(merged);
  }
  // LoadProfile validated the profile before the machine's vars and overrides went in, so the
  // combined result is checked again.
  if (Status st = p.Validate(); !st) {
    return core::wrapf(st.error(), "machine {}", core::quote(machine));
  }
  // The machine's Only and Skip lists are passed along as they are; the application list has not
  // been filtered by them.
  return MachineProfile{std::move(p), std::move(m.Only), std::move(m.Skip)};
}

// Extends and Excludes are not carried over, so a merged profile is flat and cannot be resolved a
// second time.
Profile mergeProfile(const Profile& base, const Profile& overlay) {
  Profile out;
  out.Name = overlay.Name.empty() ? base.Name : overlay.Name;
  out.Description = overlay.Description.empty() ? base.Description : overlay.Description;
  out.Vars = core::Merge({&base.Vars, &overlay.Vars});
  out.Applications = mergeApps(base.Applications, overlay.Applications);
  out.Overrides = mergeOverrides(base.Overrides, overlay.Overrides);
  return out;
}

// Keeps the first occurrence of each name: [a, b] with [b, c] gives [a, b, c]. An overlay can add
// names at the end but not reorder inherited ones, and duplicates within one list collapse too.
std::vector<std::string> mergeApps(const std::vector<std::string>& base,
                                   const std::vector<std::string>& overlay) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto* list : {&base, &overlay}) {
    for (const std::string& name : *list) {
      if (seen.insert(name).second) out.push_back(name);
    }
  }
  return out;
}

std::map<std::string, core::Value::Map> mergeOverrides(
    const std::map<std::string, core::Value::Map>& base,
    const std::map<std::string, core::Value::Map>& overlay) {
  std::map<std::string, core::Value::Map> out;
  for (const auto& [app, vars] : base)
    out[app] = core::Merge({&vars});
  // An application present on both sides was already copied above; its entry is replaced by a
  // merge that reads from base again, not from out.
  for (const auto& [app, vars] : overlay) {
    auto it = base.find(app);
    out[app] = core::Merge({it == base.end() ? nullptr : &it->second, &vars});
  }
  return out;
}

// The remaining applications keep their order. Overrides of the excluded ones go as well, so that
// none inherited from a parent apply if the profile lists the application again.
void applyExcludes(Profile& profile, const std::vector<std::string>& excludes) {
  if (excludes.empty()) return;
  std::unordered_set<std::string> drop(excludes.begin(), excludes.end());
  auto& apps = profile.Applications;
  apps.erase(std::remove_if(apps.begin(), apps.end(),
                            [&](const std::string& n) { return drop.count(n) != 0; }),
             apps.end());
  for (const std::string& name : excludes)
    profile.Overrides.erase(name);
}

}  // namespace vessin::loader
