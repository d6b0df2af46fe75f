// The semantic tier's snapshot: semantic_state.bin, the pieces beside it in
// semantic_state.bin.delta (semantic/state_delta.hpp, mas/snapshot/delta_file.hpp)
// and their mark, semantic_state.mark, which names the full file (its length
// and CRC-32), the delta file's valid length and the watermark of the last
// piece.
//
// A checkpoint at watermark W appends to the delta file the changes the
// store made since the last checkpoint, then writes the mark. When no piece
// can hold them (a training re-coded every entry, a reset, no full file yet)
// or when DeltaPolicy says the pieces have grown large enough, it writes the
// full file instead, streamed from the live store as it stood when the write
// began (semantic/semantic_full_write.hpp), its CRC taken as it is written,
// and a mark naming no pieces. The store's exclusive hold covers the
// payload log's sync and the taking of the changes (or the write's start)
// and, for a full file, its rename into place; the full file's entries are
// read a run of `semantic_stream_chunk_entries` at a time, each run under a
// shared hold.
//
// What a full write holds beyond the live store: the changes the store made
// while it ran, kept as they stood before (per position touched about 100
// bytes, with the vector's floats while they left the store; per inverted
// list touched a copy of it, at most all of them once, 8 bytes a position;
// the index a training replaced, about 16 bytes an entry), one run's vector
// handles and ids, and the encoder's buffer of about 4 MiB: with no changes
// meanwhile, about 4 MiB whatever the store's size. The names the maps
// snapshot takes from the write (an id, a vector handle and a CRC per
// vector) are the maps', made as the vectors pass.
//
// The store's own full saves (a compaction's, a consolidation's) replace
// semantic_state.bin with a file that holds every piece: a mark that names
// another file is then passed over, quietly when the file's own watermark is
// not older than the mark's (the store saved it since), with a warning
// otherwise. A data folder without a mark (written before the pieces
// existed, or after a reset) reads as the full file alone; pieces beside it
// are then unused, which a warning names.
//
// Start-up reads the full file once and applies the pieces in order; the
// first piece it refuses (torn, damaged, of another full file, past the
// log's end, not fitting the state) ends the chain with one warning naming
// the file, and the store stands at the piece before it: the log replays from
// there. When the state's watermark is usable it replays only the log's
// records after it, otherwise it resets the store and refills it from the
// whole log.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "mas/checkpoint/maps_snapshot.hpp"
#include "mas/engine.hpp"
#include "mas/snapshot/delta_file.hpp"

namespace brain_core {

// What a checkpoint's save of the semantic state wrote, and what the maps
// snapshot saved after it needs to name its vectors.
struct SemanticSnapshotSaved {
  double held_ms = 0;  // the store's exclusive hold
  uint64_t bytes = 0;  // written: the piece or the full file, and the mark
  bool full = false;   // the full file was written
  SemanticNames names;
};

// Saves the store's state stamped with `w`: a piece, or the full file when
// the policy or the store asks for it. With `name_all` (the maps snapshot
// is about to be written whole), the names cover every vector the state
// holds; the ids and vectors are then copied under the exclusive hold too.
// A full file is streamed as `stream` says (its runs' size, what runs
// between them).
Result<SemanticSnapshotSaved> semantic_snapshot_save(SemanticPart& part, const std::string& folder,
                                                     const WalPosition& w, const DeltaPolicy& policy, bool name_all,
                                                     const SemanticStreamOptions& stream = {});

}  // namespace brain_core
