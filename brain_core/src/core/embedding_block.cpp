#include "core/embedding_block.hpp"

#include <algorithm>

namespace brain_core {

EmbeddingBlock::EmbeddingBlock(size_t floats) : block_floats_(floats) {
  if (floats > 0) block_ = std::make_shared_for_overwrite<float[]>(floats);
}

SharedEmbedding EmbeddingBlock::make(std::span<const float> values) {
  if (values.empty()) return SharedEmbedding();
  if (values.size() > block_floats_) return SharedEmbedding(values);
  if (values.size() > room_left()) {
    block_ = std::make_shared_for_overwrite<float[]>(block_floats_);
    used_ = 0;
  }
  float* at = block_.get() + used_;
  std::copy(values.begin(), values.end(), at);
  used_ += values.size();
  // Shares the block's count: the block lives as long as any embedding in it.
  return SharedEmbedding(std::shared_ptr<const float[]>(block_, at), values.size());
}

}  // namespace brain_core
