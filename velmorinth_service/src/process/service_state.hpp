// The shared-state phase of start-up (`create_router_with_state`): the state
// database again, the mind service, the engine with its maintenance tasks,
// the token manager, the ingest queue with its store worker, the event hub,
// the metrics registry, the state itself, the compaction task and the router.
// Each step is named by a "router:" marker and, when `phases` is given, closes
// a phase of the start-up's times. A failure here stops the process with a
// fixed message: the log is the truth and the next start rebuilds.
//
// `instance_lock` is the lock start-up holds on the configured folders: an
// engine that falls back to the default folders takes theirs unless it is
// this one (mas_init).
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/instance_lock.hpp"
#include "core/phase_times.hpp"
#include "http/router.hpp"
#include "mas/worker_control.hpp"
#include "process/app_state.hpp"
#include "routes.hpp"

namespace velmorinth_service {

// What the phase builds, and what the orderly shut-down stops.
struct ServiceParts {
  AppStateHandle state;
  http::Router router;
  std::stop_source compaction_stop;
  brain_core::WorkerHandle compaction;  // empty when background tasks are off
};

ServiceParts create_router_with_state(brain_core::BrainConfig config, std::shared_ptr<brain_core::SharedBrain> brain,
                                      std::shared_ptr<AppManager> app_manager,
                                      const std::vector<RouteModule>& modules,
                                      std::function<bool(std::function<void()>)> submit_long_job = nullptr,
                                      std::function<bool(std::function<void()>)> submit_short_job = nullptr,
                                      std::function<bool(std::function<void()>)> submit_bulk_job = nullptr,
                                      brain_core::PhaseTimes* phases = nullptr,
                                      const brain_core::InstanceLock* instance_lock = nullptr);

// Writes the message and a line feed to standard error and ends the process
// with status 1.
[[noreturn]] void stop_process(std::string_view message);

}  // namespace velmorinth_service
