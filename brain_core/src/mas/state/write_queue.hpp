// The durable writes a store leaves behind (`PersistJob`) and the queue they
// wait in (`PersistBacklog`).
//
// Stores append jobs; the writer, a thread of the engine's own, takes
// whatever is queued as a batch and writes it (mas/write/persist.cpp), so a lone
// store is written at once and a burst pays each tier's fixed costs (a
// transaction, a disk flush, a lock) once per batch instead of once per
// memory. The backlog is bounded: a store that finds it full waits for room
// on its own thread, holding no engine lock (`persist_wait_for_room`); the
// writer and every background job never wait for room, so the wait always
// ends.
//
// The backlog's mutex is a leaf: no lock is taken while it is held.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <oneapi/tbb/info.h>

#include "core/bytes.hpp"
#include "core/embedding.hpp"
#include "core/memory_id.hpp"

namespace brain_core {

// The writes that follow a store on the background pool: episodic entry,
// semantic entry, graph node and links, archive copy. Content is stripped
// from the episodic and semantic copies of a personal-data memory when the
// strip switches say so; the archive keeps it sealed.
struct PersistJob {
  MemoryId id;
  Bytes content;
  SharedEmbedding embedding;  // the buffer of the embeddings map, shared with the semantic store
  std::vector<std::string> tags;
  std::optional<std::string> user_id, category, session_id;
  int64_t created_at = 0;
  float valence = 0.0f, arousal = 0.0f, importance = 0.0f;
  uint8_t primary_emotion = 0;
  bool personal = false, link_recent = false;
  std::optional<MemoryId> related;
  // The job is the claimed writer of the remembered idempotency keys' rows.
  bool write_keys = false;
};

// The bytes a queued job holds (text, embedding, tags), for the byte budget.
size_t persist_job_bytes(const PersistJob& job);

// Queued jobs at most before a store waits, and the bytes they may hold.
inline constexpr size_t kPersistBacklogJobs = 4096;
inline constexpr uint64_t kPersistBacklogBytes = uint64_t{64} << 20;
// Jobs one batch takes at most, so waiting stores get room as each batch ends.
inline constexpr size_t kPersistBatchJobs = 512;
// ... and from a long backlog, up to half the job bound: the stores are
// waiting for room anyway, and each batch ends with a wait for its slowest
// insert and a flush of the episodic file, which larger batches pay less
// often. Waiting stores still find half the bound as room while it is written.
inline size_t persist_wide_batch_jobs(size_t max_jobs) { return std::max(kPersistBatchJobs, max_jobs / 2); }
// A batch of at most this many jobs is written by the writer's thread alone.
// Spread over the arena, every batch woke each of its threads, and a woken
// thread that runs out of work spins before it sleeps: at one store at a
// time that spinning cost more CPU than the writes. While the writer is busy
// the stores queue up, so under load the batches grow past this and are
// spread again.
inline constexpr size_t kPersistAloneJobs = 8;

// Jobs of a batch written under one hold of a tier's lock: a recall waiting
// for the tier waits for one chunk, not for the whole batch. The episodic
// tier's chunks are indexed side by side.
inline constexpr size_t kPersistTierChunk = 64;
// The next chunk a thread of `threads` claims when `left` jobs of a batch
// are not yet claimed: a whole chunk while there is plenty left, then
// shrinking to an eighth of one, so the threads end the batch together.
inline size_t persist_chunk_claim(size_t left, size_t threads) {
  const size_t share = left / (2 * std::max<size_t>(threads, 1));
  return std::min(left, std::clamp(share, kPersistTierChunk / 8, kPersistTierChunk));
}

// Threads the durable writes use while the backlog is short: half the cores
// the process may run on (at least two), so the writer keeps up without
// taking the cores the callers' stores and recalls run on.
inline int persist_write_concurrency() { return std::max(2, tbb::info::default_concurrency() / 2); }
// ... and once the backlog holds half its bound of jobs: every core but one.
// Inserting a vector into the episodic graph is most of a store's whole
// cost, so under a steady load the writer needs nearly every core to keep
// up, while the bound holds the callers back anyway.
inline int persist_write_concurrency_wide() { return std::max(2, tbb::info::default_concurrency() - 1); }

struct PersistBacklog {
  std::mutex mutex;
  std::condition_variable room;
  // Wakes the writer: jobs were queued, or the engine is closing.
  std::condition_variable work;
  std::deque<PersistJob> queued;
  // Queued jobs plus those of the batch being written, and their bytes.
  size_t pending_jobs = 0;
  uint64_t pending_bytes = 0;
  size_t peak_jobs = 0;  // the highest pending_jobs seen
  size_t waiting = 0;    // stores waiting for room now
  // Set once by the engine's destructor: the writer writes what is queued,
  // then ends.
  bool closing = false;
  // The bounds; tests lower them.
  size_t max_jobs = kPersistBacklogJobs;
  uint64_t max_bytes = kPersistBacklogBytes;
};

}  // namespace brain_core
