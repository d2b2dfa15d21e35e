#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "keyed/keyed.hpp"

// Owned keys in an INI file, read as inih reads it: "[section]" lines, "name =
// value" or "name: value" lines, ";" and "#" comment lines, " ;" comments
// after a value, indented lines continuing the value above. A key is addressed
// as {section, name}; the keys before the first section have the section "".
// Edits change only the lines of the keys concerned: comments, blank lines,
// order and every other line stay as written.
namespace vessin::keyed::inifile {

// The value of each key (the last one where a key is repeated, its
// continuation lines joined by "\n"), or nothing where absent. Fails when
// the file holds what this build of inih cannot read the way the editor
// does (a NUL byte, a line too long, a section name too long).
core::Result<std::vector<std::optional<std::string>>> Get(std::string_view text,
                                                          const std::vector<KeyPath>& keys);

// The file with the keys set (the last line of a repeated key takes the value;
// a new key goes after the last key of its section, a new section at the end)
// and the unset keys' lines removed. Fails when a value or name cannot be
// written so that it reads back as given.
core::Result<std::string> Apply(std::string_view text,
                                const std::vector<std::pair<KeyPath, std::string>>& set,
                                const std::vector<KeyPath>& unset);

}  // namespace vessin::keyed::inifile
