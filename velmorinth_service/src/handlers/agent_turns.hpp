// The turns of one agent (`AgentTurns`): its dreams and protocol runs go one
// at a time, in the order they came, without parking a thread.
//
// A job that finds the agent busy waits in the queue as a callable, not as a
// blocked thread; the job whose turn ends starts the next one on its own
// thread. A turn may span many pool jobs (a protocol run's chunks), which a
// mutex could not: it would have to be released by the thread that took it.
#pragma once

#include <deque>
#include <functional>
#include <utility>

#include "core/lock_order.hpp"

namespace velmorinth_service::handlers {

class AgentTurns {
 public:
  // Runs `job` now on this thread when no turn is taken, else when the turns
  // queued before it have ended. The job ends its turn with `leave`, now or
  // later, from any thread.
  void enter(std::function<void()> job) {
    const bool start = queue_.with([&](Queue& q) {
      if (!q.busy) return q.busy = true;
      q.waiting.push_back(std::move(job));
      return false;
    });
    if (start) job();
  }

  // Ends the current turn and starts the next waiting job on this thread.
  void leave() {
    std::function<void()> next = queue_.with([](Queue& q) {
      std::function<void()> job;
      if (q.waiting.empty()) {
        q.busy = false;
      } else {
        job = std::move(q.waiting.front());
        q.waiting.pop_front();
      }
      return job;
    });
    if (next) next();
  }

 private:
  struct Queue {
    bool busy = false;
    std::deque<std::function<void()>> waiting;
  };
  // A leaf: no job runs while it is held.
  brain_core::Guarded<Queue, brain_core::LockRank::kServiceLeaf> queue_;
};

}  // namespace velmorinth_service::handlers
