// The episodic store: a bounded tier of memories kept as raw payload bytes in
// fixed-size slots of one memory-mapped data file (episodic.dat), with an HNSW
// index over their embeddings (episodic.hnsw) and a per-entry metadata list
// (episodic.idx).
//
// It answers which stored memories lie nearest to a query embedding and, when
// the vector search yields nothing usable, which were accessed most recently.
// When the store is full it doubles its file (autogrow) or reuses the slot of
// the least recently accessed entry. Reset empties it; compaction packs the
// payloads into consecutive slots.
//
// The store's owner keeps it behind one mutex: every call needs exclusive
// access (a search also updates access times), except the second half of a
// two-phase insert (episodic_index_placed), which adds vectors to the HNSW
// graph after that mutex is released, and the walk of a search taken in
// steps (EpisodicSearch), which reads the graph after that mutex is
// released; both go on side by side with each other and with the owner's
// other calls. The store keeps a reader/writer gate over its graph for that:
// searches and those adds share it; growth, removal, saves, reset and
// compaction hold it alone.
//
// What reaches the disk when: the header (and every page written since the
// last flush) at every insert that takes a fresh slot and at every growth;
// episodic.idx when the entry count reaches a multiple of 32, after a remove,
// and whenever the owner calls save_episodic_index; episodic.hnsw whenever
// the owner calls save_episodic_vector_index. Within a batch (the engine's
// durable writes) the header flush and the 32nd-entry save wait for the
// batch's end. An owner that turns the store's own saves off
// (EpisodicOptions::saves_side_files) gets no episodic.idx save but its
// own, and no header flush: its snapshot syncs the data file. A flush covers
// only the pages written since the last one. A reopened
// store sees the entries and vectors of the last saves only.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/lock_order.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "episodic/data_file.hpp"
#include "episodic/index_file.hpp"
#include "episodic/mapped_file.hpp"
#include "episodic/slot_table.hpp"
#include "episodic/vector_index.hpp"

namespace brain_core {

// What the store takes from the configuration.
struct EpisodicOptions {
  uint64_t embedding_dim = 768;  // `embedding_dim`
  bool autogrow = true;          // `episodic_autogrow`
  std::shared_ptr<Clock> clock = system_clock();
  // Whether the store saves episodic.idx on its own: at every 32nd entry,
  // after a removal or an eviction, and before a slot an entry abandoned is
  // handed out again. An owner whose log holds every change until its own
  // snapshot covers it turns this off: the store then writes its side files
  // only when asked (the two saves, a refill's end, reset, compaction), and
  // an abandoned slot may be handed out again at once, because the change
  // that abandoned it is in that log and replays over any saved list that
  // still names the slot.
  bool saves_side_files = true;
};

struct BrainConfig;
// The options of a configuration: `embedding_dim` and `episodic_autogrow`.
EpisodicOptions episodic_options(const BrainConfig& config, std::shared_ptr<Clock> clock = system_clock());

struct EpisodicHit {
  Bytes payload;
  MemoryId memory_id;
};

// The vector-index key of a memory: bytes 8 to 15 of its id, big-endian.
uint64_t episodic_key(const MemoryId& id);

class EpisodicStore;

// What opening the store took, phase by phase (for the start-up's log line).
struct EpisodicOpenTimes {
  uint64_t entry_list_bytes = 0;
  double entry_list_ms = 0;      // the entry list read
  EpisodicIndexLoadTimes index;  // all zero when there was no vector index to load
  // Delta pieces read beside the files and applied before the graph was
  // built (a snapshot's, mas/snapshot/episodic_chain.hpp).
  uint64_t delta_bytes = 0;
  uint64_t pieces = 0;
  double pieces_ms = 0;
  double entry_maps_ms = 0;      // the lookups of the entry list built
};

// Opens or creates the store. `mmap_size` is the data file's configured size
// (`episodic_mmap_size_bytes`); a file shorter than max(mmap_size, slot size +
// 32) is extended to it, a longer one is kept. `slot_size` applies to a new
// file only (4096 when absent); an existing header's geometry wins.
Result<EpisodicStore> open_episodic_store(const std::filesystem::path& data_path,
                                          const std::filesystem::path& idx_path,
                                          const std::filesystem::path& hnsw_path, const EpisodicOptions& options,
                                          uint64_t mmap_size, std::optional<uint32_t> slot_size = std::nullopt);

// The same, with its entry list and vector index read elsewhere (a snapshot
// and its delta pieces) instead of from the side files: they are the state
// the store's changes are tracked against (episodic_gather_changes).
struct EpisodicLoadedParts {
  std::vector<EpisodicIndexEntry> entries;
  EpisodicVectorIndex index;
  // What reading them took (the entry maps' phase is the open's own).
  EpisodicOpenTimes times = {};
};
Result<EpisodicStore> open_episodic_store(const std::filesystem::path& data_path,
                                          const std::filesystem::path& idx_path,
                                          const std::filesystem::path& hnsw_path, const EpisodicOptions& options,
                                          uint64_t mmap_size, EpisodicLoadedParts parts);

// Stores `payload` for `memory_id` and indexes `embedding` under its key.
// The vector index keeps a copy of `embedding`; episodic_insert_shared has it
// keep the buffer itself (the engine's, so the floats are held once).
Status episodic_insert(EpisodicStore& store, const MemoryId& memory_id, float emotion_score,
                       std::span<const float> embedding, ByteView payload);
Status episodic_insert_shared(EpisodicStore& store, const MemoryId& memory_id, float emotion_score,
                              const SharedEmbedding& embedding, ByteView payload);

// Many inserts at once: the outcome of episodic_insert on each item in
// order, except that the vectors reach the index together at the end, spread
// over the oneTBB pool (the last vector of each key; a key removed in between
// by an eviction stays removed unless a later item brings it back). The
// items' spans must stay valid for the call; an item's `shared` buffer, when
// set, is its embedding and is kept by the index instead of a copy. Items that fail are skipped; the
// first failure is returned after the others went in. `on_indexed` (may be
// empty) runs once per vector indexed, on the indexing thread.
struct EpisodicBulkItem {
  MemoryId memory_id;
  float emotion_score = 0.0f;
  std::span<const float> embedding;
  ByteView payload;
  SharedEmbedding shared = {};
  std::span<const float> floats() const { return shared.empty() ? embedding : shared.span(); }
};
Status episodic_insert_many(EpisodicStore& store, std::span<const EpisodicBulkItem> items,
                            const std::function<void()>& on_indexed = {});

// The placements still indexing when it was made (under the owner's lock).
// wait() returns once each is indexed or dropped, and needs no lock: an owner
// about to hold the graph alone under its lock waits here first, so that
// what it waits for under the lock, which searches wait behind, is at most
// the placements made since.
class EpisodicPlacementsInFlight {
 public:
  void wait() const;
  size_t size() const { return flags_.size(); }

 private:
  friend EpisodicPlacementsInFlight episodic_placements_in_flight(EpisodicStore&);
  std::vector<std::shared_ptr<const std::atomic<bool>>> flags_;
};
EpisodicPlacementsInFlight episodic_placements_in_flight(EpisodicStore& store);

// The gate over the store's HNSW graph; it ranks just after the owner's
// lock of the store.
using EpisodicIndexGate = RankedSharedMutex<LockRank::kEpisodicIndex>;

// episodic_insert_many in two halves, for an owner that holds its lock for
// the first only. episodic_place_many (under the owner's lock) writes the
// payloads and entries as episodic_insert_many does, makes room in the graph
// for the new keys, and returns the vectors still to index, holding the
// gate's shared side: nothing that grows, removes from, saves or replaces the
// graph runs until they are in. episodic_index_placed (the owner's lock
// released, on the same thread) adds them side by side over the oneTBB pool
// while searches go on; until then a search finds the placed entries only
// among the recent ones, never a key without its entry. `placement` is the
// first failure of the first half (its items skipped, the others placed).
//
// Placements index side by side: a placement waits for those still indexing
// (holds the graph alone) only when the graph's room reserved since its last
// growth would not cover it, or when one of its keys is still being indexed
// by another (two adds of one label at once would race inside the graph).
class EpisodicPlaced {
 public:
  Status placement;
  // The items the store takes by their sizes (episodic_takes) whose
  // placement failed all the same (the data file could not grow, the entry
  // list could not be saved): a failure of the store, not of the item.
  std::vector<MemoryId> failed;

  EpisodicPlaced() = default;
  EpisodicPlaced(EpisodicPlaced&&) = default;
  EpisodicPlaced& operator=(EpisodicPlaced&&) = default;
  // Marks the placement's keys indexed (also when it is dropped unindexed),
  // before the gate's shared side is let go.
  ~EpisodicPlaced() {
    if (indexed_) {
      indexed_->store(true, std::memory_order_release);
      indexed_->notify_all();
    }
  }

 private:
  friend EpisodicPlaced episodic_place_many(EpisodicStore&, std::span<const EpisodicBulkItem>);
  friend Status episodic_index_placed(EpisodicPlaced, const std::function<void()>&, std::vector<MemoryId>*);
  std::shared_lock<EpisodicIndexGate> hold_;
  std::shared_ptr<std::atomic<bool>> indexed_;
  EpisodicVectorIndex* index_ = nullptr;
  std::vector<EpisodicVectorIndex::Item> vectors_;
  // The items placed, whose vectors are still to go in.
  std::vector<MemoryId> placed_ids_;
};
EpisodicPlaced episodic_place_many(EpisodicStore& store, std::span<const EpisodicBulkItem> items);
// `failed`, when given, receives the placement's failed items and, when the
// vectors did not go in, every item it placed.
Status episodic_index_placed(EpisodicPlaced placed, const std::function<void()>& on_indexed = {},
                             std::vector<MemoryId>* failed = nullptr);

// Whether the store takes an item of these sizes: a vector of its dimension
// and a payload that fits a slot. Any other failure of an insert is the
// store's own.
bool episodic_takes(const EpisodicStore& store, size_t embedding_size, size_t payload_size);

// Limits a search to some memories. `exact` says they are few enough to
// measure each one (`ids` lists them); otherwise the vector index is walked
// with a filter and `keys` holds their keys (episodic_key). Two ids sharing
// a key are told apart by the caller's own checks of what it found.
struct EpisodicRestriction {
  const boost::unordered_flat_set<uint64_t>* keys = nullptr;
  std::span<const MemoryId> ids;
  bool exact = false;
};

// Up to k hits, nearest first; entries scoring below `min_emotion` are passed
// over. When the vector search gives no hit, the most recently accessed
// entries are tried instead. Every hit's access time is set to now. With a
// restriction only its memories are hits (the fallback to recent entries
// included), and the k are the nearest of them.
Result<std::vector<EpisodicHit>> episodic_search(EpisodicStore& store, std::span<const float> query, size_t k,
                                                 std::optional<float> min_emotion = std::nullopt,
                                                 const EpisodicRestriction* only = nullptr);

// Removes each present id, saving the entry list once at the end; returns
// how many were present.
Result<size_t> episodic_remove_many(EpisodicStore& store, std::span<const MemoryId> ids);

// episodic_search in steps, for an owner that lets its lock go while the
// vector index is walked and between short holds after it, so that other
// searches and the placements of durable writes go on beside a search with a
// large k:
//
//   EpisodicSearch search(query, k, min_emotion, only);           // no lock
//   EpisodicStep step = episodic_search_begin(store, search);     // owner's lock held
//   while (step != EpisodicStep::kDone) {
//     if (step == EpisodicStep::kWalk) search.walk();             // owner's lock released
//     step = episodic_search_finish(store, search, someone_waits);  // owner's lock held
//   }
//   search.outcome();
//
// begin checks the query and takes the graph's gate shared, so nothing that
// grows, removes from, saves or replaces the graph runs until the walk has
// let it go. finish makes the keys found into hits as episodic_search does,
// a few at a time: as soon as `someone_waits()` says another thread waits for
// the owner's lock, it returns kMore, to be called again once the lock has
// been let go and taken again. A walk among many memories (a restriction that
// is not exact) tells them by their keys alone: finish first checks each key
// the walk took against the entries, and when one names no memory (a key
// the saved graph kept after its memory left; a memory that left during the
// walk), it leaves those keys out, takes the gate again and returns kWalk,
// so the hits are those episodic_search finds. The query and the
// restriction must outlive the search.
enum class EpisodicStep { kWalk, kMore, kDone };

class EpisodicSearch {
 public:
  EpisodicSearch(std::span<const float> query, size_t k, std::optional<float> min_emotion = std::nullopt,
                 const EpisodicRestriction* only = nullptr);
  EpisodicSearch(EpisodicSearch&&) = default;
  EpisodicSearch& operator=(EpisodicSearch&&) = default;

  // The walk of the graph; lets the gate go.
  void walk();
  // The hits, or why there are none, once a step said kDone.
  Result<std::vector<EpisodicHit>> outcome() { return std::move(outcome_); }

 private:
  friend EpisodicStep episodic_search_begin(EpisodicStore&, EpisodicSearch&);
  friend EpisodicStep episodic_search_finish(EpisodicStore&, EpisodicSearch&, const std::function<bool()>&);

  std::span<const float> query_;
  size_t k_ = 0;
  std::optional<float> min_emotion_;
  const EpisodicRestriction* only_ = nullptr;
  // An exact restriction's keys, measured one by one; otherwise the keys a
  // restricted walk took, and those of its keys it may no longer take.
  std::vector<uint64_t> measured_;
  std::vector<uint64_t> taken_;
  boost::unordered_flat_set<uint64_t> left_out_keys_;
  std::shared_lock<EpisodicIndexGate> hold_;
  const EpisodicVectorIndex* index_ = nullptr;
  Result<std::vector<uint64_t>> found_ = std::vector<uint64_t>{};
  // How far finish has come since the walk: taken keys checked (and how many
  // were left out), found keys made into hits.
  size_t checked_ = 0;
  size_t left_out_ = 0;
  size_t next_ = 0;
  std::vector<EpisodicHit> hits_;
  Result<std::vector<EpisodicHit>> outcome_ = std::vector<EpisodicHit>{};
};
// Under the owner's lock: kWalk, or kDone when the outcome is ready without
// one (a query of another length, k = 0).
EpisodicStep episodic_search_begin(EpisodicStore& store, EpisodicSearch& search);
// Under the owner's lock, after a walk: kDone (the outcome is ready), kMore
// (let the lock go, take it again, call again; only when `someone_waits`
// said so), or kWalk (another walk is due; the gate is taken again).
EpisodicStep episodic_search_finish(EpisodicStore& store, EpisodicSearch& search,
                                    const std::function<bool()>& someone_waits = {});

// Whether the id was present. A removal saves the entry list (unless the
// store's own saves are off); the vector file keeps the removed vector until
// its next save (compaction, the end of a refill), and a search passes over
// keys that name no entry.
Result<bool> episodic_remove(EpisodicStore& store, const MemoryId& memory_id);

// Has the vector index keep `held(id)`'s buffer for each entry whose vector
// holds the same floats, instead of the floats it read where they lie in its
// file (after a start from a snapshot, so each vector is held once), over the
// index's elements from `from` on, at most `count` of them
// (EpisodicVectorIndex::share_vectors_from): an owner lets the store be used
// between runs. `held` is asked from several threads at once.
EpisodicVectorIndex::SharedRun episodic_share_vectors_from(
    EpisodicStore& store, size_t from, size_t count, const std::function<const SharedEmbedding*(const MemoryId&)>& held);

// Gives each entry whose key the vector index lacks (an entry list saved
// after the vector file was) the vector `vector_of(id)` returns, when it
// holds embedding_dim() floats; an entry without one stays without a
// vector. How many entries lacked one, and how many were given one.
struct EpisodicVectorsPutBack {
  size_t lacking = 0;
  size_t put_back = 0;
};
Result<EpisodicVectorsPutBack> episodic_put_back_vectors(
    EpisodicStore& store, const std::function<SharedEmbedding(const MemoryId&)>& vector_of);

// Replaces episodic.idx with the entry list (after flushing the data file, so
// the list never names payload bytes that are not on disk).
Status save_episodic_index(EpisodicStore& store);
// Replaces episodic.hnsw with the vector index.
Status save_episodic_vector_index(EpisodicStore& store);
// What changed in the entry list and the vector index since their last
// written state, as the payloads of the two files' delta pieces (the entry
// list's layout in episodic/index_file.cpp, the graph's in
// episodic/graph_changes.cpp). The written state is set by a checkpoint's
// streamed full copy (episodic_begin_stream, below) or by an open from
// loaded parts, and moves on only when the caller says the pieces are
// written; a reset, a compaction or an entry list read from the side files
// ends it (episodic_tracks_changes says so), and the next checkpoint streams
// the store whole.
struct EpisodicChanges {
  Bytes entries;
  bool entries_changed = false;
  GraphPiece graph;
  // The entry positions the piece carries, and the entry count after it.
  std::vector<uint32_t> positions;
  size_t entry_count = 0;
  bool empty() const { return !entries_changed && graph.empty; }
};
bool episodic_tracks_changes(const EpisodicStore& store);

// The gather's pass over the graph (every element's links hashed against
// the written state: tens of milliseconds at a million elements) made ahead
// of it, with the owner's lock released, beside searches:
//
//   EpisodicChangeScan scan = episodic_scan_begin(store);  // owner's lock held
//   scan.run();                                          // owner's lock released
//   episodic_gather_changes(store, &scan);                 // owner's lock held
//
// begin takes the graph's gate shared, unless the store tracks no changes
// or a placement is still indexing (the scan then finds nothing, and the
// gather makes its own pass). Until run has passed every element, a new
// placement waits for it, as does whatever holds the graph alone (removals,
// growth, a commit of written changes); searches go on. The gather takes
// the scan's findings only when nothing held the graph alone or placed
// vectors since begin, and makes its pass again otherwise. One scan at a
// time, and no streamed write beside it (a checkpoint makes both, and
// checkpoints run one at a time).
class EpisodicChangeScan {
 public:
  EpisodicChangeScan() = default;
  EpisodicChangeScan(EpisodicChangeScan&& other) noexcept
      : hold_(std::move(other.hold_)),
        scanning_(std::exchange(other.scanning_, nullptr)),
        index_(std::exchange(other.index_, nullptr)),
        graph_holds_(other.graph_holds_),
        found_(std::move(other.found_)) {}
  EpisodicChangeScan& operator=(EpisodicChangeScan&&) = delete;
  ~EpisodicChangeScan() { end(); }

  // The pass, with the owner's lock released; `passed` runs once it is
  // made, before the gate is let go.
  void run(const std::function<void()>& passed = {});
  // Whether the pass was made (begin found the graph free to scan).
  bool made() const { return found_.has_value(); }

 private:
  friend EpisodicChangeScan episodic_scan_begin(EpisodicStore&);
  friend EpisodicChanges episodic_gather_changes(EpisodicStore&, EpisodicChangeScan*);
  void end();
  std::shared_lock<EpisodicIndexGate> hold_;
  std::atomic<int>* scanning_ = nullptr;
  const EpisodicVectorIndex* index_ = nullptr;
  uint64_t graph_holds_ = 0;
  std::optional<GraphScan> found_;
};
EpisodicChangeScan episodic_scan_begin(EpisodicStore& store);

// Under the owner's lock, with the graph held alone for as long as the
// gather takes, so every batch placed before has its vectors in. With a
// scan made since nothing changed the graph, its pass is not made again
// (`graph.scan_taken` says so).
EpisodicChanges episodic_gather_changes(EpisodicStore& store, EpisodicChangeScan* scan = nullptr);
// Under the owner's lock: the pieces were written, or they were not (their
// changes go into the next gather).
void episodic_commit_changes(EpisodicStore& store, const EpisodicChanges& changes);
void episodic_return_changes(EpisodicStore& store, const EpisodicChanges& changes);
// Under the owner's lock, once the changes are committed or returned: their
// buffers serve the next gather.
void episodic_recycle_changes(EpisodicStore& store, EpisodicChanges&& changes);
// The next gather's buffer made before it, outside the owner's lock: the
// bytes it wants (0: the one kept will do), read under the lock, then the
// buffer handed over under it.
size_t episodic_changes_room(const EpisodicStore& store);
void episodic_offer_changes_room(EpisodicStore& store, Bytes buffer);

// A full copy of the store streamed while it is in use, for a checkpoint
// with no written state to gather against. episodic_begin_stream (under the
// owner's lock, the graph held alone only to mark where the stream starts)
// encodes the entry list whole (36 bytes an entry: the graph is nearly all
// of the copy) and gives the graph file's header; changes are tracked from
// then on, the graph's against what the stream writes. Then, chunk after
// chunk, episodic_stream_hold (under the owner's lock) holds the graph's
// gate shared for one chunk, copied with the owner's lock released:
// searches and placements go on beside it, and what holds the graph alone
// waits for one chunk. Once every element is streamed, episodic_gather_changes
// gives what changed during the stream: the file with that piece applied is
// the store at the gather, and an element changed before its chunk was
// copied is in both (a piece's changes are whole values, so applying it
// again changes nothing).
struct EpisodicStreamStart {
  Bytes entries;
  SavedGraphHeader graph;
};
EpisodicStreamStart episodic_begin_stream(EpisodicStore& store);
class EpisodicStreamHold {
 public:
  // The graph file's level-0 blocks of elements [from, to), then their
  // upper-level parts (EpisodicVectorIndex::stream_blocks, stream_upper).
  Status blocks(size_t from, size_t to, Bytes& out) { return index_->stream_blocks(from, to, out); }
  Status upper(size_t from, size_t to, Bytes& out) { return index_->stream_upper(from, to, out); }

 private:
  friend EpisodicStreamHold episodic_stream_hold(EpisodicStore&);
  std::shared_lock<EpisodicIndexGate> hold_;
  EpisodicVectorIndex* index_ = nullptr;
};
EpisodicStreamHold episodic_stream_hold(EpisodicStore& store);

// Empties the store: a zeroed data file of the same geometry, no entries, an
// empty vector index, both side files rewritten.
Status episodic_reset(EpisodicStore& store);
// Packs every entry's payload into slots 0, 1, 2, ... in entry order and
// frees every other slot.
Status episodic_compact(EpisodicStore& store);

// A refill of the whole store from the write-ahead log (the start-up
// rebuild, after a reset). While it lasts, an insert does not flush the
// mapping and does not save the entry list at every 32nd entry, and a remove
// does not save the entry list and the vector index; the end flushes the
// mapping once and saves both (an owner whose own saves are off gets the
// flush only: it snapshots the refilled store itself). A crash in between loses nothing that the log
// does not hold, and the next start refills again. Without this, each of N
// memories would cost a synchronous disk flush and the list's rewrite every
// 32 of them would cost O(N^2) bytes.
void episodic_begin_refill(EpisodicStore& store);
Status episodic_end_refill(EpisodicStore& store);

// A batch of durable writes. While it lasts, an insert that takes a fresh
// slot does not flush the mapping at once and the entry list is not saved at
// the 32nd entries; the end flushes the mapping once (when a fresh slot was
// taken) and saves the list when an insert of the batch would have saved it.
// Evictions and removes keep their saves: they guard slot reuse. A crash
// within a batch loses at most entries the write-ahead log still holds (the
// start-up rebuild refills them). One disk flush per batch instead of one
// per memory.
void episodic_begin_batch(EpisodicStore& store);
Status episodic_end_batch(EpisodicStore& store);

class EpisodicStore {
 public:
  EpisodicStore(EpisodicStore&&) noexcept = default;
  EpisodicStore& operator=(EpisodicStore&&) noexcept = default;

  size_t entry_count() const { return entries_.size(); }
  const std::vector<EpisodicIndexEntry>& entries() const { return entries_; }
  uint32_t slot_size() const { return slot_size_; }
  uint32_t slot_count() const { return slots_.slot_count(); }
  uint32_t next_slot() const { return slots_.next_slot(); }
  uint64_t embedding_dim() const { return embedding_dim_; }
  const EpisodicVectorIndex& vector_index() const { return index_; }
  // Whether an entry holds the id.
  bool contains(const MemoryId& id) const { return positions_.contains(id); }
  // Whether a full store evicts its least recently accessed entry rather
  // than growing: autogrow is off, or the file is too small to grow.
  bool evicts_when_full() const;
  // The data file (its folder holds the side files and their snapshots).
  const std::filesystem::path& data_path() const { return data_path_; }
  // Slots of the id -> position map, for memory reports.
  size_t positions_capacity() const { return positions_.bucket_count(); }
  const EpisodicOpenTimes& open_times() const { return open_times_; }
  // Whether an entry was added, moved or removed since episodic.idx was last
  // saved (access times aside: a search is no reason to save).
  bool entries_unsaved() const { return entries_unsaved_; }
  // Whether a vector was added to or removed from the index since
  // episodic.hnsw was last saved.
  bool vectors_unsaved() const { return vectors_unsaved_; }

 private:
  EpisodicStore(MappedFile map, EpisodicVectorIndex index, uint32_t slot_size);
  // The open's common part: the data file and its header, then the entry
  // list and vector index `parts` gives (from the side files when it gives
  // none).
  static Result<EpisodicStore> open_with(const std::filesystem::path& data_path, const std::filesystem::path& idx_path,
                                         const std::filesystem::path& hnsw_path, const EpisodicOptions& options,
                                         uint64_t mmap_size, std::optional<uint32_t> slot_size,
                                         std::optional<EpisodicLoadedParts> parts);

  friend Result<EpisodicStore> open_episodic_store(const std::filesystem::path&, const std::filesystem::path&,
                                                   const std::filesystem::path&, const EpisodicOptions&, uint64_t,
                                                   std::optional<uint32_t>);
  friend Status episodic_insert_item(EpisodicStore&, const EpisodicBulkItem&);
  friend EpisodicVectorIndex::SharedRun episodic_share_vectors_from(
      EpisodicStore&, size_t, size_t, const std::function<const SharedEmbedding*(const MemoryId&)>&);
  friend Result<EpisodicVectorsPutBack> episodic_put_back_vectors(
      EpisodicStore&, const std::function<SharedEmbedding(const MemoryId&)>&);
  friend EpisodicPlaced episodic_place_many(EpisodicStore&, std::span<const EpisodicBulkItem>);
  friend EpisodicPlacementsInFlight episodic_placements_in_flight(EpisodicStore&);
  friend EpisodicStep episodic_search_begin(EpisodicStore&, EpisodicSearch&);
  friend EpisodicStep episodic_search_finish(EpisodicStore&, EpisodicSearch&, const std::function<bool()>&);
  friend Result<bool> episodic_remove(EpisodicStore&, const MemoryId&);
  friend Result<size_t> episodic_remove_many(EpisodicStore&, std::span<const MemoryId>);
  friend bool episodic_takes(const EpisodicStore&, size_t, size_t);
  friend Status save_episodic_index(EpisodicStore&);
  friend Status save_episodic_vector_index(EpisodicStore&);
  friend Result<EpisodicStore> open_episodic_store(const std::filesystem::path&, const std::filesystem::path&,
                                                   const std::filesystem::path&, const EpisodicOptions&, uint64_t,
                                                   EpisodicLoadedParts);
  friend bool episodic_tracks_changes(const EpisodicStore&);
  friend EpisodicChanges episodic_gather_changes(EpisodicStore&, EpisodicChangeScan*);
  friend EpisodicChangeScan episodic_scan_begin(EpisodicStore&);
  friend void episodic_commit_changes(EpisodicStore&, const EpisodicChanges&);
  friend void episodic_return_changes(EpisodicStore&, const EpisodicChanges&);
  friend void episodic_recycle_changes(EpisodicStore&, EpisodicChanges&&);
  friend size_t episodic_changes_room(const EpisodicStore&);
  friend void episodic_offer_changes_room(EpisodicStore&, Bytes);
  friend EpisodicStreamStart episodic_begin_stream(EpisodicStore&);
  friend EpisodicStreamHold episodic_stream_hold(EpisodicStore&);
  friend Status episodic_reset(EpisodicStore&);
  friend Status episodic_compact(EpisodicStore&);
  friend void episodic_begin_refill(EpisodicStore&);
  friend Status episodic_end_refill(EpisodicStore&);
  friend void episodic_begin_batch(EpisodicStore&);
  friend Status episodic_end_batch(EpisodicStore&);

  // Entries and the lookups kept in step with them. set_entries starts
  // them over from a whole list (an id listed twice keeps its last entry)
  // with the slot table of a data file of `slot_count` slots, fresh from
  // `next_slot` on.
  void set_entries(std::vector<EpisodicIndexEntry> entries, uint32_t slot_count, uint32_t next_slot);
  void append_entry(const EpisodicIndexEntry& e);
  // Removes the entry at `pos`, moving the last entry into its place.
  void swap_remove_entry(size_t pos);
  // Removes the entry at `pos`, keeping the order of the others.
  void erase_entry_keep_order(size_t pos);
  // The entry at `pos` differs from the written state's (when one is known).
  void note_entry_changed(size_t pos) {
    if (entries_tracked_) changed_entries_.insert(static_cast<uint32_t>(pos));
  }
  // The entries (and the graph) as they are now are the written state.
  void track_entries_from_now();
  void track_changes_from_now();
  // Drops `key` from the vector index unless a remaining entry still yields it.
  void unindex_embedding(uint64_t key);
  Status index_embedding(const EpisodicBulkItem& item);
  std::optional<size_t> first_entry_with_key(uint64_t key) const;
  std::vector<MemoryId> episodic_recent_ids(size_t k) const;
  // The positions of the k most recently accessed entries (of the
  // restriction's memories), equal times in entry order.
  std::vector<size_t> recent_positions(size_t k, const EpisodicRestriction* only) const;
  Status episodic_grow_file();
  Result<uint32_t> choose_slot();
  // An insert without its vector: slot, payload and entry.
  Status place(const MemoryId& id, float emotion_score, size_t embedding_size, ByteView payload);
  // Removes the entry of a present id and frees its slot and key.
  void drop_entry(size_t pos);
  // The longest payload a slot holds (after its length word).
  uint64_t max_payload() const { return uint64_t{slot_size_} - 4; }
  // The entry list's save at every 32nd entry (deferred in a batch or refill).
  Status after_insert();
  // Flushes the pages of the data file written since the last flush.
  Status flush_written();
  // Notes bytes [offset, offset + length) of the data file as written.
  void note_written(uint64_t offset, uint64_t length);
  int64_t now_micros() const;
  // The graph held alone (see EpisodicIndexGate). Whatever the holder does
  // (grow, shrink, replace the graph, add a vector) may spend the room the
  // placements reserved, so the reservation ends here.
  std::unique_lock<EpisodicIndexGate> index_alone() {
    std::unique_lock<EpisodicIndexGate> alone(*index_gate_);
    graph_room_ = 0;
    ++graph_holds_;
    return alone;
  }
  // Forgets the placements whose vectors are in (or were dropped).
  void sweep_indexed_placements();

  std::filesystem::path data_path_, idx_path_, hnsw_path_;
  EpisodicOpenTimes open_times_;
  MappedFile map_;
  EpisodicVectorIndex index_;
  // Behind a pointer, so the store stays movable.
  std::unique_ptr<EpisodicIndexGate> index_gate_ = std::make_unique<EpisodicIndexGate>();
  std::vector<EpisodicIndexEntry> entries_;
  // Flat: no reference into it outlives a change.
  boost::unordered_flat_map<MemoryId, size_t, MemoryIdHash> positions_;
  std::unordered_multimap<uint64_t, MemoryId> ids_by_key_;
  SlotTable slots_;
  uint32_t slot_size_;
  uint64_t embedding_dim_ = 0;
  bool autogrow_ = true;
  bool saves_side_files_ = true;
  bool entries_unsaved_ = false;
  bool vectors_unsaved_ = false;
  // The bytes of the data file written since its last flush: [begin, end),
  // none when equal.
  uint64_t unflushed_begin_ = 0, unflushed_end_ = 0;
  bool refilling_ = false;  // between episodic_begin_refill and episodic_end_refill
  // Whether the entry list's written state is known, and the positions that
  // differ from it (positions past its end included).
  bool entries_tracked_ = false;
  boost::unordered_flat_set<uint32_t> changed_entries_;
  size_t written_entry_count_ = 0;
  // During episodic_insert_many: the vector each key gets at its end.
  std::optional<std::unordered_map<uint64_t, EpisodicVectorIndex::Item>> deferred_vectors_;
  // Placements whose vectors may still be going into the graph, with their
  // keys, and how many of them hold each key. Only the owner's lock guards
  // these; a placement's flag is set by the indexing thread.
  struct PlacementInFlight {
    std::vector<uint64_t> keys;
    std::shared_ptr<std::atomic<bool>> indexed;
  };
  std::vector<PlacementInFlight> placements_in_flight_;
  std::unordered_map<uint64_t, uint32_t> keys_in_flight_;
  // Vectors the graph takes without growing, beyond every placement made
  // since it was last held alone.
  size_t graph_room_ = 0;
  // Counts the holds of the graph alone and the placements of vectors: a
  // change scan made since the count stood where it stands saw the graph
  // as it is.
  uint64_t graph_holds_ = 0;
  // Change scans passing over the graph (see EpisodicChangeScan): a
  // placement waits for them. Behind a pointer, so the store stays movable.
  std::unique_ptr<std::atomic<int>> scanning_ = std::make_unique<std::atomic<int>>(0);
  bool batching_ = false;   // between episodic_begin_batch and episodic_end_batch
  bool batch_flush_due_ = false;
  bool batch_save_due_ = false;
  std::shared_ptr<Clock> clock_;
};

}  // namespace brain_core
