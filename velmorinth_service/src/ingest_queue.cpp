/*
 * Takes store jobs into a bounded queue and runs them one at a time on a single worker thread,
 * each job carrying the reply that takes its answer back. submit_store_job wraps the caller's
 * callback in such a reply and tries to queue it; a refused job is answered at once on the calling
 * thread. Queue and worker own the shared state jointly, so the worker can outlive the queue
 * object. Closing answers the waiting jobs as closed and lets the running one finish.
 */
#include "ingest_queue.hpp"

#include <spdlog/logger.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <optional>
#include <thread>

#include "core/lock_order.hpp"
#include "logging.hpp"
#include "mas/engine.hpp"
#include "mas/metrics.hpp"

namespace velmorinth_service {

using brain_core::LockRank;
using brain_core::RankedMutex;

struct IngestQueue::Shared {
  RankedMutex<LockRank::kServiceLeaf> mutex;
  std::condition_variable_any job_ready;
  std::condition_variable_any worker_done;
  std::deque<StoreJob> jobs;
  bool closed = false;
  bool worker_ended = false;
  std::atomic<size_t> depth{0};
  StoreFunction store;
};

namespace {

std::shared_ptr<spdlog::logger> ingest_log() { return service_logger("velmorinth_service"); }

// One job through the store; a throwing store leaves the job dropped.
StoreAnswer run_store(const StoreFunction& store, brain_core::MemoryInput input) {
  try {
    auto r = store(std::move(input));
    if (r.ok()) return StoreAnswer{StoreAnswer::Kind::kStored, *r, {}};
    return StoreAnswer{StoreAnswer::Kind::kFailed, {}, r.error()};
  } catch (const std::exception& e) {
    ingest_log()->error("store worker: a store failed with an exception: {}", e.what());
  } catch (...) {
    ingest_log()->error("store worker: a store failed with an exception");
  }
  return StoreAnswer{StoreAnswer::Kind::kDropped, {}, {}};
}

// Keeps a throwing callback from ending the worker thread, or from stopping close before the
// remaining refused jobs have their answers.
void answer(StoreReply& reply, StoreAnswer a) {
  try {
    reply.send(std::move(a));
  } catch (const std::exception& e) {
    ingest_log()->error("store worker: delivering an answer failed: {}", e.what());
  } catch (...) {
    ingest_log()->error("store worker: delivering an answer failed");
  }
}

void worker_loop(const std::shared_ptr<IngestQueue::Shared>& sh);

}  // namespace

// A reply destroyed unsent still answers, as dropped, so its caller is not left waiting.
// Destructors are noexcept by default, so an exception let out here would end the process.
StoreReply::~StoreReply() {
  if (deliver_) {
    try {
      std::exchange(deliver_, nullptr)(StoreAnswer{StoreAnswer::Kind::kDropped, {}, {}});
    } catch (...) {
      ingest_log()->error("store reply: delivering a dropped answer failed");
    }
  }
}

// Emptying deliver_ before the call makes a second send do nothing, and keeps the destructor from
// answering again even when the callback throws.
void StoreReply::send(StoreAnswer a) {
  if (auto deliver = std::exchange(deliver_, nullptr)) deliver(std::move(a));
}

namespace {

void worker_loop(const std::shared_ptr<IngestQueue::Shared>& sh) {
  for (;;) {
    std::optional<StoreJob> job;
    {
      std::unique_lock hold(sh->mutex);
      sh->job_ready.wait(hold, [&] { return sh->closed || !sh->jobs.empty(); });
      if (sh->jobs.empty()) break;  // closed and nothing left
      job.emplace(std::move(sh->jobs.front()));
      sh->jobs.pop_front();
      sh->depth.fetch_sub(1, std::memory_order_relaxed);
    }
    // The mutex is free from here to the end of the pass, so a slow store does not hold up
    // senders. The job is destroyed in that stretch too, and releasing what its reply holds may
    // destroy the queue itself.
    StoreAnswer a = run_store(sh->store, std::move(job->input));
    answer(job->reply, std::move(a));
  }
  std::lock_guard hold(sh->mutex);
  sh->worker_ended = true;
  sh->worker_done.notify_all();
}

}  // namespace

// A capacity of 0 becomes 1, as otherwise each send would be refused as full. The thread captures
// the shared state and not this, and starts last, once store is in place.
IngestQueue::IngestQueue(size_t capacity, StoreFunction store, std::shared_ptr<brain_core::MetricsPart> metrics)
    : capacity_(capacity == 0 ? 1 : capacity), metrics_(std::move(metrics)), shared_(std::make_shared<Shared>()) {
  shared_->store = std::move(store);
  worker_ = std::thread([sh = shared_] { worker_loop(sh); });
}

// An owner who already called close, even with a limit that ran out, is not made to wait again.
IngestQueue::~IngestQueue() {
  if (!closed_by_owner_) close(std::chrono::milliseconds::max());
  if (!worker_.joinable()) return;
  bool ended = false;
  {
    std::lock_guard hold(shared_->mutex);
    ended = shared_->worker_ended;
  }
  // A worker still inside a store after a bounded close keeps running on its
  // own; it holds the shared state, not the queue.
  if (ended && worker_.get_id() != std::this_thread::get_id()) {
    worker_.join();
  } else {
    worker_.detach();
  }
}

IngestQueue::SendResult IngestQueue::try_send(StoreJob& job) {
  // Counted before the send and uncounted on refusal, so the depth may count
  // a job being refused but never misses one the worker already took.
  shared_->depth.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard hold(shared_->mutex);
  SendResult result = SendResult::kSent;
  if (shared_->closed) {
    result = SendResult::kClosed;
  } else if (shared_->jobs.size() >= capacity_) {
    // The job being run has already left jobs, so capacity 2 allows one running and two waiting.
    // The size is used rather than depth, which may include a send about to be refused.
    result = SendResult::kFull;
  } else {
    // The job is moved from only here; a refused one stays whole, so the caller can still answer
    // through its reply.
    shared_->jobs.push_back(std::move(job));
    shared_->job_ready.notify_one();
    return result;
  }
  shared_->depth.fetch_sub(1, std::memory_order_relaxed);
  return result;
}

size_t IngestQueue::depth() const { return shared_->depth.load(std::memory_order_relaxed); }

bool IngestQueue::close(std::chrono::milliseconds limit) {
  closed_by_owner_ = true;
  // The queue can be released on its own worker: a job's reply may hold the
  // last handle of whatever owns the queue. Waiting there would wait for
  // ever; the worker sees the close when that job's clean-up returns.
  if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id()) limit = std::chrono::milliseconds(0);
  // Refused jobs are taken out under the mutex but answered after its release, because a reply
  // runs caller code that may use this queue again. A second close finds none and only waits.
  std::deque<StoreJob> refused;
  bool ended = false;
  {
    std::unique_lock hold(shared_->mutex);
    if (!shared_->closed) {
      shared_->closed = true;
      refused.swap(shared_->jobs);
      shared_->depth.fetch_sub(refused.size(), std::memory_order_relaxed);
      shared_->job_ready.notify_all();
    }
  }
  for (StoreJob& job : refused) answer(job.reply, StoreAnswer{StoreAnswer::Kind::kClosed, {}, {}});
  std::unique_lock hold(shared_->mutex);
  // wait_for adds the limit to the current time, which would overflow for max(), so that value
  // means waiting without a deadline.
  if (limit == std::chrono::milliseconds::max()) {
    shared_->worker_done.wait(hold, [&] { return shared_->worker_ended; });
    ended = true;
  } else {
    ended = shared_->worker_done.wait_for(hold, limit, [&] { return shared_->worker_ended; });
  }
  hold.unlock();
  if (ended && worker_.joinable()) worker_.join();
  return ended;
}

ErrorReply queue_full_reply() {
  return ErrorReply{429, {{"Retry-After", "2"}}, api_error_new("ingest queue full", "QUEUE_FULL", "retry later")};
}

ErrorReply queue_closed_reply() { return api_error_response(503, "QUEUE_CLOSED", "ingest queue unavailable"); }

// A full queue, a general store failure and a dropped job are counted in the metrics; a closed
// queue and the memory limit are not. Of the two 429 replies, only the full queue's carries
// Retry-After.
ErrorReply store_answer_error(const StoreAnswer& a, brain_core::MetricsPart& metrics, std::string_view route_label) {
  switch (a.kind) {
    case StoreAnswer::Kind::kClosed:
      return queue_closed_reply();
    case StoreAnswer::Kind::kQueueFull:
      brain_core::mas_record_queue_full(metrics, route_label);
      return queue_full_reply();
    case StoreAnswer::Kind::kFailed:
      if (a.error == brain_core::kMemoryLimitError) {
        return ErrorReply{429, {},
                          api_error_new("memory limit exceeded", "MEMORY_LIMIT_EXCEEDED",
                                        "raise VELMORINTH_MEMORY_LIMIT or delete stale memories")};
      }
      brain_core::mas_record_error(metrics, "STORE_FAILED", route_label);
      return api_error_response(500, "STORE_FAILED", a.error);
    case StoreAnswer::Kind::kStored:  // not an error; treated as dropped if it ever reaches here
    case StoreAnswer::Kind::kDropped:
      break;
  }
  brain_core::mas_record_error(metrics, "INGEST_DROPPED", route_label);
  return api_error_response(500, "INGEST_DROPPED", "ingest worker dropped request");
}

// For a refused job, done runs on the calling thread before this returns, otherwise on the worker
// or the closing thread. A caller must therefore not hold a lock that done takes. The label is
// copied because the view may not live that long.
void submit_store_job(IngestQueue& queue, brain_core::MemoryInput input, std::string_view route_label,
                      std::function<void(StoreOutcome)> done) {
  StoreJob job{std::move(input),
               StoreReply([done = std::move(done), metrics = queue.metrics_handle(),
                           label = std::string(route_label)](StoreAnswer a) {
                 if (a.kind == StoreAnswer::Kind::kStored) {
                   done(StoreOutcome(a.id));
                 } else {
                   done(brain_core::fail(store_answer_error(a, *metrics, label)));
                 }
               })};
  switch (queue.try_send(job)) {
    case IngestQueue::SendResult::kSent:
      return;
    case IngestQueue::SendResult::kFull:
      job.reply.send(StoreAnswer{StoreAnswer::Kind::kQueueFull, {}, {}});
      return;
    case IngestQueue::SendResult::kClosed:
      job.reply.send(StoreAnswer{StoreAnswer::Kind::kClosed, {}, {}});
      return;
  }
}

}  // namespace velmorinth_service
