/*
 * Turns a count of microseconds into date and time text. The count is floored into days and a
 * remainder, the day number is checked against the supported range, and the calendar helpers then
 * give year, month and day.
 */
#include "core/time_text.hpp"

#include <fmt/format.h>

namespace brain_core {

namespace {

// Floor division and its remainder for b > 0 (the remainder is never
// negative); neither overflows, whatever a is.
constexpr int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }
constexpr int64_t floor_mod(int64_t a, int64_t b) { return a % b < 0 ? a % b + b : a % b; }

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (the
// usual era-of-400-years arithmetic).
constexpr int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so a leap day falls at the end of its year; January and February
  // belong to the year before.
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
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
  // Takes out the leap days before dividing. The last day of an era, 146096, becomes 145999 and
  // yields year 399; a plain division by 365 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February, for which the year is
  // raised by one again.
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{yoe + era * 400 + (m <= 2), static_cast<int>(m), static_cast<int>(d)};
}

constexpr int64_t kFirstDay = days_from_civil(kRfc3339MinYear, 1, 1);
constexpr int64_t kLastDay = days_from_civil(kRfc3339MaxYear, 12, 31);
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).month == 12 && civil_from_days(-1).day == 31);

}  // namespace

std::optional<std::string> micros_to_rfc3339(int64_t micros) {
  const int64_t secs = floor_div(micros, 1'000'000);
  const int64_t frac = floor_mod(micros, 1'000'000);
  const int64_t days = floor_div(secs, 86400);
  const int64_t sod = floor_mod(secs, 86400);
  // Checked before the conversion, so civil_from_days sees only supported days.
  if (days < kFirstDay || days > kLastDay) return std::nullopt;
  const CivilDate date = civil_from_days(days);

  std::string out;
  if (date.year < 0) {
    out = fmt::format("-{:04}", -date.year);
  } else if (date.year > 9999) {
    out = fmt::format("+{}", date.year);
  } else {
    out = fmt::format("{:04}", date.year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, sod / 3600, sod / 60 % 60, sod % 60);
  if (frac != 0) {
    if (frac % 1000 == 0) {
      out += fmt::format(".{:03}", frac / 1000);
    } else {
      out += fmt::format(".{:06}", frac);
    }
  }
  out += "+00:00";
  return out;
}

}  // namespace brain_core
