// The maps' snapshot: the records, contents and embeddings maps, the
// near-duplicate index's entries (band hashes per memory id, in insertion
// order) and the idempotency keys, as the front replay of the log up to a
// watermark leaves them. It lies beside the log as "brain.maps.snap" with the
// mark "brain.maps.snap.mark" for the log "brain.wal" (mas/snapshot_mark.hpp);
// the layout is described in maps_snapshot.cpp.
//
// A checkpoint does not copy the live maps: recall, review and the
// maintenance tasks change records in place without a log record (access
// counts, importance, review fields), expiry drops tombstones and the live
// near-duplicate index lists ids in another order than the replay, so the
// live maps are not what a restart's replay gives. The checkpoint folds the
// log instead: the previous snapshot and the records logged after its
// watermark, through the replay's own rules (mas/replay.hpp), give the
// snapshot at the new watermark, which is therefore exactly the replay's
// maps at that watermark. No engine lock is held meanwhile (the log's only
// while its files are opened); contents and embeddings pass from the
// previous file (mapped) to the new one in id order, so the fold holds in
// memory only the records and what was logged since the last snapshot.
//
// Start-up loads the snapshot into the maps and replays only the records
// after its watermark: the same maps as a replay of the whole log, the
// review times set as the replay sets them (one day after the start).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/embedding.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "mas/snapshot_mark.hpp"

namespace brain_core {

struct BrainConfig;
struct MasEngine;
class MapsReplay;

// Writes the maps' snapshot at watermark `w` (the log synced to it) by
// folding the records after the previous snapshot's watermark into it, or
// the whole log when there is no usable previous snapshot.
Status maps_snapshot_checkpoint(MasEngine& engine, const WalPosition& w);

// A whole snapshot, mapped, as start-up found it.
class MapsSnapshotFile {
 public:
  ~MapsSnapshotFile();
  MapsSnapshotFile(MapsSnapshotFile&&) noexcept;
  MapsSnapshotFile& operator=(MapsSnapshotFile&&) noexcept;
  const WalPosition& watermark() const;
  size_t record_count() const;

 private:
  struct Mapped;
  explicit MapsSnapshotFile(std::unique_ptr<Mapped> mapped);
  std::unique_ptr<Mapped> mapped_;
  friend Result<MapsSnapshotFile> maps_snapshot_open(MasEngine& engine);
  friend void maps_snapshot_load(MasEngine& engine, MapsSnapshotFile& file, MapsReplay& replay,
                                 const std::function<const SharedEmbedding*(const MemoryId&)>& held);
};

// The engine's snapshot when its mark reads and its file is whole, agrees
// with the mark and the engine's near-duplicate shape and reads to its end;
// otherwise why not ("snapshot mark missing" when there is none). Whether
// its watermark lies within the log is the caller's to check.
Result<MapsSnapshotFile> maps_snapshot_open(MasEngine& engine);

// Fills the engine's empty maps from the snapshot (taking its records); its
// idempotency keys go through `replay` as a replayed store's do. An
// embedding that `held` gives for the id with the same values (a buffer the
// start-up made for the tiers) is kept instead of a copy of its own, so the
// map and the semantic store share it.
void maps_snapshot_load(MasEngine& engine, MapsSnapshotFile& file, MapsReplay& replay,
                        const std::function<const SharedEmbedding*(const MemoryId&)>& held);

// Removes the mark and the file, so the next checkpoint folds the whole log:
// a snapshot start-up refused must not be the base of the next one.
Status maps_snapshot_forget(const BrainConfig& config);

// The snapshot's file and its mark.
std::filesystem::path maps_snapshot_path(const BrainConfig& config);
std::filesystem::path maps_snapshot_mark_path(const BrainConfig& config);

}  // namespace brain_core
