/*
 * Renders strings, lists, durations and floating-point numbers as text in Go's notation. Quoting
 * decodes one character at a time and hands each to a shared escaper that appends to the caller's
 * buffer. Floats mostly take two stages: std::to_chars yields rounded digits, kept with a decimal
 * exponent, and fmtE or fmtF lays them out. Fixed format with an explicit precision uses the
 * output of std::to_chars directly.
 */
#include "core/format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/unicode.hpp"

namespace vessin::core {

static const char kHex[] = "0123456789abcdef";

static void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

void appendEscapedRune(std::string& out, char32_t r, char quoteChar, bool asciiOnly) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  // This must precede the printable test, which would let both through unescaped. Only the active
  // quote is escaped, so a double quote inside single quotes stays bare.
  if (r == static_cast<char32_t>(quoteChar) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (asciiOnly ? (r < 0x80 && isPrint(r)) : isPrint(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    appendHexByte(out, static_cast<unsigned char>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
  }
}

void appendQuoted(std::string& out, std::string_view s, bool asciiOnly) {
  out.push_back('"');
  while (!s.empty()) {
    auto [r, width] = decodeRune(s);
    // A genuine U+FFFD in the input takes three bytes, so width 1 marks a byte that could not be
    // decoded; 0xFF is written as \xff.
    if (width == 1 && r == kRuneError) {
      appendHexByte(out, static_cast<unsigned char>(s[0]));  // an invalid byte
    } else {
      appendEscapedRune(out, r, '"', asciiOnly);
    }
    s.remove_prefix(width);
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

std::string quoteRune(char32_t r) {
  std::string out = "'";
  appendEscapedRune(out, r, '\'');
  out.push_back('\'');
  return out;
}

std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); i++) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string formatMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(' ');
    first = false;
    out += k;
    out.push_back(':');
    out += v;
  }
  out.push_back(']');
  return out;
}

// Writes v / 10^prec with the fraction's trailing zeros (and a bare dot) removed.
static std::string fracText(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  // Pads with zeros so that a digit is left for the whole part: 500000000 with prec 9 becomes
  // 0500000000, then 0.5.
  if (static_cast<int>(digits.size()) <= prec) {
    digits.insert(0, prec + 1 - digits.size(), '0');
  }
  std::string whole = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0')
    frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Work in unsigned so that the most negative value has a magnitude too.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = fracText(u, 3) + "\xC2\xB5s";
    } else {
      out = fracText(u, 6) + "ms";
    }
  } else {
    uint64_t secsTotal = u / 1000000000ULL;
    uint64_t nanos = u % 1000000000ULL;
    // Hours are not folded into days, while minutes and seconds wrap at 60: 3723.5 s gives 1, 2
    // and 3, hence 1h2m3.5s.
    uint64_t hours = secsTotal / 3600;
    uint64_t mins = (secsTotal / 60) % 60;
    uint64_t secs = secsTotal % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
    out += fracText(secs * 1000000000ULL + nanos, 9) + "s";
  }
  return neg ? "-" + out : out;
}

namespace {

// Decimal digits of a finite, non-negative double: value = 0.d1d2d3... * 10^dp.
struct Digits {
  // Digits without a point, most significant first: 1500 is D = 15 with Dp = 4.
  std::string D;
  int Dp = 0;
};

// The digits in scientific form; prec < 0 gives the shortest round-trip digits,
// otherwise prec digits after the first, correctly rounded.
Digits scientificDigits(double v, int prec) {
  char buf[1100];
  std::to_chars_result res =
      prec < 0 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
               : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, prec);
  std::string_view s(buf, res.ptr - buf);
  std::size_t e = s.find('e');
  Digits out;
  for (char c : s.substr(0, e)) {
    if (c != '.') out.D.push_back(c);
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  // std::from_chars rejects a leading plus sign, which std::to_chars writes for non-negative
  // exponents.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // The scientific exponent counts from d.ddd but Dp from 0.ddd, hence the one: 1.5e-07 gives
  // digits 15 and Dp -6.
  out.Dp = exp + 1;
  if (v == 0) out.Dp = 1;
  return out;
}

// Keeps one digit, so that zero ends up as the single 0 that fmtE and formatFloat test for.
void trimZeros(Digits& dg) {
  while (dg.D.size() > 1 && dg.D.back() == '0')
    dg.D.pop_back();
}

// %e: d.ddd e±dd with prec digits after the point.
std::string fmtE(const Digits& dg, int prec, char e) {
  std::string out;
  out.push_back(dg.D.empty() ? '0' : dg.D[0]);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; i++) {
      out.push_back(i < static_cast<int>(dg.D.size()) ? dg.D[i] : '0');
    }
  }
  out.push_back(e);
  int exp = (dg.D == "0") ? 0 : dg.Dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
  return out;
}

// %f: integer part, then prec digits after the point.
std::string fmtF(const Digits& dg, int prec) {
  std::string out;
  if (dg.Dp > 0) {
    for (int i = 0; i < dg.Dp; i++) {
      out.push_back(i < static_cast<int>(dg.D.size()) ? dg.D[i] : '0');
    }
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; i++) {
      // Index in D of the i-th fraction digit; a negative one stands for a zero right after the
      // point. D = 5 with Dp = -2 and three places uses -2, -1 and 0, giving 0.005.
      int j = dg.Dp + i - 1;
      out.push_back(j >= 0 && j < static_cast<int>(dg.D.size()) ? dg.D[j] : '0');
    }
  }
  return out;
}

}  // namespace

std::string formatFloat(double v, char fmtc, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // std::signbit also sees negative zero, which a comparison with 0 would miss, so -0.0 keeps its
  // minus sign.
  bool neg = std::signbit(v);
  double a = std::fabs(v);
  std::string body;
  switch (fmtc) {
    case 'e':
    case 'E': {
      Digits dg = scientificDigits(a, prec);
      body = fmtE(dg, prec < 0 ? static_cast<int>(dg.D.size()) - 1 : prec, fmtc);
      break;
    }
    case 'f': {
      if (prec < 0) {
        Digits dg = scientificDigits(a, -1);
        // Just enough places to show every digit: 1.25 has three digits and Dp 1, so two places;
        // 1e6 has one digit and Dp 7, so none.
        body = fmtF(dg, std::max(static_cast<int>(dg.D.size()) - dg.Dp, 0));
      } else {
        char buf[1100];
        auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, prec);
        body.assign(buf, res.ptr);
      }
      break;
    }
    case 'g':
    case 'G': {
      bool shortest = prec < 0;
      if (prec == 0) prec = 1;
      Digits dg = scientificDigits(a, shortest ? -1 : prec - 1);
      trimZeros(dg);
      int nd = dg.D == "0" ? 0 : static_cast<int>(dg.D.size());
      int dp = dg.D == "0" ? 0 : dg.Dp;
      if (shortest) prec = nd;
      int eprec = prec;
      if (eprec > nd && nd >= dp) eprec = nd;
      if (shortest) eprec = 6;
      int exp = dp - 1;
      // Exponent form is for exponents below -4 or at the limit and beyond. In shortest form the
      // limit is 6: 100000 has exponent 5 and stays fixed, 1000000 has 6 and becomes 1e+06.
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        body = fmtE(dg, std::max(prec - 1, 0), fmtc == 'g' ? 'e' : 'E');
      } else {
        // Avoids padding with zeros: 1.5 at precision 5 has two digits and Dp 1, so one place is
        // left and the text stays 1.5.
        if (prec > dp) prec = nd;
        body = fmtF(dg, std::max(prec - dp, 0));
      }
      break;
    }
    default:
      return "%" + std::string(1, fmtc);
  }
  return neg ? "-" + body : body;
}

}  // namespace vessin::core
