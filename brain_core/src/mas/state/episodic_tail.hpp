// A crash start's episodic tail: the memories of the log records after the
// episodic snapshot's watermark, which the start puts in the maps at once and
// leaves out of the episodic store, so the engine answers before their
// vectors are in the store's graph (each insert walks the graph: a tail at
// its bound would hold the start for seconds).
//
// Until a memory of the tail is in the store, every episodic search measures
// its vector exactly against the query and proposes the nearest beside the
// graph's (recall_episodic_job, mas/read/retrieve.hpp), with the graph's own
// distance (squared L2): no search misses a memory of the tail meanwhile.
//
// The writer (mas_write_episodic_tail, mas/write/episodic_tail_writer.hpp) takes the tail a chunk at a time, in
// log order, under engine.tier_rewrite_mutex, writes the chunk's copies as
// the log's replay would have written them (a memory forgotten meanwhile gets
// none: its forget either finds the write in flight and purges after it, or
// came first and left a tombstone in the maps), and only once they are in
// the graph lets the chunk leave the tail. A search takes the tail before it
// walks the graph, so a memory that is not in the tail it took was in the
// graph before the walk began.
//
// The tail's worker writes it once the service runs (mas/workers/workers.hpp);
// a checkpoint writes what is left before it reads its watermark, so no
// snapshot of the store stands past a memory it lacks; a rebuild drops it
// (the store is refilled from the whole log). A copy whose write fails is
// noted as a failed tier write and leaves the tail all the same: the next
// checkpoint writes it again or is refused.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/bytes.hpp"
#include "core/embedding.hpp"
#include "core/lock_order.hpp"
#include "core/memory_id.hpp"

namespace brain_core {

// A memory of the tail as its last put in the log leaves it.
struct EpisodicTailVector {
  MemoryId id;
  SharedEmbedding vector;  // fitted to the engine's dimension
  float emotion_score = 0.0f;
  Bytes content;  // as logged; the episodic tier's rule for personal data applies when it is written
  bool personal = false;
};
using EpisodicTailVectors = std::vector<EpisodicTailVector>;
// The tail in log order; replaced whole at each change, so a search holds the
// lock only to copy the pointer. Never null.
using EpisodicTailPart = Guarded<std::shared_ptr<const EpisodicTailVectors>, LockRank::kEpisodicTail>;

// The memories a writer takes from the tail at a time.
inline constexpr size_t kEpisodicTailChunk = 1024;

// The tail as it stands now.
std::shared_ptr<const EpisodicTailVectors> episodic_tail_now(EpisodicTailPart& tail);

// The ids of the tail's memories as it stands now.
boost::unordered_flat_set<MemoryId, MemoryIdHash> episodic_tail_ids(EpisodicTailPart& tail);

// The ids of the (at most) k vectors of `tail` nearest to `query` by squared
// L2 among those `admits` lets through (all when empty), nearest first,
// equal distances in ascending id order. A vector of another length than the
// query is passed over.
std::vector<MemoryId> episodic_tail_nearest(const EpisodicTailVectors& tail, std::span<const float> query, size_t k,
                                            const std::function<bool(const MemoryId&)>& admits = {});

}  // namespace brain_core
