/*
 * Keeps two per-id tallies under one mutex, writes running and callers blocked, and drops an entry
 * when its tally reaches zero, so a missing id means idle.
 */
#include "mas/state/in_flight.hpp"

#include <cassert>

#include "core/lock_order.hpp"

namespace brain_core {

void InFlightWrites::begin(const MemoryId& id) {
  std::lock_guard<std::mutex> hold(mutex_);
  ++counts_[id];
}

void InFlightWrites::end(const MemoryId& id) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = counts_.find(id);
  // Invariant: every end matches an earlier begin of the same id.
  assert(it != counts_.end() && it->second > 0);
  if (it == counts_.end()) return;
  if (--it->second == 0) {
    counts_.erase(it);
    // All ids share this condition variable, so everyone is woken and each waiter looks up its own
    // id again; waking a single one could pick a waiter of another id.
    idle_.notify_all();
  }
}

void InFlightWrites::wait_idle(const MemoryId& id) {
#ifdef VELMORINTH_LOCK_ORDER_CHECK
  // The writer waited for takes engine locks: waiting while holding one could deadlock.
  assert(detail::lock_order_depth() == 0);
#endif
  std::unique_lock<std::mutex> hold(mutex_);
  if (counts_.find(id) == counts_.end()) return;
  // Raised under the same lock that the wait releases, so once `waiting` reports a caller that
  // finds the id busy, that caller is already waiting and cannot miss the wake-up.
  ++waiters_[id];
  idle_.wait(hold, [&] { return counts_.find(id) == counts_.end(); });
  if (--waiters_[id] == 0) waiters_.erase(id);
}

uint32_t InFlightWrites::in_flight(const MemoryId& id) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = counts_.find(id);
  return it == counts_.end() ? 0 : it->second;
}

uint32_t InFlightWrites::waiting(const MemoryId& id) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = waiters_.find(id);
  return it == waiters_.end() ? 0 : it->second;
}

std::vector<MemoryId> InFlightWrites::ids() {
  std::lock_guard lock(mutex_);
  std::vector<MemoryId> out;
  out.reserve(counts_.size());
  for (const auto& [id, count] : counts_) out.push_back(id);
  return out;
}

}  // namespace brain_core
