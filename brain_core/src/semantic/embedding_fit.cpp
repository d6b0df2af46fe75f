#include "semantic/embedding_fit.hpp"

#include <cmath>

namespace brain_core {

namespace {

// Sum of squares in single precision, eight partial sums wide so the compiler
// can keep them in one vector register.
float sum_of_squares(const std::vector<float>& v) {
  float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    for (size_t j = 0; j < 8; ++j) lanes[j] += v[i + j] * v[i + j];
  }
  float sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  for (; i < v.size(); ++i) sum += v[i] * v[i];
  return sum;
}

}  // namespace

std::vector<float> resize_embedding(std::span<const float> source, uint64_t target) noexcept {
  if (source.size() == target) return std::vector<float>(source.begin(), source.end());
  std::vector<float> out(static_cast<size_t>(target), 0.0f);
  if (!source.empty()) {
    const uint64_t step = source.size();
    for (uint64_t j = 0; j < target; ++j) {
      // In 128 bits: j x step may pass 2^64 for very long vectors.
      out[j] = source[static_cast<size_t>(static_cast<unsigned __int128>(j) * step / target)];
    }
  }
  const float norm = std::sqrt(sum_of_squares(out));
  if (norm > 1e-9f && target > 0) {
    for (float& x : out) x /= norm;
  }
  return out;
}

}  // namespace brain_core
