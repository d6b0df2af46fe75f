// Changes between their log record and their last tier write.
//
// A checkpoint needs a log position W such that every record at or before W
// is in every tier. A change appends its record first and reaches the maps
// and tiers afterwards (a store through its queued durable-write job), so
// the log's end alone is not such a position. Every logged change therefore
// holds a `LoggedChange` from before its append until it has changed the
// maps, changed or queued its tier writes and registered them in flight; a
// checkpoint reads W, then `drain` waits for every change that began before
// (and only those: later ones never hold it up), then for the writes those
// changes left in flight.
//
// Changes register in one of two epochs by a counter; `drain` moves the
// counter and waits for the old epoch to empty. Registration never blocks,
// so a change may nest another (a consolidation pass storing a memory)
// without any lock order.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace brain_core {

class LoggedChanges {
 public:
  // The epoch the caller registered in; pass it to `leave`.
  uint64_t enter();
  void leave(uint64_t epoch);
  // Returns once every change that entered before the call has left. Calls
  // are serialised.
  void drain();
  // Whether a drain is waiting for changes to leave (tests order races by it).
  bool draining() const { return draining_.load(); }

 private:
  std::atomic<bool> draining_{false};
  std::atomic<uint64_t> epoch_{0};
  std::atomic<int64_t> active_[2] = {0, 0};
  std::mutex drain_mutex_;
};

// Holds the caller's change open for its scope.
class LoggedChange {
 public:
  explicit LoggedChange(LoggedChanges& changes) : changes_(changes), epoch_(changes.enter()) {}
  ~LoggedChange() { changes_.leave(epoch_); }
  LoggedChange(const LoggedChange&) = delete;
  LoggedChange& operator=(const LoggedChange&) = delete;

 private:
  LoggedChanges& changes_;
  uint64_t epoch_;
};

}  // namespace brain_core
