/*
 * Keeps the `memories` table in step with stored memories and answers category and session filters
 * from it. Writers and deleters borrow a pooled connection, bind their values to one of the fixed
 * statements below and run it; the filter steps through its rows and gathers the parsed ids into a
 * set. Failing to borrow a connection counts as nothing to do, while SQLite errors from preparing
 * or running a statement are passed on, except for single rows of a batch. The connection goes
 * back to the pool when the function returns.
 */
#include "database/memory_index.hpp"

#include <sqlite3.h>

#include <utility>

namespace brain_core {

namespace {

// `memory_id` is the primary key, so a second write for an id replaces the whole row: absent
// fields become NULL and `created_at` moves forward to the new write.
constexpr const char* kIndexRow =
    "INSERT OR REPLACE INTO memories (memory_id, user_id, category, session_id, created_at) VALUES (?1, ?2, ?3, ?4, "
    "?5)";
constexpr const char* kDeleteRow = "DELETE FROM memories WHERE memory_id = ?1";
constexpr const char* kDeleteUser = "DELETE FROM memories WHERE user_id = ?1";
// Equality never matches NULL, so a row without a category or session is not found through that
// column.
constexpr const char* kByBoth = "SELECT memory_id FROM memories WHERE category = ?1 AND session_id = ?2";
constexpr const char* kByCategory = "SELECT memory_id FROM memories WHERE category = ?1";
constexpr const char* kBySession = "SELECT memory_id FROM memories WHERE session_id = ?1";

// Runs `sql` with one text parameter on a borrowed connection; the rows changed.
DbResult<uint64_t> delete_where(const BrainStateDb& db, const char* sql, std::string_view value) {
  auto conn = db_connection(db);
  if (!conn.ok()) return uint64_t{0};
  // Declared after `conn`, so it is destroyed first and the statement is finished before the
  // connection goes back.
  auto st = SqliteStatement::prepare(conn->db(), sql);
  if (!st.ok()) return fail(db_error(std::move(st).error()));
  st->bind_text(1, value);
  if (auto r = st->run(); !r.ok()) return fail(db_error(std::move(r).error()));
  // The count belongs to this connection's latest change, so it is read before the loan ends.
  return static_cast<uint64_t>(conn->db().changes());
}

}  // namespace

DbStatus index_memory_row(const BrainStateDb& db, const MemoryId& id, const std::optional<std::string>& user_id,
                          const std::optional<std::string>& category, const std::optional<std::string>& session_id) {
  auto conn = db_connection(db);
  if (!conn.ok()) return {};
  auto st = SqliteStatement::prepare(conn->db(), kIndexRow);
  if (!st.ok()) return fail(db_error(std::move(st).error()));
  st->bind_text(1, id.to_string());
  st->bind_optional_text(2, user_id);
  st->bind_optional_text(3, category);
  st->bind_optional_text(4, session_id);
  st->bind_int(5, db.clock().now_secs());
  if (auto r = st->run(); !r.ok()) return fail(db_error(std::move(r).error()));
  return {};
}

DbStatus index_memory_rows(const BrainStateDb& db, std::span<const MemoryIndexRow> rows) {
  if (rows.empty()) return {};
  auto conn = db_connection(db);
  if (!conn.ok()) return {};
  const SqliteDb& sql = conn->db();
  // Taking the write lock up front makes a busy database fail here, before the loop, where a
  // failing row would be passed over silently.
  if (auto r = sql.exec("BEGIN IMMEDIATE"); !r.ok()) return fail(db_error(std::move(r).error()));
  {  // the statement is finished before the transaction ends
    auto st = SqliteStatement::prepare(sql, kIndexRow);
    if (!st.ok()) {
      (void)sql.exec("ROLLBACK");
      return fail(db_error(std::move(st).error()));
    }
    const int64_t now = db.clock().now_secs();
    for (const MemoryIndexRow& row : rows) {
      st->bind_text(1, row.id.to_string());
      st->bind_optional_text(2, row.user_id);
      st->bind_optional_text(3, row.category);
      st->bind_optional_text(4, row.session_id);
      st->bind_int(5, now);
      (void)st->run();
      // SQLite refuses new bindings on a stepped statement until it is reset. A reset keeps the
      // old values, which is why each pass binds all five again.
      st->reset();
    }
  }
  if (auto r = sql.exec("COMMIT"); !r.ok()) {
    (void)sql.exec("ROLLBACK");
    // `r` still holds the COMMIT's error, not the ROLLBACK's result.
    return fail(db_error(std::move(r).error()));
  }
  return {};
}

DbResult<uint64_t> delete_memory_row(const BrainStateDb& db, const MemoryId& id) {
  return delete_where(db, kDeleteRow, id.to_string());
}

DbResult<uint64_t> delete_user_rows(const BrainStateDb& db, const std::string& user_id) {
  return delete_where(db, kDeleteUser, user_id);
}

DbResult<std::optional<MemoryIdSet>> memory_ids_by_filter(const BrainStateDb& db,
                                                          const std::optional<std::string>& category,
                                                          const std::optional<std::string>& session_id) {
  // An absent set means "do not filter"; a present but empty set, returned at the end when no row
  // matches, means no memory qualifies.
  if (!category && !session_id) return std::optional<MemoryIdSet>();
  auto conn = db_connection(db);
  if (!conn.ok()) return std::optional<MemoryIdSet>();
  const char* sql = category && session_id ? kByBoth : category ? kByCategory : kBySession;
  auto st = SqliteStatement::prepare(conn->db(), sql);
  if (!st.ok()) return fail(db_error(std::move(st).error()));
  if (category) st->bind_text(1, *category);
  // Session is ?2 only beside a category: both given bind category to ?1 and session to ?2, while
  // session alone uses kBySession and binds to ?1.
  if (session_id) st->bind_text(category ? 2 : 1, *session_id);
  MemoryIdSet ids;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return fail(db_error(std::move(row).error()));
    if (!*row) break;
    // A NULL or non-text id cannot be read: that is an error of the read, unlike a text that is no id.
    auto text = st->column_text(0);
    if (!text) {
      return fail(db_error(sqlite_error(SQLITE_MISMATCH, "memories.memory_id is not a text")));
    }
    if (auto id = MemoryId::parse(*text); id.ok()) ids.insert(*id);
  }
  return std::optional<MemoryIdSet>(std::move(ids));
}

}  // namespace brain_core
