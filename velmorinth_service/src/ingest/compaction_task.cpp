/*
 * Runs compaction passes on a dedicated thread and stamps the time of those that achieved
 * something. The thread owns its callback, clock and stop token, and shares the timestamp with
 * whoever reads it.
 */
#include "ingest/compaction_task.hpp"

#include <thread>

#include "mas/engine.hpp"
#include "mas/probes.hpp"

namespace velmorinth_service {

CompactionFlags run_compaction(brain_core::MasEngine& engine) {
  CompactionFlags flags;
  flags.semantic = brain_core::mas_compact_semantic(engine.semantic, engine.metrics).ok();
  flags.graph = brain_core::mas_compact_graph(engine.graph, engine.metrics).ok();
  return flags;
}

brain_core::WorkerHandle spawn_compaction_task(std::function<CompactionFlags()> run,
                                               std::shared_ptr<std::atomic<int64_t>> last_compaction_ts,
                                               std::shared_ptr<const brain_core::Clock> clock, std::stop_token stop,
                                               std::chrono::nanoseconds period) {
  return brain_core::WorkerHandle(std::thread([run = std::move(run), last = std::move(last_compaction_ts),
                                               clock = std::move(clock), stop = std::move(stop), period] {
    auto due = std::chrono::steady_clock::now();
    for (;;) {
      // Steps from the previous due time, not from now, so pass durations cause no drift. With a
      // 21600 s period, a pass running from 21600 to 50000 finds 43200 already past and starts
      // again immediately.
      due += period;
      if (brain_core::wait_cancelled_until(stop, due)) return;
      CompactionFlags flags;
      try {
        flags = run();
      } catch (...) {
        continue;  // the run failed: nothing changes
      }
      if (flags.semantic || flags.graph) last->store(clock->now_secs(), std::memory_order_relaxed);
    }
  }));
}

}  // namespace velmorinth_service
