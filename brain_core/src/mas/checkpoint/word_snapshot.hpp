// The word index's snapshot: the index (mas/state/word_index.hpp) as the
// maps at a log position give it, saved beside the log as "<log stem>.words.snap"
// (layout in word_snapshot_file.cpp), its pieces in "<log stem>.words.snap.delta"
// (mas/snapshot/delta_file.hpp) and their mark "<log stem>.words.snap.mark"
// (mas/snapshot/snapshot_mark.hpp), so that a start reads the index instead of
// working out every text's words again.
//
// An entry is a function of what the maps hold of its memory and of what
// shaped the index (WordShape: pii_strip_l0, personal data and its tags, the
// keyword rule, the stemmer, the stand-in rule), which the file records. So
// the index a checkpoint saves is taken from the maps snapshot's fold, not
// from the live index (which may hold changes logged after the watermark):
// the ids the fold's records changed get the entries the fold's maps give
// them at the watermark W, appended as a piece over the index saved at the
// fold's base (or the whole index, written as a stream from the previous
// file, its pieces and the new changes, once the pieces reach DeltaPolicy's
// share of it). A checkpoint that folded the whole log writes the whole
// index from its changes. Nothing is read back for a piece: the engine keeps
// where the saved index stands (WordSnapshotChain).
//
// The word files are written before the maps' own: a kill between the two
// leaves the index at W and the maps before it, which a start accepts.
//
// A start reads the file and its pieces beside the stores' opening. It uses
// them when they are whole, made under the present shape, and stand at a
// record's end of the log no earlier than the maps (their snapshot's
// watermark, or the log's start when they are replayed whole): every id the
// maps' replay of the log's tail changed then gets its entry from the maps
// again, which leaves the index a build from the maps leaves. Otherwise the
// start builds the index from the maps (saying why at WARN; at INFO when
// none was ever saved) and, when its maps came from their snapshot, saves
// it whole at the log's end, which the next checkpoint's fold covers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "core/result.hpp"
#include "mas/snapshot/snapshot_mark.hpp"
#include "mas/snapshot/word_snapshot_file.hpp"
#include "mas/state/word_index.hpp"
#include "wal/wal_position.hpp"

namespace brain_core {

struct MasEngine;
namespace maps_file {
class MapsFold;
}

// What a save wrote, or why it wrote nothing (`skipped`).
struct WordSnapshotSaved {
  uint64_t bytes = 0;  // the piece or the full file, and the mark
  bool full = false;
  std::string skipped;
  double ms = 0;
};

// The checkpoint's save at `w` from the maps' fold (whose base stands at
// `from`, none when it folded the whole log). Under checkpoint_mutex; on a
// failure the engine keeps no chain, so later checkpoints save nothing until
// a start saves the index again.
Result<WordSnapshotSaved> word_snapshot_checkpoint(MasEngine& engine, const std::optional<WalPosition>& from,
                                                   const WalPosition& w, const maps_file::MapsFold& fold);

// The start's save of the engine's index, whole, at `w` (what the maps it
// was built from stand at); nothing may change the index meanwhile.
Result<WordSnapshotSaved> word_snapshot_save_index(MasEngine& engine, const WalPosition& w);

std::filesystem::path word_snapshot_path(const BrainConfig& config);
std::filesystem::path word_snapshot_mark_path(const BrainConfig& config);
std::filesystem::path word_snapshot_delta_path(const BrainConfig& config);

}  // namespace brain_core
