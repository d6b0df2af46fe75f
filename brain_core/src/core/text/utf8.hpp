// UTF-8 shared by every module that takes text from outside: the strict
// check, decoding one code point at a time, lossy decoding (each maximal
// invalid subpart becomes one U+FFFD, the usual convention), encoding, the
// Unicode White_Space characters, and trimming of any class of characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brain_core {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// True when `text` is well-formed UTF-8: no stray continuation bytes, no
// overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
bool utf8_valid(std::string_view text);

// `text` with every maximal invalid subpart replaced by U+FFFD; valid input
// comes back unchanged.
std::string utf8_lossy(std::string_view text);

// Decodes the code point starting at text[i] and moves i past it. An invalid
// sequence yields U+FFFD and moves i past its maximal invalid subpart; `valid`
// (when given) tells which of the two happened. Requires i < text.size().
char32_t utf8_next(std::string_view text, size_t& i, bool* valid = nullptr);

// The longest beginning of `text` of at most `limit` bytes that ends where a
// character ends (an invalid subpart counts as one character). A view into
// `text`.
std::string_view utf8_prefix(std::string_view text, size_t limit);

// Appends the UTF-8 form of a Unicode scalar value.
void utf8_append(std::string& out, char32_t c);

// The White_Space property: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool unicode_is_white_space(char32_t c);

// `text` without the characters at both ends for which `drop` is true; an
// invalid subpart is judged as U+FFFD. The result is a view into `text`.
std::string_view utf8_trim_if(std::string_view text, bool (*drop)(char32_t));

// `text` without the Unicode White_Space characters at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace brain_core
