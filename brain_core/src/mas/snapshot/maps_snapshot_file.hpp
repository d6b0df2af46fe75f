// The maps snapshot's file: reading it back in sections (mapped, nothing
// copied but the records and keys) and writing a new one as a stream. The
// layout is described in maps_snapshot_file.cpp; what the file holds and
// when it is written is mas/checkpoint/maps_snapshot.hpp's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "core/file_io.hpp"
#include "core/memory_id.hpp"
#include "core/read_only_mapping.hpp"
#include "core/result.hpp"
#include "mas/record.hpp"
#include "mas/snapshot/snapshot_mark.hpp"

namespace brain_core::maps_file {

// The near-duplicate index's shape the band hashes were made for.
struct DedupShape {
  uint64_t permutations = 0, bands = 0, rows = 0;
  bool operator==(const DedupShape&) const = default;
};

struct IdempotencyEntry {
  std::string key;
  MemoryId id;
  int64_t expires_at = 0;  // Unix seconds
  std::optional<std::string> user;
};

using brain_core::ReadOnlyMapping;

// Records with their ids, in the order a file lists them.
using RecordList = std::vector<std::pair<MemoryId, MemoryRecord>>;

// The sections of a snapshot, located; the keys (and the records, when
// asked) decoded, the near-duplicate entries and the id-ordered entries left
// as they lie.
struct Parsed {
  WalPosition watermark;
  DedupShape shape;
  std::vector<RecordList> records;  // when decoded: the records in runs, in order
  uint64_t record_count = 0;
  ByteView counted_records;  // the records' count and encodings, as they lie
  uint64_t records_at = 0;   // where they start in the file
  uint64_t dedup_count = 0;
  ByteView dedup;  // dedup_count entries of 16 + 8 x bands bytes
  std::vector<IdempotencyEntry> keys;
  ByteView entries;  // from the first entry's tag to the end of the file
  uint32_t version = 0;
};

// Each record of a list as it lies: its id and its encoding (id included).
using RecordSeen = std::function<Status(const MemoryId& id, ByteView whole)>;

// `decode_records`: the records are decoded into `records`, or only walked
// over. `seen`, when given, sees each one.
Result<Parsed> parse(ByteView file, bool decode_records = true, const RecordSeen& seen = {});

// Walks a records list laid out as the snapshot lays it out (its count,
// then each record), handing `seen` each one; a damaged one is an error.
Status each_record(ByteView counted, const RecordSeen& seen);

// A record's fields and an idempotency key as the snapshot lays them out
// (a piece lays them out the same way).
void put_record(CodecWriter& w, const MemoryRecord& r);
void get_record(CodecReader& in, MemoryRecord& r);
void put_key(CodecWriter& w, const IdempotencyEntry& k);
void get_key(CodecReader& in, IdempotencyEntry& k);

// Where an entry's embedding is.
enum class EntryVector : uint8_t {
  kNone,
  kFloats,           // in the entry
  kInSemanticState,  // in the semantic state saved with the snapshot, under the entry's id
};

// One id-ordered entry, its bytes still in the file.
struct EntryView {
  MemoryId id;
  ByteView content;
  EntryVector vector = EntryVector::kNone;
  uint64_t floats = 0;  // the embedding's count (kFloats, kInSemanticState)
  ByteView embedding;   // kFloats: count x 4 bytes, little-endian f32
  uint32_t crc = 0;     // kInSemanticState: CRC-32 of the floats' little-endian bytes
  ByteView whole;       // the entry's encoding, tag included
};

// Walks the id-ordered entries of a file of `version`: each `next` gives the
// next entry, none at the end marker; a damaged entry, or a byte after the
// end marker, is an error.
class EntryCursor {
 public:
  EntryCursor(ByteView bytes, uint32_t version) : in_(bytes), version_(version) {}
  Result<std::optional<EntryView>> next();

 private:
  template <class F>
  bool take(size_t n, F&& f) {
    if (in_.size() - pos_ < n) return false;
    f(in_.subspan(pos_, n));
    pos_ += n;
    return true;
  }
  ByteView in_;
  uint32_t version_;
  size_t pos_ = 0;
};

// The little-endian floats into `out` (resized), which the caller reuses.
void floats_into(ByteView le, std::vector<float>& out);

// Writes a new snapshot as a sibling temporary of its path, adding up its
// length and CRC-32 as it goes; the sections go in the layout's order.
class Writer {
 public:
  Writer();
  ~Writer();  // removes the temporary unless finished
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Status open(const std::filesystem::path& path);
  Status header(const WalPosition& w, const DedupShape& shape);
  Status records_count(uint64_t n);
  Status record(const MemoryId& id, const MemoryRecord& r);
  // A record as it lies in another snapshot (id included).
  Status record_raw(ByteView whole);
  Status dedup_count(uint64_t n);
  // Near-duplicate entries as they lie in another snapshot.
  Status dedup_raw(ByteView entries);
  Status dedup(const MemoryId& id, const std::vector<uint64_t>& band_hashes);
  Status keys(const std::vector<IdempotencyEntry>& keys);
  // An entry as it lies in another snapshot (of this version).
  Status entry_raw(ByteView whole);
  // An entry with its embedding's floats, as floats or as the little-endian
  // bytes of another snapshot.
  Status entry(const MemoryId& id, ByteView content, std::span<const float> floats);
  Status entry_floats_le(const MemoryId& id, ByteView content, ByteView le_floats);
  // An entry whose embedding the semantic state holds (its count and CRC).
  Status entry_in_semantic_state(const MemoryId& id, ByteView content, uint64_t floats, uint32_t crc);
  Status entry_without_embedding(const MemoryId& id, ByteView content);
  // The bytes written so far, buffered ones included: where the next
  // section or record starts in the file.
  uint64_t written() const { return size_ + buf_.size(); }
  // The end marker; syncs the file and renames it over its path; its
  // description for the mark. `before_rename`, given that description, runs
  // once the file is synced (a mark that holds across the rename); its
  // failure leaves the path as it was.
  Result<SnapshotFile> finish(const std::function<Status(const SnapshotFile&)>& before_rename = {});

 private:
  // Hands the buffer to the file once it is large enough.
  Status spill(bool force = false);
  std::filesystem::path path_, tmp_;
  File file_;
  CodecWriter buf_;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
  bool done_ = false;
};

}  // namespace brain_core::maps_file
