// State database file format: one SQLite file (brain_state.db by default) in
// write-ahead journal mode. Every statement below runs at each open; each
// CREATE uses IF NOT EXISTS and the version row OR IGNORE, so reopening an
// existing file changes nothing. No table declares a foreign key.
//
//   memories (memory_id TEXT PRIMARY KEY, user_id, category, session_id TEXT,
//             created_at INTEGER)
//     The SQL index of stored memories: the id as hyphenated lower-case UUID
//     text, the memory's user, category and session (NULL when it has none)
//     and the Unix seconds at which the row was written. Two composite
//     indexes lead with the two columns that filters query: category and
//     session id.
//
//   idempotency (ikey TEXT PRIMARY KEY, memory_id TEXT, expires_at INTEGER)
//     Created and never used: idempotency keys live in their own database.
//
//   audit_log (id, ts, operation, user_id, resource_id, ip_addr, request_id,
//              outcome)
//     Append-only: two triggers refuse every DELETE and UPDATE with the text
//     "audit_log is immutable".
//
//   brain_state (id, timestamp, emotional_state, emotional_history,
//                relationships, curiosity, self_model, developmental_stage,
//                memory_count, notes)
//     Persona snapshots: one row per save, the six persona records as
//     compact JSON texts, the Unix seconds of the save and the memory count
//     passed to it; notes stays NULL.
//
//   checkpoints (id, timestamp, checkpoint_name UNIQUE, memory_count,
//                brain_state_json, description, created_at)
//     Created and never used.
//
//   schema_version (version INTEGER PRIMARY KEY, timestamp, description)
//     One row: version 1, the Unix seconds of the first open and the text
//     "Initial AGI brain state persistence schema".
//
//   mas_retrieval_log: created by the retrieval log on its first write.
#include "database/schema.hpp"

namespace brain_core {

namespace {

// Each may fail without failing the open (an older file may hold a table of
// the same name with other columns); the next one still runs.
constexpr const char* kOptionalStatements[] = {
    "CREATE TABLE IF NOT EXISTS memories (\n"
    "    memory_id TEXT PRIMARY KEY,\n"
    "    user_id TEXT,\n"
    "    category TEXT,\n"
    "    session_id TEXT,\n"
    "    created_at INTEGER\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_memories_category ON memories(category, user_id)",
    "CREATE INDEX IF NOT EXISTS idx_memories_session ON memories(session_id, user_id)",
    "CREATE TABLE IF NOT EXISTS idempotency (\n"
    "    ikey TEXT PRIMARY KEY,\n"
    "    memory_id TEXT,\n"
    "    expires_at INTEGER\n"
    ")",
    "CREATE TABLE IF NOT EXISTS audit_log (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    ts INTEGER NOT NULL,\n"
    "    operation TEXT NOT NULL,\n"
    "    user_id TEXT,\n"
    "    resource_id TEXT,\n"
    "    ip_addr TEXT,\n"
    "    request_id TEXT,\n"
    "    outcome TEXT NOT NULL\n"
    ")",
    "CREATE TRIGGER IF NOT EXISTS audit_log_immutable BEFORE DELETE ON audit_log BEGIN SELECT RAISE(FAIL, "
    "'audit_log is immutable'); END;",
    "CREATE TRIGGER IF NOT EXISTS audit_log_no_update BEFORE UPDATE ON audit_log BEGIN SELECT RAISE(FAIL, "
    "'audit_log is immutable'); END;",
};

constexpr const char* kRequiredStatements[] = {
    "CREATE TABLE IF NOT EXISTS brain_state (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    timestamp INTEGER NOT NULL,\n"
    "    emotional_state TEXT NOT NULL,\n"
    "    emotional_history TEXT NOT NULL,\n"
    "    relationships TEXT NOT NULL,\n"
    "    curiosity TEXT NOT NULL,\n"
    "    self_model TEXT NOT NULL,\n"
    "    developmental_stage TEXT NOT NULL,\n"
    "    memory_count INTEGER DEFAULT 0,\n"
    "    notes TEXT\n"
    ")",
    "CREATE TABLE IF NOT EXISTS checkpoints (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    timestamp INTEGER NOT NULL,\n"
    "    checkpoint_name TEXT UNIQUE NOT NULL,\n"
    "    memory_count INTEGER,\n"
    "    brain_state_json TEXT NOT NULL,\n"
    "    description TEXT,\n"
    "    created_at TEXT NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS schema_version (\n"
    "    version INTEGER PRIMARY KEY,\n"
    "    timestamp INTEGER NOT NULL,\n"
    "    description TEXT\n"
    ")",
};

constexpr const char* kInsertVersionRow =
    "INSERT OR IGNORE INTO schema_version (version, timestamp, description)\n"
    "VALUES (1, ?1, 'Initial AGI brain state persistence schema')";

}  // namespace

SqliteStatus create_state_schema(const SqliteDb& db, int64_t now_secs) {
  for (const char* sql : kOptionalStatements) (void)db.exec(sql);
  for (const char* sql : kRequiredStatements) {
    if (auto r = db.exec(sql); !r.ok()) return r;
  }
  auto st = SqliteStatement::prepare(db, kInsertVersionRow);
  if (!st.ok()) return fail(std::move(st).error());
  st->bind_int(1, now_secs);
  return st->run();
}

}  // namespace brain_core
