/*
 * Keeps a map from memory id to the place of its newest record, packed into one 64-bit word, and
 * reads records back through it. Whole-snapshot places and piece places go through the same
 * insert-or-replace step, so the whole snapshot must be indexed first and the pieces after it in
 * chain order. A read picks the file by the word's top bit and decodes the bytes again to check
 * that they belong to the id.
 */
#include "mas/snapshot/maps_snapshot_index.hpp"

#include "core/encoding.hpp"
#include "mas/snapshot/maps_snapshot_file.hpp"

namespace brain_core {
namespace {

// Where a piece's records lie: after its version.
constexpr size_t kMapsPieceRecordsAt = 4;

constexpr uint64_t kIndexInDelta = uint64_t{1} << 63;
constexpr int kIndexLengthBits = 24;
constexpr uint64_t kIndexLengthMask = (uint64_t{1} << kIndexLengthBits) - 1;
// Offsets reach 2^39 - 1. A 50-byte record at offset 100 of the whole snapshot packs as 100 * 2^24
// + 50.
constexpr uint64_t kIndexMaxOffset = (kIndexInDelta >> kIndexLengthBits) - 1;

}  // namespace

Status MapsChainIndex::put(const MemoryId& id, bool in_delta, uint64_t at, uint64_t length) {
  // A larger value would spill into the neighbouring field of the word.
  if (length > kIndexLengthMask || at > kIndexMaxOffset) return fail("a record lies beyond what the maps index can name");
  at_.insert_or_assign(id, (in_delta ? kIndexInDelta : 0) | (at << kIndexLengthBits) | length);
  return {};
}

Status MapsChainIndex::put_full(const MemoryId& id, uint64_t at, uint64_t length) { return put(id, false, at, length); }

Status MapsChainIndex::index_piece(ByteView payload, uint64_t at, const WalPosition& watermark, uint64_t delta_length) {
  if (payload.size() < kMapsPieceRecordsAt) return fail("maps piece cut short");
  const ByteView counted = payload.subspan(kMapsPieceRecordsAt);
  Status s = maps_file::each_record(counted, [&](const MemoryId& id, ByteView whole) {
    // `whole` must be a view into `counted`, as its offset is the distance between the two
    // pointers. With the payload at 1000, the first record follows the version and the u64 count:
    // 1000 + 4 + 8 = 1012.
    return put(id, true, at + kMapsPieceRecordsAt + static_cast<uint64_t>(whole.data() - counted.data()), whole.size());
  });
  if (!s) return s;
  watermark_ = watermark;
  delta_length_ = delta_length;
  ++pieces_;
  return {};
}

bool MapsChainIndex::newest_in_full_at(const MemoryId& id, uint64_t at) const {
  auto it = at_.find(id);
  return it != at_.end() && (it->second & kIndexInDelta) == 0 && (it->second >> kIndexLengthBits) == at;
}

bool MapsChainIndex::named_by(const SnapshotMark& mark, const std::string& delta) const {
  if (mark.files.size() != 1 || !(mark.files.front() == full_) || mark.watermark != watermark_) return false;
  const SnapshotDelta* named = find_snapshot_delta(mark, delta);
  // A mark without the delta file counts as length 0, which matches an index that took no piece.
  return (named ? named->valid_length : 0) == delta_length_;
}

Result<std::optional<MemoryRecord>> MapsChainIndex::read(const MemoryId& id, const File& full,
                                                         const File* delta) const {
  auto it = at_.find(id);
  if (it == at_.end()) return std::optional<MemoryRecord>();
  const bool in_delta = (it->second & kIndexInDelta) != 0;
  const uint64_t at = (it->second & ~kIndexInDelta) >> kIndexLengthBits;
  const size_t length = static_cast<size_t>(it->second & kIndexLengthMask);
  const File* file = in_delta ? delta : &full;
  if (file == nullptr) return fail("the maps snapshot's pieces are not open");
  Bytes bytes(length);
  if (auto s = file->pread_exact(at, bytes.data(), length); !s) return fail(s.error());
  CodecReader in(bytes);
  MemoryId read_id;
  MemoryRecord record;
  in.id(read_id);
  maps_file::get_record(in, record);
  // Leftover bytes or another id mean that the place no longer fits the file, even if the fields
  // decoded.
  if (!in.ok() || in.remaining() != 0 || read_id != id) {
    return fail("the record of memory " + id.to_string() + " does not read back from the maps snapshot" +
                (in_delta ? "'s pieces" : ""));
  }
  return std::optional<MemoryRecord>(std::move(record));
}

}  // namespace brain_core
