/*
 * Packs embeddings into shared heap blocks by advancing an offset. Both makers reserve a slot
 * through `room`, then fill it before returning. Each embedding co-owns its block, so moving to a
 * new block frees nothing still in use.
 */
#include "core/embedding_block.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/endian.hpp"

namespace brain_core {

EmbeddingBlock::EmbeddingBlock(size_t floats) : block_floats_(floats) {
  if (floats > 0) block_ = std::make_shared_for_overwrite<float[]>(floats);
}

std::pair<float*, SharedEmbedding> EmbeddingBlock::room(size_t n) {
  // Tested first, since not even a fresh block would fit it; the current block stays in use.
  if (n > block_floats_) {
    auto own = std::make_shared_for_overwrite<float[]>(n);
    float* at = own.get();
    return {at, SharedEmbedding(std::shared_ptr<const float[]>(std::move(own)), n)};
  }
  // With blocks of 10 floats and 8 used, n = 3 starts a new block at offset 0.
  if (n > room_left()) {
    block_ = std::make_shared_for_overwrite<float[]>(block_floats_);
    used_ = 0;
  }
  float* at = block_.get() + used_;
  used_ += n;
  // Shares the block's count: the block lives as long as any embedding in it.
  return {at, SharedEmbedding(std::shared_ptr<const float[]>(block_, at), n)};
}

SharedEmbedding EmbeddingBlock::make(std::span<const float> values) {
  if (values.empty()) return SharedEmbedding();
  auto [at, out] = room(values.size());
  std::copy(values.begin(), values.end(), at);
  return out;
}

SharedEmbedding EmbeddingBlock::make_le(std::span<const uint8_t> le) {
  // Trailing bytes short of a float are dropped: 10 bytes give 2 floats.
  const size_t n = le.size() / sizeof(float);
  if (n == 0) return SharedEmbedding();
  auto [at, out] = room(n);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, le.data(), n * sizeof(float));
  } else {
    for (size_t i = 0; i < n; ++i) at[i] = load_le_f32(le.data() + 4 * i);
  }
  return out;
}

}  // namespace brain_core
