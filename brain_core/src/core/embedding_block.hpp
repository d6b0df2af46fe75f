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
// the oldest ones, free their blocks). Not for concurrent use: a loader on
// many threads keeps one maker per thread or per run.
#pragma once

#include <cstddef>
#include <memory>
#include <cstdint>
#include <span>
#include <utility>

#include "core/embedding.hpp"

namespace brain_core {

class EmbeddingBlock {
 public:
  // Blocks of `floats` floats each, the first taken at once.
  explicit EmbeddingBlock(size_t floats);

  // A copy of `values` in the current block. Values that do not fit in what
  // is left of it go into a new block (the rest of the old one stays unused),
  // or into a buffer of their own when they are larger than a block. An
  // empty `values` gives an empty embedding.
  SharedEmbedding make(std::span<const float> values);
  // The same from the little-endian bytes of floats (4 each), as a file
  // holds them: no per-value parse on a little-endian machine.
  SharedEmbedding make_le(std::span<const uint8_t> le);

  // Floats left in the current block.
  size_t room_left() const { return block_floats_ - used_; }

 private:
  // Room for `n` floats (n > 0) and the embedding over it, which the caller
  // fills before anyone reads it.
  std::pair<float*, SharedEmbedding> room(size_t n);

  std::shared_ptr<float[]> block_;
  size_t used_ = 0;
  size_t block_floats_ = 0;
};

}  // namespace brain_core
