#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vessin::tmpl {

// Number and quoted-text conversions with the template language's literal
// syntax: prefixes 0x 0o 0b and a bare leading 0 for octal, underscores
// between digits, hexadecimal floats with a p exponent.

// An unsigned integer literal (no sign); nothing on bad syntax or overflow.
std::optional<uint64_t> parseUintLiteral(std::string_view s);
// A signed integer literal (optional + or -); nothing on bad syntax or overflow.
std::optional<int64_t> parseIntLiteral(std::string_view s);

enum class FloatParse { Ok, Syntax, Range };
// A floating-point literal, correctly rounded. Range when the magnitude
// overflows; values too small for a double become zero without error.
FloatParse parseFloatLiteral(std::string_view s, double& out);

struct UnquotedChar {
  char32_t Value = 0;
  bool Multibyte = false;  // value is a character to encode, not a raw byte
  std::string_view Tail;
};
// Decodes the first character or escape sequence of s inside a literal quoted
// with quote; nothing on a bad escape.
std::optional<UnquotedChar> unquoteChar(std::string_view s, char quote);

// The value of a quoted literal ("…" with escapes, or `…` raw with carriage
// returns dropped); nothing on bad syntax.
std::optional<std::string> unquote(std::string_view s);

}  // namespace vessin::tmpl
