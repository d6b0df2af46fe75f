/*
 * Remembers where each memory's latest record lies, in the full snapshot file or in the delta file
 * of pieces, so that one record can be read back without loading the rest. Indexing the full file
 * empties the map, so pieces are indexed after it and in order, a later place replacing an earlier
 * one for the same id. Before reading, named_by can tell whether a snapshot mark matches the
 * indexed files, watermark and delta length.
 */
#include "mas/startup/maps_snapshot_index.hpp"

#include "encoding.hpp"
#include "mas/startup/maps_snapshot_file.hpp"

namespace brain_core {
namespace {

// Where the records' count lies: after the whole snapshot's magic, version,
// watermark and near-duplicate shape; after a piece's version.
constexpr size_t kFullRecordsAt = 8 + 4 + 16 + 24;
constexpr size_t kPieceRecordsAt = 4;

// A place is packed into 64 bits: the top bit picks the file, the next 39 hold the offset, the low
// 24 the length. Offset 5 and length 100 in the delta give kInDelta | (5 << 24) | 100.
constexpr uint64_t kInDelta = uint64_t{1} << 63;
constexpr int kLengthBits = 24;
constexpr uint64_t kLengthMask = (uint64_t{1} << kLengthBits) - 1;
constexpr uint64_t kMaxOffset = (kInDelta >> kLengthBits) - 1;

}  // namespace

Status MapsChainIndex::put(const MemoryId& id, bool in_delta, uint64_t at, uint64_t length) {
  // A wider value would spill into the neighbouring field and name another place.
  if (length > kLengthMask || at > kMaxOffset) return fail("a record lies beyond what the maps index can name");
  at_.insert_or_assign(id, (in_delta ? kInDelta : 0) | (at << kLengthBits) | length);
  return {};
}

Status MapsChainIndex::put_full(const MemoryId& id, uint64_t at, uint64_t length) { return put(id, false, at, length); }

Status MapsChainIndex::index_records(ByteView bytes, size_t records_at, bool in_delta, uint64_t base) {
  if (bytes.size() < records_at) return fail("maps records cut short");
  CodecReader in(bytes.subspan(records_at));
  uint64_t n = 0;
  in.count(n, kCodecIdSize + 1);
  // Decoded only to move the reader to the next record; the values are dropped.
  MemoryRecord scratch;
  MemoryId id;
  for (uint64_t i = 0; i < n && in.ok(); ++i) {
    // The subspan ends where `bytes` ends, so this counts from the start of `bytes`: 100 bytes
    // with 90 left give 10, stored as 510 when `base` is 500.
    const uint64_t start = bytes.size() - in.remaining();
    in.id(id);
    maps_file::get_record(in, scratch);
    if (!in.ok()) break;
    if (auto s = put(id, in_delta, base + start, bytes.size() - in.remaining() - start); !s) return s;
  }
  if (!in.ok()) return fail("maps records damaged: " + in.error().message());
  return {};
}

Status MapsChainIndex::index_full(ByteView file) {
  at_.clear();
  return index_records(file, kFullRecordsAt, false, 0);
}

Status MapsChainIndex::index_piece(ByteView payload, uint64_t at, const WalPosition& watermark, uint64_t delta_length) {
  if (auto s = index_records(payload, kPieceRecordsAt, true, at); !s) return s;
  watermark_ = watermark;
  delta_length_ = delta_length;
  ++pieces_;
  return {};
}

bool MapsChainIndex::named_by(const SnapshotMark& mark, const std::string& delta) const {
  if (mark.files.size() != 1 || !(mark.files.front() == full_) || mark.watermark != watermark_) return false;
  const SnapshotDelta* named = find_snapshot_delta(mark, delta);
  // A mark without this delta counts as length 0.
  return (named ? named->valid_length : 0) == delta_length_;
}

Result<std::optional<MemoryRecord>> MapsChainIndex::read(const MemoryId& id, const File& full,
                                                         const File* delta) const {
  auto it = at_.find(id);
  if (it == at_.end()) return std::optional<MemoryRecord>();
  const bool in_delta = (it->second & kInDelta) != 0;
  // The file bit is cleared first, or it would shift down into the offset.
  const uint64_t at = (it->second & ~kInDelta) >> kLengthBits;
  const size_t length = static_cast<size_t>(it->second & kLengthMask);
  const File* file = in_delta ? delta : &full;
  if (file == nullptr) return fail("the maps snapshot's pieces are not open");
  Bytes bytes(length);
  if (auto s = file->pread_exact(at, bytes.data(), length); !s) return fail(s.error());
  CodecReader in(bytes);
  MemoryId read_id;
  MemoryRecord record;
  in.id(read_id);
  maps_file::get_record(in, record);
  if (!in.ok() || in.remaining() != 0 || read_id != id) {
    return fail("the record of memory " + id.to_string() + " does not read back from the maps snapshot" +
                (in_delta ? "'s pieces" : ""));
  }
  return std::optional<MemoryRecord>(std::move(record));
}

}  // namespace brain_core
