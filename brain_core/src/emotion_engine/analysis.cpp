/*
 * Scores one text for valence, arousal, dominance, emotion class and confidence. emotion_analyze
 * picks the scorer: the ONNX model first, then the legacy model, then the word heuristic. Both
 * model scorers end in finish_model_analysis, which adds the surface signals, while
 * heuristic_analyze computes those signals itself because its arousal depends on them. The engine
 * is only read here, and the one lock taken guards a run of the ONNX session.
 */
#include "emotion_engine/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/text/unicode_text.hpp"
#include "emotion_engine/signals.hpp"

namespace brain_core {

namespace {

template <size_t N>
bool any_token_in(const std::vector<std::string_view>& tokens, const std::array<std::string_view, N>& set) {
  for (std::string_view t : tokens) {
    if (std::find(set.begin(), set.end(), t) != set.end()) return true;
  }
  return false;
}

bool contains_word(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Expects a word already in lower case. A word listed in both maps takes its positive weight,
// since that map is searched first.
std::optional<float> lookup_lowered(const EmotionEngine& engine, std::string_view lowered) {
  if (auto it = engine.positive_words.find(lowered); it != engine.positive_words.end()) return it->second;
  if (auto it = engine.negative_words.find(lowered); it != engine.negative_words.end()) return it->second;
  return std::nullopt;
}

float intensifier_lowered(const EmotionEngine& engine, std::string_view lowered) {
  auto it = engine.intensifier_weights.find(lowered);
  // An unlisted word yields 1, so multiplying by the result leaves the score unchanged.
  return it != engine.intensifier_weights.end() ? it->second : 1.0f;
}

// The surface signals and the intensity that both model scorers add to
// their valence, arousal, dominance and class.
EmotionAnalysis finish_model_analysis(std::string_view text, const Pad& pad, EmotionClass primary, float confidence) {
  EmotionAnalysis out;
  out.valence = pad.valence;
  out.arousal = pad.arousal;
  out.dominance = pad.dominance;
  out.primary_emotion = primary;
  out.confidence = confidence;
  out.text_intensity = text_intensity(text);
  out.emoji_valence = emoji_valence(text);
  out.sarcasm = detect_sarcasm(text, pad.valence);
  // Arousal 0.5 with text intensity 0.5 gives 0.5 + 0.2 = 0.7.
  out.intensity = clamp_f32(pad.arousal + 0.4f * out.text_intensity, 0.0f, 1.0f);
  return out;
}

// Key under which floats sort in IEEE-754 total order
// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
int32_t total_order_key(float f) {
  int32_t bits;
  std::memcpy(&bits, &f, 4);
  // For a negative float the shift builds the mask 0x7fffffff, which reverses the order of
  // magnitudes; a positive float is left as it is. So -0 becomes -1, just below +0 at 0.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

}  // namespace

std::optional<float> lexicon_score(const EmotionEngine& engine, std::string_view word) {
  return lookup_lowered(engine, unicode_to_lower(word));
}

float intensifier_weight(const EmotionEngine& engine, std::string_view word) {
  return intensifier_lowered(engine, unicode_to_lower(word));
}

// The tests run in order and the first match wins, so the order is part of the result: (0.5, 0.9)
// is Joy although its arousal also passes the Surprise test, and (-0.5, 0.8) is Fear, while (-0.5,
// 0.6) falls through to Disgust. A NaN fails every comparison and ends as Neutral.
EmotionClass emotion_class_from_va(float v, float a) {
  if (v > 0.45f && a > 0.35f) return EmotionClass::Joy;
  if (v < -0.55f && a < 0.55f) return EmotionClass::Sadness;
  if (v < -0.55f && a >= 0.55f) return EmotionClass::Anger;
  if (v < -0.35f && a > 0.7f) return EmotionClass::Fear;
  if (a > 0.8f) return EmotionClass::Surprise;
  if (v > 0.45f) return EmotionClass::Trust;
  if (v < -0.45f) return EmotionClass::Disgust;
  return EmotionClass::Neutral;
}

std::pair<EmotionClass, float> emotion_class_confidence_from_va(float v, float a) {
  // For (-0.6, 0.8) this is 0.3 + 0.4 = 0.7.
  return {emotion_class_from_va(v, a), clamp_f32(0.5f * std::fabs(v) + 0.5f * a, 0.0f, 1.0f)};
}

std::pair<EmotionClass, float> softmax_argmax(std::span<const float> x) {
  if (x.empty()) return {EmotionClass::Neutral, 0.0f};
  size_t best = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    if (total_order_key(x[i]) >= total_order_key(x[best])) best = i;  // the last among equals
  }
  const float m = x[best];
  float sum = 0.0f;
  // Subtracting the maximum keeps every exponent at or below zero for finite input, so exp cannot
  // overflow, and the maximum itself contributes 1. Inputs {1, 1} sum to 2 and give confidence
  // 0.5.
  for (float v : x) sum += std::exp(v - m);
  // A NaN maximum, or an infinite one, makes the sum NaN; the comparison is then false and
  // confidence becomes 0 instead of NaN.
  const float confidence = sum > 1.1920929e-7f ? min1_f32(std::exp(x[best] - m) / sum) : 0.0f;
  // The cast is limited to indices that name a class, so a model with more than eight outputs
  // yields Neutral when a later one wins.
  const EmotionClass cls = best >= 1 && best <= 7 ? static_cast<EmotionClass>(best) : EmotionClass::Neutral;
  return {cls, confidence};
}

// Reads valence, arousal and dominance by position. A missing output takes its resting value (0, 0
// and 0.5), so a short span is accepted.
Pad pad_from_outputs(std::span<const float> x) {
  Pad p;
  p.valence = x.empty() ? 0.0f : clamp_f32(std::tanh(x[0]), -1.0f, 1.0f);
  p.arousal = x.size() < 2 ? 0.0f : min1_f32(sigmoid_f32(x[1]));
  p.dominance = x.size() < 3 ? 0.5f : min1_f32(sigmoid_f32(x[2]));
  return p;
}

EmotionAnalysis heuristic_analyze(const EmotionEngine& engine, std::string_view text) {
  const std::string lowered = unicode_to_lower(text);
  // The tokens are string views, so the lowered text is kept in a named local that outlives them.
  const std::vector<std::string_view> tokens = split_word_tokens(lowered);

  float valence_sum = 0.0f;
  float arousal_sum = 0.0f;
  size_t hits = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::optional<float> score = lookup_lowered(engine, tokens[i]);
    if (!score.has_value()) continue;
    float s = *score;
    if (i > 0) {
      // Only the word directly before counts; a negation two words back has no effect. A word of
      // weight 0.8 after a negation scores -0.56 and adds 0.28 to the arousal sum.
      const std::string_view prev = tokens[i - 1];
      // A negation flips and damps the word; no intensifier applies then.
      s = contains_word(engine.negation_words, prev) ? s * -0.7f : s * intensifier_lowered(engine, prev);
    }
    valence_sum += s;
    arousal_sum += 0.5f * std::fabs(s);
    ++hits;
  }

  EmotionAnalysis out;
  out.text_intensity = text_intensity(text);
  out.emoji_valence = emoji_valence(text);
  // The averages run over lexicon hits, not all tokens, so unlisted words do not dilute them. The
  // floor of 1 avoids dividing by zero when nothing matched.
  const float n = static_cast<float>(std::max<size_t>(hits, 1));
  const float v = clamp_f32(valence_sum / n, -1.0f, 1.0f);
  const float a = clamp_f32(0.5f * out.text_intensity + arousal_sum / n, 0.0f, 1.0f);
  out.valence = v;
  out.arousal = a;

  out.sarcasm = detect_sarcasm_in_lowered(lowered, v);
  // If the detector found nothing, a text that begins with a question word counts as sarcastic
  // when its valence is negative. The answer depends only on v, so the first match ends the
  // search.
  if (!out.sarcasm) {
    for (const std::string& q : engine.question_words) {
      if (std::string_view(lowered).starts_with(q)) {
        out.sarcasm = v < 0.0f;
        break;
      }
    }
  }

  out.dominance = v > 0.3f ? 0.6f : (v < -0.3f ? 0.3f : 0.5f);

  // Without a lexicon hit the class stays Neutral, even if a keyword is present or the text is
  // loud. After that, keywords outrank the numeric thresholds, with anger before fear before
  // sadness. These thresholds differ from those of emotion_class_from_va: (-0.6, 0.57) is Sadness
  // here but Anger there.
  if (hits == 0) {
    out.primary_emotion = EmotionClass::Neutral;
  } else if (any_token_in(tokens, kAngerKeywords)) {
    out.primary_emotion = EmotionClass::Anger;
  } else if (any_token_in(tokens, kFearKeywords)) {
    out.primary_emotion = EmotionClass::Fear;
  } else if (any_token_in(tokens, kSadnessKeywords)) {
    out.primary_emotion = EmotionClass::Sadness;
  } else if (v > 0.5f) {
    out.primary_emotion = EmotionClass::Joy;
  } else if (v < -0.55f && a < 0.6f) {
    out.primary_emotion = EmotionClass::Sadness;
  } else if (v < -0.5f && a >= 0.5f) {
    out.primary_emotion = EmotionClass::Anger;
  } else if (v < -0.4f && a > 0.7f) {
    out.primary_emotion = EmotionClass::Fear;
  } else if (a > 0.8f) {
    out.primary_emotion = EmotionClass::Surprise;
  } else if (v < -0.5f) {
    out.primary_emotion = EmotionClass::Disgust;
  } else {
    out.primary_emotion = EmotionClass::Neutral;
  }

  const float t = static_cast<float>(std::max<size_t>(tokens.size(), 1));
  // Two hits among eight tokens give 0.8 * 2 / 8 = 0.2. Hits cannot exceed tokens, so confidence
  // peaks at 0.8.
  out.confidence = min1_f32(0.8f * static_cast<float>(hits) / t);
  // Arousal already holds half the text intensity, so surface emphasis counts again here: text
  // intensity 0.4 and mean word arousal 0.3 give a = 0.5 and intensity 0.9.
  out.intensity = min1_f32(out.text_intensity + a);
  return out;
}

EmotionAnalysis legacy_analyze(const EmotionModelV1& model, std::string_view text) {
  const std::string lowered = unicode_to_lower(text);
  const LegacyScores s = legacy_model_score(model, split_word_tokens(lowered));
  return finish_model_analysis(text, Pad{s.valence, s.arousal, s.dominance}, s.primary, s.confidence);
}

Result<EmotionAnalysis> onnx_analyze(const OnnxEmotionBackend& backend, std::string_view text) {
  auto tokens = backend.tokenizer->encode(text);
  if (!tokens) return fail("failed to tokenize text for emotion ONNX inference: " + tokens.error());
  OnnxModelInputs ids = onnx_model_inputs(*tokens, backend.max_len);

  // A batch of one sequence; each input must hold exactly max_len values to fit this shape.
  const std::vector<int64_t> shape = {1, static_cast<int64_t>(backend.max_len)};
  std::vector<OnnxInt64Input> inputs;
  inputs.push_back({"input_ids", shape, std::move(ids.input_ids)});
  inputs.push_back({"attention_mask", shape, std::move(ids.attention_mask)});
  if (backend.has_token_type_ids) {
    inputs.push_back({"token_type_ids", shape, std::vector<int64_t>(backend.max_len, 0)});
  }

  // Runs of one session never overlap; the outputs are copied out before the
  // lock is released.
  Result<std::vector<OnnxOutput>> outputs = [&]() {
    std::lock_guard<std::mutex> lock(backend.session->mu);
    return backend.session->session->run(inputs);
  }();
  if (!outputs) return fail(outputs.error());

  auto scores = onnx_scores_from_outputs(*outputs, backend.output_names);
  if (!scores) return fail(scores.error());
  return finish_model_analysis(text, scores->pad, scores->primary, scores->confidence);
}

// An ONNX failure is logged on each call and control falls through to the checks below. An engine
// from emotion_engine_load holds at most one model, so it then reaches the heuristic.
EmotionAnalysis emotion_analyze(const EmotionEngine& engine, std::string_view text) {
  if (engine.onnx_backend.has_value()) {
    auto result = onnx_analyze(*engine.onnx_backend, text);
    if (result) return std::move(*result);
    module_logger(kEmotionLogTarget)->warn("emotion ONNX inference failed, falling back to heuristics: {}", result.error());
  }
  if (engine.legacy_model.has_value()) return legacy_analyze(*engine.legacy_model, text);
  return heuristic_analyze(engine, text);
}

}  // namespace brain_core
