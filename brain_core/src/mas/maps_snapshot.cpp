// Layout of "<log stem>.maps.snap" (the record encoding of encoding.hpp: fixed
// widths little-endian, u64 before every length and count):
//
//   magic "VMAPSNAP" (8 bytes), u32 version 1
//   u64 watermark segment, u64 watermark offset (the mark's, repeated)
//   u64 permutations, u64 bands, u64 rows per band (the near-duplicate
//       index's shape; a snapshot of another shape is refused)
//   records: u64 n, then n times: 16-byte id, the MemoryRecord's fields in
//       declaration order (put_record below)
//   near-duplicate entries, in insertion order: u64 n, then n times: 16-byte
//       id, one u64 band hash per band
//   idempotency keys, in log order: u64 n, then n times: key text, 16-byte
//       id, i64 expiry (Unix seconds), optional owner text
//   entries, ascending by id bytes: each u8 1, 16-byte id, content bytes,
//       u8 1 and the embedding (u64 count, f32 values) or u8 0 for none;
//       then u8 0
//
// Nothing may follow the last byte. The file is written as a sibling
// temporary, synced and renamed; the mark (written after it) holds its length
// and CRC-32, so a torn or changed file is refused before any byte is used.
#include "mas/maps_snapshot.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>

#include <spdlog/spdlog.h>

#include "core/digest.hpp"
#include "core/endian.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "encoding.hpp"
#include "mas/engine.hpp"
#include "mas/replay.hpp"
#include "mas/text.hpp"
#include "wal/wal_payload.hpp"
#include "wal/wal_reader.hpp"

namespace brain_core {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::array<uint8_t, 8> kMagic{'V', 'M', 'A', 'P', 'S', 'N', 'A', 'P'};
constexpr uint32_t kVersion = 1;
// Log records decoded and folded at a time.
constexpr size_t kFoldBatch = 4096;
// The writer hands the file this much at a time.
constexpr size_t kWriteChunk = size_t{1} << 20;

double millis_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

struct DedupShape {
  uint64_t permutations = 0, bands = 0, rows = 0;
  bool operator==(const DedupShape&) const = default;
};

DedupShape shape_of(const DedupIndex& index) { return {index.num_perm(), index.num_bands(), index.rows_per_band()}; }

// The record's fields that read and write alike (`Rec` is const for the
// writer): everything from created_at on but the flags.
template <class Codec, class Rec>
void shared_record_fields(Codec& c, Rec& r) {
  c.i64(r.created_at)
      .i64(r.updated_at)
      .i64(r.last_accessed_at)
      .i64(r.next_review_at)
      .f32(r.valence)
      .f32(r.arousal)
      .f32(r.dominance)
      .f32(r.importance)
      .u32(r.access_count)
      .f32(r.aux_weight)
      .u32(r.version)
      .f32(r.half_life_days)
      .u32(r.recall_count)
      .f32(r.interval_days)
      .u32(r.repetitions)
      .f32(r.ease)
      .f32(r.retention)
      .f32(r.prune_score);
}

template <class Codec, class Rec>
void record_links_and_codes(Codec& c, Rec& r) {
  c.opt_id(r.superseded_by)
      .opt_id(r.previous_version_id)
      .u8(r.memory_type)
      .u8(r.modality)
      .u8(r.primary_emotion)
      .u8(r.aux_code)
      .u8(r.layer);
}

void put_record(CodecWriter& w, const MemoryRecord& r) {
  w.opt(r.ttl_days, [](CodecWriter& c, int64_t v) { c.i64(v); })
      .str_vec(r.tags)
      .opt_str(r.user_id)
      .opt_str(r.category)
      .opt_str(r.session_id)
      .opt_str(r.embedding_provider);
  shared_record_fields(w, r);
  w.u32(r.flags);
  record_links_and_codes(w, r);
}

void get_record(CodecReader& in, MemoryRecord& r) {
  std::optional<std::string> user, category, session, provider;
  uint32_t flags = 0;
  in.opt(r.ttl_days, [](CodecReader& c, int64_t& v) { c.i64(v); })
      .str_vec(r.tags)
      .opt_str(user)
      .opt_str(category)
      .opt_str(session)
      .opt_str(provider);
  shared_record_fields(in, r);
  in.u32(flags);
  record_links_and_codes(in, r);
  r.user_id = user;
  r.category = category;
  r.session_id = session;
  r.embedding_provider = provider;
  r.flags = static_cast<uint16_t>(flags);
}

struct IdempotencyEntry {
  std::string key;
  MemoryId id;
  int64_t expires_at = 0;
  std::optional<std::string> user;
};

void put_key(CodecWriter& w, const IdempotencyEntry& k) { w.str(k.key).id(k.id).i64(k.expires_at).opt_str(k.user); }
void get_key(CodecReader& in, IdempotencyEntry& k) { in.str(k.key).id(k.id).i64(k.expires_at).opt_str(k.user); }

// A whole file mapped read-only.
class ReadOnlyMapping {
 public:
  ReadOnlyMapping() = default;
  ReadOnlyMapping(const ReadOnlyMapping&) = delete;
  ReadOnlyMapping& operator=(const ReadOnlyMapping&) = delete;
  ~ReadOnlyMapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }

  Status open(const fs::path& path) {
    auto file = File::open(path, O_RDONLY);
    if (!file) return fail(file.error());
    auto size = file->size();
    if (!size) return fail(size.error());
    if (*size == 0) return fail(path.string() + " is empty");
    void* p = ::mmap(nullptr, static_cast<size_t>(*size), PROT_READ, MAP_PRIVATE, file->fd(), 0);
    if (p == MAP_FAILED) return fail(io_error_text("mmap", path, errno));
    data_ = p;
    size_ = static_cast<size_t>(*size);
    ::madvise(data_, size_, MADV_SEQUENTIAL);
    return {};
  }
  ByteView bytes() const { return ByteView(static_cast<const uint8_t*>(data_), size_); }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// The sections of a snapshot, located; the records and keys decoded, the
// near-duplicate entries and the id-ordered entries left as they lie.
struct ParsedSnapshot {
  WalPosition watermark;
  DedupShape shape;
  std::vector<std::pair<MemoryId, MemoryRecord>> records;
  uint64_t dedup_count = 0;
  ByteView dedup;  // dedup_count entries of 16 + 8 x bands bytes
  std::vector<IdempotencyEntry> keys;
  ByteView entries;  // from the first entry's tag to the end of the file
};

Result<ParsedSnapshot> parse_snapshot(ByteView file) {
  ParsedSnapshot out;
  CodecReader in(file);
  std::array<uint8_t, 8> magic{};
  uint32_t version = 0;
  in.fixed(magic).u32(version);
  if (!in.ok() || magic != kMagic) return fail("not a maps snapshot");
  if (version != kVersion) return fail("maps snapshot version " + std::to_string(version));
  in.u64(out.watermark.segment).u64(out.watermark.offset);
  in.u64(out.shape.permutations).u64(out.shape.bands).u64(out.shape.rows);
  in.list(out.records, kCodecIdSize + 1, [](CodecReader& r, std::pair<MemoryId, MemoryRecord>& e) {
    r.id(e.first);
    get_record(r, e.second);
  });
  in.count(out.dedup_count, kCodecIdSize + 8 * std::max<uint64_t>(out.shape.bands, 1));
  if (!in.ok()) return fail("maps snapshot damaged: " + in.error().message());
  const uint64_t dedup_bytes = out.dedup_count * (kCodecIdSize + 8 * out.shape.bands);
  if (in.remaining() < dedup_bytes) return fail("maps snapshot damaged: near-duplicate entries cut short");
  out.dedup = in.rest().first(static_cast<size_t>(dedup_bytes));
  CodecReader keys(in.rest().subspan(static_cast<size_t>(dedup_bytes)));
  keys.list(out.keys, 8 + kCodecIdSize + 8 + 1, get_key);
  if (!keys.ok()) return fail("maps snapshot damaged: " + keys.error().message());
  out.entries = keys.rest();
  return out;
}

// One id-ordered entry, its bytes still in the file.
struct EntryView {
  MemoryId id;
  ByteView content;
  bool has_embedding = false;
  ByteView embedding;  // count x 4 bytes, little-endian f32
  ByteView whole;      // the entry's encoding, tag included
};

// Walks the id-ordered entries: each `next` gives the next entry, none at the
// end marker; a damaged entry is an error.
class EntryCursor {
 public:
  explicit EntryCursor(ByteView bytes) : in_(bytes) {}

  Result<std::optional<EntryView>> next() {
    const size_t start = pos_;
    uint8_t tag = 0;
    if (!take(1, [&](ByteView b) { tag = b[0]; })) return fail("maps snapshot entries cut short");
    if (tag == 0) {
      if (pos_ != in_.size()) return fail("maps snapshot has bytes after its end");
      return std::optional<EntryView>();
    }
    if (tag != 1) return fail("maps snapshot entry tag " + std::to_string(tag));
    EntryView e;
    uint64_t len = 0, count = 0;
    bool ok = take(kCodecIdSize, [&](ByteView b) { std::copy(b.begin(), b.end(), e.id.bytes.begin()); }) &&
              take(8, [&](ByteView b) { len = load_le64(b.data()); }) &&
              len <= in_.size() - pos_ && take(static_cast<size_t>(len), [&](ByteView b) { e.content = b; }) &&
              take(1, [&](ByteView b) { e.has_embedding = b[0] == 1; });
    if (ok && e.has_embedding) {
      ok = take(8, [&](ByteView b) { count = load_le64(b.data()); }) && count <= (in_.size() - pos_) / 4 &&
           take(static_cast<size_t>(count * 4), [&](ByteView b) { e.embedding = b; });
    }
    if (!ok) return fail("maps snapshot entries cut short");
    e.whole = in_.subspan(start, pos_ - start);
    return std::optional<EntryView>(e);
  }

 private:
  template <class F>
  bool take(size_t n, F&& f) {
    if (in_.size() - pos_ < n) return false;
    f(in_.subspan(pos_, n));
    pos_ += n;
    return true;
  }
  ByteView in_;
  size_t pos_ = 0;
};

// The little-endian floats into `out` (resized), which the caller reuses.
void floats_into(ByteView le, std::vector<float>& out) {
  out.resize(le.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = load_le_f32(le.data() + 4 * i);
}

// Writes a new snapshot file as a sibling temporary, adding up its length
// and CRC-32 as it goes.
class SnapshotWriter {
 public:
  Status open(const fs::path& path) {
    path_ = path;
    tmp_ = path;
    tmp_ += ".tmp";
    auto file = File::open(tmp_, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!file) return fail(file.error());
    file_ = std::move(*file);
    return {};
  }
  CodecWriter& out() { return buf_; }
  // Hands the buffer to the file once it is large enough.
  Status spill(bool force = false) {
    if (buf_.size() == 0 || (!force && buf_.size() < kWriteChunk)) return {};
    Bytes chunk = std::move(buf_).take();
    buf_ = CodecWriter(kWriteChunk + kWriteChunk / 4);
    crc_ = crc32_update(crc_, chunk);
    size_ += chunk.size();
    return file_.append(chunk);
  }
  // Syncs and renames the file over the live name; its description for the mark.
  Result<SnapshotFile> finish() {
    if (auto s = spill(true); !s) return fail(s.error());
    if (auto s = file_.sync(); !s) return fail(s.error());
    if (auto s = file_.close(); !s) return fail(s.error());
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) return fail(io_error_text("rename", tmp_, errno));
    if (auto s = fsync_dir(path_.parent_path()); !s) return fail(s.error());
    done_ = true;
    return SnapshotFile{path_.filename().string(), size_, crc_};
  }
  ~SnapshotWriter() {
    if (!done_ && !tmp_.empty()) (void)::unlink(tmp_.c_str());
  }

 private:
  fs::path path_, tmp_;
  File file_;
  CodecWriter buf_{kWriteChunk + kWriteChunk / 4};
  uint32_t crc_ = crc32_init();
  uint64_t size_ = 0;
  bool done_ = false;
};

// What the records after the base changed of one id's entry.
struct TailEntry {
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
  MapsFold(DedupShape shape, int64_t now, int64_t now_secs) : shape_(shape), now_(now), now_secs_(now_secs) {}

  void take_base(ParsedSnapshot& base) {
    records_.reserve(base.records.size());
    for (auto& [id, r] : base.records) records_.insert_or_assign(id, std::move(r));
    base.records.clear();
    for (IdempotencyEntry& k : base.keys) {
      if (k.expires_at > now_secs_) keys_.push_back(std::move(k));
    }
    base.keys.clear();
  }

  // Folds decoded records, in log order.
  void apply(std::vector<std::pair<WalHeader, MasWalPayloadV2>>& batch) {
    // The band hashes first, side by side: a signature costs far more than
    // the rest of a record's fold.
    std::vector<size_t> slot(batch.size(), SIZE_MAX);
    for (size_t i = 0; i < batch.size(); ++i) {
      const auto& [h, p] = batch[i];
      if (puts(h, p) && !p.content.empty()) {
        slot[i] = dedup_.size();
        dedup_.emplace_back(h.memory_id, std::vector<uint64_t>(shape_.bands));
      }
    }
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
        e.content = std::move(p.content);
      } else if (op == static_cast<uint32_t>(WalOp::kForget)) {
        replay_forget_record(records_, h, now_);
        TailEntry& e = tail_[id];
        e.erased = true;
        e.content = Bytes();
        e.embedding_state = TailEntry::Embedding::kNone;
        e.embedding = {};
      }
    }
    batch.clear();
  }

  // Writes the folded snapshot: the base's entries merged with the tail's.
  Result<SnapshotFile> write(const fs::path& path, const WalPosition& w, const ParsedSnapshot* base) {
    SnapshotWriter out;
    if (auto s = out.open(path); !s) return fail(s.error());
    out.out().fixed(kMagic).u32(kVersion).u64(w.segment).u64(w.offset);
    out.out().u64(shape_.permutations).u64(shape_.bands).u64(shape_.rows);
    out.out().len(records_.size());
    for (const auto& [id, r] : records_) {
      out.out().id(id);
      put_record(out.out(), r);
      if (auto s = out.spill(); !s) return fail(s.error());
    }
    out.out().len((base ? base->dedup_count : 0) + dedup_.size());
    if (base) {
      for (size_t at = 0; at < base->dedup.size(); at += kWriteChunk) {
        out.out().raw(base->dedup.subspan(at, std::min(kWriteChunk, base->dedup.size() - at)));
        if (auto s = out.spill(); !s) return fail(s.error());
      }
    }
    for (const auto& [id, hashes] : dedup_) {
      out.out().id(id);
      for (uint64_t h : hashes) out.out().u64(h);
      if (auto s = out.spill(); !s) return fail(s.error());
    }
    out.out().list(keys_, put_key);

    auto put_entry = [&](const MemoryId& id, ByteView content, const std::optional<ByteView>& le_embedding,
                         const std::vector<float>* embedding) {
      out.out().u8(1).id(id).bytes(content);
      if (embedding != nullptr) {
        out.out().u8(1).f32_vec(*embedding);
      } else if (le_embedding) {
        out.out().u8(1).len(le_embedding->size() / 4).raw(*le_embedding);
      } else {
        out.out().u8(0);
      }
    };
    // A tail entry over the base's entry of the id (none when it had none).
    auto put_tail = [&](const MemoryId& id, const TailEntry& t, const EntryView* b) {
      if (t.erased) return;
      switch (t.embedding_state) {
        case TailEntry::Embedding::kSet:
          return put_entry(id, t.content, std::nullopt, &t.embedding);
        case TailEntry::Embedding::kNone:
          return put_entry(id, t.content, std::nullopt, nullptr);
        case TailEntry::Embedding::kInherit:
          return put_entry(id, t.content,
                           b && b->has_embedding ? std::optional<ByteView>(b->embedding) : std::nullopt, nullptr);
      }
    };
    EntryCursor cursor(base ? base->entries : ByteView());
    std::optional<EntryView> b;
    auto advance = [&]() -> Status {
      if (!base) return {};
      auto n = cursor.next();
      if (!n) return fail(n.error());
      b = *n;
      return {};
    };
    if (auto s = advance(); !s) return fail(s.error());
    auto t = tail_.begin();
    while (b || t != tail_.end()) {
      if (t == tail_.end() || (b && b->id < t->first)) {
        out.out().raw(b->whole);
        if (auto s = advance(); !s) return fail(s.error());
      } else if (!b || t->first < b->id) {
        put_tail(t->first, t->second, nullptr);
        ++t;
      } else {
        put_tail(t->first, t->second, &*b);
        ++t;
        if (auto s = advance(); !s) return fail(s.error());
      }
      if (auto s = out.spill(); !s) return fail(s.error());
    }
    out.out().u8(0);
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
  std::vector<std::pair<MemoryId, std::vector<uint64_t>>> dedup_;
  std::vector<IdempotencyEntry> keys_;
  std::map<MemoryId, TailEntry> tail_;  // ascending by id bytes, as the entries are
};

// The previous snapshot, when it is whole and lies at or before `w`.
struct Base {
  ReadOnlyMapping mapping;
  ParsedSnapshot parsed;
};

Result<std::unique_ptr<Base>> open_base(const fs::path& snap, const fs::path& mark_path, const WalPosition& w,
                                        const DedupShape& shape) {
  auto mark = read_snapshot_mark(mark_path);
  if (!mark) return fail(mark.error());
  if (w < mark->watermark) return fail("its watermark " + to_string(mark->watermark) + " lies past " + to_string(w));
  if (auto s = verify_snapshot_files(snap.parent_path(), *mark); !s) return fail(s.error());
  auto base = std::make_unique<Base>();
  if (auto s = base->mapping.open(snap); !s) return fail(s.error());
  auto parsed = parse_snapshot(base->mapping.bytes());
  if (!parsed) return fail(parsed.error());
  if (parsed->watermark != mark->watermark) return fail("the file's watermark is not its mark's");
  if (!(parsed->shape == shape)) return fail("the near-duplicate index's shape changed");
  base->parsed = std::move(*parsed);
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

Status maps_snapshot_checkpoint(MasEngine& engine, const WalPosition& w) {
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
  const WalPosition from = base ? (*base)->parsed.watermark : WalPosition{};
  if (base && from == w) return {};  // nothing logged since

  MapsFold fold(shape, engine.clock->now_micros(), engine.clock->now_secs());
  if (base) fold.take_base((*base)->parsed);
  const double base_ms = millis_since(t0);

  const auto t_read = SteadyClock::now();
  std::vector<WalRangeFile> files;
  const WriteAheadLog* wal = nullptr;
  {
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
    if (unopened) return;
    auto plain = wal_open_payload(*wal, rec.payload);
    if (!plain.ok()) {
      unopened = plain.error().text();
      return;
    }
    batch.emplace_back(rec.header, decode_mas_wal_payload(*plain, rec.header.op));
    ++folded;
    if (batch.size() == kFoldBatch) fold.apply(batch);
  });
  if (!read.ok()) return fail("maps snapshot: " + read.error().text());
  if (unopened) return fail("maps snapshot: a payload does not open: " + *unopened);
  fold.apply(batch);
  const double read_ms = millis_since(t_read);

  const auto t_write = SteadyClock::now();
  auto file = fold.write(snap, w, base ? &(*base)->parsed : nullptr);
  if (!file) return fail("maps snapshot not written: " + file.error());
  SnapshotMark mark;
  mark.watermark = w;
  mark.files.push_back(std::move(*file));
  if (auto s = write_snapshot_mark(mark_path, mark); !s) return fail("maps snapshot mark not written: " + s.error());
  log->info("MAS maps snapshot at {}: {} records, {} log records folded{} in {:.0f} ms (previous snapshot {:.0f} ms, "
            "log {:.0f} ms, written {:.0f} ms, {} bytes); no engine lock held",
            to_string(w), fold.records(), folded, base ? "" : " (the whole log)", millis_since(t0), base_ms, read_ms,
            millis_since(t_write), mark.files.front().size);
  return {};
}

struct MapsSnapshotFile::Mapped {
  SnapshotMark mark;
  ReadOnlyMapping mapping;
  ParsedSnapshot parsed;
  std::vector<EntryView> entries;
};

MapsSnapshotFile::MapsSnapshotFile(std::unique_ptr<Mapped> mapped) : mapped_(std::move(mapped)) {}
MapsSnapshotFile::~MapsSnapshotFile() = default;
MapsSnapshotFile::MapsSnapshotFile(MapsSnapshotFile&&) noexcept = default;
MapsSnapshotFile& MapsSnapshotFile::operator=(MapsSnapshotFile&&) noexcept = default;
const WalPosition& MapsSnapshotFile::watermark() const { return mapped_->mark.watermark; }
size_t MapsSnapshotFile::record_count() const { return mapped_->parsed.records.size(); }

Result<MapsSnapshotFile> maps_snapshot_open(MasEngine& engine) {
  const fs::path snap = maps_snapshot_path(engine.config);
  auto mark = read_snapshot_mark(maps_snapshot_mark_path(engine.config));
  if (!mark) return fail(mark.error());
  if (mark->files.size() != 1 || mark->files.front().name != snap.filename().string()) {
    return fail("the mark names other files");
  }
  if (auto s = verify_snapshot_files(snap.parent_path(), *mark); !s) return fail(s.error());
  auto mapped = std::make_unique<MapsSnapshotFile::Mapped>();
  mapped->mark = std::move(*mark);
  if (auto s = mapped->mapping.open(snap); !s) return fail(s.error());
  auto parsed = parse_snapshot(mapped->mapping.bytes());
  if (!parsed) return fail(parsed.error());
  if (parsed->watermark != mapped->mark.watermark) return fail("the file's watermark is not its mark's");
  if (!(parsed->shape == shape_of(*engine.dedup.lock()))) return fail("the near-duplicate index's shape changed");
  // Every entry is read before anything is used, so a snapshot that does not
  // read whole is refused before any map changes.
  EntryCursor cursor(parsed->entries);
  for (;;) {
    auto e = cursor.next();
    if (!e) return fail(e.error());
    if (!*e) break;
    mapped->entries.push_back(**e);
  }
  mapped->parsed = std::move(*parsed);
  return MapsSnapshotFile(std::move(mapped));
}

void maps_snapshot_load(MasEngine& engine, MapsSnapshotFile& file, MapsReplay& replay,
                        const std::function<const SharedEmbedding*(const MemoryId&)>& held) {
  ParsedSnapshot& parsed = file.mapped_->parsed;
  const std::vector<EntryView>& entries = file.mapped_->entries;
  // Review times as the replay sets them: one day after the start.
  const int64_t review_at = sat_add(engine.clock->now_micros(), kMicrosPerDay);
  {
    auto records = engine.records.lock();
    records->reserve(parsed.records.size());
    for (auto& [id, r] : parsed.records) {
      r.next_review_at = review_at;
      records->insert_or_assign(id, std::move(r));
    }
  }
  {
    auto dedup = engine.dedup.lock();
    const size_t bands = static_cast<size_t>(parsed.shape.bands);
    std::vector<uint64_t> hashes(bands);
    const size_t entry_size = kCodecIdSize + 8 * bands;
    for (size_t at = 0; at < parsed.dedup.size(); at += entry_size) {
      MemoryId id;
      std::copy_n(parsed.dedup.data() + at, kCodecIdSize, id.bytes.begin());
      for (size_t b = 0; b < bands; ++b) hashes[b] = load_le64(parsed.dedup.data() + at + kCodecIdSize + 8 * b);
      dedup_insert_bands(*dedup, id, hashes);
    }
  }
  for (const IdempotencyEntry& k : parsed.keys) replay.remember_key(k.key, k.id, k.expires_at, k.user);
  {
    auto contents = engine.contents.lock();
    contents->reserve(entries.size());
    for (const EntryView& e : entries) contents->insert_or_assign(e.id, Bytes(e.content.begin(), e.content.end()));
  }
  auto embeddings = engine.embeddings.lock();
  embeddings->reserve(entries.size());
  std::vector<float> values;
  for (const EntryView& e : entries) {
    if (!e.has_embedding || e.embedding.empty()) continue;
    floats_into(e.embedding, values);
    const SharedEmbedding* same = held ? held(e.id) : nullptr;
    if (same != nullptr && *same == values) {
      embeddings->insert_or_assign(e.id, *same);
    } else {
      embeddings->insert_or_assign(e.id, SharedEmbedding(std::span<const float>(values)));
    }
  }
}

Status maps_snapshot_forget(const BrainConfig& config) {
  for (const fs::path& p : {maps_snapshot_mark_path(config), maps_snapshot_path(config)}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(io_error_text("unlink", p, errno));
  }
  return fsync_dir(fs::path(config.wal_path).parent_path());
}

}  // namespace brain_core
