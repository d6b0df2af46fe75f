// Times as RFC 3339 text.
//
// A time is signed 64-bit microseconds since the Unix epoch. Its text is the
// UTC date and time of the proleptic Gregorian calendar, YYYY-MM-DDTHH:MM:SS,
// then a fraction only when the microseconds are not zero (three digits when
// they make whole milliseconds, else six), then the offset "+00:00":
// 2025-03-01T08:30:00.250+00:00.
//
// Years 0 to 9999 take four digits. Further out, where RFC 3339 has no form,
// the expanded year of ISO 8601 is written: a sign and at least four digits
// ("-0001", "+10000"). Years beyond the supported calendar range (262143
// years either side of year 0) have no text; so the extremes of the 64-bit
// range, about 292,000 years away, give none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brain_core {

inline constexpr int64_t kRfc3339MinYear = -262143;
inline constexpr int64_t kRfc3339MaxYear = 262143;

std::optional<std::string> micros_to_rfc3339(int64_t micros);

// Calendar arithmetic shared by the time texts.

// Floor division and its remainder for b > 0 (the remainder is never
// negative); neither overflows, whatever a is.
constexpr int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }
constexpr int64_t floor_mod(int64_t a, int64_t b) { return a % b < 0 ? a % b + b : a % b; }

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (the
// usual era-of-400-years arithmetic).
constexpr int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  int64_t year;
  int month;
  int day;
};

constexpr CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{yoe + era * 400 + (m <= 2), static_cast<int>(m), static_cast<int>(d)};
}

}  // namespace brain_core
