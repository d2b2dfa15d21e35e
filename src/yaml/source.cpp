/*
 * Converts whole texts between UTF-8 and UTF-16, choosing the byte order from the mark when
 * decoding and from the caller when encoding. Decoding stops at the first malformed unit, and the
 * text decoded so far then serves to work out the line and column of the error.
 */
#include "yaml/source.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace vessin::yaml {

namespace {

// Counts from 1 and by code point, so the position is that of the character which could not be
// decoded.
core::Error utf16Error(const std::string& decoded, std::string_view problem) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < decoded.size();) {
    auto r = core::decodeRune(std::string_view(decoded).substr(i));
    i += r.Size;
    if (r.Rune == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return core::errorf("yaml: line {}, column {}: {}", line, column, problem);
}

}  // namespace

core::Result<DecodedText> decodeText(std::string_view bytes) {
  DecodedText d;
  bool le = bytes.substr(0, 2) == "\xFF\xFE";
  bool be = bytes.substr(0, 2) == "\xFE\xFF";
  if (!le && !be) {
    d.Text = std::string(bytes);
    return d;
  }
  d.Encoding = le ? Encoding::Utf16LE : Encoding::Utf16BE;
  auto unit = [&](size_t i) -> char32_t {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return le ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
  };
  d.Text.reserve(bytes.size());
  for (size_t i = 2; i < bytes.size();) {
    if (i + 1 >= bytes.size()) return utf16Error(d.Text, "incomplete UTF-16 character");
    // unit reads two bytes, so each call needs the length check made just before it.
    char32_t u = unit(i);
    i += 2;
    if (u >= 0xDC00 && u <= 0xDFFF) return utf16Error(d.Text, "unexpected low surrogate area");
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= bytes.size()) return utf16Error(d.Text, "incomplete UTF-16 surrogate pair");
      char32_t low = unit(i);
      if (low < 0xDC00 || low > 0xDFFF) return utf16Error(d.Text, "expected low surrogate area");
      i += 2;
      // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
    }
    core::appendRune(d.Text, u);
  }
  return d;
}

std::string encodeText(std::string_view utf8, Encoding encoding) {
  if (encoding == Encoding::Utf8) return std::string(utf8);
  bool le = encoding == Encoding::Utf16LE;
  std::string out = le ? "\xFF\xFE" : "\xFE\xFF";
  // Enough for valid input, as one UTF-8 byte never needs more than two bytes in UTF-16.
  out.reserve(2 + 2 * utf8.size());
  auto put = [&](char32_t u) {
    auto hi = static_cast<char>((u >> 8) & 0xFF), lo = static_cast<char>(u & 0xFF);
    out.push_back(le ? lo : hi);
    out.push_back(le ? hi : lo);
  };
  for (size_t i = 0; i < utf8.size();) {
    auto r = core::decodeRune(utf8.substr(i));
    i += r.Size;
    if (r.Rune >= 0x10000) {
      // Splits what the decoder joins: 0x1F600 leaves 0xF600, written as D83D and DE00.
      char32_t v = r.Rune - 0x10000;
      put(0xD800 + (v >> 10));
      put(0xDC00 + (v & 0x3FF));
    } else {
      put(r.Rune);
    }
  }
  return out;
}

}  // namespace vessin::yaml
