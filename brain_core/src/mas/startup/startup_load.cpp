// The start-up load: the front replay and, when asked, the tiers' rebuild of
// a new engine, with the work spread over every core.
//
// The engine is not shared yet, so nothing else runs beside it and the order
// in which the parts are filled is free; what each part holds at the end is
// what the record-by-record replays (replay.cpp, rebuild.cpp) leave in it:
//   1. one walk of the log (segments oldest first, then the live file) under
//      the wal lock copies every record out; the sealed payloads are then
//      opened and decoded side by side. A payload that does not open stops
//      the load at that record, as the walk would: the maps get the records
//      before it, and the tiers are left untouched (verify, then reset);
//   2. the maps take the records in log order, with the near-duplicate
//      signatures computed beforehand in parallel;
//   3. the episodic store, the semantic store, the graph and the archive are
//      reset and refilled each by its own task, side by side with the maps,
//      each walking the records in log order: the episodic vectors go into
//      the HNSW index together (a forget in the log flushes what came before
//      it), the semantic store takes every vector untrained and trains its
//      index once at the end, each file is written once at the end. The map and the
//      semantic store keep one buffer of each embedding between them. A tier
//      whose snapshot is usable (mas/checkpoint/checkpoint.hpp) is not reset: it takes
//      only the records after the snapshot's watermark, through replay_tail.
// The front replay runs once here, not again after the rebuild: replaying the
// same log over the maps it filled changes nothing a caller can see.
//
// A part whose snapshot is usable (mas/checkpoint/checkpoint.hpp) starts from it instead:
// the maps load theirs and take only the records after its watermark, the
// episodic store and the graph are not reset and take the records after
// theirs, and the archive is checked only for the records after both. Records
// that end before every part's start are walked for their positions, never
// copied or decoded.
//
// Phase times are logged at INFO at the end, and progress every few seconds
// while the load lasts.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <spdlog/spdlog.h>

#include "core/embedding_block.hpp"
#include "core/kv_index.hpp"
#include "core/log.hpp"
#include "core/phase_times.hpp"
#include "mas/checkpoint/checkpoint.hpp"
#include "mas/checkpoint/maps_snapshot.hpp"
#include "mas/checkpoint/word_snapshot.hpp"
#include "mas/engine.hpp"
#include "mas/snapshot/graph_snapshot.hpp"
#include "mas/startup/replay.hpp"
#include "mas/startup/snapshots_found.hpp"
#include "mas/text.hpp"
#include "mas/write/tier_copies.hpp"
#include "mas/write/word_upkeep.hpp"
#include "semantic/embedding_fit.hpp"
#include "wal/wal_position.hpp"
#include "wal/wal_reader.hpp"
#include "wal/wal_segments.hpp"

namespace brain_core {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Progress is reported when this long has passed since the last report.
constexpr auto kProgressEvery = std::chrono::seconds(5);

// One log record as the load keeps it.
struct LoadedRecord {
  WalHeader header;
  WalPosition end;  // just past the record
  Bytes raw;  // the payload as it lies in the file; freed once decoded
  MasWalPayloadV2 payload;
  uint32_t op = 0;  // the effective operation
  // The embedding as logged (for the maps) and fitted to the engine's
  // dimension (for the tiers): one buffer, shared by the map and the
  // semantic store, unless the logged one has another length.
  SharedEmbedding logged;
  SharedEmbedding fitted;
  bool personal = false;
  // Before every part's start (snapshots cover it): walked for its position,
  // never copied or decoded (op stays 0).
  bool walked_only = false;

  bool puts() const { return op == static_cast<uint32_t>(WalOp::kStore) || op == static_cast<uint32_t>(WalOp::kUpdate); }
  bool forgets() const { return op == static_cast<uint32_t>(WalOp::kForget); }
  std::span<const float> tier_embedding() const { return fitted.span(); }
};

// Counters of the work done so far, reported every few seconds.
class LoadProgress {
 public:
  explicit LoadProgress(std::shared_ptr<spdlog::logger> log) : log_(std::move(log)), last_(SteadyClock::now()) {}

  std::atomic<size_t> read{0}, maps{0}, episodic{0}, semantic{0};
  size_t records = 0, vectors = 0;  // totals, set once the log is read

  void tick() {
    const auto now = SteadyClock::now();
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || now - last_ < kProgressEvery) return;
    last_ = now;
    if (records == 0) {
      log_->info("MAS start-up: {} log records read so far", read.load());
      return;
    }
    log_->info("MAS start-up: {} of {} records in the maps, {} of {} vectors in the episodic index, {} of {} in the "
               "semantic store",
               maps.load(), records, episodic.load(), vectors, semantic.load(), vectors);
  }

 private:
  std::shared_ptr<spdlog::logger> log_;
  std::mutex mu_;
  SteadyClock::time_point last_;
};

struct LogRead {
  std::vector<LoadedRecord> records;  // every record from `start` to the first stop
  std::optional<std::string> error;   // why the log did not read to its end
  double walk_ms = 0, decode_ms = 0;
  bool positions = true;  // every record's end is known
  // Where the walk began: a record boundary (the log's start, or where the
  // earliest snapshot ends); the records before it were not read.
  WalPosition start;
};

// The segment number of each file a walk reads; the live file carries the
// number it will take when it rotates.
Result<std::unordered_map<std::string, uint64_t>> segment_numbers(const WriteAheadLog& log) {
  auto segments = wal_list_segments(log.path());
  if (!segments) return fail(segments.error());
  std::unordered_map<std::string, uint64_t> out;
  for (const WalSegment& s : *segments) out.emplace(s.path.string(), s.number);
  out.emplace(log.path().string(), segments->empty() ? 1 : segments->back().number + 1);
  return out;
}

// Records that end at or before `decode_after` are only walked.
LogRead read_log(MasEngine& engine, LoadProgress& progress, const WalPosition& decode_after) {
  LogRead out;
  auto log = engine.wal.lock();
  auto t0 = SteadyClock::now();
  // Listed before the walk: a segment that appeared during it would only
  // leave its records without a number, and nothing rotates meanwhile.
  auto numbers = segment_numbers(**log);
  auto keep = [&](const WalRecordView& rec) {
    LoadedRecord r;
    r.header = rec.header;
    auto it = numbers ? numbers->find(rec.file.string()) : decltype(numbers->end()){};
    if (numbers && it != numbers->end()) {
      r.end = WalPosition{it->second, rec.end};
      r.walked_only = r.end <= decode_after;
    } else {
      out.positions = false;
    }
    if (!r.walked_only) r.raw.assign(rec.payload.begin(), rec.payload.end());
    out.records.push_back(std::move(r));
    progress.read.fetch_add(1, std::memory_order_relaxed);
    progress.tick();
  };
  // The log before the earliest snapshot's end is not read at all, unless no
  // record starts there (a snapshot that is not of this log): then the whole
  // log is walked, and the snapshots are judged by its records.
  WalStatus walked;
  bool from_start = true;
  if (WalPosition{} < decode_after) {
    WalWalkFrom from = wal_walk_from(**log, decode_after, keep);
    if (!from.not_a_boundary) {
      walked = std::move(from.status);
      out.start = decode_after;
      from_start = false;
    }
  }
  if (from_start) walked = wal_walk(**log, WalWalk::kEveryRecordSealed, keep);
  out.walk_ms = millis_since(t0);
  t0 = SteadyClock::now();
  const WriteAheadLog& wal = **log;
  const BrainConfig& config = engine.config;
  // The first record, in log order, whose payload does not open.
  std::mutex closed_mu;
  std::optional<std::pair<size_t, std::string>> closed;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, out.records.size(), 64), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      LoadedRecord& rec = out.records[i];
      if (rec.walked_only) continue;
      if (wal.sealed()) {
        auto plain = wal_open_payload(wal, rec.raw);
        if (!plain.ok()) {
          std::lock_guard lock(closed_mu);
          if (!closed || i < closed->first) closed.emplace(i, plain.error().text());
          continue;
        }
        rec.raw = std::move(plain).value();
      }
      rec.payload = decode_mas_wal_payload(rec.raw, rec.header.op);
      rec.raw = Bytes();
      rec.op = mas_wal_effective_op(rec.payload, rec.header.op);
      if (!rec.puts()) continue;
      rec.personal = is_personal_data(config, rec.payload.tags);
    }
  });
  // The embeddings' lasting buffers are made in a pass of their own, one
  // block for each run of records: made beside the payloads' passing copies,
  // they would leave the pages they share with them pinned once the load
  // frees those.
  auto lasting_floats = [&](const LoadedRecord& rec) -> size_t {
    const size_t n = rec.puts() ? rec.payload.embedding.size() : 0;
    return n == 0 || n == config.embedding_dim ? n : n + config.embedding_dim;
  };
  tbb::parallel_for(tbb::blocked_range<size_t>(0, out.records.size(), 64), [&](const tbb::blocked_range<size_t>& r) {
    size_t floats = 0;
    for (size_t i = r.begin(); i != r.end(); ++i) floats += lasting_floats(out.records[i]);
    EmbeddingBlock block(floats);
    for (size_t i = r.begin(); i != r.end(); ++i) {
      LoadedRecord& rec = out.records[i];
      std::vector<float>& embedding = rec.payload.embedding;
      if (!rec.puts() || embedding.empty()) continue;
      rec.logged = block.make(embedding);
      rec.fitted = embedding.size() == config.embedding_dim
                       ? rec.logged
                       : block.make(resize_embedding(embedding, config.embedding_dim));
      std::vector<float>().swap(embedding);
    }
  });
  out.decode_ms = millis_since(t0);
  if (closed) {
    wal_forget_verification(**log);
    out.records.resize(closed->first);
    out.error = closed->second;
  } else if (!walked.ok()) {
    out.error = walked.error().text();
  }
  return out;
}

// Each id's last logged embedding up to `w` among the records read (none
// after a forget).
using LoggedEmbeddings = boost::unordered_flat_map<MemoryId, const SharedEmbedding*, MemoryIdHash>;
LoggedEmbeddings last_logged_embeddings(const std::vector<LoadedRecord>& records, const WalPosition& w) {
  LoggedEmbeddings held;
  for (const LoadedRecord& rec : records) {
    if (w < rec.end) break;
    if (rec.forgets()) held.erase(rec.header.memory_id);
    if (rec.puts() && !rec.logged.empty()) held.insert_or_assign(rec.header.memory_id, &rec.logged);
  }
  return held;
}

// The last embedding each of `ids` was logged with by the records that end
// at or before `before`, read from the log's start (a start reads the log
// only from the earliest snapshot's watermark on): only those ids' records
// are opened and decoded. Empty when the log does not list or read; an id
// whose record does not open is left out (its snapshot is then refused).
std::unordered_map<MemoryId, SharedEmbedding, MemoryIdHash> embeddings_logged_before(
    MasEngine& engine, const std::unordered_set<MemoryId, MemoryIdHash>& ids, const WalPosition& before) {
  std::unordered_map<MemoryId, SharedEmbedding, MemoryIdHash> out;
  auto log = engine.wal.lock();
  auto numbers = segment_numbers(**log);
  if (!numbers) return out;
  bool unopened = false;
  (void)wal_walk(**log, WalWalk::kEveryRecordSealed, [&](const WalRecordView& rec) {
    if (!ids.contains(rec.header.memory_id)) return;
    auto segment = numbers->find(rec.file.string());
    if (segment == numbers->end() || before < WalPosition{segment->second, rec.end}) return;
    auto plain = wal_open_payload(**log, rec.payload);
    if (!plain.ok()) {
      unopened = true;
      out.erase(rec.header.memory_id);
      return;
    }
    MasWalPayloadV2 payload = decode_mas_wal_payload(*plain, rec.header.op);
    const uint32_t op = mas_wal_effective_op(payload, rec.header.op);
    if (op == static_cast<uint32_t>(WalOp::kForget)) {
      out.erase(rec.header.memory_id);
    } else if ((op == static_cast<uint32_t>(WalOp::kStore) || op == static_cast<uint32_t>(WalOp::kUpdate)) &&
               !payload.embedding.empty()) {
      out.insert_or_assign(rec.header.memory_id, SharedEmbedding(payload.embedding));
    }
  });
  // The walk took every file for verified; one record did not open.
  if (unopened) wal_forget_verification(**log);
  return out;
}

// The front replay over the records, in log order; with a snapshot, the
// snapshot and then the records after its watermark. With `changed`, the ids
// whose records the records after `note_after` changed go there.
double fill_maps(MasEngine& engine, std::vector<LoadedRecord>& records, bool keep_payloads, LoadProgress& progress,
                 MapsSnapshotFile* snapshot, const WalPosition& note_after, std::vector<MemoryId>* changed) {
  const auto t0 = SteadyClock::now();
  const WalPosition after = snapshot ? snapshot->watermark() : WalPosition{};
  size_t permutations = 0, rows = 0, bands = 0;
  {
    auto dedup = engine.dedup.lock();
    permutations = dedup->num_perm();
    rows = dedup->rows_per_band();
    bands = dedup->num_bands();
  }
  // Only the band hashes are kept, in one block: the signatures themselves
  // are made in one buffer per thread.
  std::vector<uint64_t> band_hashes(records.size() * bands);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, records.size(), 64), [&](const tbb::blocked_range<size_t>& r) {
    thread_local MinHashSignature signature;
    for (size_t i = r.begin(); i != r.end(); ++i) {
      const LoadedRecord& rec = records[i];
      if (rec.puts() && !rec.payload.content.empty() && (!snapshot || after < rec.end)) {
        minhash_signature_into(permutations, bytes_to_text(rec.payload.content), signature);
        dedup_band_hashes(rows, signature, std::span<uint64_t>(band_hashes).subspan(i * bands, bands));
      }
    }
  });
  MapsReplay maps(engine);
  if (snapshot) {
    // The embeddings decoded for the tiers (each id's last one up to the
    // watermark) serve the map too, as they do in a whole replay.
    const LoggedEmbeddings held = last_logged_embeddings(records, after);
    const RememberKey remember_key = [&](std::string_view key, const MemoryId& id, int64_t expires_at,
                                         const std::optional<std::string>& user) {
      maps.remember_key(key, id, expires_at, user);
    };
    maps_snapshot_load(engine, *snapshot, remember_key, [&](const MemoryId& id) -> const SharedEmbedding* {
      auto it = held.find(id);
      return it == held.end() ? nullptr : it->second;
    });
  }
  bool noting = false;
  for (size_t i = 0; i < records.size(); ++i) {
    LoadedRecord& rec = records[i];
    if (snapshot && rec.end <= after) continue;
    if (changed != nullptr && !noting && note_after < rec.end) {
      maps.note_changed_ids();
      noting = true;
    }
    // The tiers read the payloads at the same time: the maps take copies then.
    MasWalPayloadV2 payload = keep_payloads ? rec.payload : std::move(rec.payload);
    if (rec.puts()) {
      const std::span<const uint64_t> hashes =
          payload.content.empty() ? std::span<const uint64_t>() : std::span<const uint64_t>(band_hashes).subspan(i * bands, bands);
      maps.put_signed_memory(rec.header, std::move(payload), hashes, &rec.logged);
    } else if (rec.forgets()) {
      maps.forget_memory(rec.header, std::move(payload));
    }
    progress.maps.fetch_add(1, std::memory_order_relaxed);
    progress.tick();
  }
  maps.finish();
  if (changed != nullptr) *changed = maps.take_changed_ids();
  return millis_since(t0);
}

// The episodic store refilled from the records: runs of stores go in
// together, a forget flushes the run before it.
double fill_episodic(MasEngine& engine, const std::vector<LoadedRecord>& records, LoadProgress& progress) {
  const auto t0 = SteadyClock::now();
  const BrainConfig& config = engine.config;
  auto episodic = engine.episodic.lock();
  episodic_begin_refill(*episodic);
  std::vector<EpisodicBulkItem> run;
  auto flush = [&] {
    (void)episodic_insert_many(*episodic, run, [&] {
      progress.episodic.fetch_add(1, std::memory_order_relaxed);
      progress.tick();
    });
    run.clear();
  };
  for (const LoadedRecord& rec : records) {
    if (rec.forgets()) {
      flush();
      (void)episodic_remove(*episodic, rec.header.memory_id);
      continue;
    }
    const std::span<const float> embedding = rec.tier_embedding();
    if (!rec.puts() || embedding.empty() || embedding.size() != config.embedding_dim) continue;
    const ByteView content = tier_content(config, ContentTier::kEpisodic, rec.personal, rec.payload.content);
    // The index keeps the buffer the embeddings map keeps.
    run.push_back(EpisodicBulkItem{rec.header.memory_id, rec.header.importance_copy, embedding, content, rec.fitted});
  }
  flush();
  (void)episodic_end_refill(*episodic);
  return millis_since(t0);
}

// How a tier takes the log's records after its snapshot's watermark.
struct TailTier {
  // When set, whether the tier already holds exactly what the put would
  // leave in it: the put is passed over (the snapshot may hold records past
  // its watermark). Unset, every put is applied.
  std::function<bool(const LoadedRecord&)> holds;
  // Takes a run of puts, in log order (a later put of an id replaces an
  // earlier one, as in a replay).
  std::function<void(const std::vector<const LoadedRecord*>&)> put_run;
  // A forget; runs before it are already in.
  std::function<void(const MemoryId&)> forget;
  // Runs are cut at this many puts (0: never), so progress shows.
  size_t max_run = 0;
};

// The records after `watermark`, in log order, as runs of the puts that reach
// a tier (a tier vector of `dim` values) broken by the forgets of ids in
// the run.
void replay_tail(const std::vector<LoadedRecord>& records, const WalPosition& watermark, uint64_t dim,
                 const TailTier& tier) {
  std::vector<const LoadedRecord*> run;
  std::unordered_set<MemoryId, MemoryIdHash> in_run;
  auto flush = [&] {
    if (!run.empty()) tier.put_run(run);
    run.clear();
    in_run.clear();
  };
  for (const LoadedRecord& rec : records) {
    if (rec.end <= watermark) continue;
    const MemoryId& id = rec.header.memory_id;
    if (rec.forgets()) {
      if (in_run.contains(id)) flush();
      tier.forget(id);
      continue;
    }
    const std::span<const float> embedding = rec.tier_embedding();
    if (!rec.puts() || embedding.empty() || embedding.size() != dim) continue;
    if (!in_run.contains(id) && tier.holds && tier.holds(rec)) continue;
    in_run.insert(id);
    run.push_back(&rec);
    if (tier.max_run != 0 && run.size() >= tier.max_run) flush();
  }
  flush();
}

// The records after the episodic snapshot's watermark, applied over the
// snapshot as a replay applies them, but for the writes: a forget removes the
// memory from the store at once (a forget of a memory it lacks changes
// nothing), and the memories the tail puts go to the engine's episodic tail,
// each once, in the order of its last put, for its writer
// (mas/state/episodic_tail.hpp) to put in the store once the engine answers.
// A put of a memory the store holds (its snapshot may hold records past the
// watermark) leaves the held copy until the writer replaces it. A payload too
// long for a slot is left out, as every replay leaves it out.
double defer_episodic_tail(MasEngine& engine, const std::vector<LoadedRecord>& records, const WalPosition& watermark) {
  const auto t0 = SteadyClock::now();
  const BrainConfig& config = engine.config;
  // In log order; an entry whose memory was put again later or forgotten is
  // emptied and left out at the end.
  std::vector<EpisodicTailVector> tail;
  boost::unordered_flat_map<MemoryId, size_t, MemoryIdHash> at;
  auto drop = [&](const MemoryId& id) {
    if (auto it = at.find(id); it != at.end()) {
      tail[it->second].vector = SharedEmbedding();
      at.erase(it);
    }
  };
  auto episodic = engine.episodic.lock();
  episodic_begin_batch(*episodic);
  TailTier tier;
  tier.put_run = [&](const std::vector<const LoadedRecord*>& run) {
    for (const LoadedRecord* rec : run) {
      const ByteView content = tier_content(config, ContentTier::kEpisodic, rec->personal, rec->payload.content);
      const MemoryId& id = rec->header.memory_id;
      drop(id);
      if (!episodic_takes(*episodic, rec->fitted.size(), content.size())) continue;
      at.emplace(id, tail.size());
      tail.push_back(EpisodicTailVector{id, rec->fitted, rec->header.importance_copy, rec->payload.content, rec->personal});
    }
  };
  tier.forget = [&](const MemoryId& id) {
    drop(id);
    if (episodic->contains(id)) (void)episodic_remove(*episodic, id);
  };
  replay_tail(records, watermark, config.embedding_dim, tier);
  (void)episodic_end_batch(*episodic);
  episodic.unlock();
  std::erase_if(tail, [](const EpisodicTailVector& v) { return v.vector.empty(); });
  *engine.episodic_tail.lock() = std::make_shared<const EpisodicTailVectors>(std::move(tail));
  return millis_since(t0);
}

// The semantic entry a put record leaves.
SemanticStore::BulkItem semantic_item_of(const BrainConfig& config, const LoadedRecord& rec) {
  const ByteView content = tier_content(config, ContentTier::kSemantic, rec.personal, rec.payload.content);
  return SemanticStore::BulkItem{rec.header.memory_id, rec.fitted, semantic_metadata_of(rec.header, content.size()),
                                 content};
}

// The records after the semantic snapshot's watermark, applied over it as a
// replay applies them: a put upserts (an update re-puts an id with another
// vector), unless the store already holds exactly what it would leave; a
// forget deletes. The index is not retrained here: a training that the tail
// makes due is handed to the trainer, as a live upsert's is. The snapshot's
// entries are checked against the maps once both are filled
// (mas_align_tiers_with_maps).
double fill_semantic_tail(MasEngine& engine, const std::vector<LoadedRecord>& records, const WalPosition& watermark,
                          LoadProgress& progress) {
  const auto t0 = SteadyClock::now();
  const BrainConfig& config = engine.config;
  auto semantic = engine.semantic.lock();
  SemanticStore& store = **semantic;
  TailTier tier;
  tier.max_run = 4096;
  tier.holds = [&](const LoadedRecord& rec) {
    const SemanticStore::BulkItem item = semantic_item_of(config, rec);
    return store.semantic_holds(item.id, item.embedding.span(), item.metadata, item.payload);
  };
  tier.put_run = [&](const std::vector<const LoadedRecord*>& run) {
    std::vector<SemanticStore::BulkItem> items;
    items.reserve(run.size());
    for (const LoadedRecord* rec : run) items.push_back(semantic_item_of(config, *rec));
    (void)store.semantic_upsert_many(items);
    progress.semantic.fetch_add(items.size(), std::memory_order_relaxed);
    progress.tick();
  };
  tier.forget = [&](const MemoryId& id) { (void)store.semantic_delete(id); };
  replay_tail(records, watermark, config.embedding_dim, tier);
  return millis_since(t0);
}

// Where the semantic state was read from its file (a snapshot's, or the
// file kept as it is): each vector takes the embeddings map's buffer of the
// same values instead of the copy read from the file, so a restart still
// holds each vector once. The episodic index does the same once the engine
// answers (mas_share_start_vectors).
void share_semantic_vectors_with_maps(MasEngine& engine, const HeldEmbeddings& held) {
  (*engine.semantic.lock())->semantic_share_vectors([&](const MemoryId& id) -> const SharedEmbedding* {
    auto it = held.find(id);
    return it == held.end() ? nullptr : &it->second;
  });
}

double fill_semantic(MasEngine& engine, const std::vector<LoadedRecord>& records, LoadProgress& progress) {
  const auto t0 = SteadyClock::now();
  const BrainConfig& config = engine.config;
  auto semantic = engine.semantic.lock();
  (*semantic)->semantic_begin_refill();
  std::vector<SemanticStore::BulkItem> run;
  auto flush = [&] {
    (void)(*semantic)->semantic_upsert_many(run);
    progress.semantic.fetch_add(run.size(), std::memory_order_relaxed);
    progress.tick();
    run.clear();
  };
  for (const LoadedRecord& rec : records) {
    if (rec.forgets()) {
      flush();
      (void)(*semantic)->semantic_delete(rec.header.memory_id);
      continue;
    }
    const std::span<const float> embedding = rec.tier_embedding();
    if (!rec.puts() || embedding.empty() || embedding.size() != config.embedding_dim) continue;
    run.push_back(semantic_item_of(config, rec));
    // Runs are bounded so progress shows.
    if (run.size() == 4096) flush();
  }
  flush();
  // The index is trained once, over what the whole log leaves (the engine is
  // not shared yet, so holding the lock meanwhile keeps nobody waiting).
  // Not saved here: a tier refilled from the whole log has no mark, so the
  // start-up's checkpoint writes its state file (checkpoint_at_start).
  if ((*semantic)->semantic_end_refill()) (void)(*semantic)->semantic_train_now();
  return millis_since(t0);
}

// The graph refilled from the records, or, when it was kept (`kept_at`, its
// mark's watermark), the records after the mark applied over it: an
// association whose edge the kept graph already holds was applied before the
// restart (mas/snapshot/graph_snapshot.hpp).
double fill_graph(MasEngine& engine, const std::vector<LoadedRecord>& records,
                  const std::optional<WalPosition>& kept_at) {
  const auto t0 = SteadyClock::now();
  auto graph = engine.graph.lock();
  auto holds = [&](const MemoryId& from, const MemoryId& to, EdgeType type, float strength) {
    auto edges = (*graph)->edges_view(from);
    return edges.ok() && std::any_of((*edges)->begin(), (*edges)->end(), [&](const GraphEdge& e) {
             return e.target == to && e.edge_type == type && e.strength == strength;
           });
  };
  for (const LoadedRecord& rec : records) {
    if (kept_at && rec.end <= *kept_at) continue;
    if (rec.puts()) {
      (*graph)->ensure_node(rec.header.memory_id);
    } else if (rec.forgets()) {
      (void)(*graph)->graph_remove_node(rec.header.memory_id);
    } else if (rec.op == static_cast<uint32_t>(WalOp::kAssociate)) {
      if (auto link = wal_link_of(rec.header, rec.payload)) {
        if (!kept_at || !holds(link->from, link->to, link->type, link->strength)) {
          (void)(*graph)->add_edge(link->from, link->to, link->type, link->strength);
        }
        if (!kept_at || !holds(link->to, link->from, link->type, link->strength)) {
          (void)(*graph)->add_edge(link->to, link->from, link->type, link->strength);
        }
      }
    }
  }
  (void)(*graph)->graph_flush();
  return millis_since(t0);
}

// With `after`, only the records after it: a checkpoint at that watermark
// waited for every durable write (the archive's among them) and forget
// logged before it, so the archive holds what the records up to it leave.
double fill_archive(MasEngine& engine, const std::vector<LoadedRecord>& records, const std::optional<WalPosition>& after) {
  const auto t0 = SteadyClock::now();
  ArchiveCandidates candidates;
  for (const LoadedRecord& rec : records) {
    if (after && rec.end <= *after) continue;
    if (rec.puts()) {
      candidates.insert_or_assign(rec.header.memory_id, archived_memory_of(rec.header, rec.payload, rec.personal));
    } else if (rec.forgets()) {
      (void)(*engine.archive.lock())->archive_delete(rec.header.memory_id);
      candidates.erase(rec.header.memory_id);
    }
  }
  archive_missing(engine, std::move(candidates));
  return millis_since(t0);
}

// Empties the tiers the rebuild refills (the episodic and semantic stores
// and the graph unless their snapshots are used); the first failure, as the
// rebuild reports it.
Status reset_tiers(MasEngine& engine, bool episodic, bool semantic, bool graph) {
  if (episodic) {
    if (auto s = mas_forget_snapshots(engine); !s) return fail("episodic reset failed: " + s.error());
    if (auto s = episodic_reset(*engine.episodic.lock()); !s) return fail("episodic reset failed: " + s.error());
  }
  if (semantic) {
    if (auto s = (*engine.semantic.lock())->semantic_reset(); !s) return fail("semantic reset failed: " + s.error());
  }
  if (graph) {
    if (auto s = graph_snapshot_forget(engine.config.episodic_path / std::filesystem::path("graph")); !s) {
      return fail("graph reset failed: " + s.error());
    }
    if (auto s = (*engine.graph.lock())->graph_reset(); !s) return fail("graph reset failed: " + s.error());
  }
  return {};
}

// The earliest of the parts' starts (none: the log's start).
WalPosition earliest_start(const std::vector<std::optional<WalPosition>>& starts) {
  std::optional<WalPosition> out;
  for (const auto& s : starts) {
    const WalPosition p = s.value_or(WalPosition{});
    if (!out || p < *out) out = p;
  }
  return out.value_or(WalPosition{});
}

// The watermark of a tier's snapshot when the log read agrees with it: a
// record ends there (the snapshot was taken of this log, which the repair
// did not cut short of it). Otherwise why not.
Result<WalPosition> usable_watermark(const TierSnapshotUse& use, const LogRead& read) {
  if (!use.watermark) return fail(use.refused);
  if (!read.positions) return fail("the log's segments could not be listed");
  const std::vector<LoadedRecord>& records = read.records;
  const WalPosition w = *use.watermark;
  if (w == WalPosition{} || w == read.start) return w;
  const bool boundary = std::any_of(records.begin(), records.end(), [&](const LoadedRecord& r) { return r.end == w; });
  if (!boundary) {
    const std::string from = use.watermark_from.empty() ? "" : ", of " + use.watermark_from;
    return fail("its watermark (" + to_string(w) + from + ") is not the end of a record of the log");
  }
  return w;
}

// The tiers' snapshots as installed, less the episodic one when the store
// evicts (a snapshot cannot follow an evicting store).
StartupSnapshots snapshots_to_try(MasEngine& engine, const StartupSnapshots& installed) {
  StartupSnapshots out = installed;
  if (out.episodic.watermark && engine.episodic.lock()->evicts_when_full()) {
    out.episodic = TierSnapshotUse{std::nullopt, std::string(kEvictingStoreRefused)};
  }
  return out;
}

// The start-up load's steps, in the order `run` takes them, and the state
// each hands to the next.
class StartupLoad {
 public:
  StartupLoad(MasEngine& engine, const StartupSnapshots& installed)
      : engine_(engine),
        log_(module_logger("brain_core::mas")),
        snapshots_(snapshots_to_try(engine, installed)),
        t0_(SteadyClock::now()),
        progress_(log_) {}

  void run(const std::function<bool()>& rebuild_wanted) {
    read_log_after_maps_snapshot();
    choose_maps_snapshot();
    read_walked_records_again();
    choose_word_index();
    count_totals();
    choose_tier_snapshots(rebuild_wanted());
    const auto t_fill = SteadyClock::now();
    fill_maps_and_tiers();
    release_write_buffers();
    fill_ms_ = millis_since(t_fill);
    log_summary();
    checkpoint_at_start();
  }

 private:
  std::vector<LoadedRecord>& records() { return read_.records; }

  // Records after this many of them (those that end past `w`).
  size_t records_after(const WalPosition& w) {
    return static_cast<size_t>(
        std::count_if(records().begin(), records().end(), [&](const LoadedRecord& r) { return w < r.end; }));
  }

  // Where the log must be read from for parts that start at these
  // positions: records that end before every part's start are not read (the
  // tiers' starts count only with recover_from_wal, which refills them).
  WalPosition first_needed(const std::optional<WalPosition>& maps, const std::optional<WalPosition>& episodic,
                           const std::optional<WalPosition>& semantic, const std::optional<WalPosition>& graph) const {
    std::vector<std::optional<WalPosition>> out = {maps};
    if (engine_.config.recover_from_wal) out.insert(out.end(), {episodic, semantic, graph});
    return earliest_start(out);
  }

  // The maps' snapshot as opened beside the stores (opened here when it was
  // not), then the log from the earliest part's start, the snapshot's
  // watermark among them.
  void read_log_after_maps_snapshot() {
    MapsSnapshotOpened opened;
    if (snapshots_.maps) {
      opened = std::move(*snapshots_.maps);
      snapshots_.maps.reset();
    } else {
      const auto t_open = SteadyClock::now();
      opened.file = maps_snapshot_open(engine_.config, *engine_.dedup.lock());
      opened.ms = millis_since(t_open);
    }
    maps_open_ms_ = opened.ms;
    if (opened.file && !opened.file->made_for(*engine_.dedup.lock())) {
      opened.file = fail("the near-duplicate index's shape changed");
    }
    if (opened.file) {
      maps_use_.watermark = opened.file->watermark();
      maps_snapshot_.emplace(std::move(*opened.file));
    } else {
      maps_use_ = TierSnapshotUse{std::nullopt, opened.file.error()};
    }
    decode_after_ = first_needed(maps_use_.watermark, snapshots_.episodic.watermark, snapshots_.semantic.watermark,
                                 snapshots_.graph.watermark);
    read_ = read_log(engine_, progress_, decode_after_);
  }

  // The maps' snapshot is used when the log has a record ending at its
  // watermark and its named vectors resolve; otherwise it is dropped, and
  // removed from disk so that no checkpoint folds onto it.
  void choose_maps_snapshot() {
    if (maps_snapshot_) {
      auto w = usable_watermark(maps_use_, read_);
      if (w) {
        if (auto resolved = resolve_maps_snapshot(*w); !resolved) w = fail(resolved.error());
      }
      if (w) {
        maps_tail_ = records_after(*w);
        log_->info("MAS start-up: maps snapshot at {} used ({} records and {} pieces, checked in {:.0f} ms); {} log "
                   "records after it are replayed",
                   to_string(*w), maps_snapshot_->record_count(), maps_snapshot_->pieces(), maps_open_ms_, maps_tail_);
      } else {
        maps_snapshot_.reset();
        maps_use_.refused = w.error();
      }
    }
    // Said unless the log is empty (a walk that began past its start passed
    // records by).
    if (!maps_snapshot_ && (!records().empty() || WalPosition{} < read_.start)) {
      log_->warn("MAS start-up: maps snapshot not used ({}); the maps are replayed from the whole log",
                 maps_use_.refused);
    }
    if (!maps_snapshot_ && maps_use_.refused != "snapshot mark missing") {
      if (auto s = maps_snapshot_forget(engine_.config); !s) {
        log_->warn("MAS start-up: maps snapshot not removed: {}", s.error());
      }
    }
  }

  // The snapshot's named vectors resolved against the semantic state as it
  // was loaded (nothing has changed the store yet), or against the log read
  // up to `w` (a semantic state that stands before the maps' watermark); an
  // id that the log after `w` forgets or puts again with a vector needs none.
  Status resolve_maps_snapshot(const WalPosition& w) {
    const NamedVectors semantic = [&] {
      auto store = engine_.semantic.lock();
      return named_vectors_of((*store)->state().ids, (*store)->state().vectors);
    }();
    std::unordered_set<MemoryId, MemoryIdHash> replaced;
    for (const LoadedRecord& r : records()) {
      if (w < r.end && (r.forgets() || (r.puts() && !r.logged.empty()))) replaced.insert(r.header.memory_id);
    }
    const LoggedEmbeddings logged = last_logged_embeddings(records(), w);
    auto replaced_after = [&](const MemoryId& id) { return replaced.contains(id); };
    auto logged_up_to_w = [&](const MemoryId& id) -> const SharedEmbedding* {
      auto it = logged.find(id);
      return it == logged.end() ? nullptr : it->second;
    };
    std::vector<MemoryId> unresolved;
    Status resolved = maps_snapshot_resolve(*maps_snapshot_, semantic, replaced_after, logged_up_to_w, &unresolved);
    if (resolved || unresolved.empty() || !(WalPosition{} < read_.start)) return resolved;
    // A checkpoint that saved the semantic state after a prune of vectors
    // the maps name there, and did not reach its maps' mark (a crash in
    // between), leaves them only in the log before where it was read: their
    // records alone are read, rather than the whole log replayed.
    const auto t0 = SteadyClock::now();
    const auto before = embeddings_logged_before(
        engine_, std::unordered_set<MemoryId, MemoryIdHash>(unresolved.begin(), unresolved.end()), read_.start);
    resolved = maps_snapshot_resolve(*maps_snapshot_, semantic, replaced_after, [&](const MemoryId& id) {
      if (const SharedEmbedding* e = logged_up_to_w(id)) return e;
      auto it = before.find(id);
      return it == before.end() ? nullptr : &it->second;
    });
    if (resolved) {
      log_->info("MAS start-up: {} embeddings the maps snapshot names in {}, which no longer holds them, read from "
                 "the log before {} in {:.0f} ms",
                 unresolved.size(), kSemanticStateFile, to_string(read_.start), millis_since(t0));
    }
    return resolved;
  }

  // A snapshot refused once the log was read leaves its part to be filled
  // from records that were only walked: they are read again, decoded.
  void read_walked_records_again() {
    auto usable = [&](const TierSnapshotUse& use) -> std::optional<WalPosition> {
      auto w = usable_watermark(use, read_);
      return w ? std::optional<WalPosition>(*w) : std::nullopt;
    };
    const WalPosition needed = first_needed(maps_snapshot_ ? maps_use_.watermark : std::nullopt,
                                            usable(snapshots_.episodic), usable(snapshots_.semantic),
                                            usable(snapshots_.graph));
    if (needed < decode_after_) read_ = read_log(engine_, progress_, needed);
  }

  // The saved word index is used when it stands at a record's end no
  // earlier than the maps start (the log after it is then decoded): the
  // ids the maps' replay changes after it get their entries again.
  void choose_word_index() {
    if (snapshots_.words) {
      words_opened_ = std::move(*snapshots_.words);
      snapshots_.words.reset();
    } else {
      words_opened_ = word_snapshot_open(engine_.config);
    }
    WordSnapshotOpened& opened = words_opened_;
    if (!opened.index) return;
    const std::string cut = opened.cut.empty() ? "" : " (" + opened.cut + ")";
    auto w = usable_watermark(TierSnapshotUse{opened.chain.watermark, {}}, read_);
    const WalPosition maps_from = maps_snapshot_ ? maps_snapshot_->watermark() : WalPosition{};
    if (!w) {
      opened.refused = w.error() + cut;
    } else if (*w < maps_from) {
      opened.refused = "it stands at " + to_string(*w) + cut + ", before the maps at " + to_string(maps_from);
    } else if (std::any_of(records().begin(), records().end(),
                           [&](const LoadedRecord& r) { return *w < r.end && r.walked_only; })) {
      opened.refused = "the log after it was not read";
    } else {
      words_at_ = *w;
      return;
    }
    opened.index.reset();
  }

  void count_totals() {
    progress_.vectors = static_cast<size_t>(std::count_if(records().begin(), records().end(), [&](const LoadedRecord& r) {
      return r.puts() && r.tier_embedding().size() == engine_.config.embedding_dim;
    }));
    progress_.records = records().size();
  }

  // With a rebuild, each tier's snapshot when it is usable (said at INFO),
  // otherwise nothing (said at WARN, with why); the tiers without one are
  // reset. A log that did not read to its end refills nothing.
  void choose_tier_snapshots(bool rebuild_tiers) {
    if (rebuild_tiers && read_.error) rebuild_error_ = "wal replay failed: " + *read_.error;
    if (rebuild_tiers && !rebuild_error_) {
      episodic_mark_ = use_tier_snapshot("episodic", snapshots_.episodic);
      if (episodic_mark_) adopt_episodic_chain();
      semantic_mark_ = use_tier_snapshot("semantic", snapshots_.semantic);
      // The graph is not refilled from a snapshot but kept in its own files.
      if (auto w = usable_watermark(snapshots_.graph, read_)) {
        graph_mark_ = *w;
        tail_ = std::max(tail_, records_after(*w));
        log_->info("MAS start-up: graph kept at {}; the log records after it are applied to it", to_string(*w));
      } else {
        log_->warn("MAS start-up: graph mark not used ({}); the graph is refilled from the whole log", w.error());
      }
      if (episodic_mark_) progress_.vectors = records_after(*episodic_mark_);
      if (auto reset = reset_tiers(engine_, !episodic_mark_, !semantic_mark_, !graph_mark_); !reset) {
        rebuild_error_ = reset.error();
      }
    }
    refill_ = rebuild_tiers && !rebuild_error_;
  }

  // The episodic snapshot's chains as they were read are the ones the next
  // checkpoint appends to.
  void adopt_episodic_chain() {
    engine_.episodic_chain = snapshots_.episodic_chain;
    log_->info("MAS start-up: episodic snapshot read: {}", snapshots_.episodic_summary);
    if (!snapshots_.episodic_cut.empty()) {
      log_->warn("MAS start-up: {}; the episodic tier stands at {} and the log replays from there",
                 snapshots_.episodic_cut, to_string(*episodic_mark_));
    }
  }

  std::optional<WalPosition> use_tier_snapshot(const char* tier, const TierSnapshotUse& snapshot) {
    auto w = usable_watermark(snapshot, read_);
    if (!w) {
      log_->warn("MAS start-up: {} snapshot not used ({}); the {} store is refilled from the whole log", tier,
                 w.error(), tier);
      return std::nullopt;
    }
    tail_ = std::max(tail_, records_after(*w));
    log_->info("MAS start-up: {} snapshot at {} used; {} log records after it are replayed", tier, to_string(*w),
               records_after(*w));
    return *w;
  }

  // The tiers' tasks run side by side with the maps, filled on this thread;
  // once the maps are whole, the word index is built from them beside the
  // tiers' tasks and then beside the tiers' check against the maps (neither
  // changes the maps, and the check reads the embeddings from a copy taken
  // before the index holds them).
  void fill_maps_and_tiers() {
    tbb::task_group fills;
    // Each task holds its tier's lock throughout; isolated, a thread waiting
    // inside one never picks up another task (and its lock) on top of it.
    auto isolated = [](auto body) { return [body] { tbb::this_task_arena::isolate(body); }; };
    std::vector<LoadedRecord>& records = read_.records;
    if (refill_) {
      fills.run(isolated([&] {
        episodic_ms_ = episodic_mark_ ? defer_episodic_tail(engine_, records, *episodic_mark_)
                                      : fill_episodic(engine_, records, progress_);
      }));
      fills.run(isolated([&] {
        semantic_ms_ = semantic_mark_ ? fill_semantic_tail(engine_, records, *semantic_mark_, progress_)
                                      : fill_semantic(engine_, records, progress_);
      }));
      fills.run(isolated([&] { graph_ms_ = fill_graph(engine_, records, graph_mark_); }));
      // The archive is not reset: with every tier's snapshot, it holds what
      // the log up to the earliest watermark leaves.
      std::optional<WalPosition> archive_after;
      if (episodic_mark_ && semantic_mark_ && graph_mark_) {
        archive_after = std::min({*episodic_mark_, *semantic_mark_, *graph_mark_});
      }
      fills.run(isolated([&, archive_after] { archive_ms_ = fill_archive(engine_, records, archive_after); }));
    }
    maps_used_ = maps_snapshot_.has_value();
    maps_used_at_ = maps_used_ ? std::optional<WalPosition>(maps_snapshot_->watermark()) : std::nullopt;
    tbb::this_task_arena::isolate([&] {
      maps_ms_ = fill_maps(engine_, records, /*keep_payloads=*/refill_, progress_,
                           maps_snapshot_ ? &*maps_snapshot_ : nullptr, words_at_.value_or(WalPosition{}),
                           words_at_ ? &words_changed_ : nullptr);
    });
    maps_snapshot_.reset();
    HeldEmbeddings held = held_embeddings(engine_);
    tbb::task_group words;
    words.run(isolated([&] { words_ms_ = take_word_index(); }));
    fills.wait();
    align_tiers_with_maps(held);
    words.wait();
    if (!refill_ || episodic_mark_.has_value()) {
      // The episodic index read its vectors from its files: it takes the
      // maps' buffers once the engine answers (the workers'
      // mas_share_start_vectors), reading the files' floats until then.
      std::lock_guard<std::mutex> hold(engine_.start_vectors_mutex);
      engine_.start_vectors.emplace(std::move(held));
    }
  }

  // The saved index with the entries of the ids the maps' replay changed
  // after it worked out again, or else the index built from the maps (saved
  // whole at once when the maps came from their snapshot: the next
  // checkpoint adds to it).
  double take_word_index() {
    const auto t0 = SteadyClock::now();
    WordSnapshotOpened& opened = words_opened_;
    const std::string file = word_snapshot_path(engine_.config).filename().string();
    if (opened.index) {
      reindex_memories(engine_, *opened.index, words_changed_);
      const size_t held = opened.index->size();
      engine_.words.write([&](WordIndex& words) { std::swap(words, *opened.index); });
      opened.index.reset();
      engine_.word_snapshot = opened.chain;
      const double ms = millis_since(t0);
      log_->info("MAS start-up: word index of {} memories read from {} at {} ({} bytes and {} pieces, {:.0f} ms beside "
                 "the stores: read and checked {:.0f} ms, indexed {:.0f} ms); {} memories the log's tail changed "
                 "worked out again in {:.0f} ms",
                 held, file, to_string(*words_at_), opened.bytes, opened.chain.pieces, opened.ms, opened.read_ms,
                 opened.ms - opened.read_ms,
                 words_changed_.size(), ms);
      return ms;
    }
    if (opened.never_saved) {
      log_->info("MAS start-up: no saved word index ({} is missing); the index is built from the maps",
                 word_snapshot_mark_path(engine_.config).filename().string());
    } else {
      log_->warn("MAS start-up: saved word index {} not used ({}); the index is built from the maps", file,
                 opened.refused);
    }
    const size_t held = rebuild_word_index(engine_);
    const double built_ms = millis_since(t0);
    std::string saved = "";
    if (maps_used_ && !read_.error && read_.positions) {
      const WalPosition end = records().empty() ? read_.start : records().back().end;
      if (auto s = word_snapshot_save_index(engine_, end); !s) {
        log_->warn("MAS start-up: word index not saved: {}; the next start builds it again", s.error());
      } else {
        saved = fmt::format(", saved at {} in {:.0f} ms ({} bytes)", to_string(end), s->ms, s->bytes);
      }
    }
    log_->info("MAS start-up: word index of {} memories built in {:.0f} ms{}", held, built_ms, saved);
    return millis_since(t0);
  }

  // The maps hold what a replay of the whole log leaves, whether they came
  // from their snapshot or from the log, so the tiers are checked against
  // them (a snapshot's tail, a refill's failed write) without decoding the
  // records again. Whichever way the episodic store was filled, its vector
  // index then holds a vector for each of its entries.
  void align_tiers_with_maps(const HeldEmbeddings& held) {
    const auto t_align = SteadyClock::now();
    if (refill_) {
      const bool evicts = engine_.episodic.lock()->evicts_when_full();
      (void)mas_align_tiers_with_maps(engine_, held, !evicts);
    }
    (void)mas_put_back_episodic_vectors(engine_, held);
    if (refill_ && semantic_mark_.has_value()) share_semantic_vectors_with_maps(engine_, held);
    align_ms_ = millis_since(t_align);
  }

  // The refill leaves the key-value indexes' write buffers full, and nothing
  // would release them before later writes fill them again.
  void release_write_buffers() {
    if (!refill_) return;
    if (auto released = kv_index_release_write_buffers(); !released) {
      log_->warn("MAS start-up: key-value index write buffers not released: {}", released.error());
    }
  }

  void log_summary() {
    if (const size_t deferred = episodic_tail_now(engine_.episodic_tail)->size(); deferred > 0) {
      log_->info("MAS start-up: {} memories of the log's tail go into the episodic store once the engine answers; "
                 "searches measure them one by one meanwhile",
                 deferred);
    }
    if (read_.error) log_->warn("MAS WAL replay failed: {}", *read_.error);
    if (rebuild_error_) log_->warn("MAS WAL recovery failed: {}", *rebuild_error_);
    const double read_ms = read_.walk_ms + read_.decode_ms;
    if (refill_) {
      log_->info("MAS start-up: {} log records in {:.0f} ms (read {:.0f} ms, opened and decoded {:.0f} ms); maps and "
                 "tiers in {:.0f} ms (maps {:.0f} ms, beside them episodic {:.0f} ms, semantic {:.0f} ms, graph {:.0f} ms, "
                 "archive {:.0f} ms; then the word index {:.0f} ms beside the tiers' tasks and the tiers checked "
                 "against the maps {:.0f} ms); total {:.0f} ms",
                 records().size(), read_ms, read_.walk_ms, read_.decode_ms, fill_ms_, maps_ms_, episodic_ms_, semantic_ms_,
                 graph_ms_, archive_ms_, words_ms_, align_ms_, millis_since(t0_));
    } else {
      log_->info("MAS start-up: {} log records in {:.0f} ms (read {:.0f} ms, opened and decoded {:.0f} ms); maps in "
                 "{:.0f} ms, the word index in {:.0f} ms; total {:.0f} ms",
                 records().size(), read_ms, read_.walk_ms, read_.decode_ms, maps_ms_, words_ms_, millis_since(t0_));
    }
  }

  // A part filled from the whole log is saved now, so the next start loads
  // it. A long tail over snapshots is left to the checkpoint worker, which
  // takes it as soon as the service runs: the start does not wait for it.
  void checkpoint_at_start() {
    const bool whole = (refill_ && (!episodic_mark_ || !semantic_mark_ || !graph_mark_)) ||
                       (!records().empty() && !maps_used_);
    if (whole) {
      if (auto saved = mas_checkpoint(engine_); !saved) log_->warn("MAS start-up checkpoint failed: {}", saved.error());
    } else if (std::max(tail_, maps_tail_) >= kCheckpointEveryStores) {
      engine_.checkpoint_trigger.notify();
    } else if (refill_ && !read_.error && tail_ == 0 && maps_tail_ == 0 && maps_used_at_ &&
               *maps_used_at_ == *episodic_mark_ && *maps_used_at_ == *semantic_mark_ &&
               *maps_used_at_ == *graph_mark_) {
      // Every part stands at one watermark with nothing logged after it: the
      // next checkpoint has nothing to add until something is logged.
      engine_.checkpointed_at = *maps_used_at_;
    }
  }

  MasEngine& engine_;
  std::shared_ptr<spdlog::logger> log_;
  StartupSnapshots snapshots_;
  SteadyClock::time_point t0_;
  LoadProgress progress_;

  LogRead read_;
  WalPosition decode_after_;  // where the first reading of the log began decoding
  // The maps' snapshot while it may be used, why it is not, and the records
  // after it.
  std::optional<MapsSnapshotFile> maps_snapshot_;
  TierSnapshotUse maps_use_;
  double maps_open_ms_ = 0;
  size_t maps_tail_ = 0;
  bool maps_used_ = false;
  std::optional<WalPosition> maps_used_at_;

  // The saved word index, and where it stands when it is used; the ids the
  // maps' replay changed after that.
  WordSnapshotOpened words_opened_;
  std::optional<WalPosition> words_at_;
  std::vector<MemoryId> words_changed_;

  std::optional<std::string> rebuild_error_;
  bool refill_ = false;  // the tiers are refilled (a rebuild was asked and could start)
  std::optional<WalPosition> episodic_mark_, semantic_mark_, graph_mark_;
  size_t tail_ = 0;  // the longer of the tails replayed over a tier's snapshot

  double maps_ms_ = 0, words_ms_ = 0, episodic_ms_ = 0, semantic_ms_ = 0, graph_ms_ = 0, archive_ms_ = 0;
  double align_ms_ = 0, fill_ms_ = 0;
};

}  // namespace

void mas_startup_load(MasEngine& engine, const std::function<bool()>& rebuild_wanted,
                      const StartupSnapshots& installed) {
  StartupLoad(engine, installed).run(rebuild_wanted);
}

}  // namespace brain_core
