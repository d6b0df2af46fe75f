// Tier writes in flight, per memory.
//
// The durable writes after a store run later on the engine's pool, and an
// update writes its versions to the tiers after its log records; a forget
// that purged a memory's tier copies while such a write was still on its way
// would see the copy come back. Every writer therefore registers the ids it
// writes before it starts (`begin`) and deregisters them when it is done
// (`end`); a forget waits (`wait_idle`) until no write of its id is in
// flight before it purges.
//
// The registry has its own plain mutex, a leaf: it is never held while an
// engine lock is taken, and `wait_idle` must be called without any engine
// lock held (the writer it waits for takes them).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/memory_id.hpp"

namespace brain_core {

class InFlightWrites {
 public:
  void begin(const MemoryId& id);
  // One `end` per `begin`; wakes the waiters of the id when its last write ends.
  void end(const MemoryId& id);
  // Returns once no write of the id is in flight.
  void wait_idle(const MemoryId& id);
  // How many writes of the id are in flight (tests).
  uint32_t in_flight(const MemoryId& id);
  // How many callers wait in `wait_idle` for the id (tests order races by it).
  uint32_t waiting(const MemoryId& id);
  // The ids with a write in flight now (a checkpoint waits for each).
  std::vector<MemoryId> ids();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::unordered_map<MemoryId, uint32_t> counts_;
  std::unordered_map<MemoryId, uint32_t> waiters_;
};

}  // namespace brain_core
