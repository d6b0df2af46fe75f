#include "app_state.hpp"

#include "ingest_queue.hpp"

namespace velmorinth_service {

size_t AppState::queue_depth() const { return ingest ? ingest->depth() : 0; }

size_t queue_capacity(const brain_core::BrainConfig& config) {
  return config.queue_limit.has_value() ? static_cast<size_t>(*config.queue_limit) : kDefaultQueueLimit;
}

}  // namespace velmorinth_service
