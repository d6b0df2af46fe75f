// The maps snapshot's pieces: what the log's records changed in the maps
// since the full snapshot (or the piece before), kept in "<log stem>.maps.snap.delta"
// beside it (mas/snapshot/delta_file.hpp), so that a checkpoint writes what
// changed instead of the whole maps. A piece holds the records the fold
// changed (whole), the near-duplicate entries and idempotency keys it added,
// and per memory id the change of its id-ordered entry: erased, put again
// (its content, and its embedding as floats, named in the semantic state,
// none, or left as it was), or a named embedding the semantic state no
// longer holds turned back into its floats. Applied in order over the full
// snapshot they give the snapshot a full fold at the last piece's watermark
// writes. The layout is described in maps_snapshot_piece.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "mas/record.hpp"
#include "mas/snapshot/maps_snapshot_file.hpp"

namespace brain_core::maps_file {

// What the records since the base did to one id's entry. The later of two
// changes of an id is composed onto the earlier (compose_change).
struct EntryChange {
  enum class What : uint8_t {
    kKept,    // the entry stays as it was, but for `unnamed`
    kPut,     // a store or update put it: `content`, and `embedding`
    kErased,  // a forget took it (and its embedding)
  };
  enum class Embedding : uint8_t {
    kStays,   // the entry's embedding (none when it had none)
    kNone,
    kFloats,  // `floats_le`
    kNamed,   // the semantic state's vector of `count` floats with CRC `crc`
  };
  // A named vector that left the semantic state: an embedding named so
  // becomes these floats.
  struct Unnamed {
    uint64_t count = 0;
    uint32_t crc = 0;
    Bytes floats_le;
  };
  What what = What::kKept;
  Bytes content;
  Embedding embedding = Embedding::kStays;
  Bytes floats_le;
  uint64_t count = 0;
  uint32_t crc = 0;
  std::vector<Unnamed> unnamed;  // with kStays only
};
using EntryChanges = std::map<MemoryId, EntryChange>;  // ascending by id bytes, as the entries are

// `later` made after `earlier`: the change both make together.
void compose_change(EntryChange& earlier, EntryChange&& later);

// The entry a change leaves over the base's entry of its id (none when the
// base has none): nothing when it leaves none. The view points into `base`
// and `change`; `whole` is set only for an entry the change left as it was.
std::optional<EntryView> changed_entry(const MemoryId& id, const EntryView* base, const EntryChange* change);

// Walks the base's entries (from `cursor`, none when null) and the changes
// side by side in id order, handing `each` every entry they leave, with the
// base's entry of its id and its change (null when none).
Status merge_entries(EntryCursor* cursor, const EntryChanges& changes,
                     const std::function<Status(const EntryView& entry, const EntryView* base,
                                                const EntryChange* change)>& each);

// One piece, as written or read. Near-duplicate entries are kept as they lie
// (16-byte id, one u64 band hash per band of the full snapshot's shape).
struct Piece {
  std::vector<std::pair<MemoryId, MemoryRecord>> records;
  uint64_t dedup_count = 0;
  Bytes dedup;
  std::vector<IdempotencyEntry> keys;
  EntryChanges entries;
};

Bytes encode_piece(const Piece& piece);
// `bands`: the full snapshot's band count, which every near-duplicate entry
// has.
Result<Piece> parse_piece(ByteView payload, uint64_t bands);

}  // namespace brain_core::maps_file
