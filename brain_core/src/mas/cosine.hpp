// The engine's cosine arithmetic in one place: recall's closeness, the
// near-duplicate check and the exact scan take their sums from
// `cosine_sums`, and a vector a client brings is judged by the same sums
// (`embedding_fault`), so a vector the service accepts is one whose cosine
// against any other accepted vector is a number.
//
// Every sum runs in component order in single precision. A vector of finite
// values can still have an infinite squared norm (768 values of 3.4e38); its
// cosine with anything is then NaN, which a score would read as anything.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace brain_core {

struct CosineSums {
  float dot = 0.0f;  // a . b
  float aa = 0.0f;   // a . a
  float bb = 0.0f;   // b . b
};

// The three sums over the first min(|a|, |b|) components.
inline CosineSums cosine_sums(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  CosineSums s;
  for (size_t i = 0; i < n; ++i) {
    s.dot += a[i] * b[i];
    s.aa += a[i] * a[i];
    s.bb += b[i] * b[i];
  }
  return s;
}

// The squared norm of `v` exactly as the cosines above sum it.
inline float squared_norm(std::span<const float> v) { return cosine_sums(v, v).aa; }

// Why the engine could not compare `v` with other vectors: "embedding values
// must be finite" for an infinite or NaN value, "embedding norm must be
// finite" for finite values whose squared norm is not; none for a usable
// vector (the empty one included).
std::optional<std::string_view> embedding_fault(std::span<const float> v);

}  // namespace brain_core
