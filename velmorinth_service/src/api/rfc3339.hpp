// RFC 3339 times of the portable profile.
//
// Writing: the UTC date and time YYYY-MM-DDTHH:MM:SS, then a fraction only
// when the sub-second part is not zero (3 digits for whole milliseconds, 6
// for whole microseconds, else 9), then "+00:00" (never "Z"):
// 2026-03-01T08:15:00.250+00:00. Years outside 0 to 9999, where RFC 3339 has
// no form, take the expanded year of ISO 8601 (a sign and at least four
// digits), as brain_core's time texts do; such a text does not read back.
//
// Reading: full-date, then "T", "t" or a space, then full-time with an
// optional fraction of any length (digits past the ninth are dropped) and
// an offset of "Z", "z" or +HH:MM / -HH:MM. Fields are range-checked (day
// within its month, hour 0-23, offset hours 0-23); second 60 is a leap
// second and is taken only at minute 59, where it reads as the first second
// of the next minute (leap seconds are not counted, as in Unix time).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmorinth_service::api {

struct Rfc3339Time {
  int64_t seconds = 0;  // since the Unix epoch, UTC
  uint32_t nanos = 0;   // 0 to 999,999,999

  bool operator==(const Rfc3339Time&) const = default;
};

// `nanos` of a second or more carry into the seconds.
std::string rfc3339_text(int64_t seconds, uint32_t nanos);
std::string rfc3339_from_micros(int64_t micros);

// Errors read "invalid RFC 3339 time: " and the problem.
brain_core::Result<Rfc3339Time> parse_rfc3339(std::string_view text);

// Microseconds since the epoch, rounded down; saturates at the ends of int64.
int64_t rfc3339_micros(const Rfc3339Time& t);

}  // namespace velmorinth_service::api
