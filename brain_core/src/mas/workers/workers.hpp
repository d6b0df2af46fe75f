// The engine's maintenance workers: nine long-running tasks, each on its own
// thread (never on a request or I/O thread), that wait for their period, run
// one tick, and wait again until their token is cancelled:
//
//   idle tick            waits only
//   L1 flush             every 300 s: without recover_from_wal the episodic store's own files;
//                        then a checkpoint, when anything was logged since the last one
//   TTL expiry           every 60 s: removes memories whose time to live has passed
//   idempotency purge    every 3600 s: deletes expired rows of the idempotency database
//   compaction           every 21600 s: compacts the semantic store, then the graph
//   consolidation        every 3600 s, or 300 s after a trigger: the consolidation
//                        pass (mas/consolidation/pass.hpp), then a checkpoint when anything
//                        was logged, and the graph's flush
//   review boost         every 3600 s: raises the importance of memories due for review
//   prune scores         every 21600 s: recomputes every record's prune score and retention
//   checkpoint           every 600 s while anything is logged, or at once after 5,000
//                        stores or 16 MiB of log: the tiers' snapshots (mas/checkpoint/checkpoint.hpp)
//
// A worker's first tick comes one full period after it starts, and each next
// wait is counted from the end of the tick. A failed tick logs a warning
// (target "brain_core::mas::workers") and the work is tried again at the next
// period; nothing ends a worker but its token. Each tick is a plain function
// of the engine that reads "now" from the engine's clock, so tests drive it
// directly.
//
// Expiry goes through the engine's forget (reason "ttl_expired"), whose log
// record comes first, so a restart keeps an expired memory gone; a memory
// whose record could not be logged stays until the next tick.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <vector>

#include "core/memory_id.hpp"
#include "mas/parts.hpp"
#include "mas/worker_control.hpp"

namespace brain_core {

struct MasEngine;
struct ConsolidationReport;

using WorkerPeriod = std::chrono::nanoseconds;

inline constexpr WorkerPeriod kL1FlushPeriod = std::chrono::seconds(300);
inline constexpr WorkerPeriod kTtlExpiryPeriod = std::chrono::seconds(60);
inline constexpr WorkerPeriod kIdempotencyPurgePeriod = std::chrono::seconds(3600);
inline constexpr WorkerPeriod kCompactionPeriod = std::chrono::seconds(21600);
inline constexpr WorkerPeriod kConsolidationPeriod = std::chrono::seconds(3600);
// The wait after the consolidation trigger fires.
inline constexpr WorkerPeriod kConsolidationTriggeredWait = std::chrono::seconds(300);
inline constexpr WorkerPeriod kReviewBoostPeriod = std::chrono::seconds(3600);
inline constexpr WorkerPeriod kPruneScorePeriod = std::chrono::seconds(21600);
// The checkpoint worker's period (mas/checkpoint/checkpoint.hpp): at most this long
// between checkpoints while anything is logged, sooner after
// kCheckpointEveryStores stores or kCheckpointEveryLogBytes of log.
inline constexpr WorkerPeriod kCheckpointPeriod = std::chrono::minutes(10);
// How often the checkpoint worker looks at the log's growth.
inline constexpr WorkerPeriod kCheckpointLogLook = std::chrono::seconds(1);

// The periods of all workers (shortened by tests).
struct WorkerPeriods {
  WorkerPeriod l1_flush = kL1FlushPeriod;
  WorkerPeriod ttl_expiry = kTtlExpiryPeriod;
  WorkerPeriod idempotency_purge = kIdempotencyPurgePeriod;
  WorkerPeriod compaction = kCompactionPeriod;
  WorkerPeriod consolidation = kConsolidationPeriod;
  WorkerPeriod consolidation_triggered = kConsolidationTriggeredWait;
  WorkerPeriod review_boost = kReviewBoostPeriod;
  WorkerPeriod prune_score = kPruneScorePeriod;
  WorkerPeriod checkpoint = kCheckpointPeriod;
};

// The forget reason expiry logs.
inline constexpr const char* kTtlExpiredReason = "ttl_expired";

// ---- Selections and scores (the caller holds the records lock) ----

// Ids of the memories expired at `now` (not pinned, a time to live above 0
// days, created_at + ttl strictly before now) that are not tombstones,
// whatever their other flags.
std::vector<MemoryId> select_expired_memories(const RecordMap& records, int64_t now);

// Ids of the memories due for review: next_review_at <= now and importance
// below 1 (a NaN importance is not listed).
std::vector<MemoryId> select_review_due(const RecordMap& records, int64_t now);

// 0.15 per type-5 edge + 0.01 per day of age (0 for a future created_at),
// +0.1 when never accessed, +0.2 once for a tag "inferred" or "synthetic";
// clamped to [0, 1]; all in f32.
float prune_score(const MemoryRecord& record, uint64_t type5_edges, int64_t now);

// Writes every record's prune_score and retention (1 - score), holding the
// graph and, inside it, the records map.
void update_prune_scores(RecordsPart& records, GraphPart& graph, int64_t now);

// ---- Ticks ----

// A checkpoint when anything was logged since the last one
// (mas_checkpoint_if_logged); nothing is written otherwise, so an idle
// service writes nothing. Without recover_from_wal the episodic entry list
// and then its vector index are saved first, each when it changed since its
// last save (mas_save_episodic_files; access times are no reason). Warns "L1
// flush worker failed: ..." on the first failure.
void l1_flush_tick(MasEngine& engine);

// Forgets every expired memory with reason "ttl_expired" (mas/change/forget.hpp:
// its log record first, then its contents, embedding, tier copies and
// state-database row), then drops its record from the records map. The hot
// buffer, near-duplicate index, recent ids and idempotency keys stay. Returns
// how many memories were removed; one whose log record failed stays for the
// next tick.
size_t ttl_expiry_tick(MasEngine& engine);

// Deletes the idempotency rows whose expires_at (Unix seconds) is at or
// before `now_secs`; a failure is dropped.
void idempotency_purge_tick(const std::filesystem::path& db_path, int64_t now_secs);

// Compacts the semantic store, then the graph; each failure warns
// ("semantic compaction failed: ", "graph compaction failed: ").
void compaction_tick(MasEngine& engine);

// One consolidation pass, then a checkpoint when anything was logged since
// the last one (without recover_from_wal also when the pass promoted into or
// pruned the semantic store), and the graph's flush ("semantic consolidation
// save failed: ", "graph consolidation save failed: ").
ConsolidationReport consolidation_tick(MasEngine& engine);

// Raises by 0.1 (to at most 1) the importance of every memory due for review
// and the salience of its first semantic entry. Returns how many were due.
size_t review_boost_tick(MasEngine& engine);

// update_prune_scores at the engine's now.
void prune_score_tick(MasEngine& engine);

// ---- Spawns: each starts its worker's thread and returns at once ----

WorkerHandle spawn_idle_tick_worker(std::shared_ptr<MasEngine> engine, std::stop_token token);
WorkerHandle spawn_l1_flush_worker(std::shared_ptr<MasEngine> engine, std::stop_token token,
                                   WorkerPeriod period = kL1FlushPeriod);
WorkerHandle spawn_ttl_expiry_worker(std::shared_ptr<MasEngine> engine, std::stop_token token,
                                     WorkerPeriod period = kTtlExpiryPeriod);
WorkerHandle spawn_idempotency_purge_worker(std::shared_ptr<MasEngine> engine, std::stop_token token,
                                            WorkerPeriod period = kIdempotencyPurgePeriod);
WorkerHandle spawn_compaction_worker(std::shared_ptr<MasEngine> engine, std::stop_token token,
                                     WorkerPeriod period = kCompactionPeriod);
// Waits `period` between passes; a trigger notification sets the next wait to
// `triggered_wait` without running a pass.
WorkerHandle spawn_consolidation_worker(std::shared_ptr<MasEngine> engine, WorkerPeriod period, std::stop_token token,
                                        WorkerPeriod triggered_wait = kConsolidationTriggeredWait);
WorkerHandle spawn_review_boost_worker(std::shared_ptr<MasEngine> engine, std::stop_token token,
                                       WorkerPeriod period = kReviewBoostPeriod);
WorkerHandle spawn_prune_score_worker(std::shared_ptr<MasEngine> engine, std::stop_token token,
                                      WorkerPeriod period = kPruneScorePeriod);
// Writes a crash start's episodic tail into the store
// (mas/state/episodic_tail.hpp) and ends, logging at INFO how many memories
// it wrote and in how long; a stop ends it between two chunks (a checkpoint
// writes what it left).
WorkerHandle spawn_episodic_tail_writer(std::shared_ptr<MasEngine> engine, std::stop_token token);
// Has the episodic vector index take the maps' buffers in place of the
// floats a start left where they lie in its files (mas_share_start_vectors),
// then lets go of the files a load left the semantic state's vectors in
// (SemanticStore::semantic_take_mapped_files), and ends, logging each at
// INFO with its time: the vectors are then held once, in memory of the
// process's own, and the files may be replaced and their space freed. A
// stop ends it between two runs of the episodic index's elements.
WorkerHandle spawn_start_file_release(std::shared_ptr<MasEngine> engine, std::stop_token token);

// Spawns the workers, each with a new token, and hands the engine the
// tokens and handles. Lists held before are dropped without cancelling their
// tasks (their threads are detached).
void mas_start_workers(const std::shared_ptr<MasEngine>& engine, const WorkerPeriods& periods = {});

// Cancels every kept token and joins every kept handle; the lists end empty.
// A tick in progress finishes first.
void mas_stop_workers(MasEngine& engine);

}  // namespace brain_core
