/*
 * Carries one checkpoint of the episodic store through three calls made in order on the same
 * object. `take` gathers, under the store's lock, either the changes since the engine's chain of
 * files or a copy of the whole store; `write` puts that on disk without taking the lock itself;
 * `finish` settles the outcome. `after_` is the chain the files form at each point, and `finish`
 * hands it to the engine, so the next `take` builds on what was really written.
 */
#include "mas/startup/episodic_checkpoint.hpp"

#include <unistd.h>

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/phase_times.hpp"
#include "mas/engine.hpp"

namespace brain_core {

Result<EpisodicCheckpoint> EpisodicCheckpoint::take(MasEngine& engine) {
  EpisodicCheckpoint out;
  const std::filesystem::path folder = engine.config.episodic_path;
  if (engine.episodic_chain && episodic_chain_stands(folder, *engine.episodic_chain)) {
    auto store = engine.episodic.lock();
    if (episodic_tracks_changes(*store)) {
      const auto t0 = std::chrono::steady_clock::now();
      out.changes_ = episodic_gather_changes(*store);
      // No temporaries are made for an empty set of changes; `write` returns for that case before
      // it reads `temps_`.
      if (!out.changes_->empty()) {
        // Made under the lock, so that a forget of the snapshot after it
        // removes them.
        const bool rewrite = episodic_rewrite_due(
            episodic_chain_after(*engine.episodic_chain, *out.changes_, WalPosition{}), engine.delta_policy);
        auto temps = episodic_chain_temps(folder, rewrite);
        if (!temps) {
          // The gathered changes go back to the store here because `out` is dropped with the
          // error, so `finish` never sees them.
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
  // Reached with the store's lock released again, since the block above ends first; the copy takes
  // that lock itself. `after_` stays unset on this path until the full write succeeds.
  auto copied = episodic_snapshot_copy(engine.episodic);
  if (!copied) return fail(copied.error());
  out.held_ms_ = copied->held_ms;
  out.copy_bytes_ = copied->copy.room_bytes();
  out.data_path_ = copied->data_path;
  out.whole_.emplace(std::move(*copied));
  return out;
}

Status EpisodicCheckpoint::write(MasEngine& engine, const WalPosition& w) {
  const std::filesystem::path folder = data_path_.parent_path();
  if (whole_) {
    const uint64_t bytes = whole_->copy.entries.size() + whole_->copy.graph.bytes().size();
    Status written = episodic_snapshot_write(std::move(*whole_), w, [&] {
      mas_test_point(engine, MasTestPoint::kEpisodicSnapshotPlaced, MemoryId{});
    });
    // The content was moved out above, so the shell is dropped whether or not the write succeeded.
    whole_.reset();
    if (!written) return written;
    full_bytes_ = bytes;
    auto chain = episodic_chain_after_full_write(folder);
    if (!chain) return fail(chain.error());
    after_ = std::move(*chain);
    return {};
  }
  if (changes_->empty()) {
    changes_written_ = true;
    return {};
  }
  auto pieces = episodic_append_pieces(data_path_, *chain_, *changes_, w, *temps_, [&] {
    mas_test_point(engine, MasTestPoint::kEpisodicSnapshotPlaced, MemoryId{});
  });
  if (!pieces) return fail(pieces.error());
  // Set before the optional rewrite, so a rewrite that fails still lets `finish` commit the
  // changes.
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

void EpisodicCheckpoint::finish(MasEngine& engine) {
  // Temporaries not put in place (a failed write, no rewrite after all).
  if (temps_) {
    for (File* f : {&temps_->piece_mark, temps_->rewrite_mark ? &*temps_->rewrite_mark : nullptr,
                    temps_->rewrite_entries ? &*temps_->rewrite_entries : nullptr,
                    temps_->rewrite_graph ? &*temps_->rewrite_graph : nullptr}) {
      if (f != nullptr && !f->path().empty()) (void)::unlink(f->path().c_str());
    }
    temps_.reset();
  }
  if (changes_) {
    auto store = engine.episodic.lock();
    // Unwritten changes return to the store so that a later checkpoint can gather them again;
    // committing them would lose them from the chain.
    if (changes_written_) {
      episodic_commit_changes(*store, *changes_);
    } else {
      episodic_return_changes(*store, *changes_);
    }
  }
  // After a failed full write `after_` is empty, which clears the engine's chain and makes the
  // next `take` copy the whole store.
  engine.episodic_chain = after_;
}

std::string EpisodicCheckpoint::written() const {
  if (!changes_) return fmt::format("episodic full {} B", full_bytes_);
  if (full_bytes_ != 0) return fmt::format("episodic {} B, episodic full {} B", piece_bytes_, full_bytes_);
  return fmt::format("episodic {} B", piece_bytes_);
}

}  // namespace brain_core
