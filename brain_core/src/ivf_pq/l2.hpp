// Euclidean distances for the IVF-PQ index, taken in 32-bit floats over the components two vectors have
// in common (the shorter length), summed in component order. Every routine here gives bit-for-bit the
// same value as `l2_squared` on the same pair, however it batches the work, so a trained index does not
// depend on which routine, or how many threads, computed it.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "ivf_pq/parallel.hpp"

namespace brain_core {

using VectorView = std::span<const float>;

// Sum of squared differences over the common length (0 for a zero-length comparison).
float l2_squared(VectorView a, VectorView b);
// Square root of l2_squared.
float l2(VectorView a, VectorView b);

// out[i] = l2_squared(q, rows[i]) for every row; rows of equal length are processed several at a time.
void l2_squared_each(VectorView q, std::span<const VectorView> rows, float* out);

// The index of the smallest distance: scanning in order from +infinity and index 0, a later distance
// replaces the best only when strictly smaller, so the first of equals wins and NaN never wins.
size_t first_strict_minimum(std::span<const float> distances);

// Orders NaN after every number and keeps numbers in their natural order: a strict weak ordering that
// a (stable) sort may rely on, unlike a comparison under which NaN is equal to everything.
inline bool nan_last_less(float a, float b) {
  if (a != a) return false;  // NaN is never before anything
  if (b != b) return true;   // every number is before NaN
  return a < b;
}

// A set of equally long vectors laid out for batched distances: groups of kLanes vectors, each group
// component-major (component j of the group's vectors side by side), so that one pass over the
// components yields kLanes distances while each is still summed in component order. Lanes past the
// last vector of the final group hold zeros and are never reported.
class LaneBlocks {
 public:
  static constexpr size_t kLanes = 64;

  // Precondition: every vector has the same length (see `uniform`). The copy is spread over the pool
  // unless told otherwise (it is as large as the vectors themselves).
  explicit LaneBlocks(std::span<const VectorView> vectors, Parallelism parallelism = Parallelism::parallel);

  static bool uniform(std::span<const VectorView> vectors);

  size_t size() const { return count_; }
  size_t width() const { return width_; }
  size_t groups() const { return (count_ + kLanes - 1) / kLanes; }

  // out[l] = l2_squared(q, vector[group * kLanes + l]) for the lanes of one group (kLanes values are
  // written; those past size() are meaningless).
  void squared_distances(VectorView q, size_t group, float* out) const;

 private:
  size_t count_ = 0;
  size_t width_ = 0;
  std::unique_ptr<float[]> data_;  // groups() x width_ x kLanes
};

}  // namespace brain_core
