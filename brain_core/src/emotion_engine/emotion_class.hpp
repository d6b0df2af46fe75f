// `EmotionClass`: the eight emotion classes an analysis can name, stored as
// one unsigned byte (in log headers, archive metadata and persona state), and
// their lower-case labels.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brain_core {

enum class EmotionClass : uint8_t {
  Neutral = 0,
  Joy = 1,
  Sadness = 2,
  Anger = 3,
  Fear = 4,
  Surprise = 5,
  Disgust = 6,
  Trust = 7,
};

inline constexpr int kEmotionClassCount = 8;

// "neutral", "joy", ... "trust".
std::string_view emotion_class_label(EmotionClass c);
// The class of a stored byte; values above 7 have none.
std::optional<EmotionClass> emotion_class_from_u8(uint8_t v);

}  // namespace brain_core
