/*
 * Derives cheap mood cues from text by counting bytes, searching for substrings and splitting
 * words, with no state kept between calls. The sarcasm check lowers the text and hands over to the
 * variant for lowered text, so a caller that already holds lowered text can skip that cost.
 */
#include "emotion_engine/signals.hpp"

#include <algorithm>

#include "core/text/unicode_text.hpp"
#include "emotion_engine/lexicon.hpp"

namespace brain_core {

// "Hi!" gives 1/3 + 1/3 = 0.67, while "WOW!!" gives 2/3 + 3/5 and is capped at 1.
float text_intensity(std::string_view text) {
  size_t exclamations = 0;
  size_t capitals = 0;
  for (char c : text) {
    if (c == '!') ++exclamations;
    if (c >= 'A' && c <= 'Z') ++capitals;
  }
  const float e = std::fmin(static_cast<float>(exclamations) / 3.0f, 1.0f);
  const float caps = static_cast<float>(capitals) / static_cast<float>(std::max<size_t>(text.size(), 1));
  return std::fmin(1.0f, e + caps);
}

// Each listed emoji counts once however often it repeats, and neutral ones pull the mean towards
// 0: two positive and one neutral give 1.4 / 3 = 0.47.
std::optional<float> emoji_valence(std::string_view text) {
  int positive = 0;
  int negative = 0;
  int neutral = 0;
  for (std::string_view e : kPositiveEmoji) positive += text.find(e) != std::string_view::npos;
  for (std::string_view e : kNegativeEmoji) negative += text.find(e) != std::string_view::npos;
  for (std::string_view e : kNeutralEmoji) neutral += text.find(e) != std::string_view::npos;
  const int n = positive + negative + neutral;
  if (n == 0) return std::nullopt;
  const float s = 0.7f * static_cast<float>(positive) - 0.7f * static_cast<float>(negative);
  return clamp_f32(s / static_cast<float>(n), -1.0f, 1.0f);
}

bool detect_sarcasm_in_lowered(std::string_view lowered, float valence) {
  auto has = [&](std::string_view needle) { return lowered.find(needle) != std::string_view::npos; };
  if (has("yeah right") || has("as if")) return true;
  // Praise counts as a cue only when the valence is clearly negative; at exactly -0.2 it does not.
  if (valence < -0.2f) return has("great") || has("amazing") || has("perfect");
  return false;
}

bool detect_sarcasm(std::string_view text, float valence) {
  return detect_sarcasm_in_lowered(unicode_to_lower(text), valence);
}

std::vector<std::string_view> split_word_tokens(std::string_view lowered) {
  // One pass that splits and strips together, decoding only non-ASCII bytes:
  // the heuristic runs on every stored memory and query, and per-character
  // property look-ups for plain ASCII doubled its cost.
  std::vector<std::string_view> tokens;
  size_t pos = 0;
  while (pos < lowered.size()) {
    // One piece: the byte range from its first to the end of its last
    // alphanumeric character.
    size_t first = std::string_view::npos;
    size_t last_end = 0;
    while (pos < lowered.size()) {
      const size_t start = pos;
      const unsigned char b = static_cast<unsigned char>(lowered[pos]);
      bool space, alnum;
      if (b < 0x80) {
        ++pos;
        space = b == ' ' || (b >= 0x09 && b <= 0x0D);
        alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
      } else {
        bool valid = true;
        // utf8_next must advance pos, as nothing else does in this branch. Invalid bytes are
        // neither space nor alphanumeric, so they are stripped at the edges of a piece but kept
        // inside it.
        const char32_t c = utf8_next(lowered, pos, &valid);
        space = valid && unicode_is_white_space(c);
        alnum = valid && (unicode_is_alphabetic(c) || unicode_is_numeric(c));
      }
      if (space) break;
      if (alnum) {
        if (first == std::string_view::npos) first = start;
        // pos is already past the character, so this is an exclusive end: "(don't)" yields
        // "don't".
        last_end = pos;
      }
    }
    if (first != std::string_view::npos) tokens.push_back(lowered.substr(first, last_end - first));
  }
  return tokens;
}

}  // namespace brain_core
