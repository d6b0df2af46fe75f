// The episodic snapshot's delta chains: what changed in the tier since its
// full files (episodic.snap.idx, episodic.hnsw) were written, as pieces of
// "<full file>.delta" beside each (mas/snapshot/delta_file.hpp), so that a
// checkpoint writes what changed, not the whole tier.
//
// A chain starts from full files streamed from the live store, with what
// changed during the stream as its first piece (episodic_start_chain). A
// checkpoint gathers the changes under the store's lock, holding the graph
// alone only for the gather (episodic_gather_changes), then appends one
// piece to each delta file (both at once, so the two chains keep one
// sequence of watermarks; a piece may say that nothing changed in its file)
// and writes the mark: the full files' lengths and checksums with their
// watermark, and each delta file's valid length. When the two delta files
// reach the policy's share of the two full files (they are rewritten
// together, and the vector index is nearly all of the cost), both full
// files are rewritten from
// the files (each full file merged with its pieces, streamed, its checksum
// taken while writing; no lock held) and the chains start anew: a mark whose
// chains are empty names no delta file (its first layout).
//
// A start maps each full file and delta file and reads it once, in place
// (no library loader, no copy into a buffer): the checksums are that read,
// the pieces are applied to the file's saved form before the build (each
// element then points at its bytes in the full file or in the last piece
// that wrote them), and the index is built from it directly with each
// vector's floats left where they lie until the engine's buffers replace
// them, so no vector goes into the graph twice or is copied on the way. The chains are cut at the
// first piece either of them refuses (torn, damaged, of another full file,
// out of sequence, not applying): the tier then stands at the watermark of
// the last piece both took (or the full files'), and the log replays from
// there. A full file the mark describes after the file it replaces (a full
// write's, across its renames: mas/snapshot/snapshot_mark.hpp) takes no
// piece, so the tier then stands at the mark's watermark.
//
// A rewrite holds no second copy of the tier. It reads the files as a start
// does, but through mappings that are not read ahead and whose pages are let
// go behind each pass (core/read_only_mapping.hpp): the full vector index
// 32 MiB at a time behind its checksum, then behind the write, which passes
// through it in order; each piece behind its checksum and again once
// applied. What it holds beyond the live tier is then the entry list (36
// bytes an entry, decoded and encoded again), where each element's parts
// lie (40 bytes an element; a count of 4 bytes for each page of the
// pieces), the pages of the pieces that hold a part the write has read and
// another it has not yet written (each goes once its last part is written)
// and the write's buffer of about a megabyte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/file_io.hpp"
#include "core/result.hpp"
#include "episodic/store.hpp"
#include "mas/snapshot/delta_file.hpp"
#include "mas/snapshot/snapshot_mark.hpp"
#include "wal/wal_position.hpp"

namespace brain_core {

inline constexpr const char* kEpisodicSnapshotEntries = "episodic.snap.idx";
inline constexpr const char* kEpisodicSnapshotGraph = "episodic.hnsw";
inline constexpr const char* kEpisodicSnapshotMark = "episodic.snap.mark";
inline constexpr const char* kEpisodicEntriesDelta = "episodic.snap.idx.delta";
inline constexpr const char* kEpisodicGraphDelta = "episodic.hnsw.delta";
// The temporaries the chain's writes go through (see EpisodicChainTemps).
inline constexpr const char* kEpisodicPieceMarkTmp = "episodic.snap.mark.piece-tmp";
inline constexpr const char* kEpisodicRewriteMarkTmp = "episodic.snap.mark.rewrite-tmp";
inline constexpr const char* kEpisodicRewriteEntriesTmp = "episodic.snap.idx.rewrite-tmp";
inline constexpr const char* kEpisodicRewriteGraphTmp = "episodic.hnsw.rewrite-tmp";

// The chains as the last checkpoint (or the start) left them.
struct EpisodicChain {
  // The mark on disk: the full files and their watermark (the delta lengths
  // it names may run past the pieces a start took).
  SnapshotMark mark;
  // Pieces in each delta file, and the bytes they take.
  uint64_t pieces = 0;
  uint64_t entries_length = 0, graph_length = 0;
  // Each piece's watermark, in order.
  std::vector<WalPosition> piece_watermarks;
  // The watermark the tier stands at: the last piece's, or the full files'.
  WalPosition standing() const { return piece_watermarks.empty() ? mark.watermark : piece_watermarks.back(); }
};

// A start's snapshot, loaded.
struct EpisodicSnapshotLoaded {
  std::optional<EpisodicLoadedParts> parts;
  EpisodicChain chain;
  // Why the chains end before the mark says ("<file>: piece n at byte b
  // refused: why"); empty when every piece was taken.
  std::string cut;
  // Each file's bytes and time, for the start-up line, and the mark's read.
  std::string summary;
  double mark_ms = 0;
};

// Reads the snapshot in `folder` (its mark, both full files and their
// chains; a snapshot of the older layout is put in the current one first);
// a piece whose watermark lies past `log_end` (when known) is refused.
// Refused with why when the mark is missing or names other files, or a full
// file is not as its mark describes it.
Result<EpisodicSnapshotLoaded> episodic_snapshot_load(const std::filesystem::path& folder, size_t dim,
                                                      const std::optional<WalPosition>& log_end);

// Whether the mark in `folder` is still the one `chain` describes (a
// compaction, a reset or another writer of the snapshot forgets or replaces
// it).
bool episodic_chain_stands(const std::filesystem::path& folder, const EpisodicChain& chain);

// The temporaries a checkpoint's writes of the chain go through, made under
// the store's lock as its changes are gathered and put in place by name: a
// compaction or a reset that forgets the snapshot meanwhile removes them
// (episodic_snapshot_forget), and the write fails instead of marking files
// whose entries name slots that moved. The rewrite's are made only when the
// pieces will make it due.
struct EpisodicChainTemps {
  File piece_mark;
  std::optional<File> rewrite_mark, rewrite_entries, rewrite_graph;
};
Result<EpisodicChainTemps> episodic_chain_temps(const std::filesystem::path& folder, bool rewrite);

// The chain once `changes` are appended as one piece to each delta file.
EpisodicChain episodic_chain_after(const EpisodicChain& chain, const EpisodicChanges& changes, const WalPosition& w);

// Appends `changes` as one piece to each delta file at watermark `w`, then
// writes the mark through its temporary (`appended` runs between the two: a
// test's gate). The data file is synced first (the entries name its slots).
// The chain after the pieces, and the bytes written.
struct EpisodicPiecesWritten {
  EpisodicChain chain;
  uint64_t bytes = 0;
};
Result<EpisodicPiecesWritten> episodic_append_pieces(const std::filesystem::path& data_path, const EpisodicChain& chain,
                                                     const EpisodicChanges& changes, const WalPosition& w,
                                                     EpisodicChainTemps& temps,
                                                     const std::function<void()>& appended = {});

// The chain a streamed full write starts (mas/snapshot/episodic_snapshot.hpp:
// its files in place, `placed` their mark at watermark `w`): `changes`, what
// changed during the stream, as its first piece, then the mark naming the
// files and that piece at once; with nothing changed, the mark naming the
// files alone. The delta files of the chain before are cut or removed.
// `appended` as for episodic_append_pieces.
Result<EpisodicPiecesWritten> episodic_start_chain(const std::filesystem::path& data_path, const SnapshotMark& placed,
                                                   const EpisodicChanges& changes, const WalPosition& w,
                                                   EpisodicChainTemps& temps,
                                                   const std::function<void()>& appended = {});

// Rewrites both full files from the files (each merged with its pieces,
// streamed, into the rewrite's temporaries) and marks them at the chain's
// standing watermark, with empty chains; removes the delta files.
// `on_progress` runs as the vector index's file is written (a test's gate).
// The chain after it, and the bytes written.
Result<EpisodicPiecesWritten> episodic_rewrite_full_files(const std::filesystem::path& folder, size_t dim,
                                                          const EpisodicChain& chain, EpisodicChainTemps& temps,
                                                          const std::function<void()>& on_progress = {});

// Whether the chain is due for a full rewrite under `policy`: the two delta
// files together against the two full files.
bool episodic_rewrite_due(const EpisodicChain& chain, const DeltaPolicy& policy);

}  // namespace brain_core
