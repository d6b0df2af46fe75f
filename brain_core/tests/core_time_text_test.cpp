// Microseconds to RFC 3339 text: flooring before the epoch, fraction digits,
// calendar corners, expanded years, and the range ends (no overflow at the
// extremes of 64-bit microseconds).
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "core/text/time_text.hpp"

using namespace brain_core;

TEST(TimeText, MicrosToRfc3339) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Seconds from 1970 to 0000-01-01 and to 10000-01-01.
  constexpr int64_t kYear0 = -62167219200;
  constexpr int64_t kYear10000 = 253402300800;
  struct Case {
    int64_t micros;
    std::optional<std::string> text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59.999999+00:00"},
      {-1000, "1969-12-31T23:59:59.999+00:00"},
      {-1'000'000, "1969-12-31T23:59:59+00:00"},
      {1, "1970-01-01T00:00:00.000001+00:00"},
      {1000, "1970-01-01T00:00:00.001+00:00"},
      {120'000, "1970-01-01T00:00:00.120+00:00"},
      {1'740'817'800'250'000, "2025-03-01T08:30:00.250+00:00"},
      {1'709'164'800'000'000 + 86'399'000'001, "2024-02-29T23:59:59.000001+00:00"},
      {951'782'400'000'000, "2000-02-29T00:00:00+00:00"},
      {4'107'542'400'000'000, "2100-03-01T00:00:00+00:00"},
      {kYear0 * 1'000'000, "0000-01-01T00:00:00+00:00"},
      {kYear0 * 1'000'000 - 1, "-0001-12-31T23:59:59.999999+00:00"},
      {(kYear10000 - 1) * 1'000'000, "9999-12-31T23:59:59+00:00"},
      {kYear10000 * 1'000'000, "+10000-01-01T00:00:00+00:00"},
      {kMax, std::nullopt},
      {kMin, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(micros_to_rfc3339(c.micros), c.text) << c.micros;
}

TEST(TimeText, CalendarRangeEnds) {
  // 262143-12-31T23:59:59.999999 is the last time with a text; one
  // microsecond later has none. Likewise at the start of -262143.
  constexpr int64_t kDaysTo262144 = 95'026'602;       // 1970-01-01 to +262144-01-01
  constexpr int64_t kDaysToMinus262143 = -96'465'292;  // 1970-01-01 to -262143-01-01
  const int64_t end = kDaysTo262144 * 86'400'000'000;
  const int64_t start = kDaysToMinus262143 * 86'400'000'000;
  EXPECT_EQ(micros_to_rfc3339(end - 1), "+262143-12-31T23:59:59.999999+00:00");
  EXPECT_EQ(micros_to_rfc3339(end), std::nullopt);
  EXPECT_EQ(micros_to_rfc3339(start), "-262143-01-01T00:00:00+00:00");
  EXPECT_EQ(micros_to_rfc3339(start - 1), std::nullopt);
}
