// Emotion analysis: scores one text with an engine's ONNX model, else its
// legacy model, else the keyword heuristic, giving valence, arousal,
// dominance, intensity, one of eight classes with a confidence, and surface
// signals. Analysis of any text never fails; all arithmetic is single
// precision.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "emotion_engine/emotion_class.hpp"
#include "emotion_engine/engine.hpp"
#include "emotion_engine/signals.hpp"

namespace brain_core {

struct EmotionAnalysis {
  std::optional<float> emoji_valence;  // -1..1, absent when the text holds no listed emoji
  float valence = 0.0f;                // -1..1
  float arousal = 0.0f;                // 0..1
  float dominance = 0.5f;              // 0..1
  float intensity = 0.0f;              // 0..1
  float confidence = 0.0f;             // 0..1, in primary_emotion
  float text_intensity = 0.0f;         // 0..1, exclamation marks and capitals
  bool sarcasm = false;
  EmotionClass primary_emotion = EmotionClass::Neutral;
};

// Never fails; safe on many threads over one shared engine.
EmotionAnalysis emotion_analyze(const EmotionEngine& engine, std::string_view text);

// The individual scorers (emotion_analyze picks among them).
EmotionAnalysis heuristic_analyze(const EmotionEngine& engine, std::string_view text);
EmotionAnalysis legacy_analyze(const EmotionModelV1& model, std::string_view text);
// Fails with the reason the fallback warning shows.
Result<EmotionAnalysis> onnx_analyze(const OnnxEmotionBackend& backend, std::string_view text);

// Lexicon look-ups on the lower-cased word.
std::optional<float> lexicon_score(const EmotionEngine& engine, std::string_view word);
float intensifier_weight(const EmotionEngine& engine, std::string_view word);

EmotionClass emotion_class_from_va(float valence, float arousal);
std::pair<EmotionClass, float> emotion_class_confidence_from_va(float valence, float arousal);
// (class of the last maximum under IEEE total order, its softmax probability).
std::pair<EmotionClass, float> softmax_argmax(std::span<const float> logits);

struct Pad {
  float valence = 0.0f;
  float arousal = 0.0f;
  float dominance = 0.5f;
};
Pad pad_from_outputs(std::span<const float> x);

// ONNX post-processing, separate from the runtime so it can be checked with
// made-up outputs.
struct OnnxModelInputs {
  std::vector<int64_t> input_ids;       // max_len entries
  std::vector<int64_t> attention_mask;  // max_len entries
};
// 2, the token ids, 3; cut to max_len, then padded with zeros.
OnnxModelInputs onnx_model_inputs(const std::vector<uint32_t>& token_ids, size_t max_len);

std::optional<std::vector<float>> find_output_tensor(const std::vector<OnnxOutput>& outputs,
                                                     const std::vector<std::string>& output_names,
                                                     std::span<const std::string_view> candidates);

struct ModelScores {
  Pad pad;
  EmotionClass primary = EmotionClass::Neutral;
  float confidence = 0.0f;
};
Result<ModelScores> onnx_scores_from_outputs(const std::vector<OnnxOutput>& outputs,
                                             const std::vector<std::string>& output_names);

}  // namespace brain_core
