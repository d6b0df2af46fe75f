// Group commit of the log (`WalGroupCommit`): callers that append at the same
// time share one writev and one flush.
//
// Each caller seals and frames its own records on its own thread, then queues
// them. The first caller that finds no group write under way leads: it takes
// everything queued so far (its own records among them) and writes it with
// one writev, in the order it was queued, through the function it was given
// (which takes the log's lock), and hands every caller of the group the
// outcome; the others wait for it.
// The next group is led by one of the callers that queued meanwhile.
//
// A caller returns only once its records are written and flushed as the
// log's flush rule says, or with the failure of the write that carried them:
// a failed write fails every caller of its group (the writer cuts the group
// back off the file), so no record of it is acknowledged. A caller's own
// records stay together and in order; callers' records follow one another in
// the order they were queued.
//
// The queue's mutex is a leaf: the leader releases it before it writes.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "security/key_derivation.hpp"
#include "wal/wal_error.hpp"
#include "wal/wal_writer.hpp"

namespace brain_core {

class WalGroupCommit {
 public:
  // Writes a group, one writev, under the log's lock (wal_write_prepared).
  using WriteGroup = std::function<WalStatus(std::span<const WalPreparedRecords* const>)>;

  // `key` is the log's sealing key (WriteAheadLog::sealing_key).
  explicit WalGroupCommit(std::optional<DataKey> key) : key_(std::move(key)) {}
  WalGroupCommit(const WalGroupCommit&) = delete;
  WalGroupCommit& operator=(const WalGroupCommit&) = delete;

  // Appends `records` in a group with whatever other callers queued at the
  // same time: all of them or none. A payload too large or a failed sealing
  // fails this caller alone, before anything is queued.
  WalStatus append(std::span<const WalRecordInput> records, const WriteGroup& write);

  // Tests only, set before any append: called once a caller's records are
  // queued, and by a caller about to lead before it takes the queue.
  std::function<void()> test_after_queue;
  std::function<void()> test_before_lead;

 private:
  struct Waiter {
    const WalPreparedRecords* records;
    std::optional<WalStatus> outcome;
  };

  std::optional<DataKey> key_;
  std::mutex mutex_;
  std::condition_variable written_;
  std::vector<Waiter*> queue_;
  bool leading_ = false;
};

}  // namespace brain_core
