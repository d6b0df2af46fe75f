#include "ingest/ingest_queue.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <optional>
#include <thread>

#include "core/lock_order.hpp"
#include "mas/engine.hpp"
#include "mas/metrics.hpp"
#include "process/logging.hpp"

namespace velmorinth_service {

using brain_core::LockRank;
using brain_core::RankedMutex;

struct IngestQueue::Shared {
  RankedMutex<LockRank::kServiceLeaf> mutex;
  std::condition_variable_any job_ready;
  std::condition_variable_any worker_done;
  std::deque<StoreJob> jobs;
  // Answers the worker has finished, waiting for the replier: the worker's
  // loop holds only the stores, never a reply's encoding or hand-off.
  std::condition_variable_any answer_ready;
  std::deque<std::pair<StoreReply, StoreAnswer>> answers;
  bool closed = false;
  bool worker_ended = false;
  bool replier_ended = false;
  std::atomic<size_t> depth{0};
  // One of the two is set.
  StoreFunction store;
  StoreManyFunction store_many;
};

namespace {

std::shared_ptr<spdlog::logger> ingest_log() { return service_logger("velmorinth_service"); }

StoreAnswer answer_of(const brain_core::Result<brain_core::MemoryId>& r) {
  return r.ok() ? StoreAnswer{StoreAnswer::Kind::kStored, r.value(), {}}
                : StoreAnswer{StoreAnswer::Kind::kFailed, {}, r.error()};
}

// One job through the store; a throwing store leaves the job dropped.
StoreAnswer run_store(const StoreFunction& store, brain_core::MemoryInput input) {
  try {
    return answer_of(store(std::move(input)));
  } catch (const std::exception& e) {
    ingest_log()->error("store worker: a store failed with an exception: {}", e.what());
  } catch (...) {
    ingest_log()->error("store worker: a store failed with an exception");
  }
  return StoreAnswer{StoreAnswer::Kind::kDropped, {}, {}};
}

// The jobs' stores, each answer handed to `hand_on(index, answer)` in input
// order: one call of `store_many` (an answer it handed on early goes at once;
// a throw, or a wrong count of results, drops the jobs not yet answered),
// else one call of `store` each.
void run_stores(const IngestQueue::Shared& sh, std::vector<brain_core::MemoryInput> inputs,
                const std::function<void(size_t, StoreAnswer)>& hand_on) {
  if (!sh.store_many) {
    for (size_t k = 0; k < inputs.size(); ++k) hand_on(k, run_store(sh.store, std::move(inputs[k])));
    return;
  }
  const size_t count = inputs.size();
  size_t handed = 0;
  const brain_core::StoreAnswered early = [&](size_t index, const brain_core::Result<brain_core::MemoryId>& r) {
    if (index != handed) return;  // only the next one in order; the rest follow from the results
    hand_on(handed++, answer_of(r));
  };
  try {
    auto results = sh.store_many(std::move(inputs), early);
    if (results.size() == count) {
      for (; handed < count; ++handed) hand_on(handed, answer_of(results[handed]));
      return;
    }
    ingest_log()->error("store worker: {} results for {} stores", results.size(), count);
  } catch (const std::exception& e) {
    ingest_log()->error("store worker: {} stores failed with an exception: {}", count, e.what());
  } catch (...) {
    ingest_log()->error("store worker: {} stores failed with an exception", count);
  }
  for (; handed < count; ++handed) hand_on(handed, StoreAnswer{StoreAnswer::Kind::kDropped, {}, {}});
}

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
void replier_loop(const std::shared_ptr<IngestQueue::Shared>& sh);

}  // namespace

StoreReply::~StoreReply() {
  if (deliver_) {
    try {
      std::exchange(deliver_, nullptr)(StoreAnswer{StoreAnswer::Kind::kDropped, {}, {}});
    } catch (...) {
      ingest_log()->error("store reply: delivering a dropped answer failed");
    }
  }
}

void StoreReply::send(StoreAnswer a) {
  if (auto deliver = std::exchange(deliver_, nullptr)) deliver(std::move(a));
}

namespace {

void worker_loop(const std::shared_ptr<IngestQueue::Shared>& sh) {
  std::vector<StoreJob> taken;
  std::vector<brain_core::MemoryInput> inputs;
  for (;;) {
    {
      std::unique_lock hold(sh->mutex);
      sh->job_ready.wait(hold, [&] { return sh->closed || !sh->jobs.empty(); });
      if (sh->jobs.empty()) break;  // closed and nothing left
      const size_t n = std::min(sh->jobs.size(), kStoreBatchLimit);
      for (size_t k = 0; k < n; ++k) {
        taken.push_back(std::move(sh->jobs.front()));
        sh->jobs.pop_front();
      }
      sh->depth.fetch_sub(n, std::memory_order_relaxed);
    }
    for (StoreJob& job : taken) inputs.push_back(std::move(job.input));
    // Each answer leaves as soon as its store is logged: a job never waits
    // for the stores taken after it.
    run_stores(*sh, std::move(inputs), [&](size_t k, StoreAnswer a) {
      std::lock_guard hold(sh->mutex);
      sh->answers.emplace_back(std::move(taken[k].reply), std::move(a));
      sh->answer_ready.notify_one();
    });
    inputs.clear();
    taken.clear();
  }
  std::lock_guard hold(sh->mutex);
  sh->worker_ended = true;
  sh->answer_ready.notify_one();
}

// Delivers the worker's answers in the order the stores ran; ends once the
// worker has ended and every answer is delivered.
void replier_loop(const std::shared_ptr<IngestQueue::Shared>& sh) {
  std::deque<std::pair<StoreReply, StoreAnswer>> ready;
  for (;;) {
    {
      std::unique_lock hold(sh->mutex);
      sh->answer_ready.wait(hold, [&] { return sh->worker_ended || !sh->answers.empty(); });
      if (sh->answers.empty()) break;  // the worker has ended and all is delivered
      ready.swap(sh->answers);
    }
    for (auto& [reply, a] : ready) answer(reply, std::move(a));
    ready.clear();
  }
  std::lock_guard hold(sh->mutex);
  sh->replier_ended = true;
  sh->worker_done.notify_all();
}

}  // namespace

IngestQueue::IngestQueue(size_t capacity, StoreFunction store, std::shared_ptr<brain_core::MetricsPart> metrics)
    : capacity_(capacity == 0 ? 1 : capacity), metrics_(std::move(metrics)), shared_(std::make_shared<Shared>()) {
  shared_->store = std::move(store);
  start();
}

IngestQueue::IngestQueue(size_t capacity, StoreManyFunction store, std::shared_ptr<brain_core::MetricsPart> metrics)
    : capacity_(capacity == 0 ? 1 : capacity), metrics_(std::move(metrics)), shared_(std::make_shared<Shared>()) {
  shared_->store_many = std::move(store);
  start();
}

void IngestQueue::start() {
  worker_ = std::thread([sh = shared_] { worker_loop(sh); });
  replier_ = std::thread([sh = shared_] { replier_loop(sh); });
}

bool IngestQueue::on_own_thread() const {
  const std::thread::id self = std::this_thread::get_id();
  return (worker_.joinable() && worker_.get_id() == self) || (replier_.joinable() && replier_.get_id() == self);
}

IngestQueue::~IngestQueue() {
  if (!closed_by_owner_) close(std::chrono::milliseconds::max());
  bool ended = false;
  {
    std::lock_guard hold(shared_->mutex);
    ended = shared_->replier_ended;
  }
  // A worker still inside a store after a bounded close, and the replier
  // still to answer it, keep running on their own; they hold the shared
  // state, not the queue.
  const bool join = ended && !on_own_thread();
  for (std::thread* t : {&worker_, &replier_}) {
    if (!t->joinable()) continue;
    if (join) {
      t->join();
    } else {
      t->detach();
    }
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
    result = SendResult::kFull;
  } else {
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
  // The queue can be released on its own replier: a job's reply may hold the
  // last handle of whatever owns the queue. Waiting there would wait for
  // ever; the threads see the close when that job's clean-up returns.
  if (on_own_thread()) limit = std::chrono::milliseconds(0);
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
  // Ended means every store taken has run and its answer is delivered.
  std::unique_lock hold(shared_->mutex);
  if (limit == std::chrono::milliseconds::max()) {
    shared_->worker_done.wait(hold, [&] { return shared_->replier_ended; });
    ended = true;
  } else {
    ended = shared_->worker_done.wait_for(hold, limit, [&] { return shared_->replier_ended; });
  }
  hold.unlock();
  if (ended) {
    if (worker_.joinable()) worker_.join();
    if (replier_.joinable()) replier_.join();
  }
  return ended;
}

ErrorReply queue_full_reply() {
  return ErrorReply{429, {{"Retry-After", "2"}}, api_error_new("ingest queue full", "QUEUE_FULL", "retry later")};
}

ErrorReply queue_closed_reply() { return api_error_response(503, "QUEUE_CLOSED", "ingest queue unavailable"); }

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
