/*
 * Lower-cases, classifies, splits and trims UTF-8 text. The character tests answer ASCII directly
 * and ask ICU for the rest. Splitting and trimming return views into the caller's text, so that
 * text must outlive the results.
 */
#include "core/text/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace brain_core {

std::string ascii_to_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string unicode_to_lower(std::string_view utf8) {
  bool ascii = true;
  for (char ch : utf8) {
    if (static_cast<uint8_t>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // For pure ASCII the root-locale mapping changes just A to Z, so the conversion to UTF-16 and
  // back can be skipped.
  if (ascii) return ascii_to_lower(utf8);
  // fromUTF8 turns ill-formed sequences into U+FFFD; the root locale gives the
  // language-independent mapping, final sigma included.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool unicode_is_alphabetic(char32_t c) {
  // Setting bit 0x20 folds upper case onto lower case: 'K' (0x4B) becomes 'k' (0x6B), while '['
  // (0x5B) becomes 0x7B and stays outside the range.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool unicode_is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<std::string_view> unicode_split_white_space(std::string_view utf8) {
  std::vector<std::string_view> words;
  size_t start = 0;
  bool in_word = false;
  for (size_t i = 0; i < utf8.size();) {
    // utf8_next moves i past the character, so its start is saved to end a word before the space.
    // In "ab  c" the first space pushes bytes 0 to 2, the second does nothing, and "c" starts at
    // 4.
    const size_t at = i;
    bool valid = true;
    const char32_t c = utf8_next(utf8, i, &valid);
    const bool space = valid && unicode_is_white_space(c);
    if (space && in_word) {
      words.push_back(utf8.substr(start, at - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = at;
      in_word = true;
    }
  }
  // A word that runs to the end of the text has no space after it to push it.
  if (in_word) words.push_back(utf8.substr(start));
  return words;
}

bool unicode_is_alphanumeric(char32_t c) { return unicode_is_alphabetic(c) || unicode_is_numeric(c); }

bool unicode_is_upper_case_letter(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_charType(static_cast<UChar32>(c)) == U_UPPERCASE_LETTER;
}

bool unicode_is_lower_case_letter(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_charType(static_cast<UChar32>(c)) == U_LOWERCASE_LETTER;
}

std::string_view trim_non_alphanumeric(std::string_view text) {
  // The lambda captures nothing, which lets it convert to the plain function pointer that
  // utf8_trim_if takes.
  return utf8_trim_if(text, [](char32_t c) { return !unicode_is_alphanumeric(c); });
}

}  // namespace brain_core
