// The semantic tier's snapshot: semantic_state.bin itself, whose trailer
// carries the log position up to which the store holds every record (its
// watermark), the payload log's length at the save and a checksum
// (semantic/state_file.cpp).
//
// A checkpoint stamps the store with its watermark and writes the state;
// the store keeps the watermark for every later save (a consolidation's, a
// compaction's), since changes after it only add records past it, and a
// reset clears it. Start-up opens the store from the file; when its
// watermark is usable it replays only the log's records after it, otherwise
// it resets the store and refills it from the whole log.
#pragma once

#include <string>

#include "core/result.hpp"
#include "mas/engine.hpp"
#include "mas/startup/checkpoint.hpp"
#include "mas/startup/maps_snapshot.hpp"

namespace brain_core {

// What a checkpoint's save of the semantic state leaves: how long the store's
// lock was held, and the vectors the saved state holds (for the maps
// snapshot to name).
struct SemanticSnapshotSaved {
  double held_ms = 0;
  NamedVectors vectors;
};

// Saves the store's state stamped with `w`. Under the store's lock only the
// payload log's sync (most of its unsynced bytes are synced before, without
// the lock) and a copy of the entries (their vectors shared); the encoding
// and the file's write run after it.
Result<SemanticSnapshotSaved> semantic_snapshot_save(SemanticPart& part, const std::string& folder,
                                                     const WalPosition& w);

// What start-up may use of the store it opened from the state file:
// `load_error` is why semantic_load failed (empty when it did not). Refused
// when the file did not load, has no watermark, or its payload log does not
// agree with it.
TierSnapshotUse semantic_snapshot_found(const SemanticStore& store, const std::string& load_error);

}  // namespace brain_core
