// The retrieval log: one row per successful recall in the state database's
// table `mas_retrieval_log` (when the configuration's security.audit_logging
// is on): when it ran, for whom, a hash of the query text, the k asked for
// and the ids the recall returned. The recall forms the values with the
// helpers below and queues the row on the engine's `RetrievalLogQueue`, so it
// returns without waiting; the queue's writer drops every failure. Nothing in
// the system reads the table.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/lock_order.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "database/state_db.hpp"

namespace brain_core {

struct RetrievalLogEntry {
  std::optional<std::string> user_id;
  std::string query_hash;
  int64_t k = 0;
  std::vector<MemoryId> candidate_ids;
  std::vector<MemoryId> injected_ids;
};

// The user a recall is logged for: its user id when it has one; else the
// first tag that begins with "person:", with every leading repetition of
// "person:" removed; else none.
std::optional<std::string> retrieval_log_user(const std::optional<std::string>& user_id,
                                              const std::vector<std::string>& tags);

// SipHash-1-3 under the zero key over the text's bytes and one byte 0xFF, in
// lower-case hex without leading zeros.
std::string retrieval_query_hash(std::string_view query_text);

// The ids as a compact JSON array of hyphenated lower-case texts ("[]" when empty).
std::string memory_ids_json(const std::vector<MemoryId>& ids);

// Creates the table and its index when missing and appends one row stamped
// with the database clock's current microseconds. Failure: the error's text
// ("database pool not initialized" with no pool).
Status append_retrieval_log(const BrainStateDb& db, const RetrievalLogEntry& entry);

// The same for many rows, in one transaction: a row that fails is left out
// and the others are still written; the first failure's text is returned.
Status append_retrieval_logs(const BrainStateDb& db, std::span<const RetrievalLogEntry> entries);

// Rows that recalls queued and no writer has taken yet. The first row queued
// while no writer runs starts one (`add` answers true); the writer takes every
// waiting row at once, writes them in one transaction and takes again until
// none is left. Recalls at any rate thus cost the database one writer and one
// commit per batch, instead of a transaction each that waits in SQLite's busy
// handler for the others, on the threads the durable writes need.
class RetrievalLogQueue {
 public:
  // True when the caller must start the writer (`retrieval_log_writer`).
  bool add(RetrievalLogEntry entry);
  // The waiting rows; empty once none is left, and the writer then ends (the
  // next `add` starts a new one).
  std::vector<RetrievalLogEntry> take();

 private:
  struct State {
    std::vector<RetrievalLogEntry> rows;
    bool writing = false;
  };
  Guarded<State, LockRank::kRetrievalLog> state_;
};

// What the write pool runs: every batch the queue holds, written until it is
// empty; each batch's failure is dropped like any background write's.
void retrieval_log_writer(const BrainStateDb& db, RetrievalLogQueue& queue);

}  // namespace brain_core
