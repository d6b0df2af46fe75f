#include "mas/checkpoint/checkpoint.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/file_io.hpp"
#include "core/heap_release.hpp"
#include "core/log.hpp"
#include "core/phase_times.hpp"
#include "mas/checkpoint/episodic_checkpoint.hpp"
#include "mas/checkpoint/maps_snapshot.hpp"
#include "mas/checkpoint/maps_snapshot_fold.hpp"
#include "mas/checkpoint/semantic_snapshot.hpp"
#include "mas/checkpoint/word_snapshot.hpp"
#include "mas/engine.hpp"
#include "mas/snapshot/episodic_snapshot.hpp"
#include "mas/snapshot/graph_snapshot.hpp"
#include "mas/write/episodic_tail_writer.hpp"
#include "mas/write/tier_copies.hpp"
#include "wal/wal_writer.hpp"

namespace brain_core {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::filesystem::path episodic_folder(const BrainConfig& config) { return config.episodic_path; }
std::filesystem::path graph_folder(const BrainConfig& config) { return episodic_folder(config) / "graph"; }

// The log's end once synced (the watermark), and the log's appended bytes
// then.
struct LogEnd {
  WalPosition w;
  uint64_t appended = 0;
};

Result<LogEnd> synced_log_end(MasEngine& engine) {
  auto log = engine.wal.lock();
  if (auto synced = wal_sync(**log); !synced) return fail("wal sync failed: " + synced.error().text());
  auto end = wal_end_position(**log);
  if (!end) return fail(end.error());
  return LogEnd{*end, (*log)->appended()};
}

// Returns once every change logged at or before the watermark has reached
// the tiers: the logged changes open when it was read, then the tier writes
// they left in flight.
void wait_for_earlier_changes(MasEngine& engine) {
  mas_test_point(engine, MasTestPoint::kCheckpointWatermarkRead, MemoryId{});
  engine.logged_changes.drain();
  for (const MemoryId& id : engine.in_flight.ids()) engine.in_flight.wait_idle(id);
}

// A tier's bytes as the checkpoint line gives them.
std::string tier_bytes(const char* tier, bool full, uint64_t bytes) {
  return std::string(tier) + (full ? " full " : " ") + std::to_string(bytes) + " B";
}

// What one tier's part of a checkpoint took, and the first failure.
struct TierSaved {
  Status done;
  double ms = 0;
};

// What `body` returns, or a failure naming what it threw: a throw while a
// checkpoint writes refuses it as a failed write does (the earlier marks
// stand), and never ends the process.
template <class Body>
Status unless_thrown(Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(std::string("threw: ") + e.what());
  } catch (...) {
    return fail("threw an exception of an unknown type");
  }
}

// The word index's part of the maps' step: what the checkpoint line says of it.
struct WordsSaved {
  double ms = 0;
  std::string bytes = "words 0 B";
};

// Saves the word index from the maps' fold. A failure does not refuse the
// checkpoint: the index is the maps' to give, and a start that finds no
// saved index at the maps' watermark builds it from them.
WordsSaved save_word_index(MasEngine& engine, const std::optional<WalPosition>& from, const WalPosition& w,
                           const maps_file::MapsFold& fold) {
  const auto t = SteadyClock::now();
  const bool had_chain = engine.word_snapshot.has_value();
  WordSnapshotSaved saved;
  const Status done = unless_thrown([&]() -> Status {
    auto out = word_snapshot_checkpoint(engine, from, w, fold);
    if (!out) return fail(out.error());
    saved = std::move(*out);
    return {};
  });
  WordsSaved out;
  out.ms = millis_since(t);
  // A skip is said once, when the saved index stops following the checkpoints.
  std::string why = !done ? done.error() : had_chain ? saved.skipped : std::string();
  if (!done) engine.word_snapshot.reset();
  if (!why.empty()) {
    module_logger("brain_core::mas")
        ->warn("MAS checkpoint at {}: word index not saved: {}; the next start builds it from the maps", to_string(w),
               why);
  }
  if (done && saved.skipped.empty()) out.bytes = tier_bytes("words", saved.full, saved.bytes);
  return out;
}

// The checkpoint under the caller's hold of checkpoint_mutex. With
// `only_if_logged`, nothing is done when no record was logged since the last
// checkpoint (its snapshots stand at the log's end).
Status checkpoint_locked(MasEngine& engine, bool only_if_logged) {
  // Snapshots are saved from passing copies: their pages go back to the
  // system whichever way the checkpoint ends.
  const ReleaseFreeHeapPagesOnExit release_copies;
  auto log = module_logger("brain_core::mas");
  const auto t_wait = SteadyClock::now();
  // A crash start's tail still on its way to the episodic store goes in
  // first: no snapshot may stand past a memory the store lacks.
  (void)mas_write_episodic_tail(engine);
  const uint64_t stores = engine.stores_since_checkpoint.exchange(0);
  auto refused = [&](std::string why) {
    engine.stores_since_checkpoint.fetch_add(stores);
    return fail(std::move(why));
  };
  auto end = synced_log_end(engine);
  if (!end) return refused("checkpoint failed: " + end.error());
  // The next growth of the log is counted from here, whichever way this ends.
  engine.log_bytes_at_checkpoint.store(end->appended);
  const WalPosition w = end->w;
  if (only_if_logged && engine.checkpointed_at == w) {
    engine.stores_since_checkpoint.fetch_add(stores);
    return {};
  }
  wait_for_earlier_changes(engine);
  const double wait_ms = millis_since(t_wait);

  // The checkpoint's own time starts here: the wait before it is for the
  // stores' tier writes, which go on whether a checkpoint waits or not.
  const auto t0 = SteadyClock::now();
  // A store that evicts is not copied: evictions are not logged, so a
  // replay of the log's tail over the copy could evict other memories than
  // the live run did and leave entries naming slots that hold others' bytes.
  // Nor is one that no start reads from its snapshot: without the log's
  // replay a start reads the store's own files, which the periodic flush
  // saves (mas_save_episodic_files).
  const bool evicts = engine.episodic.lock()->evicts_when_full();
  const bool copy_episodic = engine.config.recover_from_wal && !evicts;
  if (auto again = mas_write_failed_copies_again(engine, !evicts); !again) {
    log->warn("MAS checkpoint at {} refused: {}; the earlier snapshots stay", to_string(w), again.error());
    return refused("checkpoint refused: " + again.error());
  }

  // The episodic store's changes since its last piece (or the whole store)
  // are taken under its lock, then its files are written beside the
  // semantic state, the graph's mark and the maps snapshot (the maps name
  // the vectors the semantic state saved, so they come after it).
  double copy_ms = 0;
  size_t copy_bytes = 0;
  std::optional<EpisodicCheckpoint> episodic_part;
  if (copy_episodic) {
    const auto t_copy = SteadyClock::now();
    auto taken = EpisodicCheckpoint::take(engine, w);
    copy_ms = millis_since(t_copy);
    if (!taken) {
      log->warn("MAS checkpoint at {}: episodic snapshot failed: {}", to_string(w), taken.error());
      return refused("episodic snapshot failed: " + taken.error());
    }
    copy_bytes = taken->copy_bytes();
    episodic_part.emplace(std::move(*taken));
    mas_test_point(engine, MasTestPoint::kEpisodicSnapshotCopied, MemoryId{});
  }
  TierSaved episodic, semantic, graph, maps;
  double semantic_held_ms = 0, graph_held_ms = 0;
  std::string semantic_bytes, maps_bytes;
  WordsSaved words;
  // A whole maps snapshot names every vector the semantic state holds.
  const bool maps_full = maps_snapshot_full_due(engine) || engine.maps_names_lost;
  // Named in the semantic state the last checkpoint took, for the maps of
  // this one only: once this one takes the state's changes, what left
  // before is known to no later one. Lost unless this one saves its maps.
  NamedVectors named_before = std::exchange(engine.named_past_checkpoint, {});
  engine.maps_names_lost = true;
  {
    // Joined when this block is left, whichever way.
    std::jthread episodic_writer([&] {
      if (!episodic_part) return;
      const auto t = SteadyClock::now();
      episodic.done = unless_thrown([&] { return episodic_part->write(engine, w); });
      episodic.ms = millis_since(t);
    });
    std::optional<SemanticNames> semantic_names;
    semantic.done = unless_thrown([&]() -> Status {
      mas_test_point(engine, MasTestPoint::kCheckpointTiersSaving, MemoryId{});
      const auto t = SteadyClock::now();
      SemanticStreamOptions stream;
      stream.chunk_entries = engine.semantic_stream_chunk_entries;
      stream.between_chunks = [&] { mas_test_point(engine, MasTestPoint::kSemanticStreamed, MemoryId{}); };
      auto saved = semantic_snapshot_save(engine.semantic, engine.config.semantic_path, w, engine.delta_policy,
                                          /*name_all=*/maps_full, stream);
      semantic.ms = millis_since(t);
      if (!saved) return fail(saved.error());
      semantic_held_ms = saved->held_ms;
      semantic_bytes = tier_bytes("semantic", saved->full, saved->bytes);
      semantic_names.emplace(std::move(saved->names));
      return {};
    });
    if (semantic.done) {
      // The graph keeps its own files: written to the disk first without its
      // lock, then flushed under it, stamped after.
      graph.done = unless_thrown([&]() -> Status {
        const auto t = SteadyClock::now();
        // Named under the lock, synced after it is let go: the lock's
        // temporary must not live through the syncs.
        const std::vector<std::filesystem::path> files = graph_snapshot_data_files(**engine.graph.lock());
        for (const std::filesystem::path& file : files) presync(file);
        Result<GraphStamp> stamp = [&] {
          auto held = engine.graph.lock();
          const auto took = SteadyClock::now();
          auto out = graph_snapshot_stamp(**held);
          graph_held_ms = millis_since(took);
          return out;
        }();
        Status marked = stamp ? graph_snapshot_mark(*stamp, w) : Status(fail(stamp.error()));
        graph.ms = millis_since(t);
        return marked;
      });
    }
    if (semantic.done && graph.done) {
      // Folded from the log, not copied from the maps: no map's lock is held.
      // The word index is saved from the same fold, before the maps' files.
      auto save_words = [&](const std::optional<WalPosition>& from, const maps_file::MapsFold& fold) {
        words = save_word_index(engine, from, w, fold);
      };
      maps.done = unless_thrown([&] {
        const auto t = SteadyClock::now();
        auto folded = maps_snapshot_checkpoint(engine, w, std::move(*semantic_names), std::move(named_before),
                                               maps_full, save_words);
        maps.ms = millis_since(t);
        if (!folded) return Status(fail(folded.error()));
        engine.named_past_checkpoint = std::move(folded->named_past_watermark);
        engine.maps_names_lost = false;
        maps_bytes = tier_bytes("maps", folded->full, folded->bytes);
        return Status{};
      });
    }
  }
  // Whichever way the write went (the store takes its changes back when
  // the files did not).
  if (episodic_part) episodic_part->finish(engine);
  for (auto [name, part] : {std::pair{"episodic snapshot", &episodic}, std::pair{"semantic snapshot", &semantic},
                            std::pair{"graph mark", &graph}, std::pair{"maps snapshot", &maps}}) {
    if (!part->done) {
      log->warn("MAS checkpoint at {}: {} failed: {}", to_string(w), name, part->done.error());
      return refused(std::string(name) + " failed: " + part->done.error());
    }
  }
  engine.checkpointed_at = w;
  log->info("MAS checkpoint at {}: {:.0f} ms after {:.0f} ms waiting for earlier changes to reach the tiers (episodic "
            "copy {:.0f} ms for {:.1f} MiB, its lock held {:.0f} ms{}; then side by side: episodic {:.0f} ms; semantic "
            "{:.0f} ms, its lock held {:.0f} ms; graph {:.0f} ms, its lock held {:.0f} ms; maps {:.0f} ms, of which "
            "the word index {:.0f} ms); written: {}",
            to_string(w), millis_since(t0), wait_ms, copy_ms, static_cast<double>(copy_bytes) / (1 << 20),
            episodic_part ? episodic_part->held_ms() : 0.0, episodic_part ? episodic_part->scan_said() : std::string(),
            episodic.ms, semantic.ms, semantic_held_ms, graph.ms, graph_held_ms, maps.ms, words.ms,
            (episodic_part ? episodic_part->written() : std::string("episodic 0 B")) + ", " + semantic_bytes + ", " +
                maps_bytes + ", " + words.bytes);
  return {};
}

}  // namespace

Status mas_checkpoint(MasEngine& engine) {
  std::lock_guard serial(engine.checkpoint_mutex);
  return checkpoint_locked(engine, /*only_if_logged=*/false);
}

Status mas_checkpoint_if_logged(MasEngine& engine) {
  std::lock_guard serial(engine.checkpoint_mutex);
  return checkpoint_locked(engine, /*only_if_logged=*/true);
}

uint64_t mas_log_growth_since_checkpoint(MasEngine& engine) {
  const uint64_t appended = (*engine.wal.lock())->appended();
  const uint64_t at = engine.log_bytes_at_checkpoint.load();
  return appended > at ? appended - at : 0;
}

Status mas_save_episodic_files(MasEngine& engine) {
  if (engine.config.recover_from_wal) return {};
  auto episodic = engine.episodic.lock();
  if (episodic->entries_unsaved()) {
    if (auto s = save_episodic_index(*episodic); !s) return s;
  }
  if (!episodic->vectors_unsaved()) return {};
  // A snapshot that a start with the log's replay left names episodic.hnsw
  // as it was then: it goes, with its pieces, before the file changes.
  const std::filesystem::path folder = episodic_folder(engine.config);
  std::error_code ec;
  if (std::filesystem::exists(folder / kEpisodicSnapshotMark, ec)) {
    if (auto s = episodic_snapshot_forget(folder); !s) return fail("episodic snapshot not removed: " + s.error());
  }
  return save_episodic_vector_index(*episodic);
}

Status mas_forget_snapshots(MasEngine& engine) {
  engine.episodic_chain.reset();
  if (auto s = episodic_snapshot_forget(episodic_folder(engine.config)); !s) {
    return fail("episodic snapshot not removed: " + s.error());
  }
  if (auto s = graph_snapshot_forget(graph_folder(engine.config)); !s) return fail("graph mark not removed: " + s.error());
  return {};
}

}  // namespace brain_core
