#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "state/state.hpp"

// The state file's JSON form.
namespace vessin::state {

// The document as written to disk: two-space indentation, members in
// declaration order, file keys sorted, <, > and & escaped as \u003c \u003e
// \u0026, invalid UTF-8 as \ufffd, no final newline. Times are written in
// their own zone, RFC 3339 with fractional seconds. Fails only for a time whose
// year is outside 0–9999.
core::Result<std::string> encodeState(const State& s);

// Decodes a document into `into`: members absent from the text keep their
// values, unknown members are ignored, a null member changes nothing (a null
// "files" empties the map), and member names match case-insensitively. The
// first failure wins: a syntax error ("unexpected end of JSON input", "invalid
// character …"), then a bad time, then a value of the wrong type.
core::Status decodeState(std::string_view text, State& into);

}  // namespace vessin::state
