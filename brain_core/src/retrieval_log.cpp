// Retrieval log table (in brain_state.db):
//
//   mas_retrieval_log (id INTEGER PRIMARY KEY AUTOINCREMENT,
//                      timestamp_us INTEGER NOT NULL, user_id TEXT,
//                      query_hash TEXT, k INTEGER NOT NULL,
//                      candidate_ids TEXT NOT NULL, injected_ids TEXT NOT NULL,
//                      token_overlap_score REAL, user_engaged INTEGER DEFAULT 0,
//                      explicit_signal INTEGER DEFAULT 0)
//
// One row per recall: Unix microseconds of the write, the user (NULL when
// none), the query hash, k, and the returned ids as a compact JSON array of
// UUID texts, written to both id columns. The last three columns are never
// written. Index idx_retrieval_log_user on (user_id, timestamp_us).
#include "retrieval_log.hpp"

#include "core/sip_hash.hpp"
#include "core/text/json_text.hpp"

namespace brain_core {

namespace {

constexpr const char* kLogCreateTable =
    "CREATE TABLE IF NOT EXISTS mas_retrieval_log (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    timestamp_us INTEGER NOT NULL,\n"
    "    user_id TEXT,\n"
    "    query_hash TEXT,\n"
    "    k INTEGER NOT NULL,\n"
    "    candidate_ids TEXT NOT NULL,\n"
    "    injected_ids TEXT NOT NULL,\n"
    "    token_overlap_score REAL,\n"
    "    user_engaged INTEGER DEFAULT 0,\n"
    "    explicit_signal INTEGER DEFAULT 0\n"
    ")";

constexpr const char* kLogCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_retrieval_log_user ON mas_retrieval_log(user_id, timestamp_us)";

constexpr const char* kLogInsertRow =
    "INSERT INTO mas_retrieval_log (timestamp_us, user_id, query_hash, k, candidate_ids, injected_ids) VALUES (?1, "
    "?2, ?3, ?4, ?5, ?6)";

constexpr std::string_view kPersonPrefix = "person:";

}  // namespace

std::optional<std::string> retrieval_log_user(const std::optional<std::string>& user_id,
                                              const std::vector<std::string>& tags) {
  if (user_id) return user_id;
  for (const std::string& tag : tags) {
    std::string_view rest = tag;
    if (!rest.starts_with(kPersonPrefix)) continue;
    while (rest.starts_with(kPersonPrefix)) rest.remove_prefix(kPersonPrefix.size());
    return std::string(rest);
  }
  return std::nullopt;
}

std::string retrieval_query_hash(std::string_view query_text) { return text_hash_hex(query_text); }

std::string memory_ids_json(const std::vector<MemoryId>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, ids[i].to_string());
  }
  out += ']';
  return out;
}

Status append_retrieval_log(const BrainStateDb& db, const RetrievalLogEntry& entry) {
  return append_retrieval_logs(db, std::span<const RetrievalLogEntry>(&entry, 1));
}

Status append_retrieval_logs(const BrainStateDb& db, std::span<const RetrievalLogEntry> entries) {
  if (entries.empty()) return ok_status();
  auto conn = db_connection(db);
  if (!conn.ok()) return fail(conn.error().sqlite_error()->message);
  const SqliteDb& sql = conn->db();
  if (auto r = sql.exec(kLogCreateTable); !r.ok()) return fail(r.error().message);
  if (auto r = sql.exec(kLogCreateIndex); !r.ok()) return fail(r.error().message);
  if (auto r = sql.exec("BEGIN IMMEDIATE"); !r.ok()) return fail(r.error().message);
  std::optional<std::string> first_error;
  {  // the statement is finished before the transaction ends
    auto st = SqliteStatement::prepare(sql, kLogInsertRow);
    if (!st.ok()) {
      (void)sql.exec("ROLLBACK");
      return fail(st.error().message);
    }
    for (const RetrievalLogEntry& entry : entries) {
      st->bind_int(1, db.clock().now_micros());
      st->bind_optional_text(2, entry.user_id);
      st->bind_text(3, entry.query_hash);
      st->bind_int(4, entry.k);
      st->bind_text(5, memory_ids_json(entry.candidate_ids));
      st->bind_text(6, memory_ids_json(entry.injected_ids));
      if (auto r = st->run(); !r.ok() && !first_error) first_error = r.error().message;
      st->reset();
    }
  }
  if (auto r = sql.exec("COMMIT"); !r.ok()) {
    (void)sql.exec("ROLLBACK");
    return fail(r.error().message);
  }
  if (first_error) return fail(*first_error);
  return ok_status();
}

bool RetrievalLogQueue::add(RetrievalLogEntry entry) {
  auto state = state_.lock();
  state->rows.push_back(std::move(entry));
  if (state->writing) return false;
  state->writing = true;
  return true;
}

std::vector<RetrievalLogEntry> RetrievalLogQueue::take() {
  auto state = state_.lock();
  std::vector<RetrievalLogEntry> rows = std::move(state->rows);
  state->rows.clear();
  if (rows.empty()) state->writing = false;
  return rows;
}

void retrieval_log_writer(const BrainStateDb& db, RetrievalLogQueue& queue) {
  for (;;) {
    std::vector<RetrievalLogEntry> rows;
    try {
      rows = queue.take();
      if (rows.empty()) return;
      (void)append_retrieval_logs(db, rows);
    } catch (const std::exception&) {
      // A failed allocation drops the batch like any other failure; the rows
      // still waiting are taken on the next round.
    }
  }
}

}  // namespace brain_core
