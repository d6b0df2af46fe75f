// The semantic store: the long-term vector tier. It keeps one embedding per
// stored memory with a small metadata record, finds the stored embeddings
// nearest a query (with valence, arousal and creation-time filters), and
// keeps each memory's content, sealed when the store has a data key, in an
// append-only payload log found through a key-value index.
//
// Vectors, ids, metadata and the IVF-PQ index live in memory. Until the index
// is first trained the store searches by exact cosine distance; once trained,
// a search of k takes the index's best max(4 x 3k, 64) candidates by
// approximate distance and ranks them by their exact L2 distance, which it
// returns (the 3k nearest then meet the filters, as before).
//
// Training is never part of a delete, a prune, a replace or a replay: those
// take the entry out of its inverted list (and its code) in place, moving the
// last entry into the freed position. A training falls due when the store
// first holds 64 entries and then whenever it has grown four times past the
// count its index was last trained at (64, 256, 1,024, ...), or when asked
// (compaction). It runs in three steps so that the owner's lock is held only
// to copy and to swap: semantic_begin_training (locked: a copy of the
// entries), SemanticTrainingJob::run (unlocked: train on an evenly strided
// sample of at most 65,536 of them, encode them all), semantic_finish_training
// (locked: encode the entries added since, leave out those deleted since,
// swap). Between the last two, catch-ups (semantic_catch_up_training under a
// shared hold, then SemanticTrainingJob::encode_caught_up unlocked) encode
// the entries added during the training, so that the swap, which searches
// wait for, encodes only those added since. Searches meanwhile use the old index, which inserts and deletes keep
// current. The owner's trainer thread (semantic_trainer.hpp) runs the steps
// when the store's training hook calls; a store without a hook trains inline
// when a training falls due.
//
// What reaches the disk when: an insert's content record and index entry are
// written (to the operating system) before the insert returns, so they
// survive a killed process; the vectors, ids and metadata reach the disk only
// through semantic_save_state, which first syncs the payload log and then
// replaces semantic_state.bin atomically. An embedding inserted after the last
// save is gone after a crash (its content stays readable by id); the owner
// refills the store from its write-ahead log.
//
// Files in the store folder: semantic_payloads.dat, semantic_payloads.idx
// (payload_log.hpp), semantic_state.bin (state_file.hpp), the owner's pieces
// beside it and their mark (semantic_state.bin.delta, semantic_state.mark:
// mas/checkpoint/semantic_snapshot.hpp), and the work files and backups of reset
// and compaction (semantic_maintenance.cpp).
//
// Changes for the owner's pieces: once the owner asks for it
// (semantic_track_changes), the store logs every change of its entries since
// the state its files hold (state_delta.hpp), and the vectors that left it.
// A training, a reset or a log grown past the store's size starts the log
// anew from the present state: the next save is then a full one.
//
// A full write streamed from the store (semantic_full_write.hpp): from its
// start until its end the store keeps, before it first changes a position or
// an inverted list of the state the write began with, the values they held,
// and the index a training replaces, so that the write reads that state
// under short shared holds.
//
// The store has no lock and starts no thread: the owner serialises every call.
// A training job's run() reads only its own copy, so it needs no lock; nor
// does semantic_prepare_upserts, which reads only its encoder's quantizers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "security/key_derivation.hpp"
#include "semantic/payload_log.hpp"
#include "semantic/semantic_full_write.hpp"
#include "semantic/state_delta.hpp"
#include "semantic/state_file.hpp"

namespace spdlog {
class logger;
}

namespace brain_core {

struct BrainConfig;

// The store's files, all in its folder.
inline constexpr const char* kSemanticPayloadFile = "semantic_payloads.dat";
inline constexpr const char* kSemanticPayloadIndex = "semantic_payloads.idx";
inline constexpr const char* kSemanticStateFile = "semantic_state.bin";
// The owner's pieces beside it and their mark.
inline constexpr const char* kSemanticStateDelta = "semantic_state.bin.delta";
inline constexpr const char* kSemanticStateMark = "semantic_state.mark";
// How many compaction backup pairs are kept.
inline constexpr size_t kSemanticBackupsKept = 3;

// The number of vectors at which the index is first trained.
inline constexpr size_t kSemanticTrainSize = 64;
// A trained index is trained again once the store holds this many times the
// entries it was last trained on.
inline constexpr size_t kSemanticRetrainGrowth = 4;
// The most entries a training learns from (evenly strided over the store).
inline constexpr size_t kSemanticTrainSampleMax = 65'536;
// A search re-ranks at least this many of the index's candidates exactly.
inline constexpr size_t kSemanticRerankMin = 64;
// Prune drops entries whose salience is below this (and that are old enough).
inline constexpr float kSemanticPruneSalience = 0.3f;

struct SemanticOptions {
  // The length of every stored embedding. The owner fixes it when it is
  // built; the store never reads the configuration on its own.
  uint64_t embedding_dim = 768;
  std::optional<DataKey> key;
  std::shared_ptr<Clock> clock = system_clock();
};

// The options of a configuration: its `embedding_dim` and the key of
// derive_semantic_key. Fails only when the salt file fails.
Result<SemanticOptions> semantic_options(const BrainConfig& config,
                                         const SecretLoader& secret = service_secret_loader(),
                                         std::shared_ptr<Clock> clock = system_clock());

// An inclusive range of values.
struct SemanticRange {
  float min = 0.0f;
  float max = 0.0f;
};

// Search filters; every bound is inclusive and an absent filter passes all.
// A NaN valence or arousal passes its range.
struct SemanticFilters {
  std::optional<SemanticRange> valence;
  std::optional<SemanticRange> arousal;
  std::optional<int64_t> created_after;   // microseconds
  std::optional<int64_t> created_before;  // microseconds
};

struct SemanticHit {
  MemoryId id;
  float distance = 0.0f;
  bool operator==(const SemanticHit&) const = default;
};

class SemanticStore;

// What encoding vectors needs, taken under the owner's lock and then used
// without it: the quantizers of the store's index (shared, never changed
// after they are made) and the number of the index they belong to.
struct SemanticEncoder {
  std::shared_ptr<const IVFPQIndex> quantizers;  // null while the index is untrained
  uint64_t index_version = 0;
  uint64_t dim = 0;
};

// A batch encoded by semantic_prepare_upserts: one code and cell per item, in
// order (an item of another length gets an empty code; its upsert fails).
struct SemanticPreparedUpserts {
  uint64_t index_version = 0;
  bool encoded = false;  // false: the index was untrained, nothing to file
  IVFPQEncoded codes;
};

// A training of the index on a copy of the store's entries (see the top of
// this file). Made under the owner's lock by semantic_begin_training; run()
// needs no lock; handed back to semantic_finish_training under the lock.
class SemanticTrainingJob {
 public:
  // Trains new quantizers on the sample and encodes every copied entry.
  void run();

  // Encodes the entries the last catch-up found new (semantic_catch_up_training),
  // with no lock held; how many.
  size_t encode_caught_up();

  size_t entries() const { return trained_on_; }
  size_t sample_size() const;

 private:
  friend class SemanticStore;
  uint64_t generation_ = 0;  // the store's generation at the copy
  uint64_t changes_ = 0;     // the store's change count at the copy, or at the last catch-up
  uint64_t dim_ = 0;
  size_t trained_on_ = 0;    // the entries at the copy
  // Every entry at the copy, in position order, then those a catch-up found
  // new. Holding each buffer keeps it from being freed and reused, so a
  // buffer's address names its entry for as long as the job lives.
  std::vector<SharedEmbedding> copy_;
  IVFPQIndex index_;                   // quantizers trained by run(), no codes filed
  std::shared_ptr<const IVFPQIndex> quantizers_;  // a copy of index_'s quantizers, made by run()
  IVFPQEncoded encoded_;               // codes and cells of copy_, in order
  bool ran_ = false;
  // Each buffer's place in copy_ (made by run(); a catch-up's new ones get
  // their places once encoded), and for each of the store's positions at the
  // last catch-up, its entry's place in copy_.
  boost::unordered_flat_map<const float*, size_t> copied_;
  std::vector<size_t> order_;
  std::vector<SharedEmbedding> caught_up_;  // found new, not yet encoded
};

// Opens the store in `folder` (created with its parents when missing) with an
// empty state; semantic_state.bin is not read.
Result<std::unique_ptr<SemanticStore>> semantic_open(const std::filesystem::path& folder,
                                                     const SemanticOptions& options);
// Opens the store in an existing folder with the state of semantic_state.bin
// (empty when there is none). A state file that cannot be read fails the
// load; one that does not decode or does not fit the store's dimension is
// moved aside with a warning and fails the load too. The owner then falls
// back to semantic_open: an empty store over the existing payload log.
Result<std::unique_ptr<SemanticStore>> semantic_load(const std::filesystem::path& folder,
                                                     const SemanticOptions& options);

class SemanticStore {
 public:
  ~SemanticStore();
  SemanticStore(const SemanticStore&) = delete;
  SemanticStore& operator=(const SemanticStore&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  uint64_t embedding_dim() const { return dim_; }
  bool has_key() const { return key_.has_value(); }
  // The number of stored entries (an id inserted twice counts twice).
  size_t size() const { return state_.ids.size(); }
  bool trained() const { return state_.trained; }
  // The number of entries the index was last trained on (0: never).
  uint64_t trained_at() const { return state_.trained_at; }
  // How many trainings this store has begun (inline or through jobs).
  uint64_t trainings_begun() const { return trainings_begun_; }
  // Whether some entry holds the id.
  bool contains(const MemoryId& id) const { return first_position_.contains(id); }
  const SemanticPersist& state() const { return state_; }
  // The slots of the id -> first position map (for memory accounting).
  size_t first_positions_capacity() const { return first_position_.bucket_count(); }
  // Why payload reads and writes are refused (a failed reset or compaction
  // left placeholder files); none while the store is usable.
  const std::optional<std::string>& unavailable() const { return unavailable_; }

  // Stores the content (when not empty), then appends the embedding, id and
  // metadata, coded by the index when it is trained; a training that falls
  // due is handed to the hook (or run inline without one). An
  // embedding of another length fails with "embedding dim mismatch: expected
  // <dim>"; any failure leaves the entries unchanged. An id inserted again is
  // stored at a second position; its index entry then names the new content.
  Status semantic_insert(const MemoryId& id, std::span<const float> embedding, const MemoryMetadata& metadata,
                         ByteView payload);
  // Replaces every entry of the id with one new entry: the same as a delete
  // followed by an insert (the old entry leaves its list in place, nothing
  // is retrained), except that a failure changes nothing.
  Status semantic_upsert(const MemoryId& id, std::span<const float> embedding, const MemoryMetadata& metadata,
                         ByteView payload);
  // The same two keeping the caller's buffer itself (no copy of the vector).
  Status semantic_insert_shared(const MemoryId& id, const SharedEmbedding& embedding, const MemoryMetadata& metadata,
                         ByteView payload);
  Status semantic_upsert_shared(const MemoryId& id, const SharedEmbedding& embedding, const MemoryMetadata& metadata,
                         ByteView payload);

  // Many upserts at once: the outcome of semantic_upsert on each item in
  // order, except that the items' vectors are encoded together first, spread
  // over the oneTBB pool, their codes filed at the end (or before an entry is
  // replaced), and a training that falls due is looked at once, at the end.
  // Items that fail are skipped; the first failure is returned after the
  // others went in.
  struct BulkItem {
    MemoryId id;
    SharedEmbedding embedding;  // kept as it is: the store shares the buffer
    MemoryMetadata metadata;
    ByteView payload;
  };
  Status semantic_upsert_many(std::span<const BulkItem> items);

  // The same in two steps, so that the owner's lock is not held while the
  // batch is encoded: semantic_encoder (locked: a handle on the index's
  // quantizers), semantic_prepare_upserts (no lock: encodes the batch),
  // semantic_apply_upserts (locked: files the codes with the entries). When
  // a training swapped in another index between the first and the last step,
  // the apply encodes the batch again with it, so the entries always carry
  // the codes of the index they are filed in.
  // `failed`, when given, receives the ids whose upsert failed though their
  // vector has the store's length (a failure of the store: its payload log
  // could not be written, or the store is unavailable).
  SemanticEncoder semantic_encoder();
  Status semantic_apply_upserts(std::span<const BulkItem> items, SemanticPreparedUpserts&& prepared,
                                std::vector<MemoryId>* failed = nullptr);

  // Up to k (id, distance) pairs, nearest first, that pass the filters,
  // taken from the 3 x k nearest candidates. Each candidate is judged by the
  // metadata of its id's first position. The distance is exact: cosine while
  // the index is untrained, L2 once it is trained.
  //
  // With a restriction only its memories are candidates: when `exact`
  // (without `allows`), `ids` lists them and each one's first position is
  // scored directly; otherwise the index scans its probed cells for those
  // `allows` accepts.
  struct Restriction {
    std::span<const MemoryId> ids;
    bool exact = false;
    std::function<bool(const MemoryId&)> allows;
  };
  std::vector<SemanticHit> semantic_search(std::span<const float> query, size_t k,
                                           const SemanticFilters& filters = {},
                                           const Restriction* only = nullptr) const;

  // Removes every entry of the id and its index entry (its content record
  // stays until compaction); whether any entry was removed. An index failure
  // is reported before anything changes.
  Result<bool> semantic_delete(const MemoryId& id);
  // Deletes many ids: the outcome of deleting them one by one in order. Returns how many of them (counted once each) had
  // entries. When the index fails for an id, the ids before it are deleted,
  // it and the ids after it are not, and the failure is returned.
  Result<size_t> semantic_delete_many(std::span<const MemoryId> ids);
  // Drops every entry whose salience is below 0.3 and whose created_at is
  // before `cutoff`; returns how many. Their contents stay readable by id
  // until the next compaction.
  size_t semantic_prune_weak(int64_t cutoff);

  // The id's content, or nothing when it has no index entry.
  Result<std::optional<Bytes>> semantic_read_payload(const MemoryId& id) const;

  // Syncs the payload log, then replaces semantic_state.bin.
  Status semantic_save_state();

  // The owner's log position up to which the store holds every record (set
  // by the owner's checkpoints, kept by saves, cleared by a reset); none
  // when not known.
  const std::optional<WalPosition>& watermark() const { return state_.watermark; }
  // Whether the payload log agrees with the state loaded beside it: at least
  // as long as it was when the state was saved, and a sample of entries with
  // content read back at their recorded length. The first disagreement.
  Status semantic_check_payloads() const;
  // Whether an upsert of these values would leave the store as it is: the id
  // has one entry, with this vector and metadata, and its content reads back
  // as `payload` (no content when empty).
  bool semantic_holds(const MemoryId& id, std::span<const float> embedding, const MemoryMetadata& metadata,
                      ByteView payload) const;
  // Makes each entry keep the buffer `lookup` gives for its id when that
  // holds the same values (the owner's copy of the embedding), so a vector
  // read from the state file is not kept twice. Spread over the oneTBB pool:
  // `lookup` must be safe to call from several threads.
  void semantic_share_vectors(const std::function<const SharedEmbedding*(const MemoryId&)>& lookup);

  // Moves the salience of the id's first entry by delta, clamped to [0, 1];
  // whether the id is stored.
  bool semantic_adjust_salience(const MemoryId& id, float delta);

  // ---- The state's files and the change log (see the top of this file) ----

  // Where semantic_state.bin stands: the full file the store last read or
  // wrote and how far the owner's pieces beside it reach. None when the store
  // holds a state no file holds (opened empty, or reset).
  struct StateFiles {
    SemanticFileSum full;
    uint64_t delta_length = 0;  // bytes of the pieces the state holds
    uint64_t pieces = 0;
    bool operator==(const StateFiles&) const = default;
  };
  const std::optional<StateFiles>& state_files() const { return files_; }
  // Turns the change log on (it starts from the present state).
  void semantic_track_changes();

  // What the log holds, for the owner to choose between a piece and a full
  // file; read under a shared hold.
  struct ChangeLogState {
    bool complete = false;  // the changes start from the state the files hold
    uint64_t piece_bytes = 0;
  };
  ChangeLogState semantic_change_log_state() const;

  // The vectors that left the entries since the last take; `complete` false
  // when some left that the list does not name (a reset, an overflow).
  struct LeftTaken {
    std::vector<SemanticLeftVector> vectors;
    bool complete = true;
  };

  // A checkpoint's piece, taken under the owner's exclusive hold: syncs the
  // payload log, stamps the state with the watermark, and takes the changes
  // and the vectors that left since the last take (the log then starts from
  // the present state). Fails only when the payload log does.
  struct ChangesTaken {
    SemanticPiece piece;
    // The piece applies to the state the files hold: without that (or
    // without `files`) only a full file holds the present state.
    bool complete = false;
    std::optional<StateFiles> files;
    uint64_t files_epoch = 0;
    // Appended ids the store now holds once, with the vector it holds.
    std::vector<SemanticLeftVector> appended;
    LeftTaken left;
  };
  Result<ChangesTaken> semantic_take_changes(const WalPosition& watermark);

  // After the owner wrote: a piece (the delta file now reaches
  // `delta_length`), a full file, or nothing that the files can be trusted
  // to hold (the next save must be a full one). `files_epoch` is the one
  // taken with the changes: a save of the store's own since then wins.
  void semantic_piece_written(uint64_t files_epoch, uint64_t delta_length);
  void semantic_full_written(uint64_t files_epoch, const SemanticFileSum& full);
  void semantic_write_failed(uint64_t files_epoch);

  // ---- A full write streamed from the store (semantic_full_write.hpp) ----

  struct FullWriteBegun {
    SemanticStateShape shape;
    uint64_t files_epoch = 0;
    LeftTaken left;
  };
  // Under the owner's exclusive hold: syncs the payload log, stamps the state
  // with the watermark, starts the change log anew from the present state
  // (which the files hold once the write's file is in place), takes the
  // vectors that left since the last take, and from then on keeps what the
  // write needs to read the state as it stands now. Fails when the payload
  // log does or a write runs already.
  Result<FullWriteBegun> semantic_begin_full_write(const WalPosition& watermark);
  // Under a shared hold: `read` gets the state as the write began. Fails
  // once a reset replaced it.
  Status semantic_read_full_write(const std::function<void(const SemanticStateView&)>& read) const;
  // Under the exclusive hold: the write ends. Fails when its file must not
  // go in place: the store was reset or saved its state file whole since
  // the write began.
  Status semantic_end_full_write(uint64_t files_epoch);

  // Applies pieces read from the delta file, in order, to the state loaded
  // from the full file (each with its watermark, which the state takes).
  // Each piece is checked whole against the state before it is applied; the
  // first that does not fit ends the run. How many were applied, and why the
  // run ended early (empty when it did not).
  struct PieceToApply {
    ByteView payload;
    WalPosition watermark;
    uint64_t end = 0;  // the delta file's length up to the piece's end
  };
  struct PiecesApplied {
    size_t applied = 0;
    std::string stopped;
  };
  // With `file` (the mapping the payloads lie in), the pieces' vectors are
  // read where they lie, as the full file's are (semantic_take_mapped_files).
  PiecesApplied semantic_apply_pieces(std::span<const PieceToApply> pieces,
                                      const std::shared_ptr<ReadOnlyMapping>& file = nullptr);

  // The files a load left the state's vectors in, mapped (the full file and
  // the pieces' file), handed over once: the caller lets go of them
  // (ReadOnlyMapping::let_go_of_file) outside the store's hold, so that a
  // later save may replace them and their disk space is freed. Until then
  // they stay mapped; the vectors read the same either way.
  std::vector<std::shared_ptr<ReadOnlyMapping>> semantic_take_mapped_files() { return std::move(mapped_files_); }

  // Whether a training is due: none is out, and the store holds 64 entries
  // while untrained, or four times its last training's count, or one was
  // asked for. Never due while a refill runs.
  bool training_due() const;
  // Called, under the owner's lock, each time a training falls due (the
  // owner's trainer wakes up). Without one the store trains inline.
  void set_training_hook(std::function<void()> hook) { training_hook_ = std::move(hook); }
  // Asks for a training even if the store has not grown (compaction); the
  // hook is called.
  void semantic_request_training();
  // A copy of the entries to train on, or nothing when no training is due
  // (unless `forced`) or the store has fewer than 64 entries. A job begun
  // later makes an earlier one stale.
  std::optional<SemanticTrainingJob> semantic_begin_training(bool forced = false);
  // Under a shared hold, after the job's run(): notes the entries added since
  // the copy (or the last catch-up) for job.encode_caught_up() to encode
  // without the lock, so that the swap encodes only what came after. How many
  // were found; none for a stale job.
  size_t semantic_catch_up_training(SemanticTrainingJob& job) const;
  // Swaps in the job's index: the entries added since the copy (or its last
  // catch-up) are encoded now, those deleted since left out. Returns false (and changes nothing)
  // when the job is stale: the store was reset, or another job was begun.
  bool semantic_finish_training(SemanticTrainingJob&& job);
  // The three steps on the caller's thread, under whatever lock the caller
  // holds; whether an index was swapped in.
  bool semantic_train_now(bool forced = false);
  // While a refill runs (start-up, rebuild from the log) no training falls
  // due; its end says whether one is due now, so that the caller trains once.
  // The end also gives back the room the refill's growth left in the
  // entries' arrays (up to half of each, for as long as the store lives).
  void semantic_begin_refill() {
    refilling_ = true;
    restart_log(false);
  }
  bool semantic_end_refill();

  // Empties the store: no entries, a new untrained index, a new empty payload
  // log, no state file (until the next save). The data key stays.
  Status semantic_reset();
  // Rewrites the payload log with only the contents of ids still stored,
  // keeps the previous pair as semantic_payloads.dat.bak_<T> and
  // semantic_payloads.idx.bak_<T> (the newest three pairs are kept, older
  // ones deleted), and saves the state. Entries are not changed.
  Status semantic_compact();

 private:
  friend struct SemanticStoreTestPeer;
  friend Result<std::unique_ptr<SemanticStore>> semantic_open(const std::filesystem::path&, const SemanticOptions&);
  friend Result<std::unique_ptr<SemanticStore>> semantic_load(const std::filesystem::path&, const SemanticOptions&);

  SemanticStore(std::filesystem::path folder, const SemanticOptions& options, PayloadLog payloads,
                SemanticPersist state);

  std::filesystem::path path_of(std::string_view name) const { return folder_ / name; }
  Status check_dim(std::span<const float> embedding) const;
  // A failure while the store works on placeholder files after a failed
  // reset or compaction; nothing otherwise.
  Status check_available() const;
  // Syncs the payload file and stamps the state with `watermark` and the
  // payload file's length, as a snapshot of the state at `watermark` holds.
  Status stamp_watermark(const WalPosition& watermark);

  // Insert (replace false) and upsert (replace true).
  // `shared`, when given, holds the values of `embedding` and is kept as it is.
  Status put_entry(const MemoryId& id, std::span<const float> embedding, const SharedEmbedding* shared,
                   const MemoryMetadata& metadata, ByteView payload, bool replace);
  // Appends one entry and keeps the index in step.
  void append_entry(const MemoryId& id, std::span<const float> embedding, const SharedEmbedding* shared,
                    const MemoryMetadata& metadata);
  // Removes the entry at `position` in place: the last entry moves into it
  // (vector, id, metadata and code), so nothing is retrained. The caller
  // keeps first_position_ right for the removed id.
  void remove_position(size_t position);
  // The entries' and the index's part of the two above, which a piece
  // applies as the store made it.
  void push_entry(const MemoryId& id, SharedEmbedding vector, const MemoryMetadata& metadata);
  void swap_remove_entry(size_t position);
  // Files encoded vectors at the next positions (and logs their codes).
  void file_codes(const IVFPQEncoded& encoded);
  // Files one code at the next position in the list of `cell`.
  void file_code(ByteView code, uint32_t cell);
  // What a running full write keeps before the store changes position p,
  // or list `cell` (full_write_ below).
  void entry_changing(uint64_t p) {
    if (full_write_) full_write_->entry_changing(state_, p);
  }
  void list_changing(uint64_t cell) {
    if (full_write_) full_write_->list_changing(state_, cell);
  }

  // The change log (semantic_changes.cpp).
  bool recording() const { return tracking_ && !refilling_; }
  void log_change(SemanticChange&& change);
  void log_left(const MemoryId& id, const SharedEmbedding& vector);
  // The log starts anew from the present state; `complete`: the files hold it.
  void restart_log(bool complete);
  // A full file now holds the present state.
  void files_replaced(const SemanticFileSum& full);
  // Checks a decoded piece against the present state.
  Status piece_fits(const DecodedSemanticPiece& piece) const;
  // `vectors`: the appends' vectors, in order.
  void apply_piece(const DecodedSemanticPiece& piece, std::span<const SharedEmbedding> vectors,
                   const WalPosition& watermark);
  // Removes every entry of the id; how many there were.
  size_t remove_id(const MemoryId& id);
  // Calls the hook, or trains inline without one, when a training is due.
  void train_if_due();
  // Files the codes of the vectors a bulk upsert appended to a trained
  // index: those it brought (deferred_codes_) or, without them, new ones.
  void encode_deferred();
  // Marks the index's quantizers replaced: encoders taken before are stale.
  void index_replaced();
  void reindex_positions();
  // Brings scan_ up to the index after positions were appended, or lays it
  // out afresh after the index was replaced (`fresh`).
  void sync_scan_layout(bool fresh = false);
  // The n nearest positions for a search of k: exact cosine distances while
  // untrained, exact L2 distances of the index's best candidates once trained.
  std::vector<std::pair<uint64_t, float>> candidates(std::span<const float> query, size_t k, size_t n,
                                                     const Restriction* only) const;

  // Maintenance helpers (semantic_maintenance.cpp).
  Status compact_payloads_into(const std::filesystem::path& file, const std::filesystem::path& index) const;
  void prune_backups() const;

  std::filesystem::path folder_;
  uint64_t dim_;
  std::optional<DataKey> key_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<spdlog::logger> log_;
  PayloadLog payloads_;
  SemanticPersist state_;
  // The index's codes laid out per list for searching; kept in step with
  // every change of the index (see sync_scan_layout).
  IVFPQScanLayout scan_;
  // The first position of every stored id. Invariant: for each id in
  // state_.ids, the smallest position that holds it. Open addressing: a
  // node per id would cost twice its entry.
  boost::unordered_flat_map<MemoryId, size_t, MemoryIdHash> first_position_;
  // Set while the store is left on placeholder files by a failed reset or
  // compaction: payload reads and writes are refused until a reset or a
  // compaction succeeds.
  std::optional<std::string> unavailable_;
  // While semantic_upsert_many runs: vectors appended to a trained index wait
  // for one encoding pass at its end (or before the next removal).
  bool defer_codes_ = false;
  // While semantic_apply_upserts runs with codes from an encoder that is
  // still current: the codes of the appended vectors not yet filed, in
  // order (empty, or exactly as many as those vectors).
  IVFPQEncoded deferred_codes_;
  // The quantizers of the present index, copied the first time an encoder
  // asks for them (or by the training that made them); null while untrained
  // or not yet asked for.
  std::shared_ptr<const IVFPQIndex> quantizers_;
  // Moves on whenever the index's quantizers are replaced (training swap,
  // reset): an encoder of an older version is stale.
  uint64_t index_version_ = 0;
  // Entries appended while their id was already stored elsewhere; while 0,
  // first_position_ names every position of an id.
  size_t duplicates_ = 0;
  // Counts every change of the entries, so a training job finds whether
  // any happened since its copy.
  uint64_t changes_ = 0;
  // Moves on at every reset and every training begun: a job from an older
  // generation is stale.
  uint64_t generation_ = 0;
  bool job_out_ = false;
  bool training_requested_ = false;
  bool refilling_ = false;
  uint64_t trainings_begun_ = 0;
  std::function<void()> training_hook_;

  std::optional<StateFiles> files_;
  std::vector<std::shared_ptr<ReadOnlyMapping>> mapped_files_;  // see semantic_take_mapped_files
  // Moves on whenever the store itself replaces or removes its state file.
  uint64_t files_epoch_ = 0;
  bool tracking_ = false;
  SemanticChangeLog change_log_;
  uint64_t log_bytes_ = 0;   // the piece the log would make
  bool log_complete_ = false;
  uint64_t log_generation_ = 0;  // moves on at every restart of the log
  // Appends made before the log's restart whose codes are still to be filed
  // (a bulk upsert files them at its end): their codes are not logged.
  size_t codes_to_skip_ = 0;
  std::vector<SemanticLeftVector> left_;
  bool left_complete_ = true;
  // While a full write streams from the store: what it keeps of the state
  // as the write began.
  std::unique_ptr<SemanticWriteRecord> full_write_;
};

// Encodes a batch's vectors with the encoder's quantizers, spread over the
// oneTBB pool; needs no lock (it reads only the encoder and the items).
SemanticPreparedUpserts semantic_prepare_upserts(const SemanticEncoder& encoder,
                                                 std::span<const SemanticStore::BulkItem> items);

}  // namespace brain_core
