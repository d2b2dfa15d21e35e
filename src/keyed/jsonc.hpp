#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "keyed/keyed.hpp"

// Surgical edits of a JSON document whose top is an object, as editors write
// their settings: comments (// and /* */) and trailing commas are read, and
// only the bytes of the member an edit concerns change.
namespace vessin::keyed::jsonc {

using Json = nlohmann::ordered_json;

// The value at path, or nothing when some key on the way is absent or not an
// object. Fails when the text is not an object document.
core::Result<std::optional<Json>> Get(std::string_view text, const KeyPath& path);
// The text with the value at path set (objects on the way created, a non-object
// on the way replaced by one). Empty text (or blanks) becomes "{}" first.
core::Result<std::string> Set(std::string_view text, const KeyPath& path, const Json& value);
// The text without the member at path (unchanged when absent).
core::Result<std::string> Remove(std::string_view text, const KeyPath& path);

}  // namespace vessin::keyed::jsonc
