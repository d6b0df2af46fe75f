// Word tools shared by the store and the context window: splitting a text
// into words, normalising a word, recognising a relation noun ("dog",
// "wife"), and reading a name written after a naming word ("my dog named
// Rex"). All of them are pure functions of their arguments.
//
// A word character is a Unicode letter or digit, or the apostrophe "'".
// White space is Unicode White_Space. Lengths are UTF-8 bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brain_core {

// One word of a text: the word as written, trimmed of non-word characters at
// both ends, and the same word lower-cased (full Unicode lower-casing).
struct WordToken {
  std::string word;
  std::string lower;

  bool operator==(const WordToken&) const = default;
};

// Letter, digit or apostrophe.
bool is_word_char(char32_t c);

// The word without leading and trailing non-word characters, lower-cased;
// none when nothing is left.
std::optional<std::string> normalize_word(std::string_view word);

// The text's words in order (see WordToken); pieces with no word character
// are skipped.
std::vector<WordToken> tokenize_words(std::string_view text);

// The first at most `n` normalised words of `text` that are not context stop
// words ("a", "the", "what", ...).
std::vector<std::string> next_significant_words(std::string_view text, size_t n);

// True for the context stop words (compared with the lower-cased word).
bool is_context_stop_word(std::string_view lower);

// True for the words that never name an entity: articles, pronouns, "my",
// "friend", "someone" (compared with the lower-cased word).
bool is_name_exclusion_word(std::string_view lower);

// The text's white-space separated pieces joined with one space.
std::string collapse_whitespace(std::string_view text);

// The relation noun the word names ("dogs", "dog's" and "Dog" give "dog"),
// or none. Every trailing "'s", then every trailing "s", is removed first.
std::optional<std::string> relation_noun(std::string_view word);

// A word that can be a name: at least 2 bytes, some word character, and not
// a pronoun, article or other name exclusion word.
bool is_name_word(std::string_view word);

// The name written after the relation word at `i`: "<noun> named X",
// "<noun> called X" or "<noun> name is X"; none when the pattern is absent
// or X cannot be a name.
std::optional<std::string> name_after_marker(const std::vector<WordToken>& tokens, size_t i);

// The first name given to `noun` in the text (relation noun followed by a
// name marker), or none. `noun` is compared ASCII-lower-cased.
std::optional<std::string> named_relation_in_text(std::string_view text, std::string_view noun);

}  // namespace brain_core
