// The episodic tier's snapshot: its entry list and vector index as they were
// at a checkpoint, beside the live files as episodic.snap.idx and
// episodic.snap.hnsw, with the mark episodic.snap.mark (mas/snapshot_mark.hpp).
//
// The entry list is a hard link to the live list saved at the checkpoint (the
// store replaces its side files by renaming a new file over them, never by
// writing into them, so the linked copy stays as saved); the vector graph is
// written to its own file under the store's lock and synced after it. The
// payloads stay in episodic.dat: the snapshot's entries name slots that only a
// logged forget (or a reset, compaction or eviction) frees, so a reset or
// compaction forgets the snapshot first, and a store that may evict (no
// autogrow) does not use one.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "mas/snapshot_mark.hpp"

namespace brain_core {

class EpisodicStore;

// Saves the entry list and links it as the snapshot's, and writes the vector
// graph to the snapshot's temporary file. The caller holds the store's lock;
// `episodic_snapshot_mark` then finishes the snapshot without it.
Status episodic_snapshot_copy(EpisodicStore& store);
// Syncs the graph's file and puts it in place, then writes the mark of both
// files with watermark `w`.
Status episodic_snapshot_mark(const std::filesystem::path& folder, const WalPosition& w);

// Before the store opens: when the snapshot in `folder` is whole, puts its
// files in place of the live side files and returns its mark; otherwise the
// reason it is not used ("snapshot mark missing" when there is none).
Result<SnapshotMark> episodic_snapshot_install(const std::filesystem::path& folder);

// Renames the live entry list and vector index (and forgets the snapshot,
// whose files they may be) to "<name>.damaged-<micros>": a store that does
// not open from them opens empty, for the log to refill.
Status episodic_set_aside_side_files(const std::filesystem::path& folder, int64_t now_micros);

// Removes the mark and the snapshot's files, so the snapshot is never used:
// before the payload slots move (compaction) or are cleared (reset). A
// checkpoint whose copy came before and whose mark comes after names files
// that are gone: start-up refuses it.
Status episodic_snapshot_forget(const std::filesystem::path& folder);

}  // namespace brain_core
