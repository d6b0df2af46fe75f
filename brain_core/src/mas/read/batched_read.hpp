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
// A batch also ends early, after the memory being read, as soon as another
// thread waits for one of the maps it holds (a store waiting for the records
// map, say): that thread waits for one memory's copy, not for a whole batch.
// The batch readers themselves take the maps quietly (Guarded::lock_quietly),
// so two scans never cut each other's batches short.
//
// What a reader sees: the memories listed when the snapshot was taken, each
// as it is when its batch is read. A memory stored after the snapshot is not
// read; an id whose record is gone or deleted (forgotten) by the time its
// batch is read is skipped, and so is, for a reader of one user, a record of
// another user. Every other record is handed to the visitor, superseded ones
// included, so a caller decides what a version replaced during the walk, or
// before it, means to it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/embedding.hpp"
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
                                              const SharedEmbedding* embedding)>;

// The ids the records map lists for the user (a superset of the user's
// memories: every version, and records whose user was set after they were
// created), in the list's order, copied under one short hold.
std::vector<MemoryId> snapshot_user_memory_ids(MasEngine& engine, std::string_view user_id);

// The ids of every live memory, in the map's order (for scans of no one user).
std::vector<MemoryId> snapshot_memory_ids(MasEngine& engine);

// Reads a fixed list of ids in batches, in the list's order.
class BatchedReader {
 public:
  BatchedReader(MasEngine& engine, std::vector<MemoryId> ids, BatchedReadOptions options = {});

  // A reader over a snapshot of the user's memories (records of other users
  // are skipped), or of every live memory.
  static BatchedReader of_user(MasEngine& engine, std::string_view user_id, BatchedReadOptions options = {});
  static BatchedReader of_all(MasEngine& engine, BatchedReadOptions options = {});

  // Reads the next batch, calling `visit` for each of its ids still present
  // and not deleted; the batch ends early when another thread waits for a
  // held map. False (and no call) once every id has been read.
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
  std::optional<std::string> user_;  // of_user: the records' owner
  BatchedReadOptions options_;
  size_t next_ = 0;
};

}  // namespace brain_core
