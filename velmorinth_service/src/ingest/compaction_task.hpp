// The compaction task: every six hours compacts the semantic store, then the
// association graph, and records when a pass last succeeded.
//
// The first pass runs one full period after the task starts. Passes are due
// at start + k * period; a pass that overran its period is followed at once
// by the next one. A pass counts as successful when either compaction
// succeeded: `last_compaction_ts` then gets the wall-clock time in whole Unix
// seconds. A failed pass (both failed, or the run threw) changes nothing and
// logs nothing; the task keeps going until it is stopped at shut-down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "core/clock.hpp"
#include "mas/worker_control.hpp"

namespace brain_core {
struct MasEngine;
}

namespace velmorinth_service {

inline constexpr std::chrono::seconds kCompactionTaskPeriod{21600};

struct CompactionFlags {
  bool semantic = false;
  bool graph = false;
};

// Semantic compaction, then graph compaction whatever the first gave; their
// error texts are dropped.
CompactionFlags run_compaction(brain_core::MasEngine& engine);

// Starts the task on its own thread; it ends when `stop` is cancelled (the
// pass in hand finishes first).
brain_core::WorkerHandle spawn_compaction_task(std::function<CompactionFlags()> run,
                                               std::shared_ptr<std::atomic<int64_t>> last_compaction_ts,
                                               std::shared_ptr<const brain_core::Clock> clock, std::stop_token stop,
                                               std::chrono::nanoseconds period = kCompactionTaskPeriod);

}  // namespace velmorinth_service
