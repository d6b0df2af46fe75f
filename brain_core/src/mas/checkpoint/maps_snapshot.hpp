// The maps' snapshot: the records, contents and embeddings maps, the
// near-duplicate index's entries (band hashes per memory id, in insertion
// order) and the idempotency keys, as the front replay of the log up to a
// watermark leaves them. It lies beside the log as "brain.maps.snap" with the
// mark "brain.maps.snap.mark" for the log "brain.wal" (mas/snapshot/snapshot_mark.hpp);
// the layout is described in maps_snapshot.cpp.
//
// A checkpoint does not copy the live maps: recall, review and the
// maintenance tasks change records in place without a log record (access
// counts, importance, review fields), expiry drops tombstones and the live
// near-duplicate index lists ids in another order than the replay, so the
// live maps are not what a restart's replay gives. The checkpoint folds the
// log instead: the previous snapshot and the records logged after its
// watermark, through the replay's own rules (mas/startup/replay.hpp), give the
// snapshot at the new watermark, which is therefore exactly the replay's
// maps at that watermark. No engine lock is held meanwhile (the log's only
// while its files are opened).
//
// What the fold changed is appended as a piece to "brain.maps.snap.delta"
// (mas/snapshot/maps_snapshot_piece.hpp, mas/snapshot/delta_file.hpp), and the
// mark then names the whole snapshot, the delta file's valid length and the
// last piece's watermark. A piece costs what the log range holds: the fold
// reads from the chain only the records the range needs, by id
// (mas/snapshot/maps_snapshot_index.hpp), never the chain whole nor the live
// maps. Once the pieces reach the share of the whole snapshot that
// DeltaPolicy sets, the checkpoint writes the whole snapshot again, as a
// stream (mas/checkpoint/maps_snapshot_fold.hpp): records, contents and
// embeddings passing from the previous file, mapped, to the new one unless
// changed, and the mark names no pieces. A piece the start-up refuses ends
// the chain before it with one warning naming the file: the maps stand at
// the piece before, and the log replays from there.
//
// While a whole snapshot is renamed over the one it replaces, the mark names
// the file twice: first as the replaced file, with the pieces of its chain
// the checkpoint took and their watermark, then as the new file, which
// stands at the watermark its header gives, with no piece. A crash between
// the rename and the new file's own mark so leaves a snapshot that the start
// uses whichever of the two it finds, replaying only the log after it. (A
// mark naming the file once reads as it always did; a build that predates
// the double mark refuses one and replays the whole log.)
//
// An embedding that the semantic state saved with the snapshot holds (the
// checkpoint saves that state first) is not copied into the snapshot but
// named by its memory's id, with its count and CRC-32: the vectors are
// written and read once, in semantic_state.bin. The others (a vector
// consolidation pruned from the semantic store, one logged at another
// length than the store's) keep their floats.
//
// Start-up loads the snapshot into the maps and replays only the records
// after its watermark: the same maps as a replay of the whole log, the
// review times set as the replay sets them (one day after the start). A
// named vector comes from the semantic state as it was loaded, and the map
// and the semantic store then share its buffer; one that the state does not
// hold with that count and CRC refuses the snapshot, unless a record after
// the watermark replaces or removes the embedding anyway.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/embedding.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "mas/snapshot/named_vectors.hpp"
#include "mas/snapshot/snapshot_mark.hpp"
#include "semantic/state_delta.hpp"

namespace brain_core {

struct BrainConfig;
struct MasEngine;
class DedupIndex;
namespace maps_file {
class MapsFold;
}

// Writes the maps' snapshot at watermark `w` (the log synced to it) by
// folding the records after the previous snapshot's (and its pieces')
// watermark into it, or the whole log when there is no usable previous
// snapshot. `semantic` is
// what the semantic state this checkpoint saved (at `w`) holds: its vectors
// are named, not copied.
// Whether the next checkpoint writes the whole snapshot: there is none to
// add a piece to, or its pieces have reached the share of it the engine's
// DeltaPolicy sets. Read from the mark (and, of a mark that names the file
// twice, the file's length), before the semantic state is saved (a whole
// snapshot names every vector the state holds).
bool maps_snapshot_full_due(const MasEngine& engine);

struct MapsSnapshotSaved {
  uint64_t bytes = 0;  // written: the piece or the whole snapshot, and the mark
  bool full = false;   // the whole snapshot was written
  // The vectors `semantic` named whose ids hold no record at the watermark
  // (their records lie past it): the next checkpoint's names.
  NamedVectors named_past_watermark;
};
// Sees the fold once every record up to the watermark is in it, before the
// snapshot is written: `from` is the watermark of the snapshot it folded
// onto, none when it folded the whole log.
using MapsFoldWatcher =
    std::function<void(const std::optional<WalPosition>& from, const maps_file::MapsFold& fold)>;

// With `full` (maps_snapshot_full_due), or without a usable snapshot to add
// to, or when `semantic` does not list every vector that left, the whole
// snapshot is written; otherwise a piece. `named_before` is the last
// checkpoint's `named_past_watermark`, named too while the state still
// holds it.
Result<MapsSnapshotSaved> maps_snapshot_checkpoint(MasEngine& engine, const WalPosition& w, SemanticNames semantic,
                                                   NamedVectors named_before, bool full,
                                                   const MapsFoldWatcher& watch = {});

// Takes a saved idempotency key (key, memory, expiry, user) as a replayed
// store's key is taken (MapsReplay::remember_key, mas/startup/replay.hpp).
using RememberKey = std::function<void(std::string_view key, const MemoryId& id, int64_t expires_at,
                                       const std::optional<std::string>& user)>;

// A whole snapshot, mapped, as start-up found it.
class MapsSnapshotFile {
 public:
  ~MapsSnapshotFile();
  MapsSnapshotFile(MapsSnapshotFile&&) noexcept;
  MapsSnapshotFile& operator=(MapsSnapshotFile&&) noexcept;
  // The last piece's watermark (the whole snapshot's without pieces).
  const WalPosition& watermark() const;
  size_t record_count() const;
  size_t pieces() const;
  // Whether its near-duplicate entries were made for the shape of `dedup`.
  bool made_for(const DedupIndex& dedup) const;

 private:
  struct Mapped;
  explicit MapsSnapshotFile(std::unique_ptr<Mapped> mapped);
  // The maps' parts made from the opened file alone (see Mapped), the
  // records and the near-duplicate index beside the entries' merge: the
  // merge's error when the entries do not read whole.
  static Status make_maps_parts(Mapped& mapped, const DedupIndex& shape);
  std::unique_ptr<Mapped> mapped_;
  friend Result<MapsSnapshotFile> maps_snapshot_open(const BrainConfig& config, const DedupIndex& dedup);
  friend Status maps_snapshot_resolve(MapsSnapshotFile& file, const NamedVectors& semantic,
                                      const std::function<bool(const MemoryId&)>& replaced_after,
                                      const std::function<const SharedEmbedding*(const MemoryId&)>& logged,
                                      std::vector<MemoryId>* unresolved);
  friend void maps_snapshot_load(MasEngine& engine, MapsSnapshotFile& file, const RememberKey& remember_key,
                                 const std::function<const SharedEmbedding*(const MemoryId&)>& held);
};

// The snapshot of `config`'s log when its mark reads and its file is whole,
// agrees with the mark and the near-duplicate shape of `dedup` and reads to
// its end; otherwise why not ("snapshot mark missing" when there is none).
// The file's check, its parse and its pieces' reading run side by side.
// Whether its watermark lies within the log is the caller's to check.
// Touches no engine part, so it runs beside the stores' opening.
Result<MapsSnapshotFile> maps_snapshot_open(const BrainConfig& config, const DedupIndex& dedup);

// The snapshot as opened beside the stores, and how long that took; taken
// by the start-up load.
struct MapsSnapshotOpened {
  Result<MapsSnapshotFile> file = fail("not opened");
  double ms = 0;
};

// Finds each named vector in `semantic` (the semantic state as loaded, before
// anything changed it), or else as `logged` gives it (the id's last embedding
// the log up to the watermark holds, when read: a semantic state that stands
// before the maps' watermark lacks what came between): one of another count
// or CRC, or missing, refuses the snapshot unless `replaced_after(id)` (a
// record after the watermark replaces or removes that embedding). Before
// maps_snapshot_load. With `unresolved`, every id found nowhere goes there
// (the refusal names the first), so that a caller can look further for them
// and resolve again.
Status maps_snapshot_resolve(MapsSnapshotFile& file, const NamedVectors& semantic,
                             const std::function<bool(const MemoryId&)>& replaced_after,
                             const std::function<const SharedEmbedding*(const MemoryId&)>& logged,
                             std::vector<MemoryId>* unresolved = nullptr);

// Fills the engine's empty maps from the resolved snapshot (taking its
// records); its idempotency keys go through `remember_key` as a replayed
// store's do. A named vector keeps the semantic state's buffer; a copied one that
// `held` gives for the id with the same values (a buffer the start-up made
// for the tiers) is kept instead of a copy of its own.
void maps_snapshot_load(MasEngine& engine, MapsSnapshotFile& file, const RememberKey& remember_key,
                        const std::function<const SharedEmbedding*(const MemoryId&)>& held);

// Removes the mark and the file, so the next checkpoint folds the whole log:
// a snapshot start-up refused must not be the base of the next one.
Status maps_snapshot_forget(const BrainConfig& config);

// A file beside the log under its stem ("brain.maps.snap" for "brain.wal"):
// a name that began with the log's would look like one of its files to a
// reader that lists them.
std::filesystem::path beside_log(const std::filesystem::path& log, const char* suffix);

// The snapshot's file, its mark and its pieces.
std::filesystem::path maps_snapshot_path(const BrainConfig& config);
std::filesystem::path maps_snapshot_mark_path(const BrainConfig& config);
std::filesystem::path maps_snapshot_delta_path(const BrainConfig& config);

}  // namespace brain_core
