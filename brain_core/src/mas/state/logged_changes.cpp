#include "mas/state/logged_changes.hpp"

namespace brain_core {

uint64_t LoggedChanges::enter() {
  for (;;) {
    const uint64_t e = epoch_.load();
    active_[e & 1].fetch_add(1);
    // Counted in the epoch that is still current: a drain that moves it
    // later waits for this change. Otherwise the count may have been read
    // already by a drain of the old epoch; try again in the new one.
    if (epoch_.load() == e) return e;
    leave(e);
  }
}

void LoggedChanges::leave(uint64_t epoch) {
  std::atomic<int64_t>& count = active_[epoch & 1];
  if (count.fetch_sub(1) == 1) count.notify_all();
}

void LoggedChanges::drain() {
  std::lock_guard lock(drain_mutex_);
  const uint64_t old = epoch_.fetch_add(1);
  std::atomic<int64_t>& count = active_[old & 1];
  for (int64_t v = count.load(); v != 0; v = count.load()) {
    draining_.store(true);
    count.wait(v);
  }
  draining_.store(false);
}

}  // namespace brain_core
