// The retrieval log: one row per successful recall in the state database's
// table `mas_retrieval_log` (when the configuration's security.audit_logging
// is on): when it ran, for whom, a hash of the query text, the k asked for
// and the ids the recall returned. The recall forms the values with the
// helpers below and hands `retrieval_log_job` to the work-stealing pool, so
// it returns without waiting; the job drops every failure. Nothing in the
// system reads the table.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What the pool runs: the append, its result dropped, then `pending_writes`
// lowered by one (the submitter raised it before queueing the job).
void retrieval_log_job(const BrainStateDb& db, const RetrievalLogEntry& entry,
                       const std::shared_ptr<std::atomic<uint64_t>>& pending_writes);

}  // namespace brain_core
