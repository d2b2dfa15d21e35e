#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

// In-place edits of repository documents through the YAML node tree, so that
// comments, key order and the style of untouched scalars survive. Every
// write is block style with four-space indentation, mode 0644.
namespace vessin::ops {

// Appends name to the profile's top-level `applications` sequence (creating
// the key at the end of the mapping when absent). A profile that already
// lists the name is not written at all. Fails with "unexpected YAML
// structure (no document node)", "expected top-level mapping in profile",
// "applications: expected a sequence", or the read, parse or write error.
core::Status appendToProfileApps(const std::string& file, std::string_view name);

// Sets the top-level `disabled` key to the plain boolean value, in place when
// present, else as a new pair right after the first pair (first when the
// mapping is empty). Fails with "unexpected YAML structure (no document
// node)", "expected top-level mapping in app.yaml", or the read, parse or
// write error.
core::Status setYAMLDisabled(const std::string& file, bool value);

// Removes the first top-level pair whose key is `key`; a document without it
// is not written. Fails as setYAMLDisabled does.
core::Status removeYAMLKey(const std::string& file, std::string_view key);

}  // namespace vessin::ops
