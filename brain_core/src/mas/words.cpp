/*
 * Cuts text at Unicode white space and compares the lower-cased pieces with fixed word lists. The
 * path to a name runs from named_relation_in_text through tokenize_words to relation_noun, which
 * spots the noun, and name_after_marker, which looks ahead from it. Matching uses the lower-cased
 * form of a token, while the name comes back as written. Nothing keeps state between calls, and
 * the words returned are owned strings that outlive the text passed in.
 */
#include "mas/words.hpp"

#include <array>
#include <algorithm>

#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"

namespace brain_core {
namespace {

// The array size must equal the number of words: spare elements would be empty views, and an empty
// word would then count as listed.
constexpr std::array<std::string_view, 25> kContextStopWords = {
    "a",  "i",  "an", "at", "be",  "by",  "in",  "is",  "it",   "me",   "my",   "of",   "on",
    "or", "to", "and", "are", "for", "how", "the", "who", "does", "from", "like", "tell",
};
constexpr std::array<std::string_view, 2> kContextStopWordsTail = {"what", "with"};

constexpr std::array<std::string_view, 15> kNameExclusions = {
    "a", "i", "an", "my", "we", "and", "her", "his", "our", "she", "the", "they", "their", "friend", "someone",
};

// Entries must be lower-case and must not end in "s", since relation_noun strips that letter
// before it looks here.
constexpr std::array<std::string_view, 12> kRelationNouns = {
    "cat", "dog", "pet", "son", "wife", "friend", "husband", "manager", "partner", "coworker", "daughter", "teammate",
};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_not_word_char(char32_t c) { return !is_word_char(c); }

// `text` without the non-word characters at both ends (an invalid byte
// sequence counts as U+FFFD, which is not a word character).
std::string_view trim_non_word(std::string_view text) { return utf8_trim_if(text, &is_not_word_char); }

}  // namespace

// Counting the apostrophe keeps it through trimming, so "dog's," still ends in "'s" when
// relation_noun reads it.
bool is_word_char(char32_t c) { return c == U'\'' || unicode_is_alphanumeric(c); }

bool is_context_stop_word(std::string_view lower) {
  return listed(kContextStopWords, lower) || listed(kContextStopWordsTail, lower);
}

std::optional<std::string> normalize_word(std::string_view word) {
  std::string_view trimmed = trim_non_word(word);
  if (trimmed.empty()) return std::nullopt;
  std::string lower = unicode_to_lower(trimmed);
  if (lower.empty()) return std::nullopt;
  return lower;
}

std::vector<WordToken> tokenize_words(std::string_view text) {
  std::vector<WordToken> tokens;
  for (std::string_view piece : unicode_split_white_space(text)) {
    std::string_view trimmed = trim_non_word(piece);
    if (trimmed.empty()) continue;
    std::string lower = unicode_to_lower(trimmed);
    if (lower.empty()) continue;
    tokens.push_back(WordToken{std::string(trimmed), std::move(lower)});
  }
  return tokens;
}

std::vector<std::string> next_significant_words(std::string_view text, size_t n) {
  std::vector<std::string> out;
  // The size is compared only after a push, so without this return a limit of 0 would never be met
  // and every significant word would come back.
  if (n == 0) return out;
  for (std::string_view piece : unicode_split_white_space(text)) {
    std::optional<std::string> word = normalize_word(piece);
    if (!word || is_context_stop_word(*word)) continue;
    out.push_back(std::move(*word));
    if (out.size() == n) break;
  }
  return out;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (std::string_view piece : unicode_split_white_space(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

std::optional<std::string> relation_noun(std::string_view word) {
  // "'s" must go before a plain "s": the other way round, "dog's" would shrink to "dog'" and match
  // nothing.
  std::string_view w = word;
  while (w.size() >= 2 && w.substr(w.size() - 2) == "'s") w.remove_suffix(2);
  while (!w.empty() && w.back() == 's') w.remove_suffix(1);
  if (w.empty()) return std::nullopt;
  std::string lower = ascii_to_lower(w);
  if (!listed(kRelationNouns, lower)) return std::nullopt;
  return lower;
}

bool is_name_exclusion_word(std::string_view lower) { return listed(kNameExclusions, lower); }

bool is_name_word(std::string_view word) {
  // Counts bytes before any trimming: "J" fails, while a single two-byte letter such as "é"
  // passes.
  if (word.size() < 2) return false;
  std::optional<std::string> normalized = normalize_word(word);
  if (!normalized) return false;
  return !is_name_exclusion_word(*normalized);
}

std::optional<std::string> name_after_marker(const std::vector<WordToken>& tokens, size_t i) {
  const size_t n = tokens.size();
  // Testing i first also covers an index so large that i + 1 would wrap to 0.
  if (i >= n || i + 1 >= n) return std::nullopt;
  const std::string& m = tokens[i + 1].lower;
  const WordToken* candidate = nullptr;
  if (m == "name") {
    // For "dog name is Rex" with i = 0, "is" sits at 2 and the candidate at 3; "dog named Rex" has
    // it at 2.
    if (i + 2 < n && tokens[i + 2].lower == "is" && i + 3 < n) candidate = &tokens[i + 3];
  } else if (m == "named" || m == "called") {
    if (i + 2 < n) candidate = &tokens[i + 2];
  }
  if (candidate == nullptr || !is_name_word(candidate->word)) return std::nullopt;
  return candidate->word;
}

std::optional<std::string> named_relation_in_text(std::string_view text, std::string_view noun) {
  const std::string wanted = ascii_to_lower(noun);
  const std::vector<WordToken> tokens = tokenize_words(text);
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::optional<std::string> rel = relation_noun(tokens[i].lower);
    if (!rel || *rel != wanted) continue;
    // A mention without a usable name doesn't end the search: "My dog sleeps. A dog named Rex"
    // passes over the first "dog" and gives "Rex".
    if (std::optional<std::string> name = name_after_marker(tokens, i)) return name;
  }
  return std::nullopt;
}

}  // namespace brain_core
