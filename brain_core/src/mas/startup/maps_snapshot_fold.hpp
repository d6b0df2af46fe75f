// The maps snapshot's fold (mas/startup/maps_snapshot.hpp): a base (the full
// snapshot and the pieces after it) and the log's records after the base's
// watermark, through the replay's own rules, written either as a new full
// snapshot or as the piece that carries what the records changed.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "mas/record.hpp"
#include "mas/startup/maps_snapshot.hpp"
#include "mas/startup/maps_snapshot_piece.hpp"
#include "wal/wal_format.hpp"
#include "wal/wal_payload.hpp"

namespace brain_core::maps_file {

class MapsFold {
 public:
  MapsFold(DedupShape shape, int64_t now, int64_t now_secs) : shape_(shape), now_(now), now_secs_(now_secs) {}

  // The full snapshot's records and keys (taken from `base`).
  void take_base(Parsed& base);
  // A piece after the base (or the piece before), in order.
  void take_piece(Piece&& piece);
  // Folds decoded log records, in log order.
  void apply(std::vector<std::pair<WalHeader, MasWalPayloadV2>>& batch);

  // The whole snapshot at `w`: `full` (the base's full file, none when the
  // whole log was folded) merged with the pieces and the records, each
  // embedding named when `semantic` holds it, copied otherwise. `live(id)` is
  // the embeddings map's buffer of the id now (empty when it has none).
  // `before_rename` as Writer::finish takes it.
  Result<SnapshotFile> write_full(const std::filesystem::path& path, const WalPosition& w, const Parsed* full,
                                  const SemanticNames& semantic,
                                  const std::function<SharedEmbedding(const MemoryId&)>& live,
                                  const std::function<Status(const SnapshotFile&)>& before_rename);
  // The piece of what the records changed, its embeddings named when
  // `semantic` holds them, with the named vectors that left `semantic` since
  // turned back into floats.
  Piece piece(const SemanticNames& semantic) const;

  // Each id the records changed, with its record at the watermark (null when
  // the maps hold none) and the change of its entry (null when none): a
  // version's record changes the record of the version it replaces too.
  void each_changed(
      const std::function<void(const MemoryId& id, const MemoryRecord* record, const EntryChange* change)>& each) const;

  size_t records() const { return records_.size(); }
  // Whether the maps at the watermark hold a record of `id`.
  bool holds_record(const MemoryId& id) const { return records_.contains(id); }

 private:
  DedupShape shape_;
  int64_t now_, now_secs_;
  RecordMap records_;
  // The base's: idempotency keys (unexpired, in order), the pieces'
  // near-duplicate entries as they lie, and their entry changes composed.
  std::vector<IdempotencyEntry> base_keys_;
  std::vector<std::pair<uint64_t, Bytes>> base_dedup_;
  EntryChanges base_changes_;
  // The records': near-duplicate entries, keys, entry changes, and the ids
  // whose records they changed.
  std::vector<std::pair<MemoryId, std::vector<uint64_t>>> dedup_;
  std::vector<IdempotencyEntry> keys_;
  EntryChanges changes_;
  boost::unordered_flat_set<MemoryId, MemoryIdHash> touched_;
};

}  // namespace brain_core::maps_file
