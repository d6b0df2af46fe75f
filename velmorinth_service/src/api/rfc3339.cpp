/*
 * Converts between RFC 3339 text and a count of seconds since the Unix epoch with nanoseconds
 * beside it. Writing splits the seconds into a day number and a second of the day by floor
 * division, so times before 1970 need no case of their own. Reading moves one cursor, `pos`,
 * through the text with `digits` and `expect`, and stops at the first problem with an error that
 * names it. The microsecond functions at the two ends adapt the same representation to a single
 * int64.
 */
#include "api/rfc3339.hpp"

#include <charconv>
#include <limits>

#include "core/text/time_text.hpp"

namespace velmorinth_service::api {

namespace {

using brain_core::floor_div;
using brain_core::floor_mod;

// Zeros go in ahead of the converted text, so `v` must not be negative: the sign would land after
// them. The year branch below therefore writes its own sign and passes the magnitude.
void append_padded(std::string& out, int64_t v, int width) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (auto n = r.ptr - buf; n < width; ++n) out.push_back('0');
  out.append(buf, r.ptr);
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table; the parser checks the month before it calls
// this.
int days_in_month(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

brain_core::Unexpected<std::string> invalid(std::string_view problem) {
  return brain_core::fail("invalid RFC 3339 time: " + std::string(problem));
}

// Reads exactly `n` ASCII digits at `pos`.
bool digits(std::string_view t, size_t& pos, size_t n, int& out) {
  // `pos` and `out` change only on success, so a failed read leaves both as they were.
  if (pos + n > t.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = t[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view t, size_t& pos, char c) {
  if (pos >= t.size() || t[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string rfc3339_text(int64_t seconds, uint32_t nanos) {
  if (nanos >= 1'000'000'000U) {
    // A uint32_t holds at most 4,294,967,295, so the carry is at most 4. For example 2,500,000,000
    // carries 2 and leaves 500,000,000. At the top of int64 the seconds stay at the maximum
    // instead of overflowing.
    const int64_t carry = nanos / 1'000'000'000U;
    seconds = seconds > std::numeric_limits<int64_t>::max() - carry ? std::numeric_limits<int64_t>::max()
                                                                   : seconds + carry;
    nanos %= 1'000'000'000U;
  }
  // Both halves round down together: -1 second gives day -1 and second 86399, which is
  // 1969-12-31T23:59:59. Truncating division would give day 0 and a negative time of day.
  const int64_t days = floor_div(seconds, 86400);
  const int64_t sod = floor_mod(seconds, 86400);
  const auto date = brain_core::civil_from_days(days);

  std::string out;
  out.reserve(36);
  if (date.year < 0) {
    out.push_back('-');
    append_padded(out, -date.year, 4);
  } else if (date.year > 9999) {
    out.push_back('+');
    append_padded(out, date.year, 4);
  } else {
    append_padded(out, date.year, 4);
  }
  out.push_back('-');
  append_padded(out, date.month, 2);
  out.push_back('-');
  append_padded(out, date.day, 2);
  out.push_back('T');
  append_padded(out, sod / 3600, 2);
  out.push_back(':');
  append_padded(out, sod / 60 % 60, 2);
  out.push_back(':');
  append_padded(out, sod % 60, 2);
  if (nanos != 0) {
    out.push_back('.');
    // The width keeps the leading zeros that carry the value: 250,000 ns is 250 whole microseconds
    // and is written ".000250".
    if (nanos % 1'000'000 == 0) {
      append_padded(out, nanos / 1'000'000, 3);
    } else if (nanos % 1000 == 0) {
      append_padded(out, nanos / 1000, 6);
    } else {
      append_padded(out, nanos, 9);
    }
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_from_micros(int64_t micros) {
  // The floored remainder is 0 to 999,999 even for negative input, so the product fits uint32_t:
  // -1 becomes second -1 with 999,999,000 ns.
  return rfc3339_text(floor_div(micros, 1'000'000), static_cast<uint32_t>(floor_mod(micros, 1'000'000) * 1000));
}

brain_core::Result<Rfc3339Time> parse_rfc3339(std::string_view t) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(t, pos, 4, year) || !expect(t, pos, '-') || !digits(t, pos, 2, month) || !expect(t, pos, '-') ||
      !digits(t, pos, 2, day)) {
    return invalid("expected a date YYYY-MM-DD");
  }
  if (month < 1 || month > 12) return invalid("month out of range");
  if (day < 1 || day > days_in_month(year, month)) return invalid("day out of range");
  if (pos >= t.size() || (t[pos] != 'T' && t[pos] != 't' && t[pos] != ' ')) {
    return invalid("expected T, t or a space after the date");
  }
  ++pos;
  if (!digits(t, pos, 2, hour) || !expect(t, pos, ':') || !digits(t, pos, 2, minute) || !expect(t, pos, ':') ||
      !digits(t, pos, 2, second)) {
    return invalid("expected a time HH:MM:SS");
  }
  if (hour > 23) return invalid("hour out of range");
  if (minute > 59) return invalid("minute out of range");
  if (second > 60 || (second == 60 && minute != 59)) return invalid("second out of range");
  uint32_t nanos = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    const size_t first = pos;
    // `scale` is the worth of the next digit in nanoseconds. After nine digits the integer
    // division has brought it to 0, so later digits are consumed but add nothing, and `nanos`
    // cannot pass 999,999,999.
    uint32_t scale = 100'000'000;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      nanos += static_cast<uint32_t>(t[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return invalid("expected digits after the decimal point");
  }
  int64_t offset = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    const bool negative = t[pos] == '-';
    ++pos;
    int oh = 0, om = 0;
    if (!digits(t, pos, 2, oh) || !expect(t, pos, ':') || !digits(t, pos, 2, om)) {
      return invalid("expected an offset +HH:MM or -HH:MM");
    }
    if (oh > 23 || om > 59) return invalid("offset out of range");
    // The offset is how far local time is ahead of UTC, so it is subtracted at the end:
    // 10:00:00+02:00 reads as 08:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return invalid("expected an offset Z or +HH:MM");
  }
  if (pos != t.size()) return invalid("unexpected text after the offset");
  const int64_t days = brain_core::days_from_civil(year, month, day);
  return Rfc3339Time{days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos};
}

int64_t rfc3339_micros(const Rfc3339Time& t) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t frac = t.nanos / 1000;
  // Taking `frac` off before dividing keeps the final sum in range. With `frac` 0 the largest
  // second allowed is 9,223,372,036,854; with `frac` 999,999 it is one less, because the sum would
  // pass the int64 maximum.
  if (t.seconds > (kMax - frac) / 1'000'000) return kMax;
  if (t.seconds < kMin / 1'000'000) return kMin;
  return t.seconds * 1'000'000 + frac;
}

}  // namespace velmorinth_service::api
