#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "yaml/node.hpp"

// In-place edits of repository documents through the YAML node tree, so that
// the file changes only on the lines an edit concerns; new lines follow the
// layout of their neighbours. Files are written with mode 0644.
namespace vessin::ops {

// Appends name to the profile's top-level `applications` sequence (creating
// the key at the end of the mapping when absent). A profile that already
// lists the name is not written at all. Fails with "unexpected YAML
// structure (no document node)", "expected top-level mapping in profile",
// "applications: expected a sequence", or the read, parse or write error.
core::Status appendToProfileApps(const std::string& file, std::string_view name);

// Appends the config item (a mapping node) to the top-level `configs`
// sequence of an app.yaml, creating the key at the end of the mapping when
// absent. Fails with "unexpected YAML structure (no document node)",
// "expected top-level mapping in app.yaml", "configs: expected a sequence",
// or the read, parse or write error.
core::Status appendConfigItem(const std::string& file, std::unique_ptr<yaml::Node> item);

// Sets the top-level `disabled` key to the plain boolean value, in place when
// present, else as a new pair right after the first pair (first when the
// mapping is empty). Fails with "unexpected YAML structure (no document
// node)", "expected top-level mapping in app.yaml", or the read, parse or
// write error.
core::Status setYAMLDisabled(const std::string& file, bool value);

// Removes the first top-level pair whose key is `key`; a document without it
// is not written. Fails as setYAMLDisabled does.
core::Status removeYAMLKey(const std::string& file, std::string_view key);

// Takes the application name out of the top-level sequences named by `lists`
// (profiles: applications and excludes; machines: only and skip) and drops
// its entry from the top-level `overrides` mapping. Returns whether the
// document changed; an unchanged one, or one without content, is not
// written. Fails with "expected top-level mapping in %s" (what), or the
// read, parse or write error. Without write, nothing is written: the result
// only says whether the document would change.
core::Result<bool> removeAppReferences(const std::string& file, std::string_view name,
                                       std::initializer_list<std::string_view> lists,
                                       std::string_view what, bool write = true);

}  // namespace vessin::ops
