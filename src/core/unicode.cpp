/*
 * Decodes and encodes UTF-8 and classifies code points. decodeRune and appendRune both turn
 * surrogates and values above 0x10FFFF into kRuneError. The classifiers search range tables
 * through inTable, and all but isSpace settle ASCII by direct comparison first.
 */
#include "core/unicode.hpp"

#include <algorithm>

namespace vessin::core {

DecodedRune decodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  char32_t r, min;
  // 0xC0 and 0xC1 are left out, as they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < static_cast<std::size_t>(need) + 1) return {kRuneError, 1};
  for (int i = 1; i <= need; i++) {
    auto b = static_cast<unsigned char>(s[i]);
    // Malformed input reports a length of 1, so a caller can move on by one byte; only empty input
    // reports 0.
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // min catches overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, static_cast<std::size_t>(need) + 1};
}

void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

static bool inTable(const RuneRange* table, std::size_t n, char32_t r) {
  const RuneRange* end = table + n;
  // Finds the first range that starts after r, so only the range before it can hold r. This needs
  // a table sorted by Lo without overlaps.
  const RuneRange* it =
      std::upper_bound(table, end, r, [](char32_t v, const RuneRange& rr) { return v < rr.Lo; });
  return it != table && r <= (it - 1)->Hi;
}

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return inTable(unicode_tables::kPrint, unicode_tables::kPrintSize, r);
}

bool isLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return inTable(unicode_tables::kLetter, unicode_tables::kLetterSize, r);
}

bool isDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return inTable(unicode_tables::kDigit, unicode_tables::kDigitSize, r);
}

bool isSpace(char32_t r) {
  return inTable(unicode_tables::kSpace, unicode_tables::kSpaceSize, r);
}

}  // namespace vessin::core
