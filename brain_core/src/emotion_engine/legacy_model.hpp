// The legacy linear emotion model: its file (`EmotionModelV1`), its
// validation, and the scorer that maps hashed word counts to valence,
// arousal, dominance and class logits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/result.hpp"
#include "emotion_engine/emotion_class.hpp"

namespace brain_core {

struct EmotionModelV1 {
  uint64_t feature_dim = 0;
  std::vector<float> w_valence;
  std::vector<float> w_arousal;
  std::vector<float> w_dominance;
  float b_valence = 0.0f;
  float b_arousal = 0.0f;
  float b_dominance = 0.0f;
  std::vector<std::vector<float>> w_emotion;  // row k belongs to EmotionClass k
  std::vector<float> b_emotion;

  bool operator==(const EmotionModelV1&) const = default;
};

// Reads the nine fields in file order; trailing bytes are ignored.
Result<EmotionModelV1> decode_emotion_model_v1(ByteView bytes);

// Checks the shapes, stopping at the first failure, with the failure texts
// the engine's warning shows ("feature_dim must be > 0", "w_valence length
// mismatch", "emotion logits must have 8 classes", ...).
Status validate_emotion_model_v1(const EmotionModelV1& model);

// Reads, decodes and validates a model file. The error is the warning's
// reason: "failed to read emotion model: ...", "failed to parse model: ...",
// or a validation text.
Result<EmotionModelV1> load_emotion_model_v1(const std::filesystem::path& path);

struct LegacyScores {
  float valence = 0.0f;
  float arousal = 0.0f;
  float dominance = 0.0f;
  EmotionClass primary = EmotionClass::Neutral;
  float confidence = 0.0f;
};

// FNV-1a 64-bit of a token's bytes: the feature a token counts towards is
// this hash modulo feature_dim.
uint64_t fnv1a64(std::string_view bytes);

// Scores the word tokens of a text with a validated model.
LegacyScores legacy_model_score(const EmotionModelV1& model, const std::vector<std::string_view>& tokens);

}  // namespace brain_core
