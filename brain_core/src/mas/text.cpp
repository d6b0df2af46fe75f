/*
 * Turns stored bytes into text and text into ASCII-lower-cased words; only the ends of a piece are
 * trimmed, so "(Don't!)" gives "don't" with its inner apostrophe.
 */
#include "mas/text.hpp"

#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"

namespace brain_core {

std::string bytes_to_text(ByteView bytes) { return utf8_lossy(as_chars(bytes)); }

std::vector<std::string> alphanumeric_words(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view piece : unicode_split_white_space(text)) {
    const std::string_view trimmed = trim_non_alphanumeric(piece);
    if (!trimmed.empty()) words.push_back(ascii_to_lower(trimmed));
  }
  return words;
}

}  // namespace brain_core
