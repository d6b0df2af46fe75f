// The distances must round exactly as the plain definition does: a product rounded to 32 bits, then
// added. Contracting the multiply and add into one fused instruction would change the last bits, and
// would do so differently in the batched and the plain routines; it is switched off for this file.
#pragma GCC optimize("fp-contract=off")

#include "ivf_pq/l2.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brain_core {

float l2_squared(VectorView a, VectorView b) {
  const size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (size_t j = 0; j < n; ++j) {
    const float d = a[j] - b[j];
    sum += d * d;
  }
  return sum;
}

float l2(VectorView a, VectorView b) { return std::sqrt(l2_squared(a, b)); }

namespace {

// Eight independent sums in flight: the adds of one row depend on each other, so interleaving rows
// keeps the floating-point units busy without changing any row's order of addition.
constexpr size_t kRowsAtOnce = 8;

void l2_squared_rows8(VectorView q, const VectorView* rows, float* out) {
  const size_t n = std::min(q.size(), rows[0].size());
  float acc[kRowsAtOnce] = {};
  const float* r[kRowsAtOnce];
  for (size_t i = 0; i < kRowsAtOnce; ++i) r[i] = rows[i].data();
  for (size_t j = 0; j < n; ++j) {
    const float qj = q[j];
    for (size_t i = 0; i < kRowsAtOnce; ++i) {
      const float d = qj - r[i][j];
      acc[i] += d * d;
    }
  }
  for (size_t i = 0; i < kRowsAtOnce; ++i) out[i] = acc[i];
}

}  // namespace

void l2_squared_each(VectorView q, std::span<const VectorView> rows, float* out) {
  size_t i = 0;
  while (i + kRowsAtOnce <= rows.size()) {
    const size_t len = rows[i].size();
    bool same = true;
    for (size_t t = 1; t < kRowsAtOnce; ++t) same = same && rows[i + t].size() == len;
    if (same) {
      l2_squared_rows8(q, rows.data() + i, out + i);
      i += kRowsAtOnce;
    } else {
      out[i] = l2_squared(q, rows[i]);
      ++i;
    }
  }
  for (; i < rows.size(); ++i) out[i] = l2_squared(q, rows[i]);
}

size_t first_strict_minimum(std::span<const float> distances) {
  size_t best = 0;
  float best_distance = std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < distances.size(); ++i) {
    if (distances[i] < best_distance) {
      best_distance = distances[i];
      best = i;
    }
  }
  return best;
}

bool LaneBlocks::uniform(std::span<const VectorView> vectors) {
  return std::all_of(vectors.begin(), vectors.end(),
                     [&](VectorView v) { return v.size() == vectors.front().size(); });
}

LaneBlocks::LaneBlocks(std::span<const VectorView> vectors, Parallelism parallelism)
    : count_(vectors.size()),
      width_(vectors.empty() ? 0 : vectors.front().size()),
      data_(new float[groups() * width_ * kLanes]) {  // every element is written below
  detail::for_each_range(groups(), parallelism, 8, [&](size_t g0, size_t g1) {
    for (size_t g = g0; g < g1; ++g) {
      float* block = data_.get() + g * width_ * kLanes;
      for (size_t l = 0; l < kLanes; ++l) {
        const size_t v = g * kLanes + l;
        float* dst = block + l;
        if (v >= count_) {
          for (size_t j = 0; j < width_; ++j) dst[j * kLanes] = 0.0f;  // padding lane
          continue;
        }
        // Invariant: uniform(vectors); a longer vector is cut, a shorter one would be read past its end.
        const float* src = vectors[v].data();
        for (size_t j = 0; j < width_; ++j) dst[j * kLanes] = src[j];
      }
    }
  });
}

void LaneBlocks::squared_distances(VectorView q, size_t group, float* out) const {
  const size_t n = std::min(q.size(), width_);
  const float* block = data_.get() + group * width_ * kLanes;
  alignas(64) float acc[kLanes] = {};
  for (size_t j = 0; j < n; ++j) {
    const float qj = q[j];
    const float* row = block + j * kLanes;
    for (size_t l = 0; l < kLanes; ++l) {
      const float d = qj - row[l];
      acc[l] += d * d;
    }
  }
  std::copy(acc, acc + kLanes, out);
}

}  // namespace brain_core
