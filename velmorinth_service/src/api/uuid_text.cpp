/*
 * Turns client-written UUID text into a `MemoryId` in two passes. The first picks a layout by the
 * exact length and wrapper of the text and decodes its digits. Only when that fails does the
 * second pass walk the text again to find which reason to report, so its cost falls on refused
 * input alone.
 */
#include "api/uuid_text.hpp"

#include <array>
#include <string>

#include "core/text/text_codec.hpp"
#include "core/text/utf8.hpp"

namespace velmorinth_service::api {

namespace {

using brain_core::hex_digit_value;

// 32 hex digits, hyphens only where `hyphenated` puts them.
bool parse_digits(std::string_view s, bool hyphenated, brain_core::MemoryId& out) {
  // Counts hex digits, not characters. The caller passes 32 characters without hyphens or 36 with
  // four, so the count cannot pass 32 and the byte index stays inside the 16 bytes.
  size_t nibble = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return false;
      continue;
    }
    const int v = hex_digit_value(s[i]);
    if (v < 0) return false;
    // The high digit comes first: "a7" makes the byte 0x0a and then 0xa7.
    out.bytes[nibble / 2] = static_cast<uint8_t>((out.bytes[nibble / 2] << 4) | v);
    ++nibble;
  }
  return nibble == 32;
}

// Why `text` is not a UUID, in the standard parser's words.
std::string describe_failure(std::string_view text) {
  // This has to come first, because the loop below decodes whole characters and quotes them in the
  // message.
  if (!brain_core::utf8_valid(text)) return "non-UTF8 input";
  std::string_view inner = text;
  // The length of the stripped prefix, added back so that positions refer to the whole text: in
  // "{x}" the bad character is reported at 2.
  size_t offset = 0;
  bool simple = true;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    inner = text.substr(1, text.size() - 2);
    offset = 1;
    simple = false;
  } else if (text.substr(0, 9) == "urn:uuid:") {
    inner = text.substr(9);
    offset = 9;
    simple = false;
  }
  size_t hyphens = 0;
  std::array<size_t, 4> group_bounds{};
  for (size_t i = 0; i < inner.size();) {
    const auto c = static_cast<unsigned char>(inner[i]);
    if (c >= 0x80) {
      size_t j = i;
      const char32_t cp = brain_core::utf8_next(inner, j);
      std::string ch;
      brain_core::utf8_append(ch, cp);
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
             ch + "` at " + std::to_string(i + offset + 1);
    }
    if (c == '-') {
      // Only four positions are kept, but the count goes on, so that the group count in the
      // message is right.
      if (hyphens < 4) group_bounds[hyphens] = i;
      ++hyphens;
    } else if (hex_digit_value(static_cast<char>(c)) < 0) {
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
             std::string(1, static_cast<char>(c)) + "` at " + std::to_string(i + offset + 1);
    }
    ++i;
  }
  // Only bare text gets the length message. Thirty-two digits in braces, with no hyphens, are
  // reported as one group where 5 were expected.
  if (hyphens == 0 && simple) {
    return "invalid length: expected length 32 for simple format, found " + std::to_string(text.size());
  }
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  constexpr std::array<size_t, 5> kGroupStarts{0, 9, 14, 19, 24};
  constexpr std::array<size_t, 5> kGroupLengths{8, 4, 4, 4, 12};
  for (size_t g = 0; g < 4; ++g) {
    // The hyphens belong at 8, 13, 18 and 23. Since earlier groups have already matched, the
    // subtraction cannot go below zero: hyphens at 8 and 14 give group 1 a length of 14 - 9 = 5.
    if (group_bounds[g] != kGroupStarts[g + 1] - 1) {
      return "invalid group length in group " + std::to_string(g) + ": expected " +
             std::to_string(kGroupLengths[g]) + ", found " + std::to_string(group_bounds[g] - kGroupStarts[g]);
    }
  }
  // The last group is the one of the wrong length (measured, as the standard
  // parser does, from the start of the whole text).
  return "invalid group length in group 4: expected 12, found " + std::to_string(text.size() - kGroupStarts[4]);
}

}  // namespace

brain_core::Result<brain_core::MemoryId> parse_uuid_text(std::string_view text) {
  brain_core::MemoryId id;
  bool ok = false;
  if (text.size() == 32) {
    ok = parse_digits(text, false, id);
  } else if (text.size() == 36) {
    ok = parse_digits(text, true, id);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    ok = parse_digits(text.substr(1, 36), true, id);
  } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    ok = parse_digits(text.substr(9), true, id);
  }
  if (ok) return id;
  return brain_core::fail(describe_failure(text));
}

}  // namespace velmorinth_service::api
