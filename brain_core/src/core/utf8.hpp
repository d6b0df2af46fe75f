// UTF-8 shared by every module that takes text from outside: the strict
// check, lossy decoding (each maximal invalid subpart becomes one U+FFFD, the
// usual convention) and trimming of Unicode white space.
#pragma once

#include <string>
#include <string_view>

namespace brain_core {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no
// overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
bool utf8_valid(std::string_view text);

// `text` with every maximal invalid subpart replaced by U+FFFD; valid input
// comes back unchanged.
std::string utf8_lossy(std::string_view text);

// `text` without the Unicode White_Space characters at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace brain_core
