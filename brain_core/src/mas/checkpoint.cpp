#include "mas/checkpoint.hpp"

#include <chrono>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "core/heap_release.hpp"
#include "core/log.hpp"
#include "mas/engine.hpp"
#include "mas/episodic_snapshot.hpp"
#include "mas/semantic_snapshot.hpp"
#include "mas/graph_snapshot.hpp"
#include "mas/maps_snapshot.hpp"
#include "mas/tier_copies.hpp"
#include "wal/wal_writer.hpp"

namespace brain_core {
namespace {

using SteadyClock = std::chrono::steady_clock;

double checkpoint_millis_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

std::filesystem::path episodic_folder(const BrainConfig& config) { return config.episodic_path; }
std::filesystem::path graph_folder(const BrainConfig& config) { return episodic_folder(config) / "graph"; }

// The watermark: the log's end once synced, after every change logged before
// it has reached the tiers.
Result<WalPosition> settled_watermark(MasEngine& engine) {
  WalPosition w;
  {
    auto log = engine.wal.lock();
    if (auto synced = wal_sync(**log); !synced) return fail("wal sync failed: " + synced.error().text());
    auto end = wal_end_position(**log);
    if (!end) return fail(end.error());
    w = *end;
  }
  mas_test_point(engine, MasTestPoint::kCheckpointWatermarkRead, MemoryId{});
  engine.logged_changes.drain();
  for (const MemoryId& id : engine.in_flight.ids()) engine.in_flight.wait_idle(id);
  return w;
}

}  // namespace

Status mas_checkpoint(MasEngine& engine) {
  std::lock_guard serial(engine.checkpoint_mutex);
  // Snapshots are saved from passing copies: their pages go back to the
  // system whichever way the checkpoint ends.
  const ReleaseFreeHeapPagesOnExit release_copies;
  auto log = module_logger("brain_core::mas");
  const auto t0 = SteadyClock::now();
  const uint64_t stores = engine.stores_since_checkpoint.exchange(0);
  auto w = settled_watermark(engine);
  if (!w) {
    engine.stores_since_checkpoint.fetch_add(stores);
    return fail("checkpoint failed: " + w.error());
  }
  const double settle_ms = checkpoint_millis_since(t0);

  // A store that evicts is not copied: evictions are not logged, so a
  // replay of the log's tail over the copy could evict other memories than
  // the live run did and leave entries naming slots that hold others' bytes.
  const bool copy_episodic = !engine.episodic.lock()->evicts_when_full();
  if (auto again = mas_write_failed_copies_again(engine, copy_episodic); !again) {
    engine.stores_since_checkpoint.fetch_add(stores);
    log->warn("MAS checkpoint at {} refused: {}; the earlier snapshots stay", to_string(*w), again.error());
    return fail("checkpoint refused: " + again.error());
  }

  double held_ms = 0;
  size_t copy_bytes = 0;
  Status episodic_done;
  if (copy_episodic) {
    if (auto copied = episodic_snapshot_copy(engine.episodic)) {
      held_ms = copied->held_ms;
      copy_bytes = copied->copy.room_bytes();
      mas_test_point(engine, MasTestPoint::kEpisodicSnapshotCopied, MemoryId{});
      episodic_done = episodic_snapshot_write(std::move(*copied), *w);
    } else {
      episodic_done = fail(copied.error());
    }
  }
  if (!episodic_done) {
    engine.stores_since_checkpoint.fetch_add(stores);
    log->warn("MAS checkpoint at {}: episodic snapshot failed: {}", to_string(*w), episodic_done.error());
    return fail("episodic snapshot failed: " + episodic_done.error());
  }
  auto semantic_held = semantic_snapshot_save(engine.semantic, engine.config.semantic_path, *w);
  if (!semantic_held) {
    engine.stores_since_checkpoint.fetch_add(stores);
    log->warn("MAS checkpoint at {}: semantic snapshot failed: {}", to_string(*w), semantic_held.error());
    return fail("semantic snapshot failed: " + semantic_held.error());
  }
  // The graph keeps its own files: flushed under its lock, stamped after.
  double graph_held_ms = 0;
  Result<GraphStamp> stamp = [&] {
    const auto t_hold = SteadyClock::now();
    auto graph = engine.graph.lock();
    auto out = graph_snapshot_stamp(**graph);
    graph_held_ms = checkpoint_millis_since(t_hold);
    return out;
  }();
  Status graph_done = stamp ? graph_snapshot_mark(*stamp, *w) : Status(fail(stamp.error()));
  if (!graph_done) {
    engine.stores_since_checkpoint.fetch_add(stores);
    log->warn("MAS checkpoint at {}: graph mark failed: {}", to_string(*w), graph_done.error());
    return fail("graph mark failed: " + graph_done.error());
  }
  // Folded from the log, not copied from the maps: no map's lock is held.
  const auto t_maps = SteadyClock::now();
  if (auto maps = maps_snapshot_checkpoint(engine, *w, semantic_held->vectors); !maps) {
    engine.stores_since_checkpoint.fetch_add(stores);
    log->warn("MAS checkpoint at {}: maps snapshot failed: {}", to_string(*w), maps.error());
    return fail("maps snapshot failed: " + maps.error());
  }
  const double maps_ms = checkpoint_millis_since(t_maps);
  log->info("MAS checkpoint at {}: {:.0f} ms (waiting for earlier changes {:.0f} ms, episodic lock held {:.0f} ms "
            "for a copy of {:.1f} MiB, semantic lock held {:.0f} ms, graph lock held {:.0f} ms, maps {:.0f} ms)",
            to_string(*w), checkpoint_millis_since(t0), settle_ms, held_ms, static_cast<double>(copy_bytes) / (1 << 20),
            semantic_held->held_ms, graph_held_ms, maps_ms);
  return {};
}

Status mas_save_episodic_files(MasEngine& engine) {
  // Not beside a checkpoint: both write the snapshot's files.
  std::lock_guard serial(engine.checkpoint_mutex);
  bool evicts = false;
  {
    auto episodic = engine.episodic.lock();
    if (auto s = save_episodic_index(*episodic); !s) return s;
    evicts = episodic->evicts_when_full();
  }
  const std::optional<WalPosition> w = episodic_snapshot_watermark(episodic_folder(engine.config));
  if (!w || evicts) return save_episodic_vector_index(*engine.episodic.lock());
  // The store holds every record up to the watermark (the checkpoint that
  // wrote it saw to that), and maybe some after it.
  auto copied = episodic_snapshot_copy(engine.episodic);
  if (!copied) return fail(copied.error());
  return episodic_snapshot_write(std::move(*copied), *w);
}

StartupSnapshots mas_install_snapshots(const BrainConfig& config) {
  StartupSnapshots out;
  if (!config.episodic_autogrow) {
    out.episodic.refused = std::string(kEvictingStoreRefused);
  } else if (auto mark = episodic_snapshot_install(episodic_folder(config))) {
    out.episodic.watermark = mark->watermark;
  } else {
    out.episodic.refused = mark.error();
  }
  if (auto w = graph_snapshot_check(graph_folder(config))) {
    out.graph.watermark = *w;
  } else {
    out.graph.refused = w.error();
  }
  return out;
}

Status mas_forget_snapshots(MasEngine& engine) {
  if (auto s = episodic_snapshot_forget(episodic_folder(engine.config)); !s) {
    return fail("episodic snapshot not removed: " + s.error());
  }
  if (auto s = graph_snapshot_forget(graph_folder(engine.config)); !s) return fail("graph mark not removed: " + s.error());
  return {};
}

}  // namespace brain_core
