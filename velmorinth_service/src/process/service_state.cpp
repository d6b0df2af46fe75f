/*
 * Builds the shared state of the service in dependency order and ends with the router over it. One
 * engine is shared by the ingest queue's store function, the state and the compaction task, each
 * through its own shared pointer. The maintenance workers and the compaction task start only when
 * background tasks are enabled. A database or secret failure does not return but goes through
 * stop_process, so the caller has no error result to check.
 */
#include "process/service_state.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app_manager.hpp"
#include "auth/auth_layer.hpp"
#include "database/state_db.hpp"
#include "events/event_hub.hpp"
#include "ingest/compaction_task.hpp"
#include "ingest/ingest_queue.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "mas/workers/workers.hpp"
#include "mind_service.hpp"
#include "persona/brain_controller.hpp"
#include "process/metrics_registry.hpp"
#include "process/switches.hpp"
#include "security/revocation_sealer.hpp"
#include "security/secret.hpp"
#include "security/token_manager.hpp"

namespace velmorinth_service {

// std::_Exit runs no destructors or exit handlers, so threads already started are not joined and
// no engine clean-up runs. It need not flush stdio buffers either, which is why both streams are
// flushed by hand first.
void stop_process(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(1);
}

ServiceParts create_router_with_state(brain_core::BrainConfig config, std::shared_ptr<brain_core::SharedBrain> brain,
                                      std::shared_ptr<AppManager> app_manager,
                                      const std::vector<RouteModule>& modules,
                                      std::function<bool(std::function<void()>)> submit_long_job,
                                      std::function<bool(std::function<void()>)> submit_short_job,
                                      std::function<bool(std::function<void()>)> submit_bulk_job,
                                      brain_core::PhaseTimes* phases,
                                      const brain_core::InstanceLock* instance_lock) {
  // Callers may pass no phase times; the null check lives here so that the steps below can report
  // unconditionally.
  auto phase_done = [phases](std::string_view name) {
    if (phases != nullptr) phases->done(name);
  };
  startup_debug_event("router:init-database:start");
  if (auto db = brain_core::init_database(config); !db.ok()) {
    stop_process("failed to initialize brain database: " + db.error().display());
  }
  startup_debug_event("router:init-database:done");

  // Both handles are passed without a move because the state takes them over further down; moving
  // them here would leave the state with null pointers.
  auto mind = std::make_shared<MindService>(MindService{brain, app_manager});
  startup_debug_event("router:mind-service-ready");
  phase_done("state database and mind service");

  startup_debug_event("router:mas:new:start");
  std::shared_ptr<brain_core::MasEngine> engine = brain_core::mas_init(config, instance_lock);
  startup_debug_event("router:mas:new:done");
  phase_done("memory engine");

  if (background_tasks_enabled()) brain_core::mas_start_workers(engine);
  startup_debug_event("router:background-workers-ready");
  phase_done("maintenance workers");

  auto secret = brain_core::load_secret_key();
  if (!secret.ok()) stop_process("BRAIN_SECRET_KEY must be set for API token auth: " + secret.error().display());
  startup_debug_event("router:secret-ready");

  auto token_manager = std::make_shared<SharedTokenManager>(
      std::make_unique<brain_core::TokenManager>(*secret, brain_core::token_manager_options(config)));
  secret = brain_core::Bytes{};  // the manager keeps its own copy
  startup_debug_event("router:token-manager-ready");
  phase_done("token manager");

  const size_t capacity = queue_capacity(config);
  // The store function captures the engine by shared pointer, so the engine outlives any store the
  // queue still runs. The metrics pointer shares ownership of the whole engine while pointing at
  // its metrics member, so it cannot dangle and needs no separate allocation.
  auto ingest = std::make_shared<IngestQueue>(
      capacity,
      StoreManyFunction([engine](std::vector<brain_core::MemoryInput> in, const brain_core::StoreAnswered& answered) {
        return brain_core::mas_store_many(*engine, std::move(in), /*allow_duplicates=*/false, answered);
      }),
      std::shared_ptr<brain_core::MetricsPart>(engine, &engine->metrics));
  // Shared between the state and the compaction task, so it is copied into both and never moved.
  // It starts at 0 and is handed to the state even when no compaction task is spawned.
  auto last_compaction_ts = std::make_shared<std::atomic<int64_t>>(0);
  auto events = EventHub::create();
  startup_debug_event("router:channels-ready");

  auto state = std::make_shared<AppState>();
  state->config = config;
  state->brain = std::move(brain);
  state->app_manager = std::move(app_manager);
  state->mind = std::move(mind);
  state->mas = engine;
  state->token_manager = std::move(token_manager);
  state->started_at = std::chrono::steady_clock::now();
  state->ingest = std::move(ingest);
  // The same value that sized the queue, so the limit the state reports and the queue's real
  // capacity agree.
  state->queue_limit = capacity;
  state->last_compaction_ts = last_compaction_ts;
  state->events = std::move(events);
  state->token_op_counts = std::make_shared<CountMap>();
  state->rate_limits = std::make_shared<RateWindows>();
  state->pii_counts = std::make_shared<CountMap>();
  // The process-wide registry, not a fresh one: unlike the count maps above, its series are shared
  // with every other user of process_metrics().
  state->metrics = process_metrics();
  state->submit_long_job = std::move(submit_long_job);
  state->submit_short_job = std::move(submit_short_job);
  state->submit_bulk_job = std::move(submit_bulk_job);
  startup_debug_event("router:state-ready");

  ServiceParts parts;
  if (background_tasks_enabled()) {
    // The token comes from the stop source inside the returned parts. Moving or copying a stop
    // source keeps its stop state, so a request_stop() by the caller still reaches this task.
    parts.compaction = spawn_compaction_task([engine] { return run_compaction(*engine); }, last_compaction_ts,
                                             engine->clock, parts.compaction_stop.get_token());
  }
  startup_debug_event("router:compaction-task-spawned");

  parts.state = state;
  // Built last, once the fields above are filled, so no route is set up over a half-built state.
  parts.router = build_router(parts.state, modules);
  startup_debug_event("router:create-router-with-state:done");
  phase_done("queue, events and router");
  return parts;
}

}  // namespace velmorinth_service
