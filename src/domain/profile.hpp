#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/value.hpp"

namespace vessin::domain {

// Parent profile names. In YAML either a sequence of names or a single name
// (the empty text meaning none); other shapes fail to decode with
// "extends: expected string or list, got %v".
class ExtendsList : public std::vector<std::string> {
 public:
  static constexpr std::string_view kYamlType = "ExtendsList";
  using std::vector<std::string>::vector;
};

// One profile document.
struct Profile {
  static constexpr std::string_view kYamlType = "Profile";
  std::string Name;
  std::string Description;
  ExtendsList Extends;
  std::vector<std::string> Excludes;
  core::Value::Map Vars;
  std::vector<std::string> Applications;
  std::map<std::string, core::Value::Map> Overrides;

  // The first violated rule ("profile %q: ..."), or success. Checked after
  // the parents have been merged in.
  core::Status Validate() const;
};

}  // namespace vessin::domain
