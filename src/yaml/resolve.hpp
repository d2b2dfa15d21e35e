#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/time.hpp"
#include "core/value.hpp"

// Scalar typing: which plain texts are integers, floats, booleans, null or
// timestamps, following the reference decoder (YAML 1.2 core schema plus
// 0777-style octals, underscores in numbers and unquoted timestamps; the
// YAML 1.1 words yes/no/on/off stay text).
namespace vessin::yaml {

struct Resolved {
  std::string Tag;  // short form: "!!int", "!!str", or an unresolvable tag unchanged
  core::Value Value;
};

// The tag and value plain text resolves to when no tag is given.
Resolved resolvePlain(std::string_view text);

// Just the tag resolvePlain gives (cheaper: no value is built for text).
std::string_view resolvePlainTag(std::string_view text);

// Resolves text under a tag (short or long form; "" = none). A standard tag
// the text does not fit fails with "cannot decode !!str `abc` as a !!int";
// !!float accepts integers; !!str, !!binary and unknown tags keep the text.
core::Result<Resolved> resolve(std::string_view tag, std::string_view text);

// "tag:yaml.org,2002:int" → "!!int"; other tags unchanged.
std::string shortTag(std::string_view tag);
// "!!int" → "tag:yaml.org,2002:int"; other tags unchanged.
std::string longTag(std::string_view tag);

// An unquoted timestamp in one of the accepted layouts (2001-12-14,
// 2001-12-14T21:59:43.1-05:00, 2001-12-14 21:59:43.1); nothing otherwise.
// Without a zone the time is UTC; a zero offset is shown as "UTC", other
// offsets keep an empty zone name.
std::optional<core::Time> parseTimestamp(std::string_view s);

// Standard base64 (line breaks ignored) as !!binary carries it; nothing when
// the data is not valid base64.
std::optional<std::string> decodeBase64(std::string_view s);

// Standard base64 on one line, with padding.
std::string encodeBase64(std::string_view data);

}  // namespace vessin::yaml
