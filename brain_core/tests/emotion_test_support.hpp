// Fixtures of the emotion engine tests: legacy model files and configuration.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "core/file_io.hpp"
#include "emotion_engine/legacy_model.hpp"
#include "file_test_support.hpp"

namespace brain_core {

// The record encoding of a legacy model, written field by field.
inline Bytes encode_legacy_model(const EmotionModelV1& m) {
  return codec_encode([&](CodecWriter& w) {
    w.u64(m.feature_dim)
        .f32_vec(m.w_valence)
        .f32_vec(m.w_arousal)
        .f32_vec(m.w_dominance)
        .f32(m.b_valence)
        .f32(m.b_arousal)
        .f32(m.b_dominance)
        .list(m.w_emotion, [](CodecWriter& rw, const std::vector<float>& row) { rw.f32_vec(row); })
        .f32_vec(m.b_emotion);
  });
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

// Defaults with a fixed data folder: nothing read from the environment.
inline BrainConfig test_config(std::optional<std::string> model_path = std::nullopt) {
  BrainConfig c = default_config_in(std::filesystem::path("/nonexistent-velmorinth-test"));
  c.emotion_model_path = std::move(model_path);
  return c;
}

}  // namespace brain_core
