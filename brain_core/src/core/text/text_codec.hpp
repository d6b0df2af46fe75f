// Strict base64 (standard and URL-safe alphabets) and hex. (The UTF-8 check
// lives in core/text/utf8.hpp.)
//
// The decoders refuse anything that the matching encoder would not have
// written: characters outside the alphabet, white space, missing or
// misplaced padding, and non-zero leftover bits in the last character.
#pragma once

#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/result.hpp"
#include "core/text/utf8.hpp"  // utf8_valid, kept reachable from here

namespace brain_core {

enum class Base64Alphabet { kStandard, kUrlSafe };
enum class Base64Padding { kPadded, kUnpadded };

std::string base64_encode(ByteView data, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                          Base64Padding padding = Base64Padding::kPadded);
Result<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                            Base64Padding padding = Base64Padding::kPadded);

// Lower-case hex.
std::string hex_encode(ByteView data);
// Accepts either letter case; refuses odd lengths and non-hex characters.
Result<Bytes> hex_decode(std::string_view text);
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// The value of one hex digit of either letter case, or -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace brain_core
