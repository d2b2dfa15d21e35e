#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vessin::core {

// The replacement character that decodeRune yields for invalid UTF-8.
inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t Rune;
  std::size_t Size;  // bytes consumed; 1 for an invalid byte, 0 at the end
};

// Decodes the UTF-8 character at the start of s. Invalid or truncated input
// yields {kRuneError, 1}; an empty input {kRuneError, 0}.
DecodedRune decodeRune(std::string_view s);

// Appends the UTF-8 encoding of r; invalid code points encode kRuneError.
void appendRune(std::string& out, char32_t r);

// Character classes with the same tables as the reference toolchain.
bool isPrint(char32_t r);
bool isLetter(char32_t r);
bool isDigit(char32_t r);
bool isSpace(char32_t r);

struct RuneRange {
  char32_t Lo, Hi;
};

namespace unicode_tables {
extern const RuneRange kPrint[];
extern const std::size_t kPrintSize;
extern const RuneRange kLetter[];
extern const std::size_t kLetterSize;
extern const RuneRange kDigit[];
extern const std::size_t kDigitSize;
extern const RuneRange kSpace[];
extern const std::size_t kSpaceSize;
}  // namespace unicode_tables

}  // namespace vessin::core
