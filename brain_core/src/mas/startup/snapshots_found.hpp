// What a start finds of the tiers' snapshots, opened beside the stores
// (mas/lifecycle.cpp) before the start-up load decides what it uses of them:
// the episodic store opened from its snapshot, the graph checked against its
// mark, the semantic state with its pieces applied, the saved word index;
// the maps snapshot's opening is its file's own (mas/checkpoint/maps_snapshot.hpp).
// What each snapshot holds, and how a checkpoint writes it, is the save
// side's (mas/checkpoint/).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/result.hpp"
#include "episodic/store.hpp"
#include "mas/snapshot/word_snapshot_file.hpp"
#include "mas/snapshot/episodic_chain.hpp"
#include "mas/state/word_index.hpp"
#include "semantic/semantic_store.hpp"
#include "wal/wal_position.hpp"

namespace brain_core {

class GraphStore;
struct MapsSnapshotOpened;

// A tier's snapshot as start-up found it: its watermark when it was installed,
// otherwise why not.
struct TierSnapshotUse {
  std::optional<WalPosition> watermark;
  std::string refused;
  // The bytes of the files read to check it against its mark.
  uint64_t checked_bytes = 0;
  // Where the watermark was read, when not from the tier's mark ("piece 3
  // of episodic.hnsw.delta").
  std::string watermark_from = {};
};

// Why an episodic store that evicts does not use its snapshot.
inline constexpr std::string_view kEvictingStoreRefused =
    "the store evicts when full (episodic_autogrow is off, or its file is too small to grow), which a snapshot "
    "cannot follow";

// The episodic store opened from its snapshot (its full files and their
// delta chains, mas/snapshot/episodic_chain.hpp), or why not.
struct EpisodicSnapshotOpened {
  TierSnapshotUse use;
  std::optional<EpisodicStore> store;
  std::optional<EpisodicChain> chain;
  // Why the chains end before the mark says (a WARN once the snapshot is
  // used), the files' bytes and times, and the mark's read.
  std::string cut;
  std::string summary;
  double mark_ms = 0;
};

// The saved index as a start found it, opened beside the stores.
struct WordSnapshotOpened {
  std::optional<WordIndex> index;  // none: refused
  WordSnapshotChain chain;
  std::string refused;       // why not
  bool never_saved = false;  // no mark: nothing was refused
  std::string cut;           // why its pieces end before the mark says (the index stands before)
  uint64_t bytes = 0;        // read: the full file and the pieces taken
  double ms = 0;
  double read_ms = 0;  // of `ms`, the files read and checked (the rest: indexed)
};

// What the start found of every snapshot, handed to the start-up load.
struct StartupSnapshots {
  TierSnapshotUse episodic;
  TierSnapshotUse semantic;
  TierSnapshotUse graph;
  std::optional<EpisodicChain> episodic_chain;
  std::string episodic_cut;
  std::string episodic_summary;
  // The maps snapshot when it was opened beside the stores (none: the
  // start-up load opens it).
  std::shared_ptr<MapsSnapshotOpened> maps;
  // The saved word index, likewise.
  std::shared_ptr<WordSnapshotOpened> words;
};

// Before the episodic store opens: the store opened from its snapshot, when
// whole (pieces past the log's end refused). Once the graph is
// open, before anything changes it: checks the graph against its mark.
// Whether the watermarks lie within the log is checked once the log has been
// read (mas_startup_load). The two are apart so that each runs beside other
// work that touches neither tier's files.
EpisodicSnapshotOpened mas_open_episodic_snapshot(const BrainConfig& config, const EpisodicOptions& options);
TierSnapshotUse mas_check_graph_mark(const GraphStore& store);

// Touches no engine part.
WordSnapshotOpened word_snapshot_open(const BrainConfig& config);

// The store in `config.semantic_path` with the state of its full file and
// the pieces beside it, its change log on. When the full file does not load,
// an empty store over the existing payload log, and `load_error` says why.
Result<std::unique_ptr<SemanticStore>> semantic_snapshot_open(const BrainConfig& config,
                                                              const SemanticOptions& options,
                                                              std::string& load_error);

// What start-up may use of the store it opened: `load_error` is why the
// state file did not load (empty when it did). Refused when the file did not
// load, has no watermark, or its payload log does not agree with it.
TierSnapshotUse semantic_snapshot_found(const SemanticStore& store, const std::string& load_error);

}  // namespace brain_core
