// The memory engine object (`MasEngine`): its parts, each behind its own
// ranked mutex (mas/parts.hpp), built once from the configuration by
// `mas_new` (mas/lifecycle.hpp), and the store and front replay that fill them.
// The embedding dimension is fixed at construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "archive/archive.hpp"
#include "co_activation_log.hpp"
#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/instance_lock.hpp"
#include "core/result.hpp"
#include "emotion_engine/engine.hpp"
#include "episodic/store.hpp"
#include "graph/graph_store.hpp"
#include "hot_buffer.hpp"
#include "mas/change_events.hpp"
#include "mas/log_records.hpp"
#include "mas/metrics.hpp"
#include "mas/parts.hpp"
#include "mas/snapshot/delta_file.hpp"
#include "mas/snapshot/episodic_chain.hpp"
#include "mas/snapshot/named_vectors.hpp"
#include "mas/snapshot/word_snapshot_file.hpp"
#include "mas/state/dedup.hpp"
#include "mas/state/episodic_tail.hpp"
#include "mas/state/failed_writes.hpp"
#include "mas/state/idempotency.hpp"
#include "mas/state/in_flight.hpp"
#include "mas/state/logged_changes.hpp"
#include "mas/state/recall_routes.hpp"
#include "mas/state/store_input.hpp"
#include "mas/state/word_index.hpp"
#include "mas/state/write_queue.hpp"
#include "mas/worker_control.hpp"
#include "persona/self_model.hpp"
#include "retrieval_log.hpp"
#include "semantic/semantic_store.hpp"
#include "semantic/semantic_trainer.hpp"
#include "semantic/state_file.hpp"
#include "wal/wal_group_commit.hpp"
#include "wal/wal_position.hpp"
#include "wal/wal_writer.hpp"

namespace brain_core {

using WalPart = Guarded<std::unique_ptr<WriteAheadLog>, LockRank::kWal>;
using ArchivePart = Guarded<std::unique_ptr<Archive>, LockRank::kArchive>;
using SelfModelPart = Guarded<SelfModel, LockRank::kSelfModel>;

// Points inside the engine's operations where a test steps in to order a
// race deterministically. A hook runs on the operation's thread with no
// engine lock held; an unset hook costs one test of an empty function.
enum class MasTestPoint : uint8_t {
  // A store has collected the older facts it supersedes (id: the new memory),
  // before their log records.
  kSupersedeCollected,
  // An update's two versions are in the log and the records (id: the new
  // version), before the new version's text, words and tiers.
  kUpdateCommitted,
  // A store's memory is in the maps (id: the memory), before its durable
  // writes are queued.
  kStoreVisible,
  // A durable-write job starts (id: the memory).
  kPersistJob,
  // A batched read (mas/read/batched_read.hpp) is about to read its next batch
  // (id: the batch's first id), every batch but the first.
  kBetweenReadBatches,
  // A batched read has handed one memory to its visitor (id: the memory),
  // its batch's maps still held.
  kInReadBatch,
  // A durable-write chunk's episodic entries are placed and its vectors are
  // about to go into the graph (id: the chunk's first memory): the episodic
  // lock is released, the graph's gate held shared.
  kEpisodicIndexing,
  // A durable-write batch's semantic vectors are about to be encoded (id: the
  // batch's first memory): the semantic lock is released.
  kSemanticEncoding,
  // A checkpoint has gathered the episodic store's changes (or begun to
  // stream it whole) and released its lock, before it writes the snapshot's
  // files (id: none).
  kEpisodicSnapshotCopied,
  // A checkpoint has read its watermark, before it waits for the changes
  // logged up to it (id: none).
  kCheckpointWatermarkRead,
  // A checkpoint is about to copy the episodic store's changes (or begin to
  // stream it whole), its earlier changes in the tiers, no lock held and its
  // turn at the store not yet taken (id: none).
  kEpisodicCopyBegins,
  // That checkpoint, its turn taken, waits with no lock held for the vectors
  // of durable writes still going into the graph (id: none); reached only
  // when some are.
  kEpisodicGatherWaiting,
  // That checkpoint has compared the graph with its written state, beside
  // the searches, the graph's gate still held shared and no engine lock
  // held; reached only when the store was free to compare (id: none).
  kEpisodicGraphScanned,
  // A checkpoint's episodic writer has put the snapshot's files in place
  // (or appended its delta pieces), before it writes their mark (id: none);
  // reached on the writer's thread.
  kEpisodicSnapshotPlaced,
  // A checkpoint streaming the episodic store whole has put in place the
  // mark that holds across its files' renames: reached before each rename
  // and after the last, before the new files' own mark (id: none); reached
  // on the episodic writer's thread.
  kEpisodicSnapshotRenaming,
  // A checkpoint writing the maps snapshot whole has put in place the mark
  // that holds across the new file's rename: reached before the rename and
  // after it, before the file's own mark (id: none).
  kMapsSnapshotRenaming,
  // A checkpoint's episodic writer has started, and the semantic snapshot is
  // about to be saved beside it (id: none).
  kCheckpointTiersSaving,
  // A checkpoint's full rewrite of the episodic snapshot has written about
  // another megabyte of the new vector index file, not yet put in place
  // (id: none).
  kEpisodicRewriting,
  // A checkpoint streaming the episodic store whole holds the graph's gate
  // shared for its next chunk, with no lock of the engine's held (id:
  // none); reached on the episodic writer's thread.
  kEpisodicStreamHeld,
  // A checkpoint streaming the episodic store whole has written another
  // chunk of the new vector index file, nothing held (id: none).
  kEpisodicStreamed,
  // A checkpoint writing the semantic state whole has read another run of
  // its entries and let the store go, nothing held (id: none).
  kSemanticStreamed,
  // A batched forget has logged its forgets and purged the other tiers,
  // before the semantic store's deletes (id: its first memory forgotten).
  kBatchedForgetLogged,
  // A recall's episodic search is about to walk the graph (id: none): the
  // episodic lock is released, the graph's gate held shared.
  kRecallEpisodicWalk,
  // A recall's semantic search is about to run (id: none): the semantic
  // store is held shared, the only engine lock this point is reached under.
  kRecallSemanticSearch,
};
using MasTestHook = std::function<void(MasTestPoint, const MemoryId&)>;

// A checkpoint is due after this many stores, or once the log has grown by
// this many bytes since the last one (mas/checkpoint/checkpoint.hpp).
inline constexpr uint64_t kCheckpointEveryStores = 5000;
inline constexpr uint64_t kCheckpointEveryLogBytes = uint64_t{16} << 20;

// Recalls that can be in the recall arena at once without waiting for a slot
// (the service's short pool has a thread per core).
inline constexpr int kRecallArenaCallers = 64;

class MapsChainIndex;

// The tiers a durable write reaches, opened by construction.
struct MasTiers {
  EpisodicStore episodic;
  std::unique_ptr<SemanticStore> semantic;
  std::unique_ptr<GraphStore> graph;
  std::unique_ptr<Archive> archive;
};

struct MasEngine : std::enable_shared_from_this<MasEngine> {
  // The instance lock of folders no caller's lock covers (the default
  // folders of a fall-back start, mas_new_or_default); not held otherwise.
  // First, so that it is released after every part has closed.
  InstanceLock folders_lock;
  BrainConfig config;
  std::shared_ptr<Clock> clock;
  // Stores' log records go through here: callers that append at once share
  // one write (before `wal`, since it copies the log's sealing key).
  WalGroupCommit wal_groups;
  WalPart wal;
  HotBufferPart hot_buffer;
  RecordsPart records;
  ContentsPart contents;
  EmbeddingsPart embeddings;
  WordsPart words;
  RecentIdsPart recent_ids;
  DedupPart dedup;
  EpisodicPart episodic;
  // The memories of a crash start's log tail not yet in the episodic store
  // (mas/state/episodic_tail.hpp).
  EpisodicTailPart episodic_tail{std::make_shared<const EpisodicTailVectors>()};
  // The embeddings map's buffers as a start that read the episodic vector
  // index from its files took them, kept until the workers have the index
  // take them in place of the floats it reads where they lie in those files
  // (mas_share_start_vectors); none otherwise. Taken before any engine lock.
  std::mutex start_vectors_mutex;
  std::optional<EmbeddingMap> start_vectors;
  SemanticPart semantic;
  // Trains the semantic index in the background as the store grows; goes
  // before `semantic` on destruction.
  SemanticTrainer semantic_trainer;
  GraphPart graph;
  ArchivePart archive;
  MetricsPart metrics;
  SelfModelPart self_model;
  CoActivationPart co_activation;
  // Idempotency keys: their database and the filter (the filter has its own
  // ranked mutex inside; the database is never touched under an engine lock).
  IdempotencyKeys idempotency;
  EmotionEngine emotion_engine;  // read-only after construction; no lock
  std::atomic<uint64_t> pending_writes{0};
  // Recalls' retrieval-log rows waiting for their writer (one at a time).
  RetrievalLogQueue retrieval_log;
  // The stores' durable writes waiting for the writer (mas/state/write_queue.hpp).
  PersistBacklog persist_backlog;
  // The durable writes run here; the engine's destructor waits for them, so a
  // job never outlives the engine it writes to.
  tbb::task_arena write_arena{persist_write_concurrency()};
  // A batch taken from a long backlog is written here, on more threads.
  tbb::task_arena write_arena_wide{persist_write_concurrency_wide()};
  // A batch of a few jobs is written here, on the writer's thread alone (see
  // kPersistAloneJobs).
  tbb::task_arena write_arena_alone{1};
  tbb::task_group write_group;
  // Runs run_persist_writer from construction until the destructor ends it.
  std::thread persist_writer;
  // Recall's tier searches run here, apart from the durable writes, so a
  // recall waiting for its searches never picks up a long write job. Its
  // callers have slots of their own beside the workers': a caller that found
  // every slot taken would wait for a recall inside to leave, however long
  // that recall's searches take.
  tbb::task_arena recall_arena{tbb::info::default_concurrency() + kRecallArenaCallers, kRecallArenaCallers};
  // A batch of stores works out its inputs' signatures here, ahead of the
  // durable writes: the writes keep every worker busy under load, and the
  // batch's callers wait for this work, so free workers come here first.
  tbb::task_arena store_arena{tbb::task_arena::automatic, 1, tbb::task_arena::priority::high};
  // Ids whose tier writes are on their way (durable writes, an update's
  // tiers): a forget waits for them before it purges.
  InFlightWrites in_flight;
  // Changes between their log record and their tier writes; a checkpoint
  // waits for those before its watermark (mas/checkpoint/checkpoint.hpp).
  LoggedChanges logged_changes;
  // Tier copies whose write failed, written again before the next
  // checkpoint copies their tier (mas/write/tier_copies.hpp).
  FailedTierWrites failed_tier_writes;
  // Writes of tier copies from what the maps hold (a profile-fact rewrite,
  // a failed write written again), one at a time: two of one memory side by
  // side could leave the older one in the tier. Taken before any engine lock.
  std::mutex tier_rewrite_mutex;
  // One checkpoint at a time; taken before any engine lock.
  std::mutex checkpoint_mutex;
  // The watermark every part's snapshot stands at after the last checkpoint
  // (or a start from snapshots with no record after them); none when not
  // known. Under checkpoint_mutex.
  std::optional<WalPosition> checkpointed_at;
  // The episodic snapshot's delta chains as the last checkpoint or the start
  // left them; none when the next checkpoint writes the store whole
  // (mas/checkpoint/episodic_checkpoint.hpp). Under checkpoint_mutex.
  std::optional<EpisodicChain> episodic_chain;
  // Above zero while a checkpoint waits to copy the episodic store's changes
  // (the copy holds the vector graph alone, under the store's lock): the
  // durable writes place no new chunk meanwhile, but wait before taking the
  // store's lock (mas_wait_episodic_gather), so that the copy finds no
  // vectors still being indexed to wait for under that lock.
  std::atomic<int> episodic_gather_turns{0};
  // Where the saved word index stands after the last checkpoint or the
  // start; none when the next checkpoint cannot add to it
  // (mas/checkpoint/word_snapshot.hpp). Under checkpoint_mutex.
  std::optional<WordSnapshotChain> word_snapshot;
  // Where each id's record lies in the maps snapshot's chain as the last
  // checkpoint left it; none when the next one reads the chain whole
  // (mas/snapshot/maps_snapshot_index.hpp). Under checkpoint_mutex.
  std::unique_ptr<MapsChainIndex> maps_chain;
  // When a checkpoint rewrites a tier's full file instead of adding a piece
  // beside it (mas/snapshot/delta_file.hpp); tests lower it to build chains.
  // Under checkpoint_mutex.
  DeltaPolicy delta_policy;
  // About how many bytes of the vector index file a checkpoint that streams
  // the episodic store whole copies under one hold of the graph's gate: a
  // store or removal that needs the graph alone waits for one such copy.
  // Tests lower it to have many chunks.
  size_t episodic_stream_chunk_bytes = size_t{1} << 20;
  // How many entries a checkpoint that writes the semantic state whole
  // reads under one shared hold of the store: a change waits for one such
  // run. Tests lower it to have many runs.
  size_t semantic_stream_chunk_entries = kSemanticStreamChunkEntries;
  // The vectors the semantic state of the last checkpoint held and named
  // whose records lie past its watermark (stores logged while it ran): the
  // next checkpoint's maps fold their records and name them in that state
  // while it still holds them. Emptied by a checkpoint that takes the
  // state's changes and does not save its maps. Under checkpoint_mutex.
  NamedVectors named_past_checkpoint;
  // Set once a checkpoint took the semantic state's changes (the vectors
  // that left it) or `named_past_checkpoint` and did not save its maps: no
  // piece could then name those vectors or turn them back into floats, so
  // the next maps snapshot is written whole. Under checkpoint_mutex.
  bool maps_names_lost = false;
  // Stores since the last checkpoint, and the checkpoint worker's wake-up
  // when they reach kCheckpointEveryStores.
  std::atomic<uint64_t> stores_since_checkpoint{0};
  ConsolidationTrigger checkpoint_trigger;
  // The log's appended() when the last checkpoint read its watermark: the
  // worker checkpoints once the log has grown kCheckpointEveryLogBytes past it.
  std::atomic<uint64_t> log_bytes_at_checkpoint{0};
  // Stores, updates and forgets announce themselves here once done.
  ChangeEventChannel change_events;
  // Set by tests before the operations they order run; never by the system.
  MasTestHook test_hook;
  // Where a filtered recall's way changes with the filter's size and share
  // (mas/state/recall_routes.hpp); tests lower them to take every way with
  // few memories. Read by each recall without a lock.
  RecallRouteLimits recall_routes;
  // Set by tests and benchmarks that measure ranking: recall then leaves the
  // records as they were (no access, recall count, half-life or review
  // change), so one measured query does not change the next one's scores.
  // Never set by the system.
  std::atomic<bool> recall_leaves_records{false};
  // The maintenance workers (mas/workers/workers.hpp) and the consolidation pass's
  // request for an early next pass. Last, so they go first on destruction.
  WorkerTokens worker_tokens;
  WorkerHandles worker_handles;
  ConsolidationTrigger consolidation_trigger;

  MasEngine(BrainConfig cfg, std::shared_ptr<Clock> clk, std::unique_ptr<WriteAheadLog> log, HotBuffer hot,
            MasTiers tiers, EmotionEngine emotion);
  ~MasEngine();
  MasEngine(const MasEngine&) = delete;
  MasEngine& operator=(const MasEngine&) = delete;
};

inline void mas_test_point(MasEngine& engine, MasTestPoint point, const MemoryId& id) {
  if (engine.test_hook) engine.test_hook(point, id);
}

// Returns when the stores' durable-write backlog has room (at once when it
// has). The store calls it before it takes any engine lock; nothing else
// waits for room.
void persist_wait_for_room(MasEngine& engine);

// Waits until every queued durable write has ended.
void mas_wait_pending_writes(MasEngine& engine);

// Stores one memory: near-duplicate check (unless `allow_duplicates`), log
// append, hot buffer, superseding of the user's older facts, then the maps.
// Returns the new id, or the near-duplicate's; "MEMORY_LIMIT_EXCEEDED" or
// "wal append failed: ..." on failure, with nothing changed.
Result<MemoryId> mas_remember(MasEngine& engine, MemoryInput input, bool allow_duplicates);
Result<MemoryId> mas_store(MasEngine& engine, MemoryInput input);
// Works out the input's near-duplicate signature from its content ahead of
// its store, on the caller's thread; the content must not change after.
void mas_sign_input(MemoryInput& input);
Result<MemoryId> mas_store_allow_duplicates(MasEngine& engine, MemoryInput input);

// Stores logged together at most: the log append and the durable-write batch
// of one call of mas_store_many cover up to this many stores.
inline constexpr size_t kStoreManyChunk = 500;

// Stores the inputs in order, as many calls of mas_remember would, one
// result per input: each store sees the earlier ones (near duplicates,
// idempotency keys, related memories). Up to kStoreManyChunk stores share one
// log append and one durable-write batch; a store that must see an earlier
// one of the call in the maps first (any store with the near-duplicate
// check) has the stores before it logged first. A failed append fails the
// stores it carried and none other.
//
// `answered`, when set, receives each store's result (its input's index and
// the same result as the returned one) in input order as soon as it is
// final: a new memory once its record is in the log and in the maps, not at
// the end of the call. It runs on the caller's thread with no engine lock
// held and must not throw.
std::vector<Result<MemoryId>> mas_store_many(MasEngine& engine, std::vector<MemoryInput> inputs,
                                             bool allow_duplicates, const StoreAnswered& answered = nullptr);

// Writes a batch of stores' jobs to every tier (one state-database
// transaction, one episodic flush, each tier's lock taken per chunk), in the
// calling thread's arena. `behind`: the batch is written on the wide arena
// from a long backlog.
void persist_memories(MasEngine& engine, std::vector<PersistJob>& jobs, bool behind);
// Raises pending_writes and queues the job for the engine's writer, which
// writes whatever is queued as one batch on the write pool. The caller has
// registered the memory's write in flight (`in_flight.begin`); the writer
// settles it, whatever happens inside. Returns the count it raised
// pending_writes to.
uint64_t queue_persist_memory(MasEngine& engine, PersistJob job);
// The same for several jobs, queued together so that one batch takes them.
uint64_t queue_persist_memories(MasEngine& engine, std::vector<PersistJob>& jobs);
// The engine's writer thread: writes the queued jobs batch by batch until
// the engine closes (persist_backlog.closing) and nothing is queued.
void run_persist_writer(MasEngine& engine);
// Raises pending_writes and runs `job` in the engine's write arena; the count
// is lowered, and its waiters woken, when the job ends, also when it throws
// (the exception is logged and goes no further).
void queue_background_write(MasEngine& engine, std::function<void()> job);

// Writes the rows of the idempotency keys remembered in memory (the caller
// holds the writer's claim) and releases the claim.
void mas_write_idempotency_rows(MasEngine& engine);

// Reads the log from its start into records, contents, embeddings and the
// near-duplicate index (stores and updates put, forgets mark deleted; a
// version naming the version it replaces links the two), then builds the
// word index anew from the maps.
Status mas_replay_wal(MasEngine& engine);

// Verifies the log, resets the episodic store, the semantic store and the
// graph and refills them from the log; adds to the archive the memories it
// lacks (the archive and its audit chain are kept); then replays the maps.
// Errors: "wal replay failed: ...", "<tier> reset failed: ...".
Status mas_rebuild_from_wal(MasEngine& engine);

// Construction's load of a new, not yet shared engine: the front replay
// into the maps and, when `rebuild_tiers` says so once the log has been read
// (and its torn tail cut), the rebuild of the tiers from the log, with the outcome of mas_replay_wal then mas_rebuild_from_wal (the
// same warnings when the log does not read to its end or a reset fails)
// and the work spread over the oneTBB pool. Logs its phase times at INFO.
// With snapshots, a tier whose snapshot was installed and whose watermark is
// the end of a record of the log is not reset: only the records after its
// watermark are replayed into it (mas/checkpoint/checkpoint.hpp).
struct StartupSnapshots;
void mas_startup_load(MasEngine& engine, const std::function<bool()>& rebuild_tiers,
                      const StartupSnapshots& snapshots);

// The newest memory of `user` (any flags) whose text names `noun` ("my dog
// named Rex"): (name, id). Takes records, then contents.
std::optional<std::pair<std::string, MemoryId>> find_named_relation(RecordsPart& records, ContentsPart& contents,
                                                                    std::string_view noun, std::string_view user);

// The link between a memory and the earlier memory that named the relation
// it mentions ("my dog is ill" -> "my dog named Rex"), both ways.
inline constexpr EdgeType kRelatedMemoryEdge = 7;
inline constexpr float kRelatedMemoryStrength = 0.95f;

// The store's refusal when the live memories reach `memory_limit`, and the
// label it is counted under.
inline constexpr std::string_view kMemoryLimitError = "MEMORY_LIMIT_EXCEEDED";
inline constexpr std::string_view kMemoryLimitRoute = "/memory";

// The hot buffer's header of a memory: the fields of its log header it keeps.
HotHeader hot_header_of(const WalHeader& header);

}  // namespace brain_core
