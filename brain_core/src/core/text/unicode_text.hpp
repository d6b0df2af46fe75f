// Unicode character properties and case mapping on UTF-8 text.
//
// The Alphabetic property, the numeric general categories and the full
// lower-case mapping come from ICU; decoding and the White_Space property come
// from core/text/utf8.hpp (an ill-formed sequence counts as one U+FFFD per maximal
// invalid subpart).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/text/utf8.hpp"

namespace brain_core {

// The letters A to Z lower-cased; every other byte unchanged.
std::string ascii_to_lower(std::string_view text);

// Full Unicode lower-case mapping, language-independent, with the final-sigma
// rule (a capital sigma ending a word becomes the final small sigma).
// Ill-formed input bytes become U+FFFD.
std::string unicode_to_lower(std::string_view utf8);

// The Alphabetic property.
bool unicode_is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool unicode_is_numeric(char32_t c);
// Alphabetic or numeric: what the engine's keyword rules call alphanumeric.
bool unicode_is_alphanumeric(char32_t c);
// An upper-case letter (general category Lu) and a lower-case letter (Ll).
bool unicode_is_upper_case_letter(char32_t c);
bool unicode_is_lower_case_letter(char32_t c);

// The words of `utf8` between runs of White_Space characters; no empty words.
// Ill-formed bytes are not white space and stay inside their word.
std::vector<std::string_view> unicode_split_white_space(std::string_view utf8);

// `text` without the characters at both ends that are not alphanumeric
// (invalid bytes count as U+FFFD, which is not).
std::string_view trim_non_alphanumeric(std::string_view text);

}  // namespace brain_core
