// One checkpoint's episodic part (mas/checkpoint/checkpoint.hpp): taken under
// the store's lock, written after it is released.
//
// While the engine's chain stands (mas/snapshot/episodic_chain.hpp: its mark
// is the one on disk and the store tracks its changes against it), the part
// is what changed since the chain's last piece, gathered with the graph held
// alone for the gather only, and written as one piece per file; a full
// rewrite follows from the files when the policy says it is due. With
// nothing changed, a piece is still written when the chain stands before
// `w` (the changes logged since were all gathered by an earlier piece, as
// happens to stores logged while that checkpoint ran), so that the tier is
// marked at the same watermark as the others: a start then replays nothing
// and the next checkpoint has nothing to do until something is logged.
// Otherwise
// (a first checkpoint, or after a reset, a compaction, a refill, a refused
// snapshot or a failed write) the store is streamed whole into the
// snapshot's full files while it is in use (mas/snapshot/episodic_snapshot.hpp),
// never held alone for more than the start's mark and a gather, and a chain
// starts from them with what changed during the stream as its first piece.
//
// Whichever way the write went, finish() runs after it: the store's tracker
// moves on when the files took the changes, or takes them back for the
// next checkpoint when they did not, and the engine's chain follows what
// the files hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "episodic/store.hpp"
#include "mas/snapshot/episodic_chain.hpp"
#include "mas/snapshot/episodic_snapshot.hpp"
#include "wal/wal_position.hpp"

namespace brain_core {

struct MasEngine;

class EpisodicCheckpoint {
 public:
  // Under the store's lock (taken here), for a checkpoint at watermark `w`.
  static Result<EpisodicCheckpoint> take(MasEngine& engine, const WalPosition& w);
  // With no engine lock held: the files at watermark `w`.
  Status write(MasEngine& engine, const WalPosition& w);
  // After write (or instead of it, when the checkpoint stopped before).
  void finish(MasEngine& engine);

  // How long the store's lock was held (to begin a stream and gather its
  // piece, or to gather the changes), and the memory the part held.
  double held_ms() const { return held_ms_; }
  // The checkpoint line's words on the graph's comparison with the written
  // state made before the lock: "" when none was made, else its time and
  // whether the gather took it.
  std::string scan_said() const;
  size_t copy_bytes() const { return copy_bytes_; }
  // The checkpoint line's words: "episodic <bytes> B", with the full files'
  // bytes when they were written whole ("episodic full <bytes> B").
  std::string written() const;

 private:
  Status write_streamed(MasEngine& engine, const WalPosition& w);
  void note_scan(const EpisodicChangeScan& scan, const EpisodicChanges& changes);

  std::optional<EpisodicSnapshotStream> stream_;
  std::optional<EpisodicChanges> changes_;
  std::optional<EpisodicChain> chain_;  // the chain the pieces follow
  std::optional<EpisodicChainTemps> temps_;
  std::filesystem::path data_path_;
  // What the write left: the chain the files now hold (none when unknown),
  // and whether the store's changes reached them.
  std::optional<EpisodicChain> after_;
  bool changes_written_ = false;
  double held_ms_ = 0;
  // The last comparison of the graph made before the lock, and what the
  // gather did with it.
  enum class ScanUse { kNone, kTaken, kStale };
  ScanUse scan_ = ScanUse::kNone;
  double scan_ms_ = 0;
  size_t copy_bytes_ = 0;
  uint64_t piece_bytes_ = 0, full_bytes_ = 0;
};

}  // namespace brain_core
