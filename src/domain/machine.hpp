#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/value.hpp"

namespace vessin::domain {

// One machine document: the profile a host uses, with host variables,
// per-application overrides and filters.
struct Machine {
  static constexpr std::string_view kYamlType = "Machine";
  std::string Name;
  std::string Profile;
  std::string Bootstrap;
  core::Value::Map Vars;
  std::map<std::string, core::Value::Map> Overrides;
  std::vector<std::string> Only;
  std::vector<std::string> Skip;

  // "machine %q: profile is required" when Profile is empty.
  core::Status Validate() const;
};

}  // namespace vessin::domain
