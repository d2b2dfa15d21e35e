/*
 * Turns the text of number and quoted literals into values, refusing bad input through an empty
 * optional or a FloatParse code. Integers go digit by digit through parseUintLiteral, to which
 * parseIntLiteral adds the sign and the signed range. Floats are checked for syntax by scanFloat
 * and then converted by strtod. Quoted text is walked by unquote, which calls unquoteChar for one
 * character at a time and goes on from the Tail it returns.
 */
#include "tmpl/strconv.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/number_text.hpp"
#include "core/unicode.hpp"

namespace vessin::tmpl {

namespace {

// Sets the 0x20 bit, which turns an ASCII capital into its small letter but also alters other
// characters, so the result means something only once it is tested against letters.
char lower(char c) {
  return static_cast<char>(c | ('x' - 'X'));
}

bool isDecDigit(char c) {
  return c >= '0' && c <= '9';
}

int unhex(char c) {
  if (isDecDigit(c)) return c - '0';
  if (lower(c) >= 'a' && lower(c) <= 'f') return lower(c) - 'a' + 10;
  return -1;
}

bool validRune(uint32_t r) {
  return r <= 0x10FFFF && (r < 0xD800 || r > 0xDFFF);
}

// Length of the Go-syntax float literal at the start of s, or 0 when s does
// not start with one; hasUnderscores reports whether any must be dropped.
std::size_t scanFloat(std::string_view s, bool& hasUnderscores) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool sawdot = false, sawdigits = false, underscores = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawdot) break;
      sawdot = true;
    } else if (isDecDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawdigits = true;
    } else {
      break;
    }
  }
  if (!sawdigits) return 0;
  // In hexadecimal, e is a digit, so the exponent letter there is p: "0x1p4" is accepted whole,
  // with length 5.
  if (i < s.size() && lower(s[i]) == (hex ? 'p' : 'e')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    // An exponent letter needs a digit after it, so "1e" and "1e+" give 0 and not the length of
    // "1".
    if (i >= s.size() || !isDecDigit(s[i])) return 0;
    for (; i < s.size() && (isDecDigit(s[i]) || s[i] == '_'); i++) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return 0;  // a hexadecimal mantissa needs a p exponent
  }
  if (underscores && !core::underscoreOK(s.substr(0, i))) return 0;
  hasUnderscores = underscores;
  return i;
}

}  // namespace

std::optional<uint64_t> parseUintLiteral(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A lone "0" also comes here: nothing is left after the prefix, the loop does not run and
      // the result is 0. "08" fails, as 8 is no octal digit.
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = isDecDigit(c)                          ? c - '0'
            : (lower(c) >= 'a' && lower(c) <= 'z') ? lower(c) - 'a' + 10
                                                   : 99;
    if (d >= static_cast<int>(base)) return std::nullopt;
    // Tests before multiplying, since the product could wrap. In base 10 with n at
    // 1844674407370955161, a digit 5 passes and gives the maximum, while 6 lowers the quotient to
    // 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / base) return std::nullopt;
    n = n * base + static_cast<uint64_t>(d);
  }
  if (underscores && !core::underscoreOK(s0)) return std::nullopt;
  return n;
}

std::optional<int64_t> parseIntLiteral(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::optional<uint64_t> un = parseUintLiteral(s);
  if (!un) return std::nullopt;
  constexpr uint64_t cutoff = uint64_t(1) << 63;
  if (!neg && *un >= cutoff) return std::nullopt;
  // The negative side reaches one further: for -9223372036854775808, un equals cutoff, and the
  // unsigned subtraction below avoids the overflow that negating a signed value would cause.
  if (neg && *un > cutoff) return std::nullopt;
  return neg ? static_cast<int64_t>(uint64_t(0) - *un) : static_cast<int64_t>(*un);
}

FloatParse parseFloatLiteral(std::string_view s, double& out) {
  bool underscores = false;
  // strtod alone would accept more, such as leading spaces or "inf", so the whole of s has to
  // match scanFloat first. out is written only on Ok.
  std::size_t n = scanFloat(s, underscores);
  if (n == 0 || n != s.size()) return FloatParse::Syntax;
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') clean.push_back(c);
  }
  // strtod sets errno on a range error but does not clear it, so an old ERANGE could be mistaken
  // for this call's.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return FloatParse::Syntax;
  // Underflow rounds to zero or a subnormal without error; only overflow fails.
  if (errno == ERANGE && std::isinf(v)) return FloatParse::Range;
  out = v;
  return FloatParse::Ok;
}

std::optional<UnquotedChar> unquoteChar(std::string_view s, char quote) {
  if (s.empty()) return std::nullopt;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"'))
    return std::nullopt;
  if (c >= 0x80) {
    core::DecodedRune d = core::decodeRune(s);
    return UnquotedChar{d.Rune, true, s.substr(d.Size)};
  }
  if (c != '\\') return UnquotedChar{c, false, s.substr(1)};
  if (s.size() <= 1) return std::nullopt;
  char e = s[1];
  s.remove_prefix(2);
  UnquotedChar out;
  switch (e) {
    case 'a':
      out.Value = '\a';
      break;
    case 'b':
      out.Value = '\b';
      break;
    case 'f':
      out.Value = '\f';
      break;
    case 'n':
      out.Value = '\n';
      break;
    case 'r':
      out.Value = '\r';
      break;
    case 't':
      out.Value = '\t';
      break;
    case 'v':
      out.Value = '\v';
      break;
    case 'x':
    case 'u':
    case 'U': {
      std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return std::nullopt;
      uint32_t v = 0;
      for (std::size_t j = 0; j < n; j++) {
        int x = unhex(s[j]);
        if (x < 0) return std::nullopt;
        v = (v << 4) | static_cast<uint32_t>(x);
      }
      s.remove_prefix(n);
      if (e != 'x') {
        if (!validRune(v)) return std::nullopt;
        out.Multibyte = true;
      }
      out.Value = v;
      break;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      uint32_t v = static_cast<uint32_t>(e - '0');
      if (s.size() < 2) return std::nullopt;
      for (int j = 0; j < 2; j++) {
        int x = s[j] - '0';
        if (x < 0 || x > 7) return std::nullopt;
        v = (v << 3) | static_cast<uint32_t>(x);
      }
      s.remove_prefix(2);
      // Three octal digits reach 511, but the value has to fit a byte: \377 is 3*64 + 7*8 + 7 =
      // 255 and passes, \400 is 256 and fails.
      if (v > 255) return std::nullopt;
      out.Value = v;
      break;
    }
    case '\\':
      out.Value = '\\';
      break;
    case '\'':
    case '"':
      // Only the quote that encloses the literal may be escaped, so unquote refuses \' inside
      // double quotes.
      if (e != quote) return std::nullopt;
      out.Value = static_cast<char32_t>(e);
      break;
    default:
      return std::nullopt;
  }
  out.Tail = s;
  return out;
}

std::optional<std::string> unquote(std::string_view in) {
  if (in.size() < 2) return std::nullopt;
  char quote = in[0];
  if (quote == '`') {
    if (in.back() != '`' || in.substr(1, in.size() - 2).find('`') != std::string_view::npos) {
      return std::nullopt;
    }
    std::string out;
    for (char c : in.substr(1, in.size() - 2)) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (quote != '"') return std::nullopt;
  std::string out;
  std::string_view s = in.substr(1);
  while (!s.empty() && s[0] != quote) {
    if (s[0] == '\n') return std::nullopt;
    std::optional<UnquotedChar> uc = unquoteChar(s, quote);
    if (!uc) return std::nullopt;
    s = uc->Tail;
    if (uc->Value < 0x80 || !uc->Multibyte) {
      out.push_back(static_cast<char>(uc->Value));
    } else {
      core::appendRune(out, uc->Value);
    }
  }
  // Exactly the closing quote has to remain: a missing one leaves s empty, and text after it
  // leaves more than one character.
  if (s.size() != 1 || s[0] != quote) return std::nullopt;
  return out;
}

}  // namespace vessin::tmpl
