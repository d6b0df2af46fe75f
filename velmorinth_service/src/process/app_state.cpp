/*
 * Passes work to the server's pools through optional submit callbacks and runs it on the calling
 * thread where one is unset. A step its pool refuses is not run and the caller gets false, while
 * reply work falls back to the calling thread.
 */
#include "process/app_state.hpp"

#include <memory>
#include <utility>

#include "ingest/ingest_queue.hpp"

namespace velmorinth_service {

// A state without an ingest queue reports depth 0.
size_t AppState::queue_depth() const { return ingest ? ingest->depth() : 0; }

namespace {

bool run_step_on(const std::function<bool(std::function<void()>)>& submit, std::function<void()> step) {
  if (!submit) {
    step();
    return true;
  }
  return submit(std::move(step));
}

}  // namespace

bool AppState::run_next_step(std::function<void()> step) const { return run_step_on(submit_long_job, std::move(step)); }

bool AppState::run_next_bulk_step(std::function<void()> step) const {
  return run_step_on(submit_bulk_job, std::move(step));
}

void AppState::run_reply_work(std::function<void()> work) const {
  if (submit_short_job) {
    // Kept here as well: a refused submission drops its copy.
    auto shared = std::make_shared<std::function<void()>>(std::move(work));
    if (submit_short_job([shared] { (*shared)(); })) return;
    // Taken back only after a refusal, so the work is not run twice.
    work = std::move(*shared);
  }
  work();
}

int64_t AppState::uptime_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_at).count();
}

size_t queue_capacity(const brain_core::BrainConfig& config) {
  return config.queue_limit.has_value() ? static_cast<size_t>(*config.queue_limit) : kDefaultQueueLimit;
}

}  // namespace velmorinth_service
