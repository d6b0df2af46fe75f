// Surface signals of a text (exclamation and capitals, emoji polarity,
// sarcasm), the word tokenisation shared by the heuristic and legacy
// scorers, and the single-precision helpers they compute with.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brain_core {

// min(1, min(E / 3, 1) + C / max(B, 1)): E '!' bytes, C bytes 'A'..'Z', B bytes.
float text_intensity(std::string_view text);

// Mean polarity of the distinct listed emoji found in the text; absent when none is.
std::optional<float> emoji_valence(std::string_view text);

// Sarcasm cues of a text and its valence.
bool detect_sarcasm(std::string_view text, float valence);
// The same on a text that is already lower-cased.
bool detect_sarcasm_in_lowered(std::string_view lowered, float valence);

// Splits an already lower-cased text at Unicode white space, strips every
// leading and trailing character that is neither alphabetic nor numeric
// from each piece, and drops pieces that become empty. The views point into
// `lowered`.
std::vector<std::string_view> split_word_tokens(std::string_view lowered);

// Single-precision helpers. clamp keeps NaN (a NaN input stays NaN); min1
// takes the number when one side is NaN, like fminf.
inline float sigmoid_f32(float z) { return 1.0f / (1.0f + std::exp(-z)); }
inline float clamp_f32(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }
inline float min1_f32(float v) { return std::fmin(1.0f, v); }

}  // namespace brain_core
