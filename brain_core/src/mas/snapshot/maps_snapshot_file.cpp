// Layout of "<log stem>.maps.snap" (the record encoding of core/encoding.hpp: fixed
// widths little-endian, u64 before every length and count):
//
//   magic "VMAPSNAP" (8 bytes), u32 version (2 is written; 1 is still read)
//   u64 watermark segment, u64 watermark offset (the mark's, repeated)
//   u64 permutations, u64 bands, u64 rows per band (the near-duplicate
//       index's shape; a snapshot of another shape is refused)
//   records: u64 n, then n times: 16-byte id, the MemoryRecord's fields in
//       declaration order (put_record)
//   near-duplicate entries, in insertion order: u64 n, then n times: 16-byte
//       id, one u64 band hash per band
//   idempotency keys, in log order: u64 n, then n times: key text, 16-byte
//       id, i64 expiry (Unix seconds), optional owner text
//   entries, ascending by id bytes: each u8 1, 16-byte id, content bytes,
//       then the embedding, one of
//         u8 0                      none
//         u8 1, u64 count, f32s     the floats themselves
//         u8 2, u64 count, u32 CRC  (version 2) a vector the semantic state
//                                   saved with this snapshot holds under the
//                                   entry's id, named by the id: its count
//                                   and the CRC-32 of its floats'
//                                   little-endian bytes, so that a start
//                                   takes it from semantic_state.bin only
//                                   when it is that vector
//       then u8 0
//
// Nothing may follow the last byte. The file is written as a sibling
// temporary, synced and renamed; the mark (written after it) holds its length
// and CRC-32, so a torn or changed file is refused before any byte is used.
// While a new file is renamed over one the mark names, the mark names both
// (mas/checkpoint/maps_snapshot.hpp).
#include "mas/snapshot/maps_snapshot_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "core/digest.hpp"
#include "core/endian.hpp"
#include "mas/snapshot/snapshot_stream.hpp"

namespace brain_core::maps_file {
namespace {

namespace fs = std::filesystem;

constexpr std::array<uint8_t, 8> kMagic{'V', 'M', 'A', 'P', 'S', 'N', 'A', 'P'};
constexpr uint32_t kVersion = 2;
// The first version, whose entries hold every embedding's floats.
constexpr uint32_t kVersionFloatsOnly = 1;
// The writer hands the file this much at a time.
constexpr size_t kWriteChunk = size_t{1} << 20;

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

}  // namespace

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

namespace {

// A record's fields in the order put_record writes them, read through `In`:
// CodecReader decodes them, RecordSkipper steps over them.
template <class In>
void read_record(In& in, MemoryRecord& r) {
  std::optional<std::string> user, category, session, provider;
  uint32_t flags = 0;
  in.opt(r.ttl_days, [](auto& c, int64_t& v) { c.i64(v); })
      .str_vec(r.tags)
      .opt_str(user)
      .opt_str(category)
      .opt_str(session)
      .opt_str(provider);
  shared_record_fields(in, r);
  in.u32(flags);
  record_links_and_codes(in, r);
  r.user_id = std::move(user);
  r.category = std::move(category);
  r.session_id = std::move(session);
  r.embedding_provider = std::move(provider);
  r.flags = static_cast<uint16_t>(flags);
}

// Steps over a record's fields as read_record meets them, reading only the
// lengths and presence bytes that say where the next field begins: nothing
// is decoded into the record it is handed, and the texts are not checked
// (the decoder checks them).
class RecordSkipper {
 public:
  explicit RecordSkipper(CodecReader& in) : in_(in) {}

  template <class T>
  RecordSkipper& i64(T&) { return skip(8); }
  template <class T>
  RecordSkipper& f32(T&) { return skip(4); }
  template <class T>
  RecordSkipper& u32(T&) { return skip(4); }
  template <class T>
  RecordSkipper& u8(T&) { return skip(1); }
  RecordSkipper& str(std::string&) {
    uint64_t n = 0;
    if (in_.count(n, 1).ok()) in_.skip(n);
    return *this;
  }
  RecordSkipper& str_vec(std::vector<std::string>&) {
    uint64_t n = 0;
    in_.count(n, kCodecLenSize);
    std::string unused;
    for (uint64_t i = 0; i < n && in_.ok(); ++i) str(unused);
    return *this;
  }
  template <class T, class F>
  RecordSkipper& opt(std::optional<T>&, F&& each) {
    bool present = false;
    if (in_.boolean(present).ok() && present) {
      T unused{};
      each(*this, unused);
    }
    return *this;
  }
  RecordSkipper& opt_str(std::optional<std::string>& out) {
    return opt(out, [](RecordSkipper& s, std::string& v) { s.str(v); });
  }
  RecordSkipper& opt_id(std::optional<MemoryId>& out) {
    return opt(out, [](RecordSkipper& s, MemoryId&) { s.skip(kCodecIdSize); });
  }

 private:
  RecordSkipper& skip(uint64_t n) {
    in_.skip(n);
    return *this;
  }
  CodecReader& in_;
};

}  // namespace

void get_record(CodecReader& in, MemoryRecord& r) { read_record(in, r); }

void put_key(CodecWriter& w, const IdempotencyEntry& k) { w.str(k.key).id(k.id).i64(k.expires_at).opt_str(k.user); }
void get_key(CodecReader& in, IdempotencyEntry& k) { in.str(k.key).id(k.id).i64(k.expires_at).opt_str(k.user); }

namespace {

// Records decoded side by side, this many to a task.
constexpr uint64_t kRecordsATask = 4096;

// Steps over a records list from `in` (its count, then each record), handing
// `seen` each record with its encoding; `starts`, when given, gets where every
// kRecordsATask-th record begins and, last, where the list ends (positions in
// `in`).
Status walk_records(CodecReader& in, uint64_t& count, const RecordSeen& seen, std::vector<size_t>* starts = nullptr) {
  in.count(count, kCodecIdSize + 1);
  RecordSkipper skipper(in);
  MemoryId id;
  MemoryRecord unused;
  for (uint64_t i = 0; i < count && in.ok(); ++i) {
    if (starts && i % kRecordsATask == 0) starts->push_back(in.position());
    const uint8_t* start = in.rest().data();
    in.id(id);
    read_record(skipper, unused);
    if (!in.ok()) break;
    if (seen) {
      if (auto s = seen(id, ByteView(start, static_cast<size_t>(in.rest().data() - start))); !s) return s;
    }
  }
  if (!in.ok()) return fail("maps snapshot damaged: " + in.error().message());
  if (starts) starts->push_back(in.position());
  return {};
}

// Decodes the records walk_records found (`starts` as it left them in
// `in`'s bytes), each run of kRecordsATask on a task of its own, into one
// list a run, in the file's order.
Status decode_records_side_by_side(ByteView in, uint64_t count, const std::vector<size_t>& starts,
                                   std::vector<RecordList>& out) {
  const size_t runs = starts.empty() ? 0 : starts.size() - 1;
  out.resize(runs);
  std::vector<Status> decoded(runs);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(size_t{0}, runs, [&](size_t run) {
      CodecReader part(in.subspan(starts[run], starts[run + 1] - starts[run]));
      const uint64_t n = std::min<uint64_t>(kRecordsATask, count - run * kRecordsATask);
      RecordList& records = out[run];
      records.reserve(n);
      for (uint64_t i = 0; i < n && part.ok(); ++i) {
        auto& [id, record] = records.emplace_back();
        part.id(id);
        get_record(part, record);
      }
      if (!part.ok()) {
        decoded[run] = fail("maps snapshot damaged: " + part.error().message());
      } else if (part.remaining() != 0) {
        decoded[run] = fail("maps snapshot damaged: a record is longer than its fields");
      }
    });
  });
  for (Status& s : decoded) {
    if (!s) return s;
  }
  return {};
}

}  // namespace

Status each_record(ByteView counted, const RecordSeen& seen) {
  CodecReader in(counted);
  uint64_t count = 0;
  return walk_records(in, count, seen);
}

Result<Parsed> parse(ByteView file, bool decode_records, const RecordSeen& seen) {
  Parsed out;
  CodecReader in(file);
  std::array<uint8_t, 8> magic{};
  uint32_t version = 0;
  in.fixed(magic).u32(version);
  if (!in.ok() || magic != kMagic) return fail("not a maps snapshot");
  if (version != kVersion && version != kVersionFloatsOnly) return fail("maps snapshot version " + std::to_string(version));
  out.version = version;
  in.u64(out.watermark.segment).u64(out.watermark.offset);
  in.u64(out.shape.permutations).u64(out.shape.bands).u64(out.shape.rows);
  const uint8_t* records_at = in.rest().data();
  std::vector<size_t> starts;
  Status walked = walk_records(in, out.record_count, seen, decode_records ? &starts : nullptr);
  if (!walked) return fail(walked.error());
  if (decode_records) {
    Status decoded = decode_records_side_by_side(file, out.record_count, starts, out.records);
    if (!decoded) return fail(decoded.error());
  }
  out.counted_records = ByteView(records_at, static_cast<size_t>(in.rest().data() - records_at));
  out.records_at = static_cast<uint64_t>(records_at - file.data());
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

Result<std::optional<EntryView>> EntryCursor::next() {
  const size_t start = pos_;
  uint8_t tag = 0;
  if (!take(1, [&](ByteView b) { tag = b[0]; })) return fail("maps snapshot entries cut short");
  if (tag == 0) {
    if (pos_ != in_.size()) return fail("maps snapshot has bytes after its end");
    return std::optional<EntryView>();
  }
  if (tag != 1) return fail("maps snapshot entry tag " + std::to_string(tag));
  EntryView e;
  uint64_t len = 0;
  uint8_t kind = 0;
  bool ok = take(kCodecIdSize, [&](ByteView b) { std::copy(b.begin(), b.end(), e.id.bytes.begin()); }) &&
            take(8, [&](ByteView b) { len = load_le64(b.data()); }) &&
            len <= in_.size() - pos_ && take(static_cast<size_t>(len), [&](ByteView b) { e.content = b; }) &&
            take(1, [&](ByteView b) { kind = b[0]; });
  if (!ok) return fail("maps snapshot entries cut short");
  switch (kind) {
    case 0:
      break;
    case 1:
      e.vector = EntryVector::kFloats;
      ok = take(8, [&](ByteView b) { e.floats = load_le64(b.data()); }) && e.floats <= (in_.size() - pos_) / 4 &&
           take(static_cast<size_t>(e.floats * 4), [&](ByteView b) { e.embedding = b; });
      break;
    case 2:
      if (version_ == kVersionFloatsOnly) return fail("maps snapshot entry embedding tag 2 in a version 1 file");
      e.vector = EntryVector::kInSemanticState;
      ok = take(8, [&](ByteView b) { e.floats = load_le64(b.data()); }) &&
           take(4, [&](ByteView b) { e.crc = load_le32(b.data()); });
      break;
    default:
      return fail("maps snapshot entry embedding tag " + std::to_string(kind));
  }
  if (!ok) return fail("maps snapshot entries cut short");
  e.whole = in_.subspan(start, pos_ - start);
  return std::optional<EntryView>(e);
}

void floats_into(ByteView le, std::vector<float>& out) {
  out.resize(le.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = load_le_f32(le.data() + 4 * i);
}

Writer::Writer() : buf_(kWriteChunk + kWriteChunk / 4), crc_(crc32_init()) {}

Writer::~Writer() {
  if (!done_ && !tmp_.empty()) (void)::unlink(tmp_.c_str());
}

Status Writer::open(const fs::path& path) {
  path_ = path;
  tmp_ = path;
  tmp_ += ".tmp";
  auto file = File::open(tmp_, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!file) return fail(file.error());
  file_ = std::move(*file);
  return {};
}

Status Writer::spill(bool force) {
  return spill_described(buf_, kWriteChunk, force, size_, crc_, [this](ByteView bytes) { return file_.append(bytes); });
}

Status Writer::header(const WalPosition& w, const DedupShape& shape) {
  buf_.fixed(kMagic).u32(kVersion).u64(w.segment).u64(w.offset);
  buf_.u64(shape.permutations).u64(shape.bands).u64(shape.rows);
  return spill();
}

Status Writer::records_count(uint64_t n) {
  buf_.len(n);
  return spill();
}

Status Writer::record(const MemoryId& id, const MemoryRecord& r) {
  buf_.id(id);
  put_record(buf_, r);
  return spill();
}

Status Writer::record_raw(ByteView whole) {
  buf_.raw(whole);
  return spill();
}

Status Writer::dedup_count(uint64_t n) {
  buf_.len(n);
  return spill();
}

Status Writer::dedup_raw(ByteView entries) {
  for (size_t at = 0; at < entries.size(); at += kWriteChunk) {
    buf_.raw(entries.subspan(at, std::min(kWriteChunk, entries.size() - at)));
    if (auto s = spill(); !s) return s;
  }
  return {};
}

Status Writer::dedup(const MemoryId& id, const std::vector<uint64_t>& band_hashes) {
  buf_.id(id);
  for (uint64_t h : band_hashes) buf_.u64(h);
  return spill();
}

Status Writer::keys(const std::vector<IdempotencyEntry>& keys) {
  buf_.list(keys, put_key);
  return spill();
}

Status Writer::entry_raw(ByteView whole) {
  buf_.raw(whole);
  return spill();
}

Status Writer::entry(const MemoryId& id, ByteView content, std::span<const float> floats) {
  buf_.u8(1).id(id).bytes(content).u8(1).f32_vec(floats);
  return spill();
}

Status Writer::entry_floats_le(const MemoryId& id, ByteView content, ByteView le_floats) {
  buf_.u8(1).id(id).bytes(content).u8(1).len(le_floats.size() / 4).raw(le_floats);
  return spill();
}

Status Writer::entry_in_semantic_state(const MemoryId& id, ByteView content, uint64_t floats, uint32_t crc) {
  buf_.u8(1).id(id).bytes(content).u8(2).len(floats).u32(crc);
  return spill();
}

Status Writer::entry_without_embedding(const MemoryId& id, ByteView content) {
  buf_.u8(1).id(id).bytes(content).u8(0);
  return spill();
}

Result<SnapshotFile> Writer::finish(const std::function<Status(const SnapshotFile&)>& before_rename) {
  buf_.u8(0);
  if (auto s = spill(true); !s) return fail(s.error());
  if (auto s = file_.sync(); !s) return fail(s.error());
  if (auto s = file_.close(); !s) return fail(s.error());
  SnapshotFile written{path_.filename().string(), size_, crc_};
  if (before_rename) {
    if (auto s = before_rename(written); !s) return fail(s.error());
  }
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return fail(io_error_text("rename", tmp_, errno));
  done_ = true;
  if (auto s = fsync_dir(path_.parent_path()); !s) return fail(s.error());
  return written;
}

}  // namespace brain_core::maps_file
