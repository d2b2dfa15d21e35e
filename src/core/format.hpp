#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vessin::core {

// The text in double quotes with Go's escaping rules (the %q of messages):
// \a \b \f \n \r \t \v \\ \", \xNN for invalid UTF-8 bytes and other control
// bytes, \uNNNN / \UNNNNNNNN for non-printable characters, printable
// characters (ASCII or not) as they are.
std::string quote(std::string_view s);

// Appends the quoted form of s to out. With asciiOnly, every character
// outside printable ASCII is escaped too (the %+q of templates).
void appendQuoted(std::string& out, std::string_view s, bool asciiOnly = false);

// Appends one character escaped as inside a text quoted with quoteChar; a
// value that is no character (a surrogate, beyond U+10FFFF) is U+FFFD.
void appendEscapedRune(std::string& out, char32_t r, char quoteChar, bool asciiOnly = false);

// One character in single quotes with the same escaping ('a', '\'', ' ').
std::string quoteRune(char32_t r);

// A list of texts as "[a b c]".
std::string formatList(const std::vector<std::string>& items);

// A map of texts as "map[k1:v1 k2:v2]" in key order.
std::string formatMap(const std::map<std::string, std::string>& m);

// A duration in Go's form: "0s", "250ms", "1.5s", "1h2m3.5s", "1µs", "3ns".
std::string formatDuration(std::chrono::nanoseconds d);

// A floating-point number the way Go's strconv.FormatFloat writes it with the
// format 'e', 'E', 'f', 'g' or 'G' and the precision (-1 = shortest text that
// reads back to the same number). Infinities are "+Inf"/"-Inf", NaN is "NaN".
std::string formatFloat(double v, char fmt, int prec);

// formatFloat(v, 'g', -1): Go's %v of a float64 (1e+06, 1.5e-07, 100000).
inline std::string formatFloatV(double v) {
  return formatFloat(v, 'g', -1);
}

}  // namespace vessin::core
