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
// 156 + 44 x D bytes; bytes after the last field are ignored. Counts are
// checked against the bytes that remain before anything is allocated, so a
// hostile count cannot make the reader reserve memory the file does not hold.
#include "emotion_engine/legacy_model.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/file_io.hpp"
#include "emotion_engine/signals.hpp"

namespace brain_core {

namespace {

constexpr std::string_view kEndOfInput = "unexpected end of input";

class Cursor {
 public:
  explicit Cursor(ByteView bytes) : bytes_(bytes) {}

  Result<uint64_t> u64() {
    if (remaining() < 8) return fail(std::string(kEndOfInput));
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes_[pos_ + static_cast<size_t>(i)];
    pos_ += 8;
    return v;
  }

  Result<float> f32() {
    if (remaining() < 4) return fail(std::string(kEndOfInput));
    uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) bits = (bits << 8) | bytes_[pos_ + static_cast<size_t>(i)];
    pos_ += 4;
    float v;
    std::memcpy(&v, &bits, 4);  // the bit pattern, NaN payloads included
    return v;
  }

  Result<std::vector<float>> f32_list() {
    auto count = u64();
    if (!count) return fail(count.error());
    if (*count > remaining() / 4) return fail(std::string(kEndOfInput));
    std::vector<float> out(static_cast<size_t>(*count));
    for (float& v : out) v = *f32();  // in range: checked above
    return out;
  }

 private:
  size_t remaining() const { return bytes_.size() - pos_; }

  ByteView bytes_;
  size_t pos_ = 0;
};

}  // namespace

Result<EmotionModelV1> decode_emotion_model_v1(ByteView bytes) {
  Cursor in(bytes);
  EmotionModelV1 m;
#define READ_OR_FAIL(target, expr) \
  do {                             \
    auto r_ = (expr);              \
    if (!r_) return fail(r_.error()); \
    target = std::move(*r_);       \
  } while (0)
  READ_OR_FAIL(m.feature_dim, in.u64());
  READ_OR_FAIL(m.w_valence, in.f32_list());
  READ_OR_FAIL(m.w_arousal, in.f32_list());
  READ_OR_FAIL(m.w_dominance, in.f32_list());
  READ_OR_FAIL(m.b_valence, in.f32());
  READ_OR_FAIL(m.b_arousal, in.f32());
  READ_OR_FAIL(m.b_dominance, in.f32());
  uint64_t rows = 0;
  READ_OR_FAIL(rows, in.u64());
  // Each row needs at least its 8-byte count.
  if (rows > bytes.size() / 8) return fail(std::string(kEndOfInput));
  m.w_emotion.resize(static_cast<size_t>(rows));
  for (auto& row : m.w_emotion) READ_OR_FAIL(row, in.f32_list());
  READ_OR_FAIL(m.b_emotion, in.f32_list());
#undef READ_OR_FAIL
  return m;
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
