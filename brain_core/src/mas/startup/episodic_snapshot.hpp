// The episodic tier's snapshot: its vector index is episodic.hnsw itself,
// the store's own file in its own layout, and its entry list the copy
// episodic.snap.idx beside it (the live episodic.idx is the store's own
// save); the mark episodic.snap.mark (mas/startup/snapshot_mark.hpp) holds
// the watermark and both files' lengths and checksums. The engine saves
// episodic.hnsw only through a checkpoint, which writes the mark after it,
// so the vectors lie on disk once, in that file. While the files
// are renamed into place, a mark naming both the files they replace and the
// new ones stands at the earlier watermark: a crash between the renames and
// the final mark leaves a snapshot the next start uses, with a longer tail.
//
// Both are copied in memory under the store's lock (the entry list's bytes,
// the graph's saved bytes) and written from the copy after the lock is
// released, so searches and stores wait only for the copy, not for the
// disk. The payloads stay in episodic.dat, synced before the files are put
// in place: the snapshot's entries name slots that only a logged forget (or
// a reset, compaction or eviction) frees, so a reset or compaction forgets
// the snapshot first, and a store that may evict (no autogrow) does not use
// one. The temporaries are created under the store's lock and put in place
// by name: a compaction that forgets the snapshot after the copy removes
// them, and the checkpoint then fails instead of putting a copy of the old
// slots in place.
//
// An entry list and a vector index saved at different moments after the
// same watermark go together: each holds every record up to it, and the
// records after it, replayed over both at the next start, replace or remove
// whatever either holds beyond it.
//
// A snapshot of the older layout, whose vector index was a copy of its own
// (episodic.snap.hnsw), is still read: start-up puts that copy in place of
// episodic.hnsw and marks the snapshot anew.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/file_io.hpp"
#include "core/result.hpp"
#include "episodic/store.hpp"
#include "mas/parts.hpp"
#include "mas/startup/snapshot_mark.hpp"

namespace brain_core {

// A checkpoint's copy of the store and the snapshot's temporaries, to be
// written after the store's lock is released.
struct EpisodicSnapshotCopied {
  EpisodicSnapshotCopy copy;
  std::filesystem::path data_path;
  File entries_tmp, graph_tmp;
  // How long the store's lock was held for the copy.
  double held_ms = 0;
};

// Makes room for the copy, then takes it under the store's lock.
Result<EpisodicSnapshotCopied> episodic_snapshot_copy(EpisodicPart& episodic);
// Syncs the data file, writes both files from the copy (freed as soon as
// they are synced; their checksums taken from the copy as it is written),
// writes a mark that holds on either side of the renames, puts the files in
// place, calls `placed` (when set), then writes their mark with watermark
// `w`.
Status episodic_snapshot_write(EpisodicSnapshotCopied copied, const WalPosition& w,
                               const std::function<void()>& placed = {});

// Before the store opens: the mark of the snapshot in `folder` when it names
// the snapshot's files (a snapshot of the older layout is put in the
// current one first); otherwise the reason it is not used ("snapshot mark
// missing" when there is none). Whether the files are as it says is for
// the loader (mas/startup/episodic_chain.hpp) to check as it reads them.
Result<SnapshotMark> episodic_snapshot_read_mark(const std::filesystem::path& folder);

// Once the snapshot is read: the live entry list becomes the snapshot's
// full entry list (a link to it, nothing written), the one that goes with
// the full vector index episodic.hnsw, so that a start that opens the live
// files (without the log's replay) finds the two in step. What the delta
// pieces add lies in the chains and the log, never in a whole file written
// at start-up.
Status episodic_snapshot_link_live_entries(const std::filesystem::path& folder);

// Renames the live entry list and vector index (and forgets the snapshot,
// whose files they may be) to "<name>.damaged-<micros>": a store that does
// not open from them opens empty, for the log to refill.
Status episodic_set_aside_side_files(const std::filesystem::path& folder, int64_t now_micros);

// Removes the mark and the snapshot's entry list (episodic.hnsw is the
// store's own file and stays), so the snapshot is never used: before the
// payload slots move (compaction) or are cleared (reset). A checkpoint whose
// copy came before and whose mark comes after names files that are gone or
// rewritten: start-up refuses it.
Status episodic_snapshot_forget(const std::filesystem::path& folder);

}  // namespace brain_core
