/*
 * Small reads of service state and settings: no ingest queue counts as depth 0, uptime uses the
 * steady clock so wall-clock changes cannot move it, and an unset limit means the default.
 */
#include "app_state.hpp"

#include "ingest_queue.hpp"

namespace velmorinth_service {

size_t AppState::queue_depth() const { return ingest ? ingest->depth() : 0; }

int64_t AppState::uptime_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_at).count();
}

size_t queue_capacity(const brain_core::BrainConfig& config) {
  return config.queue_limit.has_value() ? static_cast<size_t>(*config.queue_limit) : kDefaultQueueLimit;
}

}  // namespace velmorinth_service
