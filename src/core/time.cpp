/*
 * Converts instants to calendar fields and text, and back. civil shifts an instant by its zone
 * offset and splits it into days and seconds of the day; both formatters build on it. parseRFC3339
 * goes the other way, consuming its text from the front and subtracting the offset at the end.
 * UnixSec therefore counts in UTC throughout, and the offset and zone name affect only how an
 * instant is shown.
 */
#include "core/time.hpp"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <mutex>

namespace vessin::core {

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last, where it shifts no other month.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since March 1: the term gives 0 for March and (153 + 2) / 5 = 31 for April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

static void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Taking out the leap days passed so far lets a plain division by 365 find the year. Day 1460,
  // the leap day ending year 3, becomes 1459 and so stays in year 3.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // The inverse of the month term above: day 31 gives (155 + 2) / 153 = 1, which is April, and the
  // next line makes it day 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

CivilTime civil(const Time& t) {
  int64_t local = t.UnixSec + t.OffsetSec;
  // Rounds towards the earlier day, so that secs is never negative: local -1 gives day -1 and
  // second 86399, that is 23:59:59 on 1969-12-31.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  CivilTime c{};
  civilFromDays(days, c.Year, c.Month, c.Day);
  c.Hour = static_cast<int>(secs / 3600);
  c.Minute = static_cast<int>(secs / 60 % 60);
  c.Second = static_cast<int>(secs % 60);
  return c;
}

Time fromUnix(int64_t sec, int32_t nsec) {
  return Time{sec, nsec, 0, "UTC"};
}

Time toUTC(const Time& t) {
  return Time{t.UnixSec, t.Nsec, 0, "UTC"};
}

Time toLocal(const Time& t) {
  // The C library keeps zone abbreviations in a table it extends under an
  // internal lock that the thread checker cannot see; tm_zone points into that
  // table. Converting under a lock of our own orders those writes and our read
  // of the name visibly, at no cost: the library serialises these calls anyway.
  static std::mutex zoneTableLock;
  std::lock_guard<std::mutex> hold(zoneTableLock);
  time_t tt = static_cast<time_t>(t.UnixSec);
  struct tm tmv {};
  if (localtime_r(&tt, &tmv) == nullptr) return toUTC(t);
  std::string zone = tmv.tm_zone != nullptr ? tmv.tm_zone : "";
  return Time{t.UnixSec, t.Nsec, static_cast<int32_t>(tmv.tm_gmtoff), zone};
}

Time timeNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  int64_t sec = ns / 1000000000;
  auto nsec = static_cast<int32_t>(ns % 1000000000);
  return toLocal(Time{sec, nsec, 0, "UTC"});
}

static std::string fraction(int32_t nsec) {
  if (nsec == 0) return "";
  // The padding to nine digits keeps leading zeros: 5000000 becomes "005000000" and then ".005".
  std::string f = fmt::format("{:09d}", nsec);
  while (!f.empty() && f.back() == '0')
    f.pop_back();
  return "." + f;
}

static std::string offsetText(int32_t off, bool colon) {
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first, so that the divisions work on a positive number: -19800 gives 5
  // hours and 330 % 60 = 30 minutes, "-05:30".
  if (off < 0) off = -off;
  return fmt::format("{}{:02d}{}{:02d}", sign, off / 3600, colon ? ":" : "", off / 60 % 60);
}

static std::string yearText(int64_t y) {
  return y < 0 ? fmt::format("-{:04d}", -y) : fmt::format("{:04d}", y);
}

std::string formatRFC3339Nano(const Time& t) {
  CivilTime c = civil(t);
  std::string zone = t.OffsetSec == 0 ? "Z" : offsetText(t.OffsetSec, true);
  return fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", yearText(c.Year), c.Month, c.Day,
                     c.Hour, c.Minute, c.Second, fraction(t.Nsec), zone);
}

std::string formatGoString(const Time& t) {
  CivilTime c = civil(t);
  std::string name = t.Zone.empty() ? offsetText(t.OffsetSec, false) : t.Zone;
  return fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {} {}", yearText(c.Year), c.Month,
                     c.Day, c.Hour, c.Minute, c.Second, fraction(t.Nsec),
                     offsetText(t.OffsetSec, false), name);
}

namespace {

// Takes exactly n digits off the front of s. On failure s is left as it was, but out may hold a
// partial number.
bool takeDigits(std::string_view& s, int n, int& out) {
  if (s.size() < static_cast<std::size_t>(n)) return false;
  out = 0;
  for (int i = 0; i < n; i++) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return true;
}

bool takeChar(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<Time> parseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!takeDigits(s, 4, y) || !takeChar(s, '-') || !takeDigits(s, 2, mo) || !takeChar(s, '-') ||
      !takeDigits(s, 2, d) || s.empty() || (s[0] != 'T' && s[0] != 't')) {
    return std::nullopt;
  }
  s.remove_prefix(1);
  if (!takeDigits(s, 2, h) || !takeChar(s, ':') || !takeDigits(s, 2, mi) || !takeChar(s, ':') ||
      !takeDigits(s, 2, se)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  int32_t nsec = 0;
  if (takeChar(s, '.')) {
    int digits = 0;
    while (!s.empty() && std::isdigit(static_cast<unsigned char>(s[0]))) {
      // Digits past the ninth are consumed but dropped, which truncates the fraction and keeps
      // nsec from overflowing.
      if (digits < 9) nsec = nsec * 10 + (s[0] - '0');
      digits++;
      s.remove_prefix(1);
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (int i = digits; i < 9; i++)
      nsec *= 10;
  }
  int32_t off = 0;
  std::string zone;
  if (takeChar(s, 'Z') || takeChar(s, 'z')) {
    zone = "UTC";
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    int sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
    int oh, om;
    if (!takeDigits(s, 2, oh) || !takeChar(s, ':') || !takeDigits(s, 2, om)) return std::nullopt;
    off = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (!s.empty()) return std::nullopt;
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t unix =
      days * 86400 + static_cast<int64_t>(h) * 3600 + static_cast<int64_t>(mi) * 60 + se - off;
  // A written offset of +00:00 is named "UTC" just like "Z"; other offsets leave the name empty.
  return Time{unix, nsec, off, off == 0 ? "UTC" : zone};
}

}  // namespace vessin::core
