// The three blocking pools of the service.
//
// Engine and database calls block, so they never run on an I/O thread:
//   short pool: `cores` threads for short blocking calls (get, search, probes,
//               token database, persona);
//   long pool:  2 threads, first come first served, for long jobs (import
//               batches, compaction, recovery, agent runs and dreams), so a
//               long job never starves the short ones;
//   bulk pool:  `cores` threads for bulk stores, whose decoding and engine
//               batches use the cores single stores use, while a store that
//               waits for room in the durable-write backlog still holds none
//               of the threads health, search or get need.
// Non-HTTP code (an import submitting its batches) uses the same pools.
// Jobs must not throw; an escaping exception is caught and logged.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/handler.hpp"

namespace velmorinth_service::http {

// A fixed set of threads taking jobs from one FIFO queue.
//
// An idle thread waits on a wake slot of its own, and a submit wakes one
// idle thread by its slot. With one condition variable shared by every idle
// thread, a submit's signal could wait inside the C library for threads woken
// earlier to be scheduled (it settles the earlier wake-ups first); on busy
// cores that held the I/O threads for milliseconds per request.
class FifoPool {
 public:
  FifoPool(std::string name, size_t threads);
  ~FifoPool();  // stops and joins
  FifoPool(const FifoPool&) = delete;
  FifoPool& operator=(const FifoPool&) = delete;

  // Queues a job; false once the pool is stopping (the job is dropped).
  bool submit(std::function<void()> job);
  // Runs the queued jobs, then joins the threads. Idempotent.
  void stop();
  size_t threads() const { return threads_.size(); }
  // Jobs queued and not yet started.
  size_t queued() const;

 private:
  // One thread's wake-up: `woken` is set under mu_ by whoever takes the slot
  // off the idle list; the slot outlives the threads (owned by the pool).
  struct WakeSlot {
    std::condition_variable cv;
    bool woken = false;
  };
  void work(WakeSlot& slot);

  std::string name_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  // Threads waiting for a job, the most recently idle last (it is woken
  // first: its cache is the warmest).
  std::vector<WakeSlot*> idle_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<WakeSlot>> slots_;
  std::vector<std::thread> threads_;
};

struct PoolSizes {
  size_t short_threads = 0;  // 0: std::thread::hardware_concurrency()
  size_t long_threads = 2;
  size_t bulk_threads = 0;  // 0: std::thread::hardware_concurrency()
};

class Pools {
 public:
  explicit Pools(PoolSizes sizes = {});
  Pools(const Pools&) = delete;
  Pools& operator=(const Pools&) = delete;

  FifoPool& short_pool() { return short_; }
  FifoPool& long_pool() { return long_; }
  FifoPool& bulk_pool() { return bulk_; }

  // Runs `job` on the pool `exec` names; Exec::inline_io runs it at once on
  // the calling thread. False when the pool is stopping.
  bool submit(Exec exec, std::function<void()> job);
  // Finishes queued jobs and joins every pool.
  void stop();

 private:
  FifoPool short_;
  FifoPool long_;
  FifoPool bulk_;
};

}  // namespace velmorinth_service::http
