/*
 * Formats microsecond timestamps as text by splitting them into days, seconds of the day and a
 * fraction, then turning the day number into a calendar date.
 */
#include "core/text/time_text.hpp"

#include <fmt/format.h>

namespace brain_core {

namespace {

constexpr int64_t kFirstDay = days_from_civil(kRfc3339MinYear, 1, 1);
constexpr int64_t kLastDay = days_from_civil(kRfc3339MaxYear, 12, 31);
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).month == 12 && civil_from_days(-1).day == 31);

}  // namespace

std::optional<std::string> micros_to_rfc3339(int64_t micros) {
  // Flooring keeps the fraction and time of day non-negative before 1970: -1 gives secs -1, frac
  // 999999, days -1 and sod 86399, which prints as 1969-12-31T23:59:59.999999+00:00.
  const int64_t secs = floor_div(micros, 1'000'000);
  const int64_t frac = floor_mod(micros, 1'000'000);
  const int64_t days = floor_div(secs, 86400);
  const int64_t sod = floor_mod(secs, 86400);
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
