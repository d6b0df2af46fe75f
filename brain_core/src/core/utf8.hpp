// UTF-8 checks and conversions shared by every module that takes text from
// outside: strict validation, lossy decoding (each maximal invalid subpart
// becomes one U+FFFD, the usual convention), and trimming of Unicode white
// space.
#pragma once

#include <string>
#include <string_view>

namespace brain_core {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text);

// `text` with every maximal invalid subpart replaced by U+FFFD; valid input
// comes back unchanged.
std::string utf8_lossy(std::string_view text);

// `text` without the Unicode White_Space characters at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace brain_core
