/*
 * Merges concurrent appends into one write: each caller queues a pointer to a Waiter on its own
 * stack, then either receives its outcome from a leader or becomes the leader itself.
 */
#include "wal/wal_group_commit.hpp"

#include <exception>
#include <string>
#include <utility>

namespace brain_core {

WalStatus WalGroupCommit::append(std::span<const WalRecordInput> records, const WriteGroup& write) {
  auto prepared = wal_prepare_records(key_, records);
  if (!prepared.ok()) return Unexpected<WalError>{std::move(prepared).error()};
  Waiter self{&*prepared, std::nullopt};

  std::unique_lock<std::mutex> hold(mutex_);
  queue_.push_back(&self);
  if (test_after_queue) {
    hold.unlock();
    test_after_queue();
    hold.lock();
  }
  // Waking with no outcome means no leader took this entry, so it is still in queue_ and the group
  // taken below includes it.
  written_.wait(hold, [&] { return self.outcome.has_value() || !leading_; });
  if (self.outcome) return std::move(*self.outcome);

  // Lead: no group write is under way and this caller's records are queued.
  leading_ = true;
  if (test_before_lead) {
    hold.unlock();
    test_before_lead();
    hold.lock();
  }
  std::vector<Waiter*> group = std::exchange(queue_, {});
  hold.unlock();

  std::vector<const WalPreparedRecords*> parts;
  parts.reserve(group.size());
  for (const Waiter* w : group) parts.push_back(w->records);
  WalStatus outcome = [&]() -> WalStatus {
    try {
      return write(parts);
    } catch (const std::exception& e) {
      // Nothing may leave a caller waiting for ever.
      return wal_fail(WalErrorKind::kOther, std::string("wal group write failed: ") + e.what());
    }
  }();

  hold.lock();
  // Outcomes are set under the mutex because a waiter that sees its own may return at once, ending
  // its Waiter's life.
  for (Waiter* w : group) w->outcome = outcome;
  leading_ = false;
  hold.unlock();
  // Wakes all, since both finished callers and a possible next leader wait here.
  written_.notify_all();
  return outcome;
}

}  // namespace brain_core
