// Post-processing of the ONNX emotion model: building its input ids and
// reading valence, arousal, dominance and class logits from whichever of its
// outputs it exposes.
#include <array>

#include "emotion_engine/analysis.hpp"

namespace brain_core {

namespace {

// Ids framing every token sequence, whatever tokenizer is loaded.
constexpr int64_t kClsId = 2;
constexpr int64_t kSepId = 3;

constexpr std::array<std::string_view, 3> kPadOutputs = {"pad_logits", "pad", "emotion_pad"};
constexpr std::array<std::string_view, 3> kEmotionOutputs = {"emotion_logits", "emotions", "primary_emotion"};
constexpr std::array<std::string_view, 3> kCombinedOutputs = {"logits", "output", "output_0"};

const std::vector<float>* f32_output(const std::vector<OnnxOutput>& outputs, std::string_view name) {
  for (const OnnxOutput& o : outputs) {
    if (o.name == name && o.f32.has_value()) return &*o.f32;
  }
  return nullptr;
}

// Entries 3..10: the class logits that follow valence, arousal and dominance.
std::span<const float> class_logits_after_pad(const std::vector<float>& x) {
  return std::span<const float>(x).subspan(3, 8);
}

}  // namespace

OnnxModelInputs onnx_model_inputs(const std::vector<uint32_t>& token_ids, size_t max_len) {
  OnnxModelInputs in;
  in.input_ids.reserve(max_len);
  in.input_ids.push_back(kClsId);
  for (uint32_t id : token_ids) {
    if (in.input_ids.size() >= max_len) break;
    in.input_ids.push_back(static_cast<int64_t>(id));
  }
  if (in.input_ids.size() < max_len) in.input_ids.push_back(kSepId);
  in.input_ids.resize(max_len, 0);  // also cuts to max_len when max_len is below 2
  in.attention_mask.assign(max_len, 0);
  const size_t kept = std::min(token_ids.size() + 2, max_len);
  std::fill(in.attention_mask.begin(), in.attention_mask.begin() + static_cast<std::ptrdiff_t>(kept), 1);
  return in;
}

std::optional<std::vector<float>> find_output_tensor(const std::vector<OnnxOutput>& outputs,
                                                     const std::vector<std::string>& output_names,
                                                     std::span<const std::string_view> candidates) {
  for (std::string_view name : candidates) {
    if (const auto* values = f32_output(outputs, name)) return *values;
  }
  // A model with none of the expected names: try its first declared output.
  // An empty first name counts as not found.
  if (!output_names.empty() && !output_names.front().empty()) {
    if (const auto* values = f32_output(outputs, output_names.front())) return *values;
  }
  return std::nullopt;
}

Result<ModelScores> onnx_scores_from_outputs(const std::vector<OnnxOutput>& outputs,
                                             const std::vector<std::string>& output_names) {
  const auto pad = find_output_tensor(outputs, output_names, kPadOutputs);
  const auto emo = find_output_tensor(outputs, output_names, kEmotionOutputs);
  const auto comb = find_output_tensor(outputs, output_names, kCombinedOutputs);

  ModelScores s;
  if (pad.has_value()) {
    s.pad = pad_from_outputs(*pad);
    std::optional<std::span<const float>> logits;
    if (emo.has_value()) {
      logits = std::span<const float>(*emo);
    } else if (pad->size() > 10) {
      logits = class_logits_after_pad(*pad);
    } else if (comb.has_value() && comb->size() >= 8) {
      logits = std::span<const float>(*comb);
    }
    std::tie(s.primary, s.confidence) = logits.has_value()
                                            ? softmax_argmax(*logits)
                                            : emotion_class_confidence_from_va(s.pad.valence, s.pad.arousal);
    return s;
  }
  if (comb.has_value()) {
    s.pad = pad_from_outputs(*comb);
    if (comb->size() > 10) {
      std::tie(s.primary, s.confidence) = softmax_argmax(class_logits_after_pad(*comb));
    } else {
      // The class from the valence-arousal rules, whose confidence is that of
      // emotion_class_confidence_from_va.
      std::tie(s.primary, s.confidence) = emotion_class_confidence_from_va(s.pad.valence, s.pad.arousal);
    }
    return s;
  }
  std::string names;
  for (size_t i = 0; i < output_names.size(); ++i) {
    if (i > 0) names += ", ";
    names += output_names[i];
  }
  return fail("emotion ONNX output did not expose a supported tensor; available outputs: " + names);
}

}  // namespace brain_core
