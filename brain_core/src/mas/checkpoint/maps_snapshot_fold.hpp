// The maps snapshot's fold (mas/checkpoint/maps_snapshot.hpp): a base (the full
// snapshot and the pieces after it) and the log's records after the base's
// watermark, through the replay's own rules, written either as a new full
// snapshot or as the piece that carries what the records changed.
//
// A fold that writes a piece need not take its base whole: given a lookup,
// it reads from the base only the records the log's records need (each id
// they put or forget, the version a put replaces, and the ids asked about),
// once each, when first needed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "mas/checkpoint/maps_snapshot.hpp"
#include "mas/record.hpp"
#include "mas/snapshot/maps_snapshot_index.hpp"
#include "mas/snapshot/maps_snapshot_piece.hpp"
#include "wal/wal_format.hpp"
#include "wal/wal_payload.hpp"

namespace brain_core::maps_file {

class MapsFold {
 public:
  MapsFold(DedupShape shape, int64_t now, int64_t now_secs) : shape_(shape), now_(now), now_secs_(now_secs) {}

  // The full snapshot's keys (taken from `base`); its records are read by
  // id, and streamed by write_full.
  void take_base(Parsed& base);
  // A piece after the base (or the piece before), in order.
  void take_piece(Piece&& piece);
  // The base's record of an id (none when it holds none), and whether it
  // holds one. A failing lookup stops the lookups; its error stays in
  // lookup_error().
  using RecordLookup = std::function<Result<std::optional<MemoryRecord>>(const MemoryId&)>;
  void look_up_with(RecordLookup lookup, std::function<bool(const MemoryId&)> holds) {
    lookup_ = std::move(lookup);
    base_holds_ = std::move(holds);
  }
  const std::string& lookup_error() const { return lookup_error_; }
  // Folds decoded log records, in log order.
  void apply(std::vector<std::pair<WalHeader, MasWalPayloadV2>>& batch);

  // The whole snapshot at `w`: `full` (the base's full file, none when the
  // whole log was folded; `chain` indexes it and its pieces) merged with the
  // pieces and the records, each embedding named when `semantic` holds it,
  // copied otherwise. It streams: the full file's records and entries pass
  // as they lie unless changed, and beyond the pieces' changes and the
  // fold's own (the records it changed, read by id) the write holds the
  // base's keys and a buffer of about a MiB. `live(id)` is
  // the embeddings map's buffer of the id now (empty when it has none).
  // `before_rename` as Writer::finish takes it. `placed` learns where each
  // record lies in the new file (its offset and length).
  using Placed = std::function<Status(const MemoryId& id, uint64_t at, uint64_t length)>;
  Result<SnapshotFile> write_full(const std::filesystem::path& path, const WalPosition& w, const Parsed* full,
                                  const MapsChainIndex* chain, const SemanticNames& semantic,
                                  const std::function<SharedEmbedding(const MemoryId&)>& live,
                                  const std::function<Status(const SnapshotFile&)>& before_rename,
                                  const Placed& placed = {});
  // The piece of what the records changed, its embeddings named when
  // `semantic` holds them, with the named vectors that left `semantic` since
  // turned back into floats.
  Piece piece(const SemanticNames& semantic) const;

  // Each id the records changed, with its record at the watermark (null when
  // the maps hold none) and the change of its entry (null when none): a
  // version's record changes the record of the version it replaces too.
  void each_changed(
      const std::function<void(const MemoryId& id, const MemoryRecord* record, const EntryChange* change)>& each) const;

  // The records the last whole snapshot written holds.
  uint64_t records() const { return records_written_; }
  // Whether the maps at the watermark hold a record of `id`.
  bool holds_record(const MemoryId& id) const {
    return records_.contains(id) || (base_holds_ && base_holds_(id));
  }

 private:
  // Brings the base's record of `id` into the fold, once.
  void look_up(const MemoryId& id);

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
  RecordLookup lookup_;
  std::function<bool(const MemoryId&)> base_holds_;
  uint64_t records_written_ = 0;
  boost::unordered_flat_set<MemoryId, MemoryIdHash> looked_up_;
  std::string lookup_error_;
};

}  // namespace brain_core::maps_file
