/*
 * Checks that a request announces JSON, reads its body under a byte limit and words the plain-text
 * refusals. The content type test walks the header once from left to right, through type, subtype
 * and parameters, and one character out of place refuses the whole value. The body reader pulls
 * chunks from a BodySource until it reports 0 bytes, and returns either the full text or a
 * Rejection, never a partial body. No state is kept between calls.
 */
#include "api/body.hpp"

#include <algorithm>
#include <vector>

namespace velmorinth_service::api {

namespace {

// RFC 7230 token characters.
bool is_token(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 32 && c < 127) || c == '\t';
  });
}

bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from b as a has. Only
  // ASCII letters are folded, whatever the locale.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; };
           return lower(x) == lower(y);
         });
}

// Parameters after the first ';': `name=value` or `name="quoted"`, separated
// by ';' with optional spaces before a name.
bool media_parameters_valid(std::string_view s, size_t start) {
  size_t i = start;
  while (i < s.size()) {
    const size_t name_start = i;
    for (;;) {
      if (i >= s.size()) return false;  // a name without '='
      const auto c = static_cast<unsigned char>(s[i]);
      // A space is accepted only where a name could begin; inside a name it is no token character,
      // so `; a=1` passes and `; a b=1` is refused.
      if (c == ' ' && i == name_start) break;
      if (c == '=' && i > name_start) break;
      if (!is_token(c)) return false;
      ++i;
    }
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    ++i;  // '='
    size_t value_start = i;
    bool quoted = false;
    for (;;) {
      if (i >= s.size()) {
        if (quoted) return false;  // unterminated quote
        break;
      }
      const auto c = static_cast<unsigned char>(s[i]);
      if (quoted) {
        // In `charset="utf-8"` value_start has moved to the u, so the opening quote cannot end the
        // value and the next quote does. A ';' or space between the quotes belongs to the value.
        if (c == '"' && i > value_start) break;
        if (c <= 31 || c == 127) return false;
      } else {
        if (c == '"' && i == value_start) {
          quoted = true;
          value_start = i + 1;  // a quoted value holds at least one character
        } else if (c == ';' && i > value_start) {
          break;
        } else if (!is_token(c)) {
          return false;
        }
      }
      ++i;
    }
    if (i < s.size()) ++i;  // the closing quote or the ';'
    // A closing quote ends the value but not the parameter: after optional spaces, a ';' or the
    // end must follow. An unquoted value has already stopped at its ';' or the end.
    if (quoted) {
      while (i < s.size() && s[i] == ' ') ++i;
      if (i < s.size()) {
        if (s[i] != ';') return false;
        ++i;
      }
    }
  }
  return true;
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> header_value) {
  if (!header_value || !is_visible_ascii(*header_value)) return false;
  const std::string_view s = *header_value;
  size_t i = 0;
  while (i < s.size() && is_token(static_cast<unsigned char>(s[i]))) ++i;
  if (i == 0 || i >= s.size() || s[i] != '/') return false;
  const std::string_view type = s.substr(0, i);
  const size_t sub_start = ++i;
  size_t plus = std::string_view::npos;
  size_t sub_end = s.size();
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Each later '+' overwrites plus, so the last one counts: `a+b+json` has the suffix json. A
    // '+' as the first character is an ordinary token character.
    if (c == '+' && i > sub_start) {
      plus = i;
    } else if (c == ';' && i > sub_start) {
      sub_end = i;
      break;
    } else if (!is_token(c)) {
      return false;
    }
  }
  if (sub_end < s.size() && !media_parameters_valid(s, sub_end + 1)) return false;
  if (sub_start >= sub_end) return false;
  const std::string_view subtype = s.substr(sub_start, (plus == std::string_view::npos ? sub_end : plus) - sub_start);
  const bool json_suffix = plus != std::string_view::npos && iequals(s.substr(plus + 1, sub_end - plus - 1), "json");
  return iequals(type, "application") && (iequals(subtype, "json") || json_suffix);
}

Rejection unsupported_media_type() {
  return {415, "Expected request with `Content-Type: application/json`"};
}

Rejection body_too_large() { return {413, "Failed to buffer the request body: length limit exceeded"}; }

Rejection body_read_failed(std::string_view transport_error) {
  return {400, "Failed to buffer the request body: " + std::string(transport_error)};
}

Rejection json_rejection(const DecodeError& error) {
  if (error.is_syntax()) return {400, "Failed to parse the request body as JSON: " + error.located()};
  return {422, "Failed to deserialize the JSON body into the target type: " + error.located()};
}

brain_core::Result<std::string, Rejection> read_limited_body(BodySource& source, size_t limit) {
  const auto announced = source.announced_length();
  // Must come before the reserve below, so that an announced length cannot make it ask for more
  // than limit bytes.
  if (announced && *announced > limit) return brain_core::fail(body_too_large());
  std::string body;
  // Trust an announced length only as a hint for the first allocation.
  if (announced) body.reserve(static_cast<size_t>(*announced));
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    auto got = source.read_some(std::span<char>(chunk));
    if (!got.ok()) return brain_core::fail(body_read_failed(got.error()));
    const size_t n = std::min(got.value(), chunk.size());
    if (n == 0) return body;
    // body.size() never exceeds limit here, so the subtraction cannot wrap. With a limit of 10 and
    // 8 bytes held, 2 more fit, while 3 are refused before anything is appended.
    if (n > limit - body.size()) return brain_core::fail(body_too_large());
    body.append(chunk.data(), n);
  }
}

}  // namespace velmorinth_service::api
