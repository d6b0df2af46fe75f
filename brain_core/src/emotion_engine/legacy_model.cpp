// Legacy emotion model file.
//
// The whole file is one record in the record encoding: little-endian, every
// list preceded by a u64 count, no header, magic or version. Fields in order:
//
//   feature_dim   u64
//   w_valence     u64 count, count x f32
//   w_arousal     u64 count, count x f32
//   w_dominance   u64 count, count x f32
//   b_valence     f32
//   b_arousal     f32
//   b_dominance   f32
//   w_emotion     u64 row count, then per row: u64 count, count x f32
//   b_emotion     u64 count, count x f32
//
// A valid file for feature_dim D has 8 emotion rows and biases and therefore
// 156 + 44 x D bytes; bytes after the last field are ignored. The record
// reader checks every count against the bytes that remain before anything is
// allocated, so a hostile count cannot make it reserve memory the file does
// not hold.
#include "emotion_engine/legacy_model.hpp"

#include <cmath>
#include <limits>

#include "core/encoding.hpp"
#include "core/file_io.hpp"
#include "emotion_engine/signals.hpp"

namespace brain_core {

Result<EmotionModelV1> decode_emotion_model_v1(ByteView bytes) {
  Decoded<EmotionModelV1> d = codec_decode<EmotionModelV1>(bytes, [](CodecReader& r, EmotionModelV1& m) {
    r.u64(m.feature_dim)
        .f32_vec(m.w_valence)
        .f32_vec(m.w_arousal)
        .f32_vec(m.w_dominance)
        .f32(m.b_valence)
        .f32(m.b_arousal)
        .f32(m.b_dominance)
        // Each row takes at least its 8-byte count.
        .list(m.w_emotion, kCodecLenSize, [](CodecReader& row_reader, std::vector<float>& row) {
          row_reader.f32_vec(row);
        })
        .f32_vec(m.b_emotion);
  });
  if (!d) return fail(d.error().message());
  return std::move(d).value();
}

Status validate_emotion_model_v1(const EmotionModelV1& m) {
  if (m.feature_dim == 0) return fail("feature_dim must be > 0");
  if (m.w_valence.size() != m.feature_dim) return fail("w_valence length mismatch");
  if (m.w_arousal.size() != m.feature_dim) return fail("w_arousal length mismatch");
  if (m.w_dominance.size() != m.feature_dim) return fail("w_dominance length mismatch");
  if (m.w_emotion.size() != kEmotionClassCount || m.b_emotion.size() != kEmotionClassCount) {
    return fail("emotion logits must have 8 classes");
  }
  for (const auto& row : m.w_emotion) {
    if (row.size() != m.feature_dim) return fail("w_emotion row length mismatch");
  }
  return ok_status();
}

Result<EmotionModelV1> load_emotion_model_v1(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail("failed to read emotion model: " + bytes.error());
  auto model = decode_emotion_model_v1(*bytes);
  if (!model) return fail("failed to parse model: " + model.error());
  if (Status s = validate_emotion_model_v1(*model); !s) return fail(s.error());
  return model;
}

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

namespace {

// Dot product summed in index order, in single precision.
float dot_f32(const std::vector<float>& w, const std::vector<float>& x) {
  float sum = 0.0f;
  for (size_t i = 0; i < w.size(); ++i) sum += w[i] * x[i];
  return sum;
}

}  // namespace

LegacyScores legacy_model_score(const EmotionModelV1& m, const std::vector<std::string_view>& tokens) {
  // Invariant: the model passed validation, so every weight list has feature_dim entries.
  std::vector<float> x(static_cast<size_t>(m.feature_dim), 0.0f);
  for (std::string_view t : tokens) x[static_cast<size_t>(fnv1a64(t) % m.feature_dim)] += 1.0f;

  LegacyScores out;
  out.valence = clamp_f32(std::tanh(dot_f32(m.w_valence, x) + m.b_valence), -1.0f, 1.0f);
  out.arousal = min1_f32(sigmoid_f32(dot_f32(m.w_arousal, x) + m.b_arousal));
  out.dominance = min1_f32(sigmoid_f32(dot_f32(m.w_dominance, x) + m.b_dominance));

  // Running maximum: a later class wins ties, a NaN logit takes the class
  // without raising the maximum.
  float best = -std::numeric_limits<float>::infinity();
  int best_class = 0;
  for (int k = 0; k < kEmotionClassCount; ++k) {
    const float logit = dot_f32(m.w_emotion[static_cast<size_t>(k)], x) + m.b_emotion[static_cast<size_t>(k)];
    if (!(best > logit)) best_class = k;
    best = std::fmax(best, logit);
  }
  out.primary = static_cast<EmotionClass>(best_class);
  out.confidence = min1_f32(sigmoid_f32(best));
  return out;
}

}  // namespace brain_core
