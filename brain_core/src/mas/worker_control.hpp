// What the engine keeps of its maintenance workers: their cancellation
// tokens, their join handles, and the trigger by which the consolidation pass
// asks for an early next pass.
//
// A token is a `std::stop_source`: copies share one state, cancelling any
// copy wakes every wait on every copy, and dropping a copy cancels nothing.
// A worker waits on a `std::stop_token` of it, so a cancelled worker ends at
// its next wait (a tick in progress finishes first).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace brain_core {

using WorkerToken = std::stop_source;

// The thread of one worker. Destroying a handle whose thread still runs
// joins it, except on that thread itself (the worker held the last share of
// the engine), where it detaches: a worker is never left joinable.
class WorkerHandle {
 public:
  WorkerHandle() = default;
  explicit WorkerHandle(std::thread thread) : thread_(std::move(thread)) {}
  WorkerHandle(WorkerHandle&&) noexcept = default;
  WorkerHandle& operator=(WorkerHandle&& other) noexcept;
  WorkerHandle(const WorkerHandle&) = delete;
  WorkerHandle& operator=(const WorkerHandle&) = delete;
  ~WorkerHandle() { release(); }

  bool joinable() const { return thread_.joinable(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Lets the thread run on without an owner.
  void detach() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  void release();
  std::thread thread_;
};

struct WorkerTokens {
  std::mutex mutex;
  std::vector<WorkerToken> list;
};

struct WorkerHandles {
  std::mutex mutex;
  std::vector<WorkerHandle> list;
};

// A wake-up with one stored permit: a notification given while nobody waits
// is kept (one at most) and ends the next wait at once.
class ConsolidationTrigger {
 public:
  enum class Wake { kNotified, kTimeout, kCancelled };

  void notify();
  // Whether a notification is stored.
  bool pending() const;
  // Waits for the first of a notification (taken), the deadline and
  // cancellation. Cancellation wins over a stored notification.
  Wake wait_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  bool permit_ = false;
};

// Waits until the deadline or cancellation; true when cancelled.
bool wait_cancelled_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

}  // namespace brain_core
