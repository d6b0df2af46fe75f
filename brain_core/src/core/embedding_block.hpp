// Embeddings made together: one heap block holds the buffers of many
// embeddings side by side, instead of one block each.
//
// A load that makes a hundred thousand lasting embeddings at once on many
// threads would otherwise scatter them among its passing buffers, and every
// page an embedding shares with a freed buffer stays resident; each block of
// its own also carries a count and the allocator's header. Made from one
// block, the buffers lie together and share the block's count.
//
// An embedding made here is an ordinary SharedEmbedding: it may outlive the
// block maker, and the block is freed when the last embedding made from it
// is gone. So a forgotten memory's floats are kept until every embedding of
// its block is gone: blocks are sized by their caller for a run of records
// next to each other in the log (memories forgotten or expiring together,
// the oldest ones, free their blocks). Not for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "core/embedding.hpp"

namespace brain_core {

class EmbeddingBlock {
 public:
  // Room for `floats` floats, taken at once.
  explicit EmbeddingBlock(size_t floats);

  // A copy of `values` inside the block, or in a buffer of its own once the
  // block is full. An empty `values` gives an empty embedding.
  SharedEmbedding make(std::span<const float> values);

  size_t room_left() const { return capacity_ - used_; }

 private:
  std::shared_ptr<float[]> block_;
  size_t used_ = 0;
  size_t capacity_ = 0;
};

}  // namespace brain_core
