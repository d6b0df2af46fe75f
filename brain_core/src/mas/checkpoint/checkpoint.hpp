// Checkpoints: each tier saved as a snapshot stamped with a log watermark, so
// that start-up loads the snapshot and replays only the log after it.
//
// A checkpoint reads the watermark W (the log's end, synced) under the log's
// lock, waits for every change logged at or before W to reach the tiers (the
// logged changes still open, then the durable writes they left in flight),
// and saves each tier's snapshot with W. The wait is not the checkpoint's
// own time (its log line gives both): under a load of stores it is the
// backlog of their tier writes, which runs whether a checkpoint waits or not. A tier may by then hold changes
// logged after W as well: the start-up replay of the tail is idempotent (a
// put leaves what a replay leaves, whether the tier held it or not; a forget
// of a memory it lacks changes nothing), so they are harmless. A power loss
// may take those records from the log while the synced snapshot keeps their
// entries: start-up drops entries the maps do not back (mas/write/tier_copies.hpp).
//
// A tier write that failed (noted by its writer) is written again from the
// maps before any tier is copied; when it fails again the checkpoint is
// refused, so the earlier snapshots stay and their log tails still hold
// the record. An episodic store that evicts (no autogrow, or a file too
// small to grow) gets no snapshot: evictions and access times are not
// logged, so no replay of a tail can follow them. Nor does the episodic
// store of an engine without recover_from_wal: its starts read the store's
// own files (mas_save_episodic_files), never a snapshot.
//
// Tiers with a snapshot: the episodic store (mas/snapshot/episodic_snapshot.hpp), the
// semantic store (mas/checkpoint/semantic_snapshot.hpp), the graph (its own files,
// stamped: mas/snapshot/graph_snapshot.hpp) and the maps with the near-duplicate index
// (mas/checkpoint/maps_snapshot.hpp, folded from the log rather than copied, so its
// watermark is exact). The archive is filled by the durable writes and only
// checked against the tail.
//
// The tiers' snapshots are written side by side once the episodic store is
// copied: the episodic files, and the semantic state followed by the graph's
// mark and the maps snapshot (which names the vectors the semantic state
// holds, so it comes after it). A checkpoint that took the semantic state's
// changes and did not save its maps leaves the vectors that left the state
// known to no later piece: the next one writes the maps whole.
//
// Checkpoints run often enough that the log's tail a start replays stays
// short: after kCheckpointEveryStores stores, once the log has grown by
// kCheckpointEveryLogBytes (mas/engine.hpp), and every kCheckpointPeriod (mas/workers/workers.hpp)
// while anything was logged, whichever comes first (the checkpoint worker);
// at an orderly shut-down; after every rebuild of the tiers (start-up's and
// the maintenance endpoint's); and at the periodic flush and after each
// consolidation pass while anything was logged (mas/workers/workers.hpp), so
// that an idle engine writes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "episodic/store.hpp"
#include "mas/snapshot/episodic_chain.hpp"
#include "wal/wal_position.hpp"

namespace brain_core {

struct MasEngine;
struct BrainConfig;

// Takes a checkpoint; the first failure (the snapshots saved before it stand).
Status mas_checkpoint(MasEngine& engine);
// The same, unless nothing was logged since the last checkpoint (its
// snapshots stand at the log's end).
Status mas_checkpoint_if_logged(MasEngine& engine);
// Bytes appended to the log since the last checkpoint read its watermark.
uint64_t mas_log_growth_since_checkpoint(MasEngine& engine);

// Without recover_from_wal a start reads the episodic store's own files:
// its entry list, saved here when an entry changed since its last save,
// then (only when that worked) its vector index, saved when a vector was
// added or removed since. With it, nothing: the log holds every change until
// a checkpoint's snapshot covers it. The periodic flush and the orderly stop
// call it before their checkpoint. The first failure.
Status mas_save_episodic_files(MasEngine& engine);

// Makes every snapshot unusable: before a rebuild empties the tiers (a
// failure must stop the reset: an old snapshot over emptied payloads would
// name slots that hold other memories).
Status mas_forget_snapshots(MasEngine& engine);

}  // namespace brain_core
