/*
 * Keeps a snapshot of the engine's maps beside the log, made by folding log records instead of
 * copying the live maps. A checkpoint opens the previous snapshot as a base, folds the records
 * after its watermark into a `MapsFold`, merges the two into a new file and then writes the mark
 * that describes it. At start-up the calls go open, resolve, load: the file is checked and its
 * entries listed, vectors it merely names are matched to real buffers, and then the maps are
 * filled. Vectors that the semantic state holds are stored as a name (length and CRC), so both
 * sides depend on that state to find them.
 */
#include "mas/startup/maps_snapshot.hpp"

#include <unistd.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <map>

#include <spdlog/spdlog.h>

#include "core/digest.hpp"
#include "core/embedding_block.hpp"
#include "core/endian.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/phase_times.hpp"
#include "mas/engine.hpp"
#include "mas/startup/maps_snapshot_file.hpp"
#include "mas/startup/replay.hpp"
#include "mas/text.hpp"
#include "semantic/semantic_store.hpp"
#include "wal/wal_payload.hpp"
#include "wal/wal_reader.hpp"

namespace brain_core {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Log records decoded and folded at a time.
constexpr size_t kFoldBatch = 4096;

using maps_file::DedupShape;
using maps_file::IdempotencyEntry;
using maps_file::EntryView;
using maps_file::EntryCursor;
using maps_file::EntryVector;
using Parsed = maps_file::Parsed;

DedupShape shape_of(const DedupIndex& index) { return {index.num_perm(), index.num_bands(), index.rows_per_band()}; }

// What the records after the base changed of one id's entry.
struct TailEntry {
  // `kInherit` leaves the vector to the base's entry, `kSet` uses the one below, and `kNone` marks
  // that a forget cut the tie to the base, so a later store without a vector must not pick up the
  // old one.
  enum class Embedding : uint8_t { kInherit, kSet, kNone };
  bool erased = false;
  Bytes content;
  Embedding embedding_state = Embedding::kInherit;
  std::vector<float> embedding;
};

// The snapshot being folded: the base's records and keys, and what the log's
// records since changed.
class MapsFold {
 public:
  // Both times are fixed for the whole fold: `now` goes to the record replay, `now_secs` decides
  // which idempotency keys have expired.
  MapsFold(DedupShape shape, int64_t now, int64_t now_secs) : shape_(shape), now_(now), now_secs_(now_secs) {}

  // Empties the base's records and keys but leaves its entries and near-duplicate rows, which
  // `write` reads later; the base must therefore outlive the fold.
  void take_base(Parsed& base) {
    records_.reserve(base.records.size());
    for (auto& [id, r] : base.records) records_.insert_or_assign(id, std::move(r));
    base.records.clear();
    for (IdempotencyEntry& k : base.keys) {
      // A key that expires exactly now is dropped: with `now_secs_` at 1000, an expiry of 1000
      // goes and 1001 stays.
      if (k.expires_at > now_secs_) keys_.push_back(std::move(k));
    }
    base.keys.clear();
  }

  // Folds decoded records, in log order.
  void apply(std::vector<std::pair<WalHeader, MasWalPayloadV2>>& batch) {
    // The band hashes first, side by side: a signature costs far more than
    // the rest of a record's fold.
    std::vector<size_t> slot(batch.size(), SIZE_MAX);
    // Rows are added here, on one thread, so that `dedup_` does not grow while the parallel loop
    // below writes into it. Each record gets its own row with its bands already sized, and
    // SIZE_MAX marks a record that has none.
    for (size_t i = 0; i < batch.size(); ++i) {
      const auto& [h, p] = batch[i];
      if (puts(h, p) && !p.content.empty()) {
        slot[i] = dedup_.size();
        dedup_.emplace_back(h.memory_id, std::vector<uint64_t>(shape_.bands));
      }
    }
    // Isolation keeps this thread, while it waits for the loop, from picking up unrelated tasks of
    // the surrounding arena.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, batch.size(), 64), [&](const tbb::blocked_range<size_t>& r) {
        thread_local MinHashSignature signature;
        for (size_t i = r.begin(); i != r.end(); ++i) {
          if (slot[i] == SIZE_MAX) continue;
          minhash_signature_into(shape_.permutations, bytes_to_text(batch[i].second.content), signature);
          dedup_band_hashes(shape_.rows, signature, dedup_[slot[i]].second);
        }
      });
    });
    for (auto& [h, p] : batch) {
      const MemoryId& id = h.memory_id;
      const uint32_t op = mas_wal_effective_op(p, h.op);
      if (op == static_cast<uint32_t>(WalOp::kStore) || op == static_cast<uint32_t>(WalOp::kUpdate)) {
        if (p.idempotency && p.idempotency->expires_at > now_secs_) {
          // The user is read from the tags before the next statement moves them into the record.
          keys_.push_back({p.idempotency->key, id, p.idempotency->expires_at, user_of_tags(p.tags)});
        }
        replay_put_record(records_, id, mas_apply_wal_record(h, std::move(p.tags), now_));
        TailEntry& e = tail_[id];
        if (!p.embedding.empty()) {
          e.embedding_state = TailEntry::Embedding::kSet;
          e.embedding = std::move(p.embedding);
        }
        // An empty embedding leaves the earlier one (none after a forget).
        e.erased = false;
        // Unlike the vector, the content is replaced even by an empty one. A store with a vector
        // followed by an update without one ends as the new content with the first vector.
        e.content = std::move(p.content);
      } else if (op == static_cast<uint32_t>(WalOp::kForget)) {
        replay_forget_record(records_, h, now_);
        TailEntry& e = tail_[id];
        // The entry stays in `tail_` as a tombstone: the merge in `write` needs to meet the id
        // there to leave out the base's entry for it.
        e.erased = true;
        e.content = Bytes();
        e.embedding_state = TailEntry::Embedding::kNone;
        e.embedding = {};
      }
    }
    batch.clear();
  }

  // Writes the folded snapshot: the base's entries merged with the tail's,
  // each embedding named when `semantic` holds it, copied otherwise.
  // `live(id)` is the embeddings map's buffer of the id now (empty when it
  // has none).
  Result<SnapshotFile> write(const fs::path& path, const WalPosition& w, const Parsed* base,
                             const SemanticNames& semantic, const std::function<SharedEmbedding(const MemoryId&)>& live) {
    // Sections go out in a fixed order: header, records, near-duplicate rows, keys, entries. `s`
    // carries the first failure past the steps that follow it, so one check at the end of the run
    // is enough.
    maps_file::Writer out;
    Status s = out.open(path);
    if (s) s = out.header(w, shape_);
    if (s) s = out.records_count(records_.size());
    for (auto it = records_.begin(); s && it != records_.end(); ++it) s = out.record(it->first, it->second);
    // The count precedes the rows, so it must match the two sources written next: 1000 rows in the
    // base and 50 folded give 1050, the base's copied as raw bytes and the folded ones after them.
    if (s) s = out.dedup_count((base ? base->dedup_count : 0) + dedup_.size());
    if (s && base) s = out.dedup_raw(base->dedup);
    for (auto it = dedup_.begin(); s && it != dedup_.end(); ++it) s = out.dedup(it->first, it->second);
    if (s) s = out.keys(keys_);
    if (!s) return fail(s.error());

    // The embedding at the watermark, as floats (little-endian bytes when
    // taken from the base): named when the semantic state holds the same.
    std::vector<float> values;
    // `values` is one buffer reused between calls, so the decoded floats are good just until the
    // next base vector is decoded.
    auto put_le = [&](const MemoryId& id, ByteView content, ByteView le) -> Status {
      maps_file::floats_into(le, values);
      if (semantic.holds(id, values)) return out.entry_in_semantic_state(id, content, values.size(), floats_crc(values));
      return out.entry_floats_le(id, content, le);
    };
    auto put_floats = [&](const MemoryId& id, ByteView content, std::span<const float> floats) -> Status {
      if (semantic.holds(id, floats)) return out.entry_in_semantic_state(id, content, floats.size(), floats_crc(floats));
      return out.entry(id, content, floats);
    };
    // A base entry's named vector: still named while the semantic state
    // holds it; otherwise (consolidation pruned it) copied from the vector
    // that left, or from the map when the map still holds it. A map that no
    // longer does has a record after the watermark that replaces or removes
    // it, which a start replays, so the name stands.
    auto put_named = [&](const MemoryId& id, ByteView content, const EntryView& b) -> Status {
      if (!semantic.still_holds(id, b.floats, b.crc)) {
        if (const SharedEmbedding* left = semantic.left_vector(id, b.floats, b.crc)) return out.entry(id, content, left->span());
        const SharedEmbedding now = live(id);
        if (now.size() == b.floats && floats_crc(now.span()) == b.crc) return out.entry(id, content, now.span());
      }
      return out.entry_in_semantic_state(id, content, b.floats, b.crc);
    };
    // A tail entry over the base's entry of the id (none when it had none).
    auto put_tail = [&](const MemoryId& id, const TailEntry& t, const EntryView* b) -> Status {
      // Writing nothing is what removes the memory from the new snapshot, whether or not the base
      // had an entry for it.
      if (t.erased) return {};
      switch (t.embedding_state) {
        case TailEntry::Embedding::kSet:
          return put_floats(id, t.content, t.embedding);
        case TailEntry::Embedding::kNone:
          return out.entry_without_embedding(id, t.content);
        case TailEntry::Embedding::kInherit:
          break;
      }
      // With no base entry, or one without a vector, there is nothing to inherit and the entry is
      // written without an embedding.
      if (b == nullptr || b->vector == EntryVector::kNone) return out.entry_without_embedding(id, t.content);
      if (b->vector == EntryVector::kFloats) return put_le(id, t.content, b->embedding);
      return put_named(id, t.content, *b);
    };
    // A base entry the records since did not touch.
    auto put_base = [&](const EntryView& b) -> Status {
      switch (b.vector) {
        case EntryVector::kNone:
          return out.entry_raw(b.whole);
        case EntryVector::kFloats:
          return put_le(b.id, b.content, b.embedding);
        case EntryVector::kInSemanticState:
          break;
      }
      return put_named(b.id, b.content, b);
    };
    // Without a base the cursor gets an empty view, `advance` leaves `b` empty, and the loop below
    // writes the tail alone.
    EntryCursor cursor(base ? base->entries : ByteView(), base ? base->version : 0);
    std::optional<EntryView> b;
    auto advance = [&]() -> Status {
      if (!base) return {};
      auto n = cursor.next();
      if (!n) return fail(n.error());
      b = *n;
      return {};
    };
    s = advance();
    auto t = tail_.begin();
    // A merge of two runs in ascending id order, one entry per id. With base ids 1, 3, 5 and tail
    // ids 3, 4 it handles base 1, tail 3 over base 3, tail 4, then base 5. It depends on the
    // base's entries being sorted by id, and this loop keeps that order for the next fold.
    while (s && (b || t != tail_.end())) {
      if (t == tail_.end() || (b && b->id < t->first)) {
        s = put_base(*b);
        if (s) s = advance();
      } else if (!b || t->first < b->id) {
        s = put_tail(t->first, t->second, nullptr);
        ++t;
      } else {
        // The base's entry is used before `advance` overwrites `b`; on a tie both sides move on,
        // so the base's version is not written a second time.
        s = put_tail(t->first, t->second, &*b);
        ++t;
        if (s) s = advance();
      }
    }
    if (!s) return fail(s.error());
    return out.finish();
  }

  size_t records() const { return records_.size(); }

 private:
  static bool puts(const WalHeader& h, const MasWalPayloadV2& p) {
    const uint32_t op = mas_wal_effective_op(p, h.op);
    return op == static_cast<uint32_t>(WalOp::kStore) || op == static_cast<uint32_t>(WalOp::kUpdate);
  }

  DedupShape shape_;
  int64_t now_, now_secs_;
  RecordMap records_;
  // Near-duplicate rows in log order, one for each folded store or update with content, appended
  // after the base's rows.
  std::vector<std::pair<MemoryId, std::vector<uint64_t>>> dedup_;
  std::vector<IdempotencyEntry> keys_;
  std::map<MemoryId, TailEntry> tail_;  // ascending by id bytes, as the entries are
};

// The snapshot at `snap`, mapped, when it is whole: as its mark describes
// it (length and CRC-32, checked on the mapping: the file is read once) and
// parsed, of the engine's near-duplicate shape.
struct Opened {
  // The mapping is kept together with what was parsed from it, for as long as the entries are
  // read.
  SnapshotMark mark;
  ReadOnlyMapping mapping;
  Parsed parsed;
};

// The checks run from the mark inward: the name it gives, the file's length and checksum, the
// parse, then the watermark and shape. The parser therefore sees bytes that already match the
// mark. A failure gives the reason as text, and the caller decides whether to go on without the
// snapshot.
Result<std::unique_ptr<Opened>> open_whole(const fs::path& snap, const fs::path& mark_path, const DedupShape& shape) {
  auto mark = read_snapshot_mark(mark_path);
  if (!mark) return fail(mark.error());
  if (mark->files.size() != 1 || mark->files.front().name != snap.filename().string()) {
    return fail("the mark names other files");
  }
  auto out = std::make_unique<Opened>();
  out->mark = std::move(*mark);
  if (auto s = out->mapping.open(snap); !s) return fail(s.error());
  if (auto s = verify_snapshot_bytes(out->mark.files.front(), out->mapping.bytes()); !s) return fail(s.error());
  auto parsed = maps_file::parse(out->mapping.bytes());
  if (!parsed) return fail(parsed.error());
  if (parsed->watermark != out->mark.watermark) return fail("the file's watermark is not its mark's");
  if (!(parsed->shape == shape)) return fail("the near-duplicate index's shape changed");
  out->parsed = std::move(*parsed);
  return out;
}

// The previous snapshot, when it is whole and lies at or before `w`.
Result<std::unique_ptr<Opened>> open_base(const fs::path& snap, const fs::path& mark_path, const WalPosition& w,
                                          const DedupShape& shape) {
  auto base = open_whole(snap, mark_path, shape);
  if (!base) return base;
  // Folding can add log records but not take them back, so a base at position 500 cannot serve a
  // checkpoint at 400. Equal positions are accepted and leave no later records to fold.
  if (w < (*base)->mark.watermark) {
    return fail("its watermark " + to_string((*base)->mark.watermark) + " lies past " + to_string(w));
  }
  return base;
}

// Beside the log under its stem ("brain.maps.snap" for "brain.wal"): a name
// that began with the log's would look like one of its files to a reader
// that lists them.
fs::path beside_log(const fs::path& log, const char* suffix) {
  return log.parent_path() / (log.stem().string() + suffix);
}

}  // namespace

fs::path maps_snapshot_path(const BrainConfig& config) { return beside_log(config.wal_path, ".maps.snap"); }
fs::path maps_snapshot_mark_path(const BrainConfig& config) { return beside_log(config.wal_path, ".maps.snap.mark"); }

// The checksum is taken over the little-endian bytes on either kind of machine, so a CRC stored in
// a snapshot can be compared with one computed from floats in memory. It covers bit patterns, so
// 0.0 and -0.0 count as different bytes.
uint32_t floats_crc(std::span<const float> floats) {
  if constexpr (std::endian::native == std::endian::little) {
    return crc32(ByteView(reinterpret_cast<const uint8_t*>(floats.data()), floats.size_bytes()));
  } else {
    Bytes le(floats.size_bytes());
    for (size_t i = 0; i < floats.size(); ++i) store_le32(le.data() + 4 * i, std::bit_cast<uint32_t>(floats[i]));
    return crc32(le);
  }
}

// Pairs ids with vectors by position, ignoring the surplus of the longer list, and computes the
// checksums in parallel before building the map on one thread. An id that comes with two non-empty
// vectors is left out altogether, since its name would not say which is meant: ids A, B, A give a
// map with B alone.
NamedVectors named_vectors_of(std::span<const MemoryId> ids, std::span<const SharedEmbedding> vectors) {
  const size_t n = std::min(ids.size(), vectors.size());
  std::vector<uint32_t> crcs(n);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 256), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) crcs[i] = floats_crc(vectors[i].span());
    });
  });
  NamedVectors out;
  out.reserve(n);
  boost::unordered_flat_map<MemoryId, bool, MemoryIdHash> twice;
  for (size_t i = 0; i < n; ++i) {
    // Skipped before the duplicate test, so an id listed once with a vector and once with an empty
    // one keeps its vector.
    if (vectors[i].empty()) continue;
    if (!out.try_emplace(ids[i], NamedVector{vectors[i], crcs[i]}).second) twice.emplace(ids[i], true);
  }
  for (const auto& [id, _] : twice) out.erase(id);
  return out;
}

// Compares the bytes themselves, not the checksum, because the caller then leaves the floats out
// of the snapshot and relies on the named copy. The sizes are compared first, which keeps `memcmp`
// within both buffers.
bool SemanticNames::holds(const MemoryId& id, std::span<const float> floats) const {
  auto it = named.find(id);
  return it != named.end() && it->second.vector.size() == floats.size() &&
         std::memcmp(it->second.vector.data(), floats.data(), floats.size_bytes()) == 0;
}

// An id present in `named` is decided by length and CRC alone. For an absent id the answer depends
// on `all_named`: when it is set, absence means the vector is gone; when it is not, the vector
// counts as held unless `left` has a matching one.
bool SemanticNames::still_holds(const MemoryId& id, uint64_t count, uint32_t crc) const {
  if (auto it = named.find(id); it != named.end()) return it->second.vector.size() == count && it->second.crc == crc;
  return !all_named && left_vector(id, count, crc) == nullptr;
}

// An id can have several departed vectors, so length and CRC pick the one the snapshot meant. The
// pointer refers into `left` and may dangle once `add_left` adds more.
const SharedEmbedding* SemanticNames::left_vector(const MemoryId& id, uint64_t count, uint32_t crc) const {
  auto it = left.find(id);
  if (it == left.end()) return nullptr;
  for (const SharedEmbedding& v : it->second) {
    if (v.size() == count && floats_crc(v.span()) == crc) return &v;
  }
  return nullptr;
}

void SemanticNames::add_left(const std::vector<SemanticLeftVector>& vectors) {
  for (const SemanticLeftVector& v : vectors) left[v.id].push_back(v.vector);
}

// Brings the snapshot up to `w` from the previous snapshot and the log. The locks it takes are
// brief: the shape, the opening of the log range and single embedding lookups; decoding, folding
// and writing run outside them. On failure it returns the reason, and the new mark is not reported
// as written.
Status maps_snapshot_checkpoint(MasEngine& engine, const WalPosition& w, const SemanticNames& semantic) {
  auto log = module_logger("brain_core::mas");
  const auto t0 = SteadyClock::now();
  const fs::path snap = maps_snapshot_path(engine.config);
  const fs::path mark_path = maps_snapshot_mark_path(engine.config);
  DedupShape shape;
  {
    auto dedup = engine.dedup.lock();
    shape = shape_of(*dedup);
  }
  auto base = open_base(snap, mark_path, w, shape);
  if (!base && base.error() != "snapshot mark missing") {
    log->warn("MAS maps snapshot: the previous one is not used ({}); the whole log is folded", base.error());
  }
  // Without a usable base the range starts at the default position, so the fold covers the log
  // from there up to `w`.
  const WalPosition from = base ? (*base)->parsed.watermark : WalPosition{};

  MapsFold fold(shape, engine.clock->now_micros(), engine.clock->now_secs());
  if (base) fold.take_base((*base)->parsed);
  const double base_ms = millis_since(t0);

  const auto t_read = SteadyClock::now();
  std::vector<WalRangeFile> files;
  const WriteAheadLog* wal = nullptr;
  {
    // The lock covers opening the range's files and no more; the read below goes through those
    // open files while the log can be used by others.
    auto held = engine.wal.lock();
    auto opened = wal_open_range(**held, from, w);
    if (!opened) return fail("maps snapshot: " + opened.error());
    files = std::move(*opened);
    wal = &**held;
  }
  // The log object outlives the engine's parts' users; its key never changes.
  std::vector<std::pair<WalHeader, MasWalPayloadV2>> batch;
  std::optional<std::string> unopened;
  size_t folded = 0;
  const WalStatus read = wal_read_range(files, from, w, [&](const WalRecordView& rec) {
    // The callback has no way to stop the read, so after the first payload that does not open the
    // rest are passed over and the error is returned once the read ends.
    if (unopened) return;
    auto plain = wal_open_payload(*wal, rec.payload);
    if (!plain.ok()) {
      unopened = plain.error().text();
      return;
    }
    batch.emplace_back(rec.header, decode_mas_wal_payload(*plain, rec.header.op));
    ++folded;
    // `apply` clears the batch, which bounds the decoded records held at once. For 10000 records
    // two batches of 4096 are folded here and the remaining 1808 after the read.
    if (batch.size() == kFoldBatch) fold.apply(batch);
  });
  if (!read.ok()) return fail("maps snapshot: " + read.error().text());
  if (unopened) return fail("maps snapshot: a payload does not open: " + *unopened);
  fold.apply(batch);
  const double read_ms = millis_since(t_read);

  const auto t_write = SteadyClock::now();
  // Returns a shared handle and drops the lock on return, so the map is held for one lookup at a
  // time and the caller can read the floats afterwards.
  auto live = [&engine](const MemoryId& id) {
    auto embeddings = engine.embeddings.lock();
    auto it = embeddings->find(id);
    return it == embeddings->end() ? SharedEmbedding() : it->second;
  };
  // The base's records and keys were moved into the fold, but its entries and near-duplicate rows
  // are still read here, so `base` has to stay alive up to this call.
  auto file = fold.write(snap, w, base ? &(*base)->parsed : nullptr, semantic, live);
  if (!file) return fail("maps snapshot not written: " + file.error());
  SnapshotMark mark;
  mark.watermark = w;
  mark.files.push_back(std::move(*file));
  // The mark comes after the file because it carries the finished file's length and checksum;
  // `open_whole` accepts a file only as its mark describes it.
  if (auto s = write_snapshot_mark(mark_path, mark); !s) return fail("maps snapshot mark not written: " + s.error());
  log->info("MAS maps snapshot at {}: {} records, {} log records folded{} in {:.0f} ms (previous snapshot {:.0f} ms, "
            "log {:.0f} ms, written {:.0f} ms, {} bytes); no engine lock held",
            to_string(w), fold.records(), folded, base ? "" : " (the whole log)", millis_since(t0), base_ms, read_ms,
            millis_since(t_write), mark.files.front().size);
  return {};
}

struct MapsSnapshotFile::Mapped {
  std::unique_ptr<Opened> opened;
  // Shares its indexes with `named`: slot i of one belongs to slot i of the other, so neither may
  // be reordered alone.
  std::vector<EntryView> entries;
  // Per entry: the semantic state's buffer of a named vector (empty when a
  // record after the watermark replaces it, and for the other entries).
  std::vector<SharedEmbedding> named;
};

MapsSnapshotFile::MapsSnapshotFile(std::unique_ptr<Mapped> mapped) : mapped_(std::move(mapped)) {}
// Defined here, like the moves, because destroying the `unique_ptr` needs the complete `Mapped`
// type.
MapsSnapshotFile::~MapsSnapshotFile() = default;
MapsSnapshotFile::MapsSnapshotFile(MapsSnapshotFile&&) noexcept = default;
MapsSnapshotFile& MapsSnapshotFile::operator=(MapsSnapshotFile&&) noexcept = default;
const WalPosition& MapsSnapshotFile::watermark() const { return mapped_->opened->mark.watermark; }
size_t MapsSnapshotFile::record_count() const { return mapped_->opened->parsed.records.size(); }

Result<MapsSnapshotFile> maps_snapshot_open(MasEngine& engine) {
  // The lock handle is a temporary that lasts to the end of the statement, so the near-duplicate
  // index stays locked while the file is opened and checked.
  auto opened = open_whole(maps_snapshot_path(engine.config), maps_snapshot_mark_path(engine.config),
                           shape_of(*engine.dedup.lock()));
  if (!opened) return fail(opened.error());
  auto mapped = std::make_unique<MapsSnapshotFile::Mapped>();
  mapped->opened = std::move(*opened);
  // Every entry is read before anything is used, so a snapshot that does not
  // read whole is refused before any map changes.
  const Parsed& parsed = mapped->opened->parsed;
  EntryCursor cursor(parsed.entries, parsed.version);
  for (;;) {
    auto e = cursor.next();
    if (!e) return fail(e.error());
    // An empty result without an error is the cursor's end of the entries.
    if (!*e) break;
    mapped->entries.push_back(**e);
  }
  return MapsSnapshotFile(std::move(mapped));
}

// Finds a buffer for each entry that names its vector: first the semantic state, then the vector
// from `logged`, each accepted only if length and CRC match. If neither fits, the entry may stay
// empty when a later log record replaces it; otherwise the snapshot is refused. Call it before
// `maps_snapshot_load`, which skips named entries without a buffer.
Status maps_snapshot_resolve(MapsSnapshotFile& file, const NamedVectors& semantic,
                             const std::function<bool(const MemoryId&)>& replaced_after,
                             const std::function<const SharedEmbedding*(const MemoryId&)>& logged) {
  const std::vector<EntryView>& entries = file.mapped_->entries;
  std::vector<SharedEmbedding> named(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const EntryView& e = entries[i];
    if (e.vector != EntryVector::kInSemanticState) continue;
    auto it = semantic.find(e.id);
    const SharedEmbedding* from_log = nullptr;
    if (it != semantic.end() && it->second.vector.size() == e.floats && it->second.crc == e.crc) {
      named[i] = it->second.vector;
    } else if ((from_log = logged ? logged(e.id) : nullptr) != nullptr && from_log->size() == e.floats &&
               floats_crc(from_log->span()) == e.crc) {
      named[i] = *from_log;
    } else if (!replaced_after(e.id)) {
      return fail("the embedding of memory " + e.id.to_string() + " is not in " + kSemanticStateFile +
                  (it == semantic.end() ? "" : " as the snapshot names it"));
    }
  }
  // Stored after the whole loop has passed, so a refusal leaves `file` as it was.
  file.mapped_->named = std::move(named);
  return {};
}

// Fills the maps from a file that has been opened and resolved. It moves the records out of the
// parsed snapshot, so a given `file` can be loaded just once. `held` may be empty; where it yields
// an equal vector, the map shares that buffer instead of making a second one.
void maps_snapshot_load(MasEngine& engine, MapsSnapshotFile& file, MapsReplay& replay,
                        const std::function<const SharedEmbedding*(const MemoryId&)>& held) {
  Parsed& parsed = file.mapped_->opened->parsed;
  const std::vector<EntryView>& entries = file.mapped_->entries;
  const std::vector<SharedEmbedding>& named = file.mapped_->named;
  // Review times as the replay sets them: one day after the start.
  const int64_t review_at = sat_add(engine.clock->now_micros(), kMicrosPerDay);
  // The four maps side by side, each under its own lock alone.
  auto fill_records = [&] {
    auto records = engine.records.lock();
    records->reserve(parsed.records.size());
    for (auto& [id, r] : parsed.records) {
      r.next_review_at = review_at;
      records->insert_or_assign(id, std::move(r));
    }
  };
  auto fill_dedup = [&] {
    auto dedup = engine.dedup.lock();
    const size_t bands = static_cast<size_t>(parsed.shape.bands);
    std::vector<uint64_t> hashes(bands);
    // One row is an id followed by one 64-bit hash per band: 16 bands make 128 bytes after the id.
    // The loop steps by this size, so the section's length must be a whole number of rows.
    const size_t entry_size = kCodecIdSize + 8 * bands;
    for (size_t at = 0; at < parsed.dedup.size(); at += entry_size) {
      MemoryId id;
      std::copy_n(parsed.dedup.data() + at, kCodecIdSize, id.bytes.begin());
      for (size_t b = 0; b < bands; ++b) hashes[b] = load_le64(parsed.dedup.data() + at + kCodecIdSize + 8 * b);
      dedup_insert_bands(*dedup, id, hashes);
    }
  };
  auto fill_contents = [&] {
    auto contents = engine.contents.lock();
    contents->reserve(entries.size());
    // The content is copied out of the entry's view, so the map does not depend on the mapping
    // staying open.
    for (const EntryView& e : entries) contents->insert_or_assign(e.id, Bytes(e.content.begin(), e.content.end()));
  };
  auto fill_embeddings = [&] {
    auto embeddings = engine.embeddings.lock();
    embeddings->reserve(entries.size());
    std::vector<float> values;
    // The lasting buffers lie together, 64 memories' to a block.
    EmbeddingBlock block(64 * std::max<size_t>(engine.config.embedding_dim, 1));
    for (size_t i = 0; i < entries.size(); ++i) {
      const EntryView& e = entries[i];
      if (e.vector == EntryVector::kInSemanticState) {
        // An empty slot adds nothing to the map: the log record that replaces the vector brings
        // its own when it is replayed.
        if (i < named.size() && !named[i].empty()) embeddings->insert_or_assign(e.id, named[i]);
        continue;
      }
      if (e.vector != EntryVector::kFloats || e.embedding.empty()) continue;
      maps_file::floats_into(e.embedding, values);
      const SharedEmbedding* same = held ? held(e.id) : nullptr;
      if (same != nullptr && *same == values) {
        embeddings->insert_or_assign(e.id, *same);
      } else {
        embeddings->insert_or_assign(e.id, block.make(values));
      }
    }
  };
  tbb::this_task_arena::isolate([&] { tbb::parallel_invoke(fill_records, fill_dedup, fill_contents, fill_embeddings); });
  // Done after the parallel part has finished, so `replay` is touched by this thread alone.
  for (const IdempotencyEntry& k : parsed.keys) replay.remember_key(k.key, k.id, k.expires_at, k.user);
}

Status maps_snapshot_forget(const BrainConfig& config) {
  // The mark goes first: a stop between the two removals leaves a file without a mark, which
  // `open_whole` refuses. Files already gone are not an error, so the call can be repeated, and
  // the directory sync makes the removals last.
  for (const fs::path& p : {maps_snapshot_mark_path(config), maps_snapshot_path(config)}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(io_error_text("unlink", p, errno));
  }
  return fsync_dir(fs::path(config.wal_path).parent_path());
}

}  // namespace brain_core
