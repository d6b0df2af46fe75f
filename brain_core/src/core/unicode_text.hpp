// UTF-8 text handling on Unicode character properties.
//
// Decoding follows the "maximal subpart" rule: an ill-formed byte sequence
// counts as one U+FFFD per maximal subpart, the same count every lossy UTF-8
// reader that follows the Unicode recommendation gives. Character properties
// (White_Space, Alphabetic, the numeric general categories) and the full
// lower-case mapping come from ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brain_core {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the code point starting at s[i] and moves i past it. An ill-formed
// sequence yields U+FFFD and moves i past its maximal subpart; `valid` (when
// given) tells which of the two happened. Requires i < s.size().
char32_t utf8_next(std::string_view s, size_t& i, bool* valid = nullptr);

// Appends the UTF-8 form of a Unicode scalar value.
void utf8_append(std::string& out, char32_t c);

// `s` with every ill-formed sequence replaced by U+FFFD (per maximal subpart);
// utf8_valid (core/text_codec.hpp) tells whether anything would change.
std::string utf8_lossy(std::string_view s);

// Full Unicode lower-case mapping, language-independent, with the final-sigma
// rule (a capital sigma ending a word becomes the final small sigma).
// Ill-formed input bytes become U+FFFD.
std::string unicode_to_lower(std::string_view utf8);

// The White_Space property.
bool unicode_is_white_space(char32_t c);
// The Alphabetic property.
bool unicode_is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool unicode_is_numeric(char32_t c);

// The words of `utf8` between runs of White_Space characters; no empty words.
// Ill-formed bytes are not white space and stay inside their word.
std::vector<std::string_view> unicode_split_white_space(std::string_view utf8);

}  // namespace brain_core
