#include "emotion_engine/signals.hpp"

#include <algorithm>

#include "core/unicode_text.hpp"
#include "emotion_engine/lexicon.hpp"

namespace brain_core {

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
  if (valence < -0.2f) return has("great") || has("amazing") || has("perfect");
  return false;
}

bool detect_sarcasm(std::string_view text, float valence) {
  return detect_sarcasm_in_lowered(to_lower_full(text), valence);
}

std::vector<std::string_view> split_word_tokens(std::string_view lowered) {
  std::vector<std::string_view> tokens;
  size_t pos = 0;
  while (pos < lowered.size()) {
    // One white-space-separated piece: remember the byte range of its first
    // and last alphanumeric characters.
    size_t first = std::string_view::npos;
    size_t last_end = 0;
    while (pos < lowered.size()) {
      const size_t start = pos;
      const unsigned char b = static_cast<unsigned char>(lowered[pos]);
      bool space, alnum;
      if (b < 0x80) {  // ASCII needs no decoding
        ++pos;
        space = b == ' ' || (b >= 0x09 && b <= 0x0D);
        alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
      } else {
        const char32_t c = next_code_point(lowered, pos);
        space = is_unicode_white_space(c);
        alnum = !space && is_unicode_alphanumeric(c);
      }
      if (space) break;
      if (alnum) {
        if (first == std::string_view::npos) first = start;
        last_end = pos;
      }
    }
    if (first != std::string_view::npos) tokens.push_back(lowered.substr(first, last_end - first));
  }
  return tokens;
}

}  // namespace brain_core
