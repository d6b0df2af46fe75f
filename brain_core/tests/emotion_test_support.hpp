// Fixtures of the emotion engine tests: legacy model files and configuration.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/bytes.hpp"
#include "core/file_io.hpp"
#include "emotion_engine/legacy_model.hpp"

namespace brain_core {

inline void put_u64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_f32(Bytes& out, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}
inline void put_f32_list(Bytes& out, const std::vector<float>& v) {
  put_u64(out, v.size());
  for (float f : v) put_f32(out, f);
}

// The record encoding of a legacy model, written field by field.
inline Bytes encode_legacy_model(const EmotionModelV1& m) {
  Bytes out;
  put_u64(out, m.feature_dim);
  put_f32_list(out, m.w_valence);
  put_f32_list(out, m.w_arousal);
  put_f32_list(out, m.w_dominance);
  put_f32(out, m.b_valence);
  put_f32(out, m.b_arousal);
  put_f32(out, m.b_dominance);
  put_u64(out, m.w_emotion.size());
  for (const auto& row : m.w_emotion) put_f32_list(out, row);
  put_f32_list(out, m.b_emotion);
  return out;
}

// A valid model of dimension d with every weight `w` and every bias 0.
inline EmotionModelV1 uniform_legacy_model(uint64_t d, float w) {
  EmotionModelV1 m;
  m.feature_dim = d;
  m.w_valence.assign(d, w);
  m.w_arousal.assign(d, w);
  m.w_dominance.assign(d, w);
  m.w_emotion.assign(8, std::vector<float>(d, w));
  m.b_emotion.assign(8, 0.0f);
  return m;
}

inline void write_bytes(const std::filesystem::path& p, const Bytes& b) {
  ASSERT_TRUE(write_file_atomic(p, b).ok());
}

// Defaults with a fixed data folder: nothing read from the environment.
inline BrainConfig test_config(std::optional<std::string> model_path = std::nullopt) {
  BrainConfig c = default_config_in(std::filesystem::path("/nonexistent-velmorinth-test"));
  c.emotion_model_path = std::move(model_path);
  return c;
}

}  // namespace brain_core
