#include "mas/checkpoint.hpp"

#include <chrono>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "core/heap_release.hpp"
#include "core/log.hpp"
#include "mas/engine.hpp"
#include "mas/episodic_snapshot.hpp"
#include "wal/wal_writer.hpp"

namespace brain_core {
namespace {

using SteadyClock = std::chrono::steady_clock;

double millis_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

std::filesystem::path episodic_folder(const BrainConfig& config) { return config.episodic_path; }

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
  const double settle_ms = millis_since(t0);

  double held_ms = 0;
  Status episodic_done;
  if (engine.config.episodic_autogrow) {
    const auto t_hold = SteadyClock::now();
    {
      auto episodic = engine.episodic.lock();
      episodic_done = episodic_snapshot_copy(*episodic);
      held_ms = millis_since(t_hold);
    }
    if (episodic_done) episodic_done = episodic_snapshot_mark(episodic_folder(engine.config), *w);
  }
  if (!episodic_done) {
    engine.stores_since_checkpoint.fetch_add(stores);
    log->warn("MAS checkpoint at {}: episodic snapshot failed: {}", to_string(*w), episodic_done.error());
    return fail("episodic snapshot failed: " + episodic_done.error());
  }
  log->info("MAS checkpoint at {}: {:.0f} ms (waiting for earlier changes {:.0f} ms, episodic lock held {:.0f} ms)",
            to_string(*w), millis_since(t0), settle_ms, held_ms);
  return {};
}

StartupSnapshots mas_install_snapshots(const BrainConfig& config) {
  StartupSnapshots out;
  if (!config.episodic_autogrow) {
    out.episodic.refused = "episodic_autogrow is off (a full store evicts, which a snapshot cannot follow)";
  } else if (auto mark = episodic_snapshot_install(episodic_folder(config))) {
    out.episodic.watermark = mark->watermark;
  } else {
    out.episodic.refused = mark.error();
  }
  return out;
}

Status mas_forget_snapshots(MasEngine& engine) {
  if (auto s = episodic_snapshot_forget(episodic_folder(engine.config)); !s) {
    return fail("episodic snapshot not removed: " + s.error());
  }
  return {};
}

}  // namespace brain_core
