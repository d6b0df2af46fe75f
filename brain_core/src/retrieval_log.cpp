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

#include "core/json_text.hpp"
#include "core/sip_hash.hpp"

namespace brain_core {

namespace {

constexpr const char* kCreateTable =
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

constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_retrieval_log_user ON mas_retrieval_log(user_id, timestamp_us)";

constexpr const char* kInsertRow =
    "INSERT INTO mas_retrieval_log (timestamp_us, user_id, query_hash, k, candidate_ids, injected_ids) VALUES (?1, "
    "?2, ?3, ?4, ?5, ?6)";

constexpr std::string_view kPersonPrefix = "person:";

// Lowers the counter when the job ends, however it ends.
class PendingWrite {
 public:
  explicit PendingWrite(const std::shared_ptr<std::atomic<uint64_t>>& counter) : counter_(counter) {}
  ~PendingWrite() {
    if (counter_) counter_->fetch_sub(1);
  }
  PendingWrite(const PendingWrite&) = delete;
  PendingWrite& operator=(const PendingWrite&) = delete;

 private:
  const std::shared_ptr<std::atomic<uint64_t>>& counter_;
};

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
  auto conn = db_connection(db);
  if (!conn.ok()) return fail(conn.error().sqlite_error()->message);
  const SqliteDb& sql = conn->db();
  if (auto r = sql.exec(kCreateTable); !r.ok()) return fail(r.error().message);
  if (auto r = sql.exec(kCreateIndex); !r.ok()) return fail(r.error().message);
  auto st = SqliteStatement::prepare(sql, kInsertRow);
  if (!st.ok()) return fail(st.error().message);
  st->bind_int(1, db.clock().now_micros());
  st->bind_optional_text(2, entry.user_id);
  st->bind_text(3, entry.query_hash);
  st->bind_int(4, entry.k);
  st->bind_text(5, memory_ids_json(entry.candidate_ids));
  st->bind_text(6, memory_ids_json(entry.injected_ids));
  if (auto r = st->run(); !r.ok()) return fail(r.error().message);
  return ok_status();
}

void retrieval_log_job(const BrainStateDb& db, const RetrievalLogEntry& entry,
                       const std::shared_ptr<std::atomic<uint64_t>>& pending_writes) {
  PendingWrite done(pending_writes);
  try {
    (void)append_retrieval_log(db, entry);
  } catch (const std::exception&) {
    // A failed allocation in a background write is dropped like any other failure.
  }
}

}  // namespace brain_core
