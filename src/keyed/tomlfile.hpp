#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "keyed/keyed.hpp"

// Owned keys in a TOML document. toml++ parses; edits are made on the text,
// line by line where a key-value stands on its own lines, so comments, key
// order and the layout of untouched keys stay as written. Every edit is
// checked by parsing the result: a text edit that does not yield exactly the
// wanted document is replaced by toml++ writing the whole document, which
// keeps every key and value but neither comments nor order (see Apply).
namespace vessin::keyed::tomlfile {

using Json = nlohmann::ordered_json;

// The values at paths (nothing where a key on the way is absent or not a
// table). Dates and times read as their TOML text. Fails when the text is not
// TOML.
core::Result<std::vector<std::optional<Json>>> Get(std::string_view text,
                                                   const std::vector<KeyPath>& paths);

// The text with o's keys set and unset. Absent tables on the way are created
// (as dotted keys in the section of the nearest table that exists); a value on
// the way that is not a table is replaced by an inline table. Fails when the
// text is not TOML or a value has no TOML form (null, an integer beyond
// int64).
core::Result<std::string> Apply(std::string_view text, const Ownership& o);

// A key path as TOML writes it: bare names where they can be, quoted ones
// elsewhere, joined by dots.
std::string DottedKey(const KeyPath& path);

// A dotted key read as TOML reads it ("a.\"b.c\".d" is a, b.c, d). Whitespace
// around the dots is dropped; a name that is not a valid key is kept literal.
KeyPath SplitDotted(std::string_view key);

}  // namespace vessin::keyed::tomlfile
