#include "api/query.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "core/text/text_codec.hpp"
#include "core/text/utf8.hpp"

namespace velmorinth_service::api {

namespace {

using brain_core::hex_digit_value;

constexpr const char* kIntEmpty = "cannot parse integer from empty string";
constexpr const char* kIntInvalid = "invalid digit found in string";
constexpr const char* kIntTooLarge = "number too large to fit in target type";
constexpr const char* kIntTooSmall = "number too small to fit in target type";

using brain_core::is_ascii_digit;

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Decimal float grammar: digits with an optional point (at least one digit on
// either side), then an optional exponent with at least one digit.
bool decimal_float_grammar(std::string_view s) {
  size_t i = 0;
  size_t int_digits = 0;
  size_t frac_digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

brain_core::Result<uint64_t> parse_unsigned_text(std::string_view text, uint64_t max) {
  if (text.empty()) return brain_core::fail(kIntEmpty);
  if (text[0] == '+') {
    text.remove_prefix(1);
    if (text.empty()) return brain_core::fail(kIntInvalid);
  }
  uint64_t v = 0;
  for (const char c : text) {
    if (!is_ascii_digit(c)) return brain_core::fail(kIntInvalid);
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return brain_core::fail(kIntTooLarge);
    v = v * 10 + d;
  }
  return v;
}

brain_core::Result<int64_t> parse_signed_text(std::string_view text) {
  if (text.empty()) return brain_core::fail(kIntEmpty);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
    if (text.empty()) return brain_core::fail(kIntInvalid);
  }
  // Accumulate the magnitude; the negative range reaches one further.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  uint64_t v = 0;
  for (const char c : text) {
    if (!is_ascii_digit(c)) return brain_core::fail(kIntInvalid);
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return brain_core::fail(negative ? kIntTooSmall : kIntTooLarge);
    v = v * 10 + d;
  }
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

brain_core::Result<float> parse_f32_text(std::string_view text) {
  if (text.empty()) return brain_core::fail("cannot parse float from empty string");
  std::string_view body = text;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  float v = 0.0F;
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    v = std::numeric_limits<float>::infinity();
  } else if (ascii_iequals(body, "nan")) {
    v = std::numeric_limits<float>::quiet_NaN();
  } else if (decimal_float_grammar(body)) {
    const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond the float range: infinite, or zero on the small side.
      const std::string copy(body);
      v = std::strtof(copy.c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
      return brain_core::fail("invalid float literal");
    }
  } else {
    return brain_core::fail("invalid float literal");
  }
  return negative ? -v : v;
}

brain_core::Result<bool> parse_bool_text(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return brain_core::fail("provided string was not `true` or `false`");
}

std::string form_decode(std::string_view piece) {
  std::string bytes;
  bytes.reserve(piece.size());
  for (size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < piece.size() && hex_digit_value(piece[i + 1]) >= 0 && hex_digit_value(piece[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit_value(piece[i + 1]) * 16 + hex_digit_value(piece[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  if (brain_core::utf8_valid(bytes)) return bytes;
  return brain_core::utf8_lossy(bytes);
}

Rejection query_rejection(std::string_view error) {
  return {400, "Failed to deserialize query string: " + std::string(error)};
}

Rejection path_rejection(std::string_view name, std::string_view value, std::string_view type_name) {
  std::string body = "Invalid URL: Cannot parse `";
  body += name;
  body += "` with value `";
  body += value;
  body += "` to a `";
  body += type_name;
  body += '`';
  return {400, std::move(body)};
}

}  // namespace velmorinth_service::api
