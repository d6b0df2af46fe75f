// The data the search-quality figures are measured on, shared by every
// benchmark that prints recall@10: unit vectors around fixed cluster centres
// (embeddings of related texts sit close together, unlike uniform noise), a
// user for each memory, and queries drawn the same way but never stored.
// Every set is a pure function of its seed, so two benchmarks that ask for
// the same set measure the same vectors.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quality_data {

inline constexpr size_t kCentres = 1000;
inline constexpr size_t kUsers = 100;
// Each memory's cosine to its centre is about this.
inline constexpr double kCosineToCentre = 0.8;
// A "stored vector plus noise" query's cosine to the stored vector.
inline constexpr double kCosineToSource = 0.97;

// Scales v (dim floats) to unit length; a zero vector stays zero.
inline void normalise(float* v, size_t dim) {
  double s = 0;
  for (size_t j = 0; j < dim; ++j) s += double(v[j]) * v[j];
  if (s <= 0) return;
  const float inv = float(1.0 / std::sqrt(s));
  for (size_t j = 0; j < dim; ++j) v[j] *= inv;
}

// Gaussian noise of this per-component deviation added to a unit vector of
// `dim` components leaves a vector whose cosine to it is about `cosine`
// (|noise|^2 is about dim * sigma^2, and cos = 1 / sqrt(1 + |noise|^2)).
inline float noise_sigma(size_t dim, double cosine) {
  return float(std::sqrt(1.0 / (cosine * cosine) - 1.0) / std::sqrt(double(dim)));
}

// `count` unit vectors drawn uniformly on the sphere: the second, harder set
// (every neighbour is about equally far).
inline std::vector<float> uniform(size_t count, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> out(count * dim);
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = 0; j < dim; ++j) out[i * dim + j] = unit(rng);
    normalise(&out[i * dim], dim);
  }
  return out;
}

// kCentres unit vectors drawn uniformly on the sphere, the same for every
// set of a dimension.
inline std::vector<float> centres(size_t dim) { return uniform(kCentres, dim, 1000003u); }

// `count` unit vectors (flat, one after another): each a random centre plus
// noise that leaves it at cosine about 0.8 to that centre. Base sets and query
// sets differ only by seed.
inline std::vector<float> clustered(size_t count, size_t dim, uint32_t seed) {
  const std::vector<float> c = centres(dim);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, noise_sigma(dim, kCosineToCentre));
  std::uniform_int_distribution<size_t> pick(0, kCentres - 1);
  std::vector<float> out(count * dim);
  for (size_t i = 0; i < count; ++i) {
    const float* centre = &c[pick(rng) * dim];
    float* v = &out[i * dim];
    for (size_t j = 0; j < dim; ++j) v[j] = centre[j] + noise(rng);
    normalise(v, dim);
  }
  return out;
}

// A query near stored vector `v`: v plus noise that leaves it at cosine about
// 0.97 to v, normalised.
inline std::vector<float> near(const float* v, size_t dim, std::mt19937& rng) {
  std::normal_distribution<float> noise(0.0f, noise_sigma(dim, kCosineToSource));
  std::vector<float> q(dim);
  for (size_t j = 0; j < dim; ++j) q[j] = v[j] + noise(rng);
  normalise(q.data(), dim);
  return q;
}

// The user of each of `count` memories, drawn at random from kUsers users
// named "user_0" .. "user_99".
inline std::vector<std::string> users(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, kUsers - 1);
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back("user_" + std::to_string(pick(rng)));
  return out;
}

}  // namespace quality_data
