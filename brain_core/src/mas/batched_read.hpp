// Reading many memories without holding the engine's maps for the whole walk.
//
// A walk over every memory of a large user under the records lock stalls every
// store, update and forget for as long as it runs. A batched read instead
// takes a snapshot of the ids under one short hold of the records map (the
// map's per-user id list for one user, or every id), then reads them a batch
// at a time, each batch under its own short hold of the records map and, when
// asked, the contents and embeddings maps (taken in rank order). No lock is
// held between batches, so other operations proceed there.
//
// What a reader sees: the memories live when the snapshot was taken, each as
// it is when its batch is read. A memory stored after the snapshot is not
// read; an id whose record is gone or deleted (forgotten) by the time its
// batch is read is skipped. Every other record is handed to the visitor,
// superseded ones included, so a caller decides what a version replaced during
// the walk means to it.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/memory_id.hpp"
#include "mas/record.hpp"

namespace brain_core {

struct MasEngine;

inline constexpr size_t kDefaultReadBatch = 256;

struct BatchedReadOptions {
  size_t batch_size = kDefaultReadBatch;  // 0 reads one id per batch
  bool contents = true;                   // hold the contents map for each batch
  bool embeddings = false;                // hold the embeddings map for each batch
};

// One memory as a batch sees it. `content` and `embedding` are null when the
// map was not asked for or has no entry for the memory. The references are
// valid only during the call: the visitor runs under the batch's holds, so it
// copies what it keeps, calls no engine operation and never blocks.
using BatchedReadVisitor = std::function<void(const MemoryId& id, const MemoryRecord& record, const Bytes* content,
                                              const std::vector<float>* embedding)>;

// The ids of the user's live memories (neither superseded nor deleted; expiry
// is the caller's test), from the records map's per-user list, in its order.
std::vector<MemoryId> snapshot_user_memory_ids(MasEngine& engine, std::string_view user_id);

// The ids of every live memory, in the map's order (for scans of no one user).
std::vector<MemoryId> snapshot_memory_ids(MasEngine& engine);

// Reads a fixed list of ids in batches, in the list's order.
class BatchedReader {
 public:
  BatchedReader(MasEngine& engine, std::vector<MemoryId> ids, BatchedReadOptions options = {});

  // A reader over a snapshot of the user's live memories, or of all.
  static BatchedReader of_user(MasEngine& engine, std::string_view user_id, BatchedReadOptions options = {});
  static BatchedReader of_all(MasEngine& engine, BatchedReadOptions options = {});

  // Reads the next batch, calling `visit` for each of its ids still present
  // and not deleted. False (and no call) once every id has been read.
  bool next(const BatchedReadVisitor& visit);
  // Reads every remaining batch.
  void read_all(const BatchedReadVisitor& visit);

  bool done() const { return next_ >= ids_.size(); }
  // Ids in the list, and ids not yet read.
  size_t size() const { return ids_.size(); }
  size_t remaining() const { return ids_.size() - next_; }

 private:
  MasEngine* engine_;
  std::vector<MemoryId> ids_;
  BatchedReadOptions options_;
  size_t next_ = 0;
};

}  // namespace brain_core
