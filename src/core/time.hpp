#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vessin::core {

// An instant with the zone it is shown in, like Go's time.Time: seconds since
// the Unix epoch, nanoseconds, the zone's offset east of UTC and its name
// (empty for a fixed offset with no name).
struct Time {
  int64_t UnixSec = kZeroUnixSec;
  int32_t Nsec = 0;
  int32_t OffsetSec = 0;
  std::string Zone = "UTC";

  // January 1 of year 1, 00:00:00 UTC: the "never" time.
  static constexpr int64_t kZeroUnixSec = -62135596800LL;

  bool isZero() const { return UnixSec == kZeroUnixSec && Nsec == 0; }
  friend bool operator==(const Time& a, const Time& b) {
    return a.UnixSec == b.UnixSec && a.Nsec == b.Nsec;
  }
};

// The current time in the local zone.
Time timeNow();
// The same instant in UTC.
Time toUTC(const Time& t);
// The same instant in the process's local zone.
Time toLocal(const Time& t);
// A Time from a Unix time in UTC.
Time fromUnix(int64_t sec, int32_t nsec);

// RFC 3339 with up to nine fractional digits, trailing zeros dropped, and "Z"
// for a zero offset: 2026-12-15T07:06:08.123Z, 2026-12-15T08:06:08+01:00.
std::string formatRFC3339Nano(const Time& t);

// Go's time.String(): "2001-12-14 21:59:43.1 -0500 -0500", "2001-12-14 00:00:00 +0000 UTC".
std::string formatGoString(const Time& t);

// Civil fields of a time in its own zone.
struct CivilTime {
  int64_t Year;
  int Month, Day, Hour, Minute, Second;
};
CivilTime civil(const Time& t);

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);

// Parses RFC 3339 text with optional fractional seconds; nothing on bad input.
std::optional<Time> parseRFC3339(std::string_view s);

}  // namespace vessin::core
