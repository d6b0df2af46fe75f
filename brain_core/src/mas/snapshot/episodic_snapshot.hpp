// The episodic tier's snapshot: its vector index is episodic.hnsw itself,
// the store's own file in its own layout, and its entry list the copy
// episodic.snap.idx beside it (the live episodic.idx is the store's own
// save); the mark episodic.snap.mark (mas/snapshot/snapshot_mark.hpp) holds
// the watermark and both files' lengths and checksums. The engine saves
// episodic.hnsw only through a checkpoint, which writes the mark after it,
// so the vectors lie on disk once, in that file. While the files
// are renamed into place, a mark naming first the files they replace, with
// their delta files, and then the new ones stands at the earlier watermark
// (the replaced full files'): a crash between the renames leaves a snapshot
// the next start uses, with the replaced files' pieces when it finds those
// files, and otherwise the longer tail from that watermark. Once both are
// in place, a streamed write marks the new files alone at their own
// watermark until its first piece is marked with them.
//
// A full write streams both from the live store: the entry list encoded
// under the store's lock (a few bytes an entry), the graph's file copied a
// chunk at a time under the graph's gate held shared, so searches and
// stores go on and what holds the graph alone waits for one chunk. What
// changed during the stream is the first piece of the chain that starts
// from the new files (mas/snapshot/episodic_chain.hpp), named by one mark
// with them. Alone, the files still hold every record up to the watermark:
// the entry list as it was at the stream's start, and each element of the
// graph as it was at its chunk, its lists kept to the elements the file
// holds. Beyond the live tier the write holds the encoded entry
// list (36 bytes an entry), one chunk of the graph's file (a megabyte unless
// the engine says otherwise) and what changed meanwhile, its first piece:
// neither the vectors nor the graph are copied whole. The payloads stay in episodic.dat, synced before the files are put
// in place: the snapshot's entries name slots that only a logged forget (or
// a reset, compaction or eviction) frees, so a reset or compaction forgets
// the snapshot first, and a store that may evict (no autogrow) does not use
// one. The temporaries are created under the store's lock and put in place
// by name: a compaction that forgets the snapshot after the stream began
// removes them, and the checkpoint then fails instead of putting a copy of
// the old slots in place.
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
#include "mas/snapshot/episodic_chain.hpp"
#include "mas/snapshot/snapshot_mark.hpp"

namespace brain_core {

// A checkpoint's full copy of the store, streamed into the snapshot's
// temporaries while the store is in use (episodic_begin_stream): the entry
// list encoded under the store's lock, the vector index's file copied chunk
// by chunk under the graph's gate held shared. The changes made meanwhile
// are the new chain's first piece (mas/snapshot/episodic_chain.hpp).
struct EpisodicSnapshotStream {
  std::filesystem::path data_path;
  EpisodicStreamStart start;
  File entries_tmp, graph_tmp;
  EpisodicChainTemps chain_temps;
  // How long the store's lock was held to begin.
  double held_ms = 0;
};

// Begins the stream under the store's lock, and makes the temporaries of
// the full files and of the mark that names them with their first piece
// there.
Result<EpisodicSnapshotStream> episodic_snapshot_begin(EpisodicPart& episodic);

// The tests' gates of a stream: `held` runs inside each chunk's hold of the
// graph's gate (no lock of the engine's held), `between` after each chunk
// is written (nothing held).
struct EpisodicStreamGates {
  std::function<void()> held, between;
};
// Writes both full files into their temporaries and syncs them: the entry
// list as begun, the vector index's file streamed in chunks of about
// `chunk_bytes`, its checksum taken as it is written. Their descriptions.
Result<std::vector<SnapshotFile>> episodic_snapshot_stream(EpisodicPart& episodic, EpisodicSnapshotStream& stream,
                                                           size_t chunk_bytes, const EpisodicStreamGates& gates = {});

// Puts the streamed files in place behind a mark that holds on either side
// of the renames (the data file synced first: the entries name its slots),
// then marks the files alone at watermark `w`; that mark is returned for
// the caller to write again with the chain's first piece.
// `renaming` runs before each rename and after the last (a test's gate).
Result<SnapshotMark> episodic_snapshot_place(EpisodicSnapshotStream& stream, const std::vector<SnapshotFile>& files,
                                             const WalPosition& w, const std::function<void()>& renaming = {});

// Before the store opens: the mark of the snapshot in `folder` when it names
// the snapshot's files (a snapshot of the older layout is put in the
// current one first); otherwise the reason it is not used ("snapshot mark
// missing" when there is none). Whether the files are as it says is for
// the loader (mas/snapshot/episodic_chain.hpp) to check as it reads them.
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
