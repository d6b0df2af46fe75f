#include "ivf_pq/kmeans.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "ivf_pq/seeded_rng.hpp"

namespace brain_core {

namespace {

using detail::for_each_range;

std::vector<VectorView> views_of(std::span<const std::vector<float>> vectors) {
  return std::vector<VectorView>(vectors.begin(), vectors.end());
}

// The k-means++ weights: for every point, the smallest squared distance to any centroid chosen so far
// (+infinity before the first; a NaN distance is passed over).
class NearestDistances {
 public:
  NearestDistances(std::span<const VectorView> points, Parallelism parallelism)
      : points_(points),
        parallelism_(parallelism),
        weights_(points.size(), std::numeric_limits<float>::infinity()) {
    if (LaneBlocks::uniform(points)) blocks_.emplace(points, parallelism);
  }

  void include(VectorView centroid) {
    if (blocks_) {
      for_each_range(blocks_->groups(), parallelism_, 4, [&](size_t g0, size_t g1) {
        alignas(64) float d[LaneBlocks::kLanes];
        for (size_t g = g0; g < g1; ++g) {
          blocks_->squared_distances(centroid, g, d);
          const size_t first = g * LaneBlocks::kLanes;
          const size_t lanes = std::min(LaneBlocks::kLanes, points_.size() - first);
          for (size_t l = 0; l < lanes; ++l) lower(first + l, d[l]);
        }
      });
    } else {
      for_each_range(points_.size(), parallelism_, 256, [&](size_t p0, size_t p1) {
        for (size_t p = p0; p < p1; ++p) lower(p, l2_squared(points_[p], centroid));
      });
    }
  }

  const std::vector<float>& weights() const { return weights_; }

 private:
  void lower(size_t p, float d) {
    if (d < weights_[p]) weights_[p] = d;  // NaN compares false: passed over
  }

  std::span<const VectorView> points_;
  Parallelism parallelism_;
  std::vector<float> weights_;
  std::optional<LaneBlocks> blocks_;
};

constexpr float kFloatEpsilon = 1.1920929e-7f;

}  // namespace

Centroids kmeanspp_init(std::span<const VectorView> points, size_t k, size_t len, Parallelism parallelism) {
  const size_t n = points.size();
  if (n == 0) return Centroids(k, std::vector<float>(len, 0.0f));

  SeededRng rng(kmeans_seed(len, n));
  Centroids chosen;
  const VectorView first = points[rng.below(n)];
  chosen.emplace_back(first.begin(), first.end());

  const size_t wanted = std::max<size_t>(std::min(n, k), 1);
  if (wanted > 1) {
    NearestDistances nearest(points, parallelism);
    while (chosen.size() < wanted) {
      nearest.include(chosen.back());
      const std::vector<float>& weights = nearest.weights();
      float total = 0.0f;
      for (float w : weights) total += w;  // in point order: the draw depends on the exact total
      // Nothing left to draw from: all points sit on chosen centroids. A total that is not finite
      // (squared distances overflowing) also stops here, as no draw could ever fall below it.
      if (!(total > kFloatEpsilon) || !std::isfinite(total)) break;
      float r = rng.uniform_below(total);
      size_t pick = 0;
      for (size_t p = 0; p < n; ++p) {
        r -= weights[p];
        if (r <= 0.0f) {
          pick = p;
          break;
        }
      }
      chosen.emplace_back(points[pick].begin(), points[pick].end());
    }
  }

  Centroids out;
  out.reserve(k);
  for (size_t j = 0; j < k; ++j) out.push_back(chosen[j % chosen.size()]);
  return out;
}

std::vector<uint32_t> nearest_centroids(std::span<const VectorView> points,
                                        std::span<const std::vector<float>> centroids,
                                        Parallelism parallelism) {
  std::vector<uint32_t> assignment(points.size(), 0);
  const size_t k = centroids.size();
  if (k == 0) return assignment;
  const std::vector<VectorView> rows = views_of(centroids);
  // Laying the centroids out for the batched kernel pays off only over several points.
  constexpr size_t kBatchWorthwhile = 8;
  std::optional<LaneBlocks> blocks;
  if (points.size() >= kBatchWorthwhile && LaneBlocks::uniform(rows)) blocks.emplace(rows, parallelism);

  for_each_range(points.size(), parallelism, 16, [&](size_t p0, size_t p1) {
    std::vector<float> d(blocks ? blocks->groups() * LaneBlocks::kLanes : k);
    for (size_t p = p0; p < p1; ++p) {
      if (blocks) {
        for (size_t g = 0; g < blocks->groups(); ++g)
          blocks->squared_distances(points[p], g, d.data() + g * LaneBlocks::kLanes);
      } else {
        l2_squared_each(points[p], rows, d.data());
      }
      for (size_t c = 0; c < k; ++c) d[c] = std::sqrt(d[c]);  // ranked by L2, not its square
      assignment[p] = static_cast<uint32_t>(first_strict_minimum(std::span<const float>(d.data(), k)));
    }
  });
  return assignment;
}

void lloyd_update(std::span<const VectorView> points, std::span<const uint32_t> assignment, size_t len,
                  Centroids& centroids, Parallelism parallelism) {
  const size_t k = centroids.size();
  std::vector<uint32_t> counts(k, 0);
  for (size_t p = 0; p < points.size(); ++p) {
    if (assignment[p] < k) ++counts[assignment[p]];
  }
  // Each (centroid, component) sum receives its points in point order whichever slice of components
  // a task takes, so splitting the components keeps the sums bit-identical.
  std::vector<float> sums(k * len, 0.0f);
  for_each_range(len, parallelism, 32, [&](size_t j0, size_t j1) {
    for (size_t p = 0; p < points.size(); ++p) {
      const uint32_t c = assignment[p];
      if (c >= k) continue;
      const VectorView v = points[p];
      const size_t end = std::min(j1, v.size());  // a component the point lacks adds nothing
      float* sum = sums.data() + c * len;
      for (size_t j = j0; j < end; ++j) sum[j] += v[j];
    }
  });
  for (size_t c = 0; c < k; ++c) {
    if (counts[c] == 0) continue;  // no point: the seed stays
    std::vector<float>& centroid = centroids[c];
    centroid.assign(len, 0.0f);
    const float count = static_cast<float>(counts[c]);
    for (size_t j = 0; j < len; ++j) centroid[j] = sums[c * len + j] / count;
  }
}

}  // namespace brain_core
