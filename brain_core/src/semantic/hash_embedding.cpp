/*
 * Turns text into a repeatable vector by hashing its bytes into slots, and recognises such a
 * vector later by rebuilding it from the same text.
 */
#include "semantic/hash_embedding.hpp"

#include <algorithm>

#include "config/load.hpp"

namespace brain_core {

std::vector<float> hash_embedding(std::string_view text, uint64_t dim) {
  std::vector<float> v(dim, 0.0f);
  // With no slots, h % dim below would divide by zero.
  if (dim == 0) return v;
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : text) {
    h ^= b;
    h *= 0x100000001b3ULL;
    float& slot = v[h % dim];
    slot += static_cast<float>(b) / 255.0f;
    // With dim 1, "aaa" adds 97/255 three times: 0.38, 0.76, then 1.14 cut to 1.0.
    if (!(slot < 1.0f)) slot = 1.0f;
  }
  return v;
}

std::vector<float> hash_embedding(std::string_view text) { return hash_embedding(text, configured_embedding_dim()); }

bool is_hash_embedding_of(std::span<const float> vector, std::string_view text) {
  if (vector.empty()) return false;
  // A stand-in has no negative slot; most client vectors have one at once.
  if (std::any_of(vector.begin(), vector.end(), [](float x) { return !(x >= 0.0f); })) return false;
  const std::vector<float> built = hash_embedding(text, vector.size());
  // Exact float equality is enough, since the rebuild repeats the same additions in the same
  // order.
  return std::equal(vector.begin(), vector.end(), built.begin(), built.end());
}

}  // namespace brain_core
