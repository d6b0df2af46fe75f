// The one shared state of the service (`AppState`): the configuration and a
// shared handle to every long-lived service object. Start-up builds exactly
// one and hands handlers a `std::shared_ptr<const AppState>`; every handle
// inside is shared, so all readers see and change the same objects, and no
// request copies the configuration.
//
// Locks: the persona sits behind its own reader/writer lock (held across
// waits by its handlers); the token manager and the counter maps sit behind
// ranked reader/writer locks of rank "service leaf", each held for one call
// or one short sequence and never two at once. The queue depth and the last
// compaction time are plain atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "config/config.hpp"
#include "core/lock_order.hpp"

namespace brain_core {
struct MasEngine;
class SharedBrain;
class TokenManager;
}  // namespace brain_core

namespace velmorinth_service {

class AppManager;
class EventHub;
class IngestQueue;
class MetricsRegistry;
struct MindService;
// Token id -> (current Unix second, requests in that second), bounded and
// sharded (auth/auth_layer.hpp).
class RateWindows;

using SharedTokenManager =
    brain_core::SharedGuarded<std::unique_ptr<brain_core::TokenManager>, brain_core::LockRank::kServiceLeaf>;
// Operation name -> count ("issue", "refresh", "revoke"), and
// "<policy>|<personal-data type>" -> count.
using CountMap = brain_core::SharedGuarded<std::unordered_map<std::string, uint64_t>, brain_core::LockRank::kServiceLeaf>;

struct AppState {
  brain_core::BrainConfig config;
  // The persona controller behind its lock, the application registry, and
  // the mind service pairing the same two objects.
  std::shared_ptr<brain_core::SharedBrain> brain;
  std::shared_ptr<AppManager> app_manager;
  std::shared_ptr<MindService> mind;
  std::shared_ptr<brain_core::MasEngine> mas;
  std::shared_ptr<SharedTokenManager> token_manager;
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<IngestQueue> ingest;
  // Capacity of the ingest queue: the configured queue_limit, else 10000.
  size_t queue_limit = 0;
  // Unix seconds of the last successful compaction pass; 0 before the first.
  std::shared_ptr<std::atomic<int64_t>> last_compaction_ts;
  std::shared_ptr<EventHub> events;
  std::shared_ptr<CountMap> token_op_counts;
  std::shared_ptr<RateWindows> rate_limits;
  std::shared_ptr<CountMap> pii_counts;
  std::shared_ptr<MetricsRegistry> metrics;
  // Queues a job on the server's long-job pool (import batches); false when
  // the pool is stopping. Unset where no server runs: callers then run the
  // job themselves.
  std::function<bool(std::function<void()>)> submit_long_job;
  // Queues a job on the server's short pool; false when the pool is
  // stopping. Unset where no server runs.
  std::function<bool(std::function<void()>)> submit_short_job;
  // Queues a job on the server's bulk-store pool; false when the pool is
  // stopping. Unset where no server runs.
  std::function<bool(std::function<void()>)> submit_bulk_job;

  // Runs the next step of a long job (an agent's protocol chunk) behind the
  // jobs already waiting on the long-job pool, so concurrent long jobs take
  // its threads in turn; at once on this thread where no server runs. False
  // when the pool is stopping: the step will not run and its caller answers.
  bool run_next_step(std::function<void()> step) const;
  // The same for the next chunk of a bulk store, on the bulk-store pool.
  bool run_next_bulk_step(std::function<void()> step) const;

  // Runs the finishing work of a stored memory's reply (read-back, log line,
  // event, count, encoding) on the short pool, so the ingest queue's replier
  // only hands each answer on and no reply waits for another's finishing
  // work. At once on this thread where no server runs or the pool is
  // stopping, so every answer is still sent.
  void run_reply_work(std::function<void()> work) const;

  // Store jobs sent and not yet taken by the store worker.
  size_t queue_depth() const;
  // Whole seconds since start-up.
  int64_t uptime_seconds() const;
};

using AppStateHandle = std::shared_ptr<const AppState>;

// The ingest queue's capacity for a configuration (queue_limit, else 10000).
size_t queue_capacity(const brain_core::BrainConfig& config);

}  // namespace velmorinth_service
