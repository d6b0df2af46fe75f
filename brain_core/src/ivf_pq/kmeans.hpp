// Deterministic k-means for the IVF-PQ index: k-means++ seeding from a generator seeded by the data
// size, then exactly one Lloyd pass. The coarse quantizer and every sub-quantizer are trained with it.
//
// Work that is independent per point (distances, nearest centroids) may run on the oneTBB pool; every
// sum that feeds a result (the k-means++ weight total, the Lloyd sums) is accumulated in point order,
// so a parallel run produces bit-for-bit the result of a sequential one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ivf_pq/l2.hpp"
#include "ivf_pq/parallel.hpp"

namespace brain_core {

using Centroids = std::vector<std::vector<float>>;

// Exactly k centroids seeded from points[0..n): the first a uniformly drawn point, each further one a
// point drawn with probability proportional to its squared distance to the nearest chosen centroid,
// until min(n, k) are chosen or the weights add up to no more than the float epsilon (or to a total
// that is not finite: no draw can then be made); the rest repeat the chosen ones cyclically. With no
// points, k vectors of `len` zeros. The generator is seeded with len + n x 1000003.
Centroids kmeanspp_init(std::span<const VectorView> points, size_t k, size_t len,
                        Parallelism parallelism = Parallelism::parallel);

// For each point, the centroid at the smallest L2 distance (first on ties; 0 when none is smaller
// than +infinity, e.g. every distance NaN).
std::vector<uint32_t> nearest_centroids(std::span<const VectorView> points,
                                        std::span<const std::vector<float>> centroids,
                                        Parallelism parallelism = Parallelism::parallel);

// The update half of one Lloyd pass: each centroid that received points becomes the mean (over `len`
// components, summed in point order) of the points assigned to it; the others keep their value.
// Components a point lacks add nothing to the sum.
void lloyd_update(std::span<const VectorView> points, std::span<const uint32_t> assignment, size_t len,
                  Centroids& centroids, Parallelism parallelism = Parallelism::parallel);

// The seed of kmeanspp_init for n points of the given length.
inline uint64_t kmeans_seed(size_t len, size_t n) {
  return static_cast<uint64_t>(len) + static_cast<uint64_t>(n) * 1000003ULL;
}

}  // namespace brain_core
