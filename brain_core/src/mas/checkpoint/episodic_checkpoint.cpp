#include "mas/checkpoint/episodic_checkpoint.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/phase_times.hpp"
#include "mas/engine.hpp"

namespace brain_core {
namespace {

// The checkpoint's turn at the episodic store, from before its wait for the
// placements in flight until its copy is made: the durable writes place no
// new chunk meanwhile (engine.episodic_gather_turns).
class GatherTurn {
 public:
  explicit GatherTurn(MasEngine& engine) : turns_(engine.episodic_gather_turns) { turns_.fetch_add(1); }
  ~GatherTurn() {
    turns_.fetch_sub(1);
    turns_.notify_all();
  }
  GatherTurn(const GatherTurn&) = delete;
  GatherTurn& operator=(const GatherTurn&) = delete;

 private:
  std::atomic<int>& turns_;
};

// The gather's buffer made, and its pages touched, before the store's lock
// is taken for it: faulted in under that lock, they would keep searches
// waiting for as long. The placements still indexing are waited for here
// too, without the lock (the turn taken first, so that no new one begins):
// the gather holds the graph alone, and under the lock it would wait for
// them with every search behind it. So does the start of a whole write.
void ready_for_gather(MasEngine& engine, bool make_room) {
  const size_t want = make_room ? episodic_changes_room(*engine.episodic.lock()) : 0;
  if (want > 0) {
    Bytes room(want);
    episodic_offer_changes_room(*engine.episodic.lock(), std::move(room));
  }
  const EpisodicPlacementsInFlight in_flight = episodic_placements_in_flight(*engine.episodic.lock());
  if (in_flight.size() == 0) return;
  mas_test_point(engine, MasTestPoint::kEpisodicGatherWaiting, MemoryId{});
  in_flight.wait();
}

// The gather's pass over every element of the graph, made after that wait
// with the store's lock released, beside the searches: under the lock it
// grows with the store (about 90 ms at a million memories), and searches
// would wait for all of it. The gather takes what it found when nothing
// changed the graph since.
EpisodicChangeScan scan_for_gather(MasEngine& engine, double& scan_ms) {
  const auto t0 = std::chrono::steady_clock::now();
  EpisodicChangeScan scan = episodic_scan_begin(*engine.episodic.lock());
  scan.run([&] { mas_test_point(engine, MasTestPoint::kEpisodicGraphScanned, MemoryId{}); });
  scan_ms = millis_since(t0);
  return scan;
}

}  // namespace

Result<EpisodicCheckpoint> EpisodicCheckpoint::take(MasEngine& engine, const WalPosition& w) {
  EpisodicCheckpoint out;
  const std::filesystem::path folder = engine.config.episodic_path;
  mas_test_point(engine, MasTestPoint::kEpisodicCopyBegins, MemoryId{});
  const GatherTurn turn(engine);
  ready_for_gather(engine, /*make_room=*/engine.episodic_chain.has_value());
  if (engine.episodic_chain && episodic_chain_stands(folder, *engine.episodic_chain)) {
    EpisodicChangeScan scan = scan_for_gather(engine, out.scan_ms_);
    auto store = engine.episodic.lock();
    if (episodic_tracks_changes(*store)) {
      const auto t0 = std::chrono::steady_clock::now();
      out.changes_ = episodic_gather_changes(*store, &scan);
      out.note_scan(scan, *out.changes_);
      if (!out.changes_->empty() || engine.episodic_chain->standing() != w) {
        // Made under the lock, so that a forget of the snapshot after it
        // removes them.
        const bool rewrite = episodic_rewrite_due(
            episodic_chain_after(*engine.episodic_chain, *out.changes_, WalPosition{}), engine.delta_policy);
        auto temps = episodic_chain_temps(folder, rewrite);
        if (!temps) {
          episodic_return_changes(*store, *out.changes_);
          return fail(temps.error());
        }
        out.temps_.emplace(std::move(*temps));
      }
      out.held_ms_ = millis_since(t0);
      out.chain_ = *engine.episodic_chain;
      // Until the pieces are written, the chain stays as it is.
      out.after_ = out.chain_;
      out.data_path_ = store->data_path();
      out.copy_bytes_ = out.changes_->entries.size() + out.changes_->graph.payload.size();
      return out;
    }
  }
  auto begun = episodic_snapshot_begin(engine.episodic);
  if (!begun) return fail(begun.error());
  out.held_ms_ = begun->held_ms;
  out.copy_bytes_ = begun->start.entries.size();
  out.data_path_ = begun->data_path;
  out.stream_.emplace(std::move(*begun));
  return out;
}

Status EpisodicCheckpoint::write(MasEngine& engine, const WalPosition& w) {
  const std::filesystem::path folder = data_path_.parent_path();
  if (stream_) return write_streamed(engine, w);
  if (!temps_) {  // nothing changed, and the chain stands at `w` already
    changes_written_ = true;
    return {};
  }
  auto pieces = episodic_append_pieces(data_path_, *chain_, *changes_, w, *temps_, [&] {
    mas_test_point(engine, MasTestPoint::kEpisodicSnapshotPlaced, MemoryId{});
  });
  if (!pieces) return fail(pieces.error());
  changes_written_ = true;
  after_ = pieces->chain;
  piece_bytes_ = pieces->bytes;
  if (!temps_->rewrite_graph) return {};
  // The pieces and their mark stand whatever the rewrite does: a failed one
  // leaves them to the next checkpoint.
  auto rewritten = episodic_rewrite_full_files(folder, engine.config.embedding_dim, *after_, *temps_, [&] {
    mas_test_point(engine, MasTestPoint::kEpisodicRewriting, MemoryId{});
  });
  if (!rewritten) {
    module_logger("brain_core::mas")
        ->warn("MAS checkpoint at {}: episodic full rewrite failed: {}; its delta files stand", to_string(w),
               rewritten.error());
    return {};
  }
  after_ = std::move(rewritten->chain);
  full_bytes_ = rewritten->bytes;
  return {};
}

Status EpisodicCheckpoint::write_streamed(MasEngine& engine, const WalPosition& w) {
  EpisodicStreamGates gates;
  gates.held = [&] { mas_test_point(engine, MasTestPoint::kEpisodicStreamHeld, MemoryId{}); };
  gates.between = [&] { mas_test_point(engine, MasTestPoint::kEpisodicStreamed, MemoryId{}); };
  auto files = episodic_snapshot_stream(engine.episodic, *stream_, engine.episodic_stream_chunk_bytes, gates);
  if (!files) return fail(files.error());
  {
    // What changed while the files were streamed: the chain's first piece.
    const GatherTurn turn(engine);
    ready_for_gather(engine, /*make_room=*/true);
    EpisodicChangeScan scan = scan_for_gather(engine, scan_ms_);
    auto store = engine.episodic.lock();
    if (!episodic_tracks_changes(*store)) {
      return fail("the store was reset or compacted while its snapshot was streamed");
    }
    const auto t0 = std::chrono::steady_clock::now();
    changes_ = episodic_gather_changes(*store, &scan);
    note_scan(scan, *changes_);
    held_ms_ += millis_since(t0);
  }
  auto placed = episodic_snapshot_place(*stream_, *files, w, [&] {
    mas_test_point(engine, MasTestPoint::kEpisodicSnapshotRenaming, MemoryId{});
  });
  if (!placed) return fail(placed.error());
  auto chain = episodic_start_chain(data_path_, *placed, *changes_, w, stream_->chain_temps, [&] {
    mas_test_point(engine, MasTestPoint::kEpisodicSnapshotPlaced, MemoryId{});
  });
  if (!chain) return fail(chain.error());
  changes_written_ = true;
  after_ = std::move(chain->chain);
  piece_bytes_ = chain->bytes;
  for (const SnapshotFile& f : *files) full_bytes_ += f.size;
  return {};
}

void EpisodicCheckpoint::finish(MasEngine& engine) {
  // Temporaries not put in place (a failed write, no rewrite after all).
  auto remove = [](File* f) {
    if (f != nullptr && !f->path().empty()) (void)::unlink(f->path().c_str());
  };
  for (EpisodicChainTemps* temps : {temps_ ? &*temps_ : nullptr, stream_ ? &stream_->chain_temps : nullptr}) {
    if (temps == nullptr) continue;
    for (File* f : {&temps->piece_mark, temps->rewrite_mark ? &*temps->rewrite_mark : nullptr,
                    temps->rewrite_entries ? &*temps->rewrite_entries : nullptr,
                    temps->rewrite_graph ? &*temps->rewrite_graph : nullptr}) {
      remove(f);
    }
  }
  if (stream_) {
    for (File* f : {&stream_->entries_tmp, &stream_->graph_tmp}) remove(f);
  }
  temps_.reset();
  stream_.reset();
  if (changes_) {
    auto store = engine.episodic.lock();
    if (changes_written_) {
      episodic_commit_changes(*store, *changes_);
    } else {
      episodic_return_changes(*store, *changes_);
    }
    episodic_recycle_changes(*store, std::move(*changes_));
    changes_.reset();
  }
  engine.episodic_chain = after_;
}

void EpisodicCheckpoint::note_scan(const EpisodicChangeScan& scan, const EpisodicChanges& changes) {
  scan_ = !scan.made() ? ScanUse::kNone : changes.graph.scan_taken ? ScanUse::kTaken : ScanUse::kStale;
}

std::string EpisodicCheckpoint::scan_said() const {
  switch (scan_) {
    case ScanUse::kNone:
      return "";
    case ScanUse::kTaken:
      return fmt::format(", the graph compared before it beside the searches in {:.0f} ms", scan_ms_);
    case ScanUse::kStale:
      return fmt::format(", the graph compared again under it (it changed after the {:.0f} ms comparison before it)",
                         scan_ms_);
  }
  return "";
}

std::string EpisodicCheckpoint::written() const {
  if (full_bytes_ == 0) return fmt::format("episodic {} B", piece_bytes_);
  if (piece_bytes_ == 0) return fmt::format("episodic full {} B", full_bytes_);
  return fmt::format("episodic {} B, episodic full {} B", piece_bytes_, full_bytes_);
}

}  // namespace brain_core
