/*
 * Maps emotion classes to their labels and stored bytes back to classes.
 */
#include "emotion_engine/emotion_class.hpp"

namespace brain_core {

std::string_view emotion_class_label(EmotionClass c) {
  switch (c) {
    case EmotionClass::Neutral: return "neutral";
    case EmotionClass::Joy: return "joy";
    case EmotionClass::Sadness: return "sadness";
    case EmotionClass::Anger: return "anger";
    case EmotionClass::Fear: return "fear";
    case EmotionClass::Surprise: return "surprise";
    case EmotionClass::Disgust: return "disgust";
    case EmotionClass::Trust: return "trust";
  }
  // Reached only by a value outside the enumerators, which the byte-sized enum can still hold.
  return "neutral";
}

std::optional<EmotionClass> emotion_class_from_u8(uint8_t v) {
  // The check must precede the cast: 7 gives Trust, 8 gives nothing.
  if (v >= kEmotionClassCount) return std::nullopt;
  return static_cast<EmotionClass>(v);
}

}  // namespace brain_core
