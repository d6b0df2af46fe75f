// The state database's SQL index of stored memories (table `memories`):
// written after every store and update, trimmed by forget, and read by
// recall to turn a category or session filter into a set of memory ids.
//
// Without a connection (no pool yet, or every connection busy past the
// wait) the writers do nothing and report success or zero rows, and the
// filter reports no filter: the index is a secondary copy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "core/memory_id.hpp"
#include "database/state_db.hpp"

namespace brain_core {

// Writes (or replaces) the row of `id`, stamped with the current Unix seconds.
DbStatus index_memory_row(const BrainStateDb& db, const MemoryId& id, const std::optional<std::string>& user_id,
                          const std::optional<std::string>& category, const std::optional<std::string>& session_id);

// One row of the index: a memory's id and scope.
struct MemoryIndexRow {
  MemoryId id;
  std::optional<std::string> user_id, category, session_id;
};

// index_memory_row for many rows: one connection, one transaction, one
// prepared statement, one commit (so one disk sync for the batch). A row that
// fails is skipped; a failed commit rolls the batch back and is reported.
DbStatus index_memory_rows(const BrainStateDb& db, std::span<const MemoryIndexRow> rows);

// Deletes the row of `id`; the number of rows deleted.
DbResult<uint64_t> delete_memory_row(const BrainStateDb& db, const MemoryId& id);

// Deletes every row of `user_id`; the number of rows deleted.
DbResult<uint64_t> delete_user_rows(const BrainStateDb& db, const std::string& user_id);

// Ids whose rows match the given category and/or session exactly (the user
// is not part of the query). No filter (absent) when neither is given or no
// connection is to be had; texts that are not memory ids are skipped.
using MemoryIdSet = std::unordered_set<MemoryId>;
DbResult<std::optional<MemoryIdSet>> memory_ids_by_filter(const BrainStateDb& db,
                                                          const std::optional<std::string>& category,
                                                          const std::optional<std::string>& session_id);

}  // namespace brain_core
