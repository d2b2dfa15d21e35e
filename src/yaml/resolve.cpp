/*
 * Turns the text of a YAML scalar into a tag and a typed value, and converts between raw bytes and
 * base64. A given tag is first brought to its short form; then the first character of the text
 * picks which readers run: fixed words, then numbers with timestamps ahead of them, or floats that
 * begin with a dot. Text that no reader accepts ends up as a string, and a requested tag that does
 * not fit the outcome becomes an error. Apart from a C locale made once, nothing is kept between
 * calls.
 */
#include "yaml/resolve.hpp"

#include <clocale>
#if defined(__APPLE__)
#include <xlocale.h>
#endif
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>

#include "core/number_text.hpp"
#include "yaml/node.hpp"

namespace vessin::yaml {

namespace {

constexpr std::string_view kLongPrefix = "tag:yaml.org,2002:";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Setting bit 0x20 maps A-Z to a-z but alters other characters too, so the result is only good for
// comparing with a letter or a letter range.
char lower(char c) {
  return static_cast<char>(c | 0x20);
}

// The first character decides which forms a plain scalar may take.
enum class Hint { None, Sign, Digit, Word, Dot, Empty };

// A hint says what to try, not what the text is: `no` gives Word, misses the word table and stays
// text, while `abc` gives None and skips the readers.
Hint hintOf(std::string_view in) {
  if (in.empty()) return Hint::Empty;
  char c = in[0];
  if (c == '+' || c == '-') return Hint::Sign;
  if (isDigit(c)) return Hint::Digit;
  if (c == '.') return Hint::Dot;
  if (std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos) return Hint::Word;
  return Hint::None;
}

// Spellings match exactly, so `tRUE` finds nothing. This has to run before the number readers,
// which do not accept `-.inf` although it carries the Sign hint.
std::optional<Resolved> lookupWord(std::string_view in) {
  const double inf = std::numeric_limits<double>::infinity();
  if (in == "true" || in == "True" || in == "TRUE") return Resolved{std::string(kBoolTag), true};
  if (in == "false" || in == "False" || in == "FALSE")
    return Resolved{std::string(kBoolTag), false};
  if (in.empty() || in == "~" || in == "null" || in == "Null" || in == "NULL")
    return Resolved{std::string(kNullTag), core::Value()};
  if (in == ".nan" || in == ".NaN" || in == ".NAN")
    return Resolved{std::string(kFloatTag), std::numeric_limits<double>::quiet_NaN()};
  if (in == ".inf" || in == ".Inf" || in == ".INF" || in == "+.inf" || in == "+.Inf" ||
      in == "+.INF")
    return Resolved{std::string(kFloatTag), inf};
  if (in == "-.inf" || in == "-.Inf" || in == "-.INF")
    return Resolved{std::string(kFloatTag), -inf};
  return std::nullopt;
}

// Unsigned parsing with the reference's base rules (base 0: 0b, 0o, 0x or a
// leading 0 for octal); fails on bad digits and on overflow.
std::optional<uint64_t> parseUint(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // At least one character must follow the prefix. A bare `0x` drops to the octal case, where
      // `x` is no valid digit.
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2, s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8, s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16, s.remove_prefix(2);
      } else {
        // `0777` becomes 511. A lone `0` leaves no digits for the loop, which then yields 0.
        base = 8, s.remove_prefix(1);
      }
    }
  }
  uint64_t n = 0;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    int d;
    if (isDigit(c)) {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    // Tests before multiplying, since unsigned arithmetic would wrap silently. In base 10,
    // 1844674407370955161 may still take a final 5 (the 64-bit maximum) but not a 6.
    if (n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return n;
}

// Takes one optional sign and leaves the rest to parseUint, which knows no signs, so `--1` and a
// lone `-` fail.
std::optional<int64_t> parseInt(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = parseUint(s, base);
  if (!u) return std::nullopt;
  const uint64_t cutoff = uint64_t{1} << 63;
  // The negative range reaches one further: 9223372036854775808 fails here, but with a minus sign
  // it is the smallest int64_t.
  if (!neg && *u >= cutoff) return std::nullopt;
  if (neg && *u > cutoff) return std::nullopt;
  // Negating while still unsigned avoids signed overflow for that smallest value.
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool isYamlStyleFloat(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digits = [&] {
    size_t start = i;
    while (i < n && isDigit(s[i]))
      ++i;
    return i > start;
  };
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < n && s[i] == '.') {
    ++i;
    // A leading dot needs digits after it, while `1.` is accepted below because digits came before
    // the dot.
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < n && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

std::string stripUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out.push_back(c);
  return out;
}

// Decimal text to double in the C locale; overflow fails, underflow rounds
// towards zero as the reference does.
std::optional<double> parseDecimalFloat(const std::string& s) {
  // strtod follows the current locale, which may want a decimal comma; a fixed C locale keeps
  // `1.5` readable everywhere. The static handle is created on the first call and reused.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod sets errno on a range error but does not clear it, so an old ERANGE would otherwise be
  // taken for this call's.
  errno = 0;
  char* end = nullptr;
  double v = strtod_l(s.c_str(), &end, cLocale);
  if (end != s.c_str() + s.size()) return std::nullopt;
  // ERANGE covers both directions: `1e400` gives infinity and fails, `1e-400` gives a tiny value
  // or zero and is kept.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

core::Value intValue(int64_t v) {
  return core::Value(v);
}

// Goes from narrow to wide: int64_t, then uint64_t, then double. Thus 9223372036854775808 becomes
// unsigned, and 18446744073709551616, too big for either, becomes a float.
std::optional<Resolved> resolveNumber(std::string_view in, bool tryTimestamp) {
  if (tryTimestamp) {
    if (auto t = parseTimestamp(in)) return Resolved{std::string(kTimestampTag), *t};
  }
  // Underscores go without a check of their position, so `1_000` is 1000 and `1__0` is 10.
  std::string plain = stripUnderscores(in);
  if (auto i = parseInt(plain, 0)) return Resolved{std::string(kIntTag), intValue(*i)};
  if (auto u = parseUint(plain, 0)) return Resolved{std::string(kIntTag), *u};
  // The pattern check keeps out forms strtod would take by itself, such as hexadecimal floats.
  // `08`, not valid octal, passes and becomes 8.0.
  if (isYamlStyleFloat(plain)) {
    if (auto f = parseDecimalFloat(plain)) return Resolved{std::string(kFloatTag), *f};
  }
  // After a lowercase "0b" or "0o" (or "-0b", "-0o") the reference reads the
  // digits on their own, so "0b-1" is -1 and "0o+7" is 7.
  std::string_view p = plain;
  bool neg = p.substr(0, 1) == "-";
  if (neg) p.remove_prefix(1);
  if (p.substr(0, 2) == "0b" || p.substr(0, 2) == "0o") {
    int base = p[1] == 'b' ? 2 : 8;
    std::string digits = (neg ? "-" : "") + std::string(p.substr(2));
    if (auto i = parseInt(digits, base)) return Resolved{std::string(kIntTag), intValue(*i)};
    if (!neg) {
      if (auto u = parseUint(digits, base)) return Resolved{std::string(kIntTag), *u};
    }
  }
  return std::nullopt;
}

std::optional<Resolved> resolveDot(std::string_view in) {
  // Only ".5"-like texts reach here; the reference parses them as floats,
  // accepting underscores between digits.
  if (!core::underscoreOK(in)) return std::nullopt;
  std::string plain = stripUnderscores(in);
  if (!isYamlStyleFloat(plain)) return std::nullopt;
  if (auto f = parseDecimalFloat(plain)) return Resolved{std::string(kFloatTag), *f};
  return std::nullopt;
}

// Resolution of text under a resolvable tag ("" or a standard scalar tag).
Resolved resolveText(std::string_view tag, std::string_view in) {
  Hint hint = hintOf(in);
  // Under `!!str` the readers are skipped, so `123` or an empty text stays a string rather than
  // becoming a number or null.
  if (hint != Hint::None && tag != kStrTag && tag != kBinaryTag) {
    if (auto r = lookupWord(in)) return *r;
    std::optional<Resolved> r;
    if (hint == Hint::Dot) {
      r = resolveDot(in);
    } else if (hint == Hint::Sign || hint == Hint::Digit) {
      // A timestamp is tried only without a tag or under `!!timestamp`; under `!!int`,
      // `2001-12-14` comes back as a string and resolve reports the mismatch.
      r = resolveNumber(in, tag.empty() || tag == kTimestampTag);
    }
    if (r) return *r;
  }
  return Resolved{std::string(kStrTag), std::string(in)};
}

// `!!binary` is left out, so resolve hands its text back still in base64; decodeBase64 is a
// separate step.
bool resolvable(std::string_view tag) {
  return tag.empty() || tag == kStrTag || tag == kBoolTag || tag == kIntTag || tag == kFloatTag ||
         tag == kNullTag || tag == kTimestampTag;
}

std::string shown(std::string_view text) {
  return "`" + std::string(text) + "`";
}

}  // namespace

std::string shortTag(std::string_view tag) {
  if (tag.substr(0, kLongPrefix.size()) == kLongPrefix)
    return "!!" + std::string(tag.substr(kLongPrefix.size()));
  return std::string(tag);
}

std::string longTag(std::string_view tag) {
  if (tag.substr(0, 2) == "!!") return std::string(kLongPrefix) + std::string(tag.substr(2));
  return std::string(tag);
}

std::string_view resolvePlainTag(std::string_view text) {
  if (hintOf(text) == Hint::None) return kStrTag;
  std::string tag = resolveText("", text).Tag;
  // Returns the matching constant, because a view of the local string would dangle after the
  // return.
  for (std::string_view t : {kNullTag, kBoolTag, kIntTag, kFloatTag, kTimestampTag})
    if (tag == t) return t;
  return kStrTag;
}

Resolved resolvePlain(std::string_view text) {
  return resolveText("", text);
}

// Shortening comes first because the comparisons below use short tags; an unresolvable tag is
// therefore returned in short form as well.
core::Result<Resolved> resolve(std::string_view rawTag, std::string_view text) {
  std::string tag = shortTag(rawTag);
  if (!resolvable(tag)) return Resolved{tag, std::string(text)};
  Resolved r = resolveText(tag, text);
  if (tag.empty() || tag == r.Tag || tag == kStrTag) return r;
  // The one conversion allowed between tags: `!!float 3` gives 3.0, whereas `!!int 3.0` is an
  // error.
  if (tag == kFloatTag && r.Tag == kIntTag && r.Value.isInt()) {
    return Resolved{std::string(kFloatTag), static_cast<double>(r.Value.asInt())};
  }
  return core::errorf("cannot decode {} {} as a {}", r.Tag, shown(text), tag);
}

namespace {

// Up to two digits, as the reference's time parser reads a number field.
bool getnum(std::string_view& v, int& out) {
  // The view advances only on success. `5:` yields 5 and leaves the colon; `123` yields 12 and
  // leaves `3` for the next check to refuse.
  if (v.empty() || !isDigit(v[0])) return false;
  if (v.size() < 2 || !isDigit(v[1])) {
    out = v[0] - '0';
    v.remove_prefix(1);
    return true;
  }
  out = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return true;
}

// Consumes the character only when it matches, so parseZone can probe for `Z` and go on with the
// same view.
bool expect(std::string_view& v, char c) {
  if (v.empty() || v[0] != c) return false;
  v.remove_prefix(1);
  return true;
}

// An optional sign and decimal digits, nothing else (the reference's atoi).
bool atoiField(std::string_view s, int& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int n = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    // Cannot overflow for parseZone, which passes two characters at a time.
    n = n * 10 + (c - '0');
  }
  out = neg ? -n : n;
  return true;
}

// The month must be 1 to 12, as it indexes the table; parseDate has checked that before
// parseLayout calls this.
int daysIn(int month, int64_t year) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// The defaults turn a date without a clock into midnight at offset zero.
struct Fields {
  int64_t Year = 0;
  int Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0, Nsec = 0;
  bool HasZone = false;
  int Offset = 0;
};

// The year takes exactly four digits, month and day one or two. The day's range is left to
// parseLayout, once month and year are known.
bool parseDate(std::string_view& v, Fields& f) {
  if (v.size() < 4) return false;
  for (int i = 0; i < 4; ++i)
    if (!isDigit(v[i])) return false;
  f.Year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
  v.remove_prefix(4);
  if (!expect(v, '-') || !getnum(v, f.Month) || f.Month < 1 || f.Month > 12) return false;
  return expect(v, '-') && getnum(v, f.Day);
}

bool parseClock(std::string_view& v, Fields& f) {
  if (!getnum(v, f.Hour) || f.Hour >= 24 || !expect(v, ':')) return false;
  if (!getnum(v, f.Minute) || f.Minute >= 60 || !expect(v, ':')) return false;
  if (!getnum(v, f.Second) || f.Second >= 60) return false;
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && isDigit(v[1])) {
    size_t i = 1;
    // Each digit is worth a tenth of the one before: `.25` adds 200000000 and 50000000
    // nanoseconds.
    int scale = 1000000000;
    while (i < v.size() && i <= 9 && isDigit(v[i])) {
      scale /= 10;
      f.Nsec += (v[i] - '0') * scale;
      ++i;
    }
    v.remove_prefix(i);
  }
  return true;
}

bool parseZone(std::string_view& v, Fields& f) {
  f.HasZone = true;
  if (expect(v, 'Z')) return true;
  if (v.size() < 6 || v[3] != ':') return false;
  int hr = 0, mm = 0;
  if (!atoiField(v.substr(1, 2), hr) || !atoiField(v.substr(4, 2), mm)) return false;
  if (v[0] != '+' && v[0] != '-') return false;
  // In seconds, positive east of UTC: `-05:00` gives -18000.
  f.Offset = (hr * 60 + mm) * 60 * (v[0] == '-' ? -1 : 1);
  v.remove_prefix(6);
  return true;
}

// One layout: 0 = date "T" time zone, 1 = date "t" time zone, 2 = date,
// blanks, time; 3 = date only.
std::optional<Fields> parseLayout(std::string_view v, int layout) {
  Fields f;
  if (!parseDate(v, f)) return std::nullopt;
  if (layout == 0 || layout == 1) {
    if (!expect(v, layout == 0 ? 'T' : 't') || !parseClock(v, f) || !parseZone(v, f))
      return std::nullopt;
  } else if (layout == 2) {
    if (v.empty() || v[0] != ' ') return std::nullopt;
    while (!v.empty() && v[0] == ' ')
      v.remove_prefix(1);
    if (!parseClock(v, f)) return std::nullopt;
  }
  // Leftover characters reject the layout, so a date followed by a clock does not pass as date
  // only. The day check refuses 2001-02-29 but takes 2000-02-29.
  if (!v.empty() || f.Day < 1 || f.Day > daysIn(f.Month, f.Year)) return std::nullopt;
  return f;
}

}  // namespace

std::optional<core::Time> parseTimestamp(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isDigit(s[i]))
    ++i;
  // A cheap test that turns away ordinary numbers before any layout is tried.
  if (i != 4 || i == s.size() || s[i] != '-') return std::nullopt;
  for (int layout = 0; layout < 4; ++layout) {
    auto f = parseLayout(s, layout);
    if (!f) continue;
    int64_t days = core::daysFromCivil(f->Year, static_cast<unsigned>(f->Month),
                                       static_cast<unsigned>(f->Day));
    // Subtracting the offset moves local time to UTC: 21:59:43 at -05:00 becomes 02:59:43 on the
    // next day.
    int64_t secs = days * 86400 + static_cast<int64_t>(f->Hour) * 3600 +
                   static_cast<int64_t>(f->Minute) * 60 + f->Second - f->Offset;
    core::Time t{secs, f->Nsec, f->Offset, f->Offset == 0 ? "UTC" : ""};
    return t;
  }
  return std::nullopt;
}

std::string encodeBase64(std::string_view data) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < data.size(); i += 3) {
    size_t left = data.size() - i;
    // Going through unsigned char stops bytes from 0x80 up being sign-extended over the other
    // bits.
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (left > 1) n |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    if (left > 2) n |= static_cast<unsigned char>(data[i + 2]);
    // Three bytes fill 24 bits, cut into four 6-bit indexes. A single `M` (77) gives 19 and 16,
    // then padding: `TQ==`.
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(left > 1 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[n & 63] : '=');
  }
  return out;
}

std::optional<std::string> decodeBase64(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (isDigit(c)) return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  for (char c : s)
    if (c != '\n' && c != '\r') clean.push_back(c);
  // Checked after line breaks are gone, so wrapped data passes. Empty input passes too and decodes
  // to an empty string.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      bool last = i + 4 == clean.size();
      // Padding may stand only in the last group, as its final character or its final two;
      // elsewhere `=` has no value and fails.
      if (c == '=' && last && k >= 2 && (k == 3 || clean[i + 3] == '=')) {
        v[k] = 0, ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = val(c)) < 0) return std::nullopt;
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    // Each padding character drops one output byte: `TQ==` gives one byte, `TWE=` two.
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

}  // namespace vessin::yaml
