// The ingest queue: single stores from the HTTP API reach the engine through
// one bounded first-in first-out queue and one store worker, a dedicated
// thread that runs the jobs strictly one after another in the order their
// sends succeeded. A second thread, the replier, delivers the answers in the
// same order, so a reply's read-back, encoding and hand-off never lengthen
// the worker's serial loop.
//
// A submission never waits for room: a full queue is answered at once with
// 429 QUEUE_FULL (Retry-After "2"); the only wait is for the job's answer.
// Every failure becomes a finished `ErrorReply`:
//
//   queue full at send            429 QUEUE_FULL "ingest queue full", hint "retry later", Retry-After 2
//   queue closed                  503 QUEUE_CLOSED "ingest queue unavailable"
//   worker dropped the job        500 INGEST_DROPPED "ingest worker dropped request"
//   engine "MEMORY_LIMIT_EXCEEDED" 429 MEMORY_LIMIT_EXCEEDED "memory limit exceeded", hint
//                                 "raise VELMORINTH_MEMORY_LIMIT or delete stale memories"
//   any other engine error        500 STORE_FAILED, the engine's text as message
//
// Queue full, dropped jobs and store failures are counted in the engine's
// metrics under "<code>|<route label>"; the label names the route family
// ("/v1/memory", "/v1/mas/store") whichever copy of the route was called.
//
// The worker takes the jobs waiting when it is free (up to kStoreBatchLimit)
// together; each job's answer goes to the replier as soon as its store is in
// the log, not when the last job taken with it has run. A job whose store
// throws before its answer is answered as dropped and the worker goes on
// with the next job. At shut-down `close` refuses new sends, answers the jobs not
// yet taken with QUEUE_CLOSED and lets the job in hand finish.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/api_error.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "mas/metrics.hpp"
#include "mas/state/store_input.hpp"

namespace velmorinth_service {

inline constexpr std::string_view kMemoryRouteLabel = "/v1/memory";
inline constexpr std::string_view kMasStoreRouteLabel = "/v1/mas/store";
inline constexpr size_t kDefaultQueueLimit = 10000;

// The worker's answer to one job.
struct StoreAnswer {
  enum class Kind { kStored, kFailed, kDropped, kClosed, kQueueFull };
  Kind kind = Kind::kDropped;
  brain_core::MemoryId id;  // kStored
  std::string error;        // kFailed: the engine's text
};

// The one-shot reply of a job: answered once; destroyed unanswered, it
// answers "dropped".
class StoreReply {
 public:
  explicit StoreReply(std::function<void(StoreAnswer)> deliver) : deliver_(std::move(deliver)) {}
  StoreReply(StoreReply&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
  StoreReply& operator=(StoreReply&&) = delete;
  StoreReply(const StoreReply&) = delete;
  ~StoreReply();

  void send(StoreAnswer answer);

 private:
  std::function<void(StoreAnswer)> deliver_;
};

struct StoreJob {
  brain_core::MemoryInput input;
  StoreReply reply;
};

// The engine's store as the worker calls it (tests give a fake).
using StoreFunction = std::function<brain_core::Result<brain_core::MemoryId>(brain_core::MemoryInput)>;
// The engine's store of several inputs in the order given, one result per
// input, each as a store of its own after the earlier ones would give. It
// may hand each result to `answered` (in input order) as soon as that store
// is in the log; the results it did not hand on are answered from the
// returned ones when it returns.
using StoreManyFunction = std::function<std::vector<brain_core::Result<brain_core::MemoryId>>(
    std::vector<brain_core::MemoryInput>, const brain_core::StoreAnswered& answered)>;

// Jobs the worker takes together at most: the jobs waiting when it is free
// reach the engine in one call, which works out their own parts side by side
// before storing them one after another.
inline constexpr size_t kStoreBatchLimit = 32;

class IngestQueue {
 public:
  enum class SendResult { kSent, kFull, kClosed };

  // Starts the store worker and the replier. `metrics` receives the error
  // counts. With a StoreFunction every job is its own call (and a throw
  // drops that job); with a StoreManyFunction the jobs waiting together are
  // one call (and a throw drops each job of it).
  IngestQueue(size_t capacity, StoreFunction store, std::shared_ptr<brain_core::MetricsPart> metrics);
  IngestQueue(size_t capacity, StoreManyFunction store, std::shared_ptr<brain_core::MetricsPart> metrics);
  // Closes the queue and waits for the worker, unless `close` was called
  // before (its owner already waited as long as it would).
  ~IngestQueue();
  IngestQueue(const IngestQueue&) = delete;
  IngestQueue& operator=(const IngestQueue&) = delete;

  // Never waits. The job is moved from only when it was sent.
  SendResult try_send(StoreJob& job);

  // Jobs sent and not yet taken by the worker; raised before a send is
  // tried, so it may briefly count a job that is being refused.
  size_t depth() const;
  size_t capacity() const { return capacity_; }
  brain_core::MetricsPart& metrics() { return *metrics_; }
  const std::shared_ptr<brain_core::MetricsPart>& metrics_handle() const { return metrics_; }

  // Refuses later sends, answers every job not taken with "closed" and waits
  // up to `limit` for the job in hand and the answers not yet delivered.
  // True when both threads ended in time; otherwise they are left to finish
  // on their own.
  bool close(std::chrono::milliseconds limit);

  struct Shared;  // the queue as the worker sees it

 private:
  size_t capacity_;
  bool closed_by_owner_ = false;
  std::shared_ptr<brain_core::MetricsPart> metrics_;
  std::shared_ptr<Shared> shared_;
  // Whether the caller runs on the worker or the replier.
  bool on_own_thread() const;
  void start();

  // Joined once they have ended, so their thread-exit clean-up is done
  // before the queue is gone; detached only when a bounded close gave up on them.
  std::thread worker_;
  std::thread replier_;
};

using StoreOutcome = brain_core::Result<brain_core::MemoryId, ErrorReply>;

// Hands one store to the queue; `done` receives the id or the finished error
// reply, inline when the send is refused, otherwise on the replier's thread
// (so it should hand any long work on).
void submit_store_job(IngestQueue& queue, brain_core::MemoryInput input, std::string_view route_label,
                      std::function<void(StoreOutcome)> done);

// The reply for an answer other than a stored id, counted as the table above says.
ErrorReply store_answer_error(const StoreAnswer& answer, brain_core::MetricsPart& metrics,
                              std::string_view route_label);
ErrorReply queue_full_reply();
ErrorReply queue_closed_reply();

}  // namespace velmorinth_service
