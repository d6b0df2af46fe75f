// Sizes, readiness probes and compaction fronts of the engine's parts, for the
// health, readiness, status and maintenance replies.
//
// Each holds exactly one part's lock at a time; a compaction front releases
// its store before it counts the compaction in the metrics. A compaction
// holds its store's lock for its whole run.
//
// The log probes reach the write-ahead log through two functions that the log
// part's type provides (found by argument-dependent lookup):
//   Status log_verify_new_bytes(Log&)  - verify the records appended since the
//       previous verification; bytes verified before are not read again, so a
//       probe costs what was written since the last one, not the whole log. A
//       torn tail fails the probe and is left as it is: probes never change a
//       file (start-up repairs the tail);
//   Result<uint64_t> log_file_length(Log&) - the live file's length on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/lock_order.hpp"
#include "core/result.hpp"
#include "mas/metrics.hpp"
#include "mas/parts.hpp"

namespace brain_core {

struct BrainConfig;
class BrainStateDb;
class SemanticStore;
class WriteAheadLog;

// The engine's write-ahead log as the log probes below reach it: only the
// bytes appended since the previous verification are read (wal_verify_new_bytes),
// and the length is the live file's length on disk.
Status log_verify_new_bytes(std::unique_ptr<WriteAheadLog>& log);
Result<uint64_t> log_file_length(std::unique_ptr<WriteAheadLog>& log);

// The label of the queue limit when the configuration sets none (the queue
// itself then holds 10000; this figure only labels the metrics).
inline constexpr uint64_t kQueueLimitLabelDefault = 50000;

// Live records (neither superseded nor deleted; expired ones count).
size_t mas_live_memory_count(RecordsPart& records);
// The number of stored embeddings, and `queue_limit` or 50000.
std::pair<size_t, uint64_t> mas_memory_count_and_queue_limit(EmbeddingsPart& embeddings, const BrainConfig& config);
size_t mas_episodic_count(EpisodicPart& episodic);
size_t mas_hot_buffer_len(HotBufferPart& hot_buffer);
// The number of vectors the semantic store holds.
size_t mas_semantic_count(SemanticPart& semantic);

// The graph answers a neighbour query (of the all-zero id); never fails.
Status mas_graph_ready(GraphPart& graph);
// The episodic store answers a search for a zero vector of the engine's
// dimension (k 1); its error text otherwise. The search's usual side effects
// (access times of the hits) apply.
Status mas_episodic_ready(EpisodicPart& episodic, uint64_t embedding_dim);

// The semantic store answers a search for a zero vector of the engine's
// dimension (k 1, no filters). Fails with "embedding dim mismatch: expected
// <dim>" when the store holds another dimension, and with the store's reason
// while a failed reset or compaction left its payload files unusable.
Status mas_semantic_ready(SemanticPart& semantic, uint64_t embedding_dim);
// The state database answers "SELECT 1" on a pooled connection; otherwise the
// pool's or SQLite's own text (no "database error: " prefix).
Status mas_db_health(const BrainStateDb& db);

template <class Log>
Status mas_wal_check(Guarded<Log, LockRank::kWal>& wal) {
  auto log = wal.lock();
  return log_verify_new_bytes(*log);
}

// The live log file's length; 0 when the query fails.
template <class Log>
uint64_t mas_wal_size(Guarded<Log, LockRank::kWal>& wal) {
  auto log = wal.lock();
  Result<uint64_t> length = log_file_length(*log);
  return length.ok() ? *length : 0;
}

// Runs `compact(store)` under the store's lock; on success counts one
// compaction in the metrics, on failure returns the error's text and leaves
// the metrics alone.
template <class Part, class Compact>
Status compaction_front(Part& store, MetricsPart& metrics, Compact&& compact) {
  Status result = store.with(std::forward<Compact>(compact));
  if (!result.ok()) return result;
  metrics.lock()->record_compaction();
  return ok_status();
}

Status mas_compact_episodic(EpisodicPart& episodic, MetricsPart& metrics);
Status mas_compact_graph(GraphPart& graph, MetricsPart& metrics);
Status mas_compact_semantic(SemanticPart& semantic, MetricsPart& metrics);

}  // namespace brain_core
