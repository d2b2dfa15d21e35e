/*
 * Checks a profile rule by rule and stops at the first one broken: name, then application list,
 * then override targets.
 */
#include "domain/profile.hpp"

#include <set>

#include "core/format.hpp"

namespace vessin::domain {

core::Status Profile::Validate() const {
  if (Name.empty()) return core::Error("profile: name is required");
  const std::string q = core::quote(Name);
  if (Applications.empty()) return core::errorf("profile {}: applications must not be empty", q);
  // The views point into Applications, which outlives this set.
  std::set<std::string_view> seen;
  for (const std::string& app : Applications) {
    if (app.empty()) return core::errorf("profile {}: application name must not be empty", q);
    if (!seen.insert(app).second)
      return core::errorf("profile {}: application {} listed twice", q, core::quote(app));
  }
  // Needs the complete set, so it must stay after the loop above.
  for (const auto& [app, vars] : Overrides) {
    if (seen.count(app) == 0)
      return core::errorf("profile {}: override targets unknown application {}", q,
                          core::quote(app));
  }
  return core::ok();
}

}  // namespace vessin::domain
