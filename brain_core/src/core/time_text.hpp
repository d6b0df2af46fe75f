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

}  // namespace brain_core
