// RFC 3339 times of the portable profile: the writer's fraction and offset
// forms and the reader's separators, offsets, leap seconds and refusals.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "api/rfc3339.hpp"

namespace velmorinth_service::api {
namespace {

// 2026-03-01T08:15:00Z
constexpr int64_t kT = 1772352900;

// The fraction takes the shortest of 0, 3, 6 or 9 digits that holds the nanoseconds exactly:
// 250'000'000 gives .250, 1'000 needs six digits and 1 needs all nine. The offset is written as
// +00:00, not Z. Years past 9999 or below 0000 gain a sign, so one second before year 0000 falls
// in -0001.
TEST(Rfc3339Test, WriterFractionDigitsAndOffset) {
  const struct {
    int64_t seconds;
    // May hold more than one second's worth, as uint32_t reaches 4'294'967'295. The row with
    // 1'500'000'000 expects one second carried over and .500 left.
    uint32_t nanos;
    const char* expected;
  } cases[] = {
      {kT, 0, "2026-03-01T08:15:00+00:00"},
      {kT, 250'000'000, "2026-03-01T08:15:00.250+00:00"},
      {kT, 123'456'000, "2026-03-01T08:15:00.123456+00:00"},
      {kT, 123'456'789, "2026-03-01T08:15:00.123456789+00:00"},
      {kT, 1'000, "2026-03-01T08:15:00.000001+00:00"},
      {kT, 1, "2026-03-01T08:15:00.000000001+00:00"},
      {kT, 999'999'999, "2026-03-01T08:15:00.999999999+00:00"},
      {kT, 1'500'000'000, "2026-03-01T08:15:01.500+00:00"},  // carried into the seconds
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {-1, 0, "1969-12-31T23:59:59+00:00"},
      {951782400, 0, "2000-02-29T00:00:00+00:00"},
      {253402300799, 0, "9999-12-31T23:59:59+00:00"},
      {253402300800, 0, "+10000-01-01T00:00:00+00:00"},
      {-62167219200, 0, "0000-01-01T00:00:00+00:00"},
      {-62167219201, 0, "-0001-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_text(c.seconds, c.nanos), c.expected);
}

// The split into seconds and remainder has to floor. For -1 that gives second -1 and 999'999
// microseconds, hence 23:59:59.999999; truncating towards zero would leave second 0 and a negative
// remainder, which an unsigned nanosecond count cannot hold.
TEST(Rfc3339Test, WriterFromMicrosecondsRoundsTowardsThePast) {
  EXPECT_EQ(rfc3339_from_micros(kT * 1'000'000 + 250'000), "2026-03-01T08:15:00.250+00:00");
  EXPECT_EQ(rfc3339_from_micros(kT * 1'000'000 + 123'456), "2026-03-01T08:15:00.123456+00:00");
  EXPECT_EQ(rfc3339_from_micros(-1), "1969-12-31T23:59:59.999999+00:00");
  // The extremes of the range still have a text.
  EXPECT_FALSE(rfc3339_from_micros(std::numeric_limits<int64_t>::min()).empty());
  EXPECT_FALSE(rfc3339_from_micros(std::numeric_limits<int64_t>::max()).empty());
}

// The offset is subtracted from the local time: 02:45 at -05:30 is 08:15 UTC, and 08:14 on 2 March
// at +23:59 is 08:15 on 1 March. A leap second is judged in the same way at any offset, so
// 00:59:60+01:00 equals 23:59:60Z.
TEST(Rfc3339Test, ReaderAcceptsSeparatorsOffsetsAndLeapSeconds) {
  const struct {
    const char* text;
    int64_t seconds;
    uint32_t nanos;
  } cases[] = {
      {"2026-03-01T08:15:00+00:00", kT, 0},
      {"2026-03-01t08:15:00z", kT, 0},
      {"2026-03-01 08:15:00Z", kT, 0},
      {"2026-03-01T09:15:00+01:00", kT, 0},
      {"2026-03-01T02:45:00-05:30", kT, 0},
      {"2026-03-02T08:14:00+23:59", kT, 0},
      {"2026-03-01T08:15:00-00:00", kT, 0},
      {"2026-03-01T08:15:00.25Z", kT, 250'000'000},
      {"2026-03-01T08:15:00.123456789Z", kT, 123'456'789},
      // Digits past nanoseconds are dropped, not rounded.
      {"2026-03-01T08:15:00.1234567899999Z", kT, 123'456'789},
      // A leap second reads as the first second of the next minute.
      {"2016-12-31T23:59:60Z", 1483228800, 0},
      {"2016-12-31T23:59:60.5Z", 1483228800, 500'000'000},
      {"2017-01-01T00:59:60+01:00", 1483228800, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    // Stops the test before *t is read, since a failed result holds an error and no time.
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error();
    // The parentheses keep the preprocessor from splitting the macro's arguments at the comma
    // inside the braces.
    EXPECT_EQ(*t, (Rfc3339Time{c.seconds, c.nanos})) << c.text;
  }
}

// The whole text must match, so a space before or after, or a second Z, is refused. Note that
// +10000, which the writer can produce, is refused here: the reader stops at four-digit years.
TEST(Rfc3339Test, ReaderRefusesMalformedTexts) {
  const char* const cases[] = {
      "",
      "not a time",
      "2026-03-01",
      "2026-03-01T08:15:00",         // no offset
      "2026-03-01T08:15Z",           // no seconds
      "2026-03-01X08:15:00Z",        // wrong separator
      "2026-3-01T08:15:00Z",         // one-digit month
      "+10000-01-01T00:00:00+00:00",  // expanded year
      "10000-01-01T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-02-29T00:00:00Z",        // not a leap year
      "1900-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-03-01T24:00:00Z",
      "2026-03-01T08:60:00Z",
      "2026-03-01T08:15:60Z",        // a leap second only at minute 59
      "2026-03-01T08:59:61Z",
      "2026-03-01T08:15:00.Z",
      "2026-03-01T08:15:00+0100",
      "2026-03-01T08:15:00+24:00",
      "2026-03-01T08:15:00+01:60",
      "2026-03-01T08:15:00ZZ",
      "2026-03-01T08:15:00Z ",
      " 2026-03-01T08:15:00Z",
      "2026-03-01T08:15:00UTC",
  };
  for (const char* text : cases) {
    auto t = parse_rfc3339(text);
    ASSERT_FALSE(t.ok()) << text;
    // rfind with position 0 can match only at the start, so this pins the prefix and leaves the
    // detail after it free to change.
    EXPECT_EQ(t.error().rfind("invalid RFC 3339 time: ", 0), 0U) << t.error();
  }
}

// The nanosecond values cover each fraction length, with 7 written as .000000007. The seconds stay
// within the years the reader takes, up to the last second of 9999.
TEST(Rfc3339Test, WrittenTextsReadBack) {
  for (int64_t s : {int64_t{0}, kT, int64_t{-86401}, int64_t{253402300799}}) {
    for (uint32_t n : {0U, 250'000'000U, 123'456'000U, 7U}) {
      auto t = parse_rfc3339(rfc3339_text(s, n));
      ASSERT_TRUE(t.ok()) << rfc3339_text(s, n);
      EXPECT_EQ(*t, (Rfc3339Time{s, n}));
    }
  }
}

// One nanosecond before 1970 is {-1, 999'999'999}: -1'000'000 + 999'999 gives -1, the floor. The
// last two inputs would overflow when multiplied by 1'000'000, so they must clamp to the nearest
// limit and not wrap.
TEST(Rfc3339Test, MicrosecondsRoundDownAndSaturate) {
  EXPECT_EQ(rfc3339_micros(Rfc3339Time{kT, 123'456'789}), kT * 1'000'000 + 123'456);
  EXPECT_EQ(rfc3339_micros(Rfc3339Time{-1, 999'999'999}), -1);
  EXPECT_EQ(rfc3339_micros(Rfc3339Time{std::numeric_limits<int64_t>::max() / 1000, 0}),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(rfc3339_micros(Rfc3339Time{std::numeric_limits<int64_t>::min() / 1000, 0}),
            std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace velmorinth_service::api
