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
//      semantic store keep one buffer of each embedding between them.
// The front replay runs once here, not again after the rebuild: replaying the
// same log over the maps it filled changes nothing a caller can see.
//
// Phase times are logged at INFO at the end, and progress every few seconds
// while the load lasts.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/embedding_block.hpp"
#include "core/log.hpp"
#include "kv_index.hpp"
#include "mas/checkpoint.hpp"
#include "mas/engine.hpp"
#include "mas/replay.hpp"
#include "mas/text.hpp"
#include "semantic/embedding_fit.hpp"
#include "wal/wal_position.hpp"
#include "wal/wal_reader.hpp"
#include "wal/wal_segments.hpp"

namespace brain_core {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Progress is reported when this long has passed since the last report.
constexpr auto kProgressEvery = std::chrono::seconds(5);

double millis_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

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
  std::vector<LoadedRecord> records;  // every record before the first stop
  std::optional<std::string> error;   // why the log did not read to its end
  double walk_ms = 0, decode_ms = 0;
  bool positions = true;  // every record's end is known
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

LogRead read_log(MasEngine& engine, LoadProgress& progress) {
  LogRead out;
  auto log = engine.wal.lock();
  auto t0 = SteadyClock::now();
  // Listed before the walk: a segment that appeared during it would only
  // leave its records without a number, and nothing rotates meanwhile.
  auto numbers = segment_numbers(**log);
  const WalStatus walked = wal_walk(**log, WalWalk::kEveryRecordSealed, [&](const WalRecordView& rec) {
    LoadedRecord r;
    r.header = rec.header;
    auto it = numbers ? numbers->find(rec.file.string()) : decltype(numbers->end()){};
    if (numbers && it != numbers->end()) {
      r.end = WalPosition{it->second, rec.end};
    } else {
      out.positions = false;
    }
    r.raw.assign(rec.payload.begin(), rec.payload.end());
    out.records.push_back(std::move(r));
    progress.read.fetch_add(1, std::memory_order_relaxed);
    progress.tick();
  });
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

// The front replay over the records, in log order.
double fill_maps(MasEngine& engine, std::vector<LoadedRecord>& records, bool keep_payloads, LoadProgress& progress) {
  const auto t0 = SteadyClock::now();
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
      if (rec.puts() && !rec.payload.content.empty()) {
        minhash_signature_into(permutations, bytes_to_text(rec.payload.content), signature);
        dedup_band_hashes(rows, signature, std::span<uint64_t>(band_hashes).subspan(i * bands, bands));
      }
    }
  });
  MapsReplay maps(engine);
  for (size_t i = 0; i < records.size(); ++i) {
    LoadedRecord& rec = records[i];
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
    const ByteView content = (config.pii_strip_l1 && rec.personal) ? ByteView() : ByteView(rec.payload.content);
    run.push_back(EpisodicBulkItem{rec.header.memory_id, rec.header.importance_copy, embedding, content});
  }
  flush();
  (void)episodic_end_refill(*episodic);
  return millis_since(t0);
}

// The records after a snapshot's watermark, applied over the snapshot: a
// store the store already holds (its snapshot may hold records past the
// watermark) is passed over, a forget of a memory it lacks changes nothing.
// One batch, so the data file is flushed once; the side files stay as the
// snapshot has them, which the log's tail completes again at the next start.
double fill_episodic_tail(MasEngine& engine, const std::vector<LoadedRecord>& records, const WalPosition& watermark,
                          LoadProgress& progress) {
  const auto t0 = SteadyClock::now();
  const BrainConfig& config = engine.config;
  auto episodic = engine.episodic.lock();
  episodic_begin_batch(*episodic);
  std::vector<EpisodicBulkItem> run;
  std::unordered_set<MemoryId, MemoryIdHash> in_run;
  auto flush = [&] {
    (void)episodic_insert_many(*episodic, run, [&] {
      progress.episodic.fetch_add(1, std::memory_order_relaxed);
      progress.tick();
    });
    run.clear();
    in_run.clear();
  };
  for (const LoadedRecord& rec : records) {
    if (rec.end <= watermark) continue;
    const MemoryId& id = rec.header.memory_id;
    if (rec.forgets()) {
      if (in_run.contains(id)) flush();
      if (episodic->contains(id)) (void)episodic_remove(*episodic, id);
      continue;
    }
    const std::span<const float> embedding = rec.tier_embedding();
    if (!rec.puts() || embedding.empty() || embedding.size() != config.embedding_dim) continue;
    if (episodic->contains(id) || !in_run.insert(id).second) continue;
    const ByteView content = (config.pii_strip_l1 && rec.personal) ? ByteView() : ByteView(rec.payload.content);
    run.push_back(EpisodicBulkItem{id, rec.header.importance_copy, embedding, content});
  }
  flush();
  (void)episodic_end_batch(*episodic);
  return millis_since(t0);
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
    const ByteView content = (config.pii_strip_l2 && rec.personal) ? ByteView() : ByteView(rec.payload.content);
    run.push_back(SemanticStore::BulkItem{rec.header.memory_id, rec.fitted,
                                          semantic_metadata_of(rec.header, content.size()), content});
    // Runs are bounded so progress shows.
    if (run.size() == 4096) flush();
  }
  flush();
  // The index is trained once, over what the whole log leaves (the engine is
  // not shared yet, so holding the lock meanwhile keeps nobody waiting).
  if ((*semantic)->semantic_end_refill()) (void)(*semantic)->semantic_train_now();
  (void)(*semantic)->semantic_save_state();
  return millis_since(t0);
}

double fill_graph(MasEngine& engine, const std::vector<LoadedRecord>& records) {
  const auto t0 = SteadyClock::now();
  auto graph = engine.graph.lock();
  for (const LoadedRecord& rec : records) {
    if (rec.puts()) {
      (*graph)->ensure_node(rec.header.memory_id);
    } else if (rec.forgets()) {
      (void)(*graph)->graph_remove_node(rec.header.memory_id);
    } else if (rec.op == static_cast<uint32_t>(WalOp::kAssociate)) {
      if (auto link = wal_link_of(rec.header, rec.payload)) {
        (void)(*graph)->add_edge(link->from, link->to, link->type, link->strength);
        (void)(*graph)->add_edge(link->to, link->from, link->type, link->strength);
      }
    }
  }
  (void)(*graph)->graph_flush();
  return millis_since(t0);
}

double fill_archive(MasEngine& engine, const std::vector<LoadedRecord>& records) {
  const auto t0 = SteadyClock::now();
  ArchiveCandidates candidates;
  for (const LoadedRecord& rec : records) {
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

// Empties the tiers the rebuild refills (the episodic store unless its
// snapshot is used); the first failure, as the rebuild reports it.
Status reset_tiers(MasEngine& engine, bool episodic) {
  if (episodic) {
    if (auto s = mas_forget_snapshots(engine); !s) return fail("episodic reset failed: " + s.error());
    if (auto s = episodic_reset(*engine.episodic.lock()); !s) return fail("episodic reset failed: " + s.error());
  }
  if (auto s = (*engine.semantic.lock())->semantic_reset(); !s) return fail("semantic reset failed: " + s.error());
  if (auto s = (*engine.graph.lock())->graph_reset(); !s) return fail("graph reset failed: " + s.error());
  return {};
}

}  // namespace

// The watermark of a tier's snapshot when the log read agrees with it: a
// record ends there (the snapshot was taken of this log, which the repair
// did not cut short of it). Otherwise why not.
Result<WalPosition> usable_watermark(const TierSnapshotUse& use, const LogRead& read) {
  if (!use.watermark) return fail(use.refused);
  if (!read.positions) return fail("the log's segments could not be listed");
  const std::vector<LoadedRecord>& records = read.records;
  const WalPosition w = *use.watermark;
  if (w == WalPosition{}) return w;
  const bool boundary = std::any_of(records.begin(), records.end(), [&](const LoadedRecord& r) { return r.end == w; });
  if (!boundary) return fail("its watermark (" + to_string(w) + ") is not the end of a record of the log");
  return w;
}

void mas_startup_load(MasEngine& engine, const std::function<bool()>& rebuild_wanted,
                      const StartupSnapshots& snapshots) {
  auto log = module_logger("brain_core::mas");
  const auto t0 = SteadyClock::now();
  LoadProgress progress(log);
  LogRead read = read_log(engine, progress);
  std::vector<LoadedRecord>& records = read.records;
  progress.vectors = static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const LoadedRecord& r) {
    return r.puts() && r.tier_embedding().size() == engine.config.embedding_dim;
  }));
  progress.records = records.size();
  const bool rebuild_tiers = rebuild_wanted();

  std::optional<std::string> rebuild_error;
  if (rebuild_tiers && read.error) rebuild_error = "wal replay failed: " + *read.error;
  std::optional<WalPosition> episodic_mark;
  size_t episodic_tail = 0;
  if (rebuild_tiers && !rebuild_error) {
    if (auto w = usable_watermark(snapshots.episodic, read)) {
      episodic_mark = *w;
      episodic_tail = static_cast<size_t>(
          std::count_if(records.begin(), records.end(), [&](const LoadedRecord& r) { return *w < r.end; }));
      progress.vectors = episodic_tail;
      log->info("MAS start-up: episodic snapshot at {} used; {} log records after it are replayed", to_string(*w),
                episodic_tail);
    } else {
      log->warn("MAS start-up: episodic snapshot not used ({}); the episodic store is refilled from the whole log",
                w.error());
    }
    if (auto reset = reset_tiers(engine, !episodic_mark); !reset) rebuild_error = reset.error();
  }
  const bool refill = rebuild_tiers && !rebuild_error;

  double maps_ms = 0, episodic_ms = 0, semantic_ms = 0, graph_ms = 0, archive_ms = 0;
  const auto t_fill = SteadyClock::now();
  tbb::task_group fills;
  // Each task holds its tier's lock throughout; isolated, a thread waiting
  // inside one never picks up another task (and its lock) on top of it.
  auto isolated = [](auto body) { return [body] { tbb::this_task_arena::isolate(body); }; };
  if (refill) {
    fills.run(isolated([&] {
      episodic_ms = episodic_mark ? fill_episodic_tail(engine, records, *episodic_mark, progress)
                                  : fill_episodic(engine, records, progress);
    }));
    fills.run(isolated([&] { semantic_ms = fill_semantic(engine, records, progress); }));
    fills.run(isolated([&] { graph_ms = fill_graph(engine, records); }));
    fills.run(isolated([&] { archive_ms = fill_archive(engine, records); }));
  }
  // On this thread, beside the tiers' tasks.
  tbb::this_task_arena::isolate([&] { maps_ms = fill_maps(engine, records, /*keep_payloads=*/refill, progress); });
  fills.wait();
  // The refill leaves the key-value indexes' write buffers full, and nothing
  // would release them before later writes fill them again.
  if (refill) {
    if (auto released = kv_index_release_write_buffers(); !released) {
      log->warn("MAS start-up: key-value index write buffers not released: {}", released.error());
    }
  }
  const double fill_ms = millis_since(t_fill);

  if (read.error) log->warn("MAS WAL replay failed: {}", *read.error);
  if (rebuild_error) log->warn("MAS WAL recovery failed: {}", *rebuild_error);
  if (refill) {
    log->info("MAS start-up: {} log records in {:.0f} ms (read {:.0f} ms, opened and decoded {:.0f} ms); maps and "
              "tiers in {:.0f} ms (maps {:.0f} ms, episodic {:.0f} ms, semantic {:.0f} ms, graph {:.0f} ms, archive "
              "{:.0f} ms); total {:.0f} ms",
              records.size(), read.walk_ms + read.decode_ms, read.walk_ms, read.decode_ms, fill_ms, maps_ms,
              episodic_ms, semantic_ms, graph_ms, archive_ms, millis_since(t0));
  } else {
    log->info("MAS start-up: {} log records in {:.0f} ms (read {:.0f} ms, opened and decoded {:.0f} ms); maps in "
              "{:.0f} ms; total {:.0f} ms",
              records.size(), read.walk_ms + read.decode_ms, read.walk_ms, read.decode_ms, maps_ms, millis_since(t0));
  }
  // A tier refilled from the whole log, or a long tail, is saved now, so the
  // next start loads it.
  if (refill && (!episodic_mark || episodic_tail >= kCheckpointEveryStores)) {
    if (auto saved = mas_checkpoint(engine); !saved) log->warn("MAS start-up checkpoint failed: {}", saved.error());
  }
}

}  // namespace brain_core
