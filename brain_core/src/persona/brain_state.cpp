/*
 * Stores the persona as rows of JSON texts in the brain_state table and reads back the newest one.
 * The text-level pair does the SQLite work and leaves the making and parsing of the texts to
 * callbacks; the record-level pair plugs the persona records into those callbacks. Each save
 * inserts a new row and changes no earlier one. A database without a connection is not treated as
 * an error: saving then succeeds without writing, and loading gives an empty result.
 */
#include "persona/brain_state.hpp"

#include <sqlite3.h>

#include <spdlog/spdlog.h>

#include <limits>
#include <utility>

#include "core/log.hpp"

namespace brain_core {

namespace {

// The column order here must match the bind numbers in save_brain_state_texts, which count from 1.
constexpr const char* kInsertRow =
    "INSERT INTO brain_state (timestamp, emotional_state, emotional_history, relationships, curiosity, self_model, "
    "developmental_stage, memory_count)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// Ties at one second go to the later row: saves within a second load the last one saved.
constexpr const char* kNewestRow =
    "SELECT timestamp, emotional_state, emotional_history, relationships, curiosity, self_model, "
    "developmental_stage, memory_count\n"
    "         FROM brain_state ORDER BY timestamp DESC, id DESC LIMIT 1";

// Indexed by position in the kNewestRow select list, counting from 0, so the two must change
// together.
constexpr const char* kColumnNames[] = {"timestamp",  "emotional_state", "emotional_history",   "relationships",
                                        "curiosity",  "self_model",      "developmental_stage", "memory_count"};

std::shared_ptr<spdlog::logger> db_log() { return module_logger("brain_core::database"); }

// Names the column in the message: index 7 with a wrong value reads "brain_state.memory_count:
// expected ...".
BrainError column_error(int i, const char* expected) {
  return db_error(sqlite_error(SQLITE_MISMATCH, std::string("brain_state.") + kColumnNames[i] + ": expected " +
                                                    expected));
}

}  // namespace

DbStatus save_brain_state_texts(const BrainStateDb& db, const std::function<PersonaRecordTexts()>& write_texts,
                                int32_t memory_count) {
  auto conn = db_connection(db);
  if (!conn.ok()) {
    db_log()->warn("Database not initialized, skipping save");
    return {};
  }
  const int64_t now = db.clock().now_secs();
  // The texts are made only once a connection is held, so a skipped save does no JSON work. They
  // are declared before the statement and thus outlive it and its bindings.
  const PersonaRecordTexts texts = write_texts();
  auto st = SqliteStatement::prepare(conn->db(), kInsertRow);
  if (!st.ok()) return fail(db_error(std::move(st).error()));
  st->bind_int(1, now);
  st->bind_text(2, texts.emotional_state);
  st->bind_text(3, texts.emotional_history);
  st->bind_text(4, texts.relationships);
  st->bind_text(5, texts.curiosity);
  st->bind_text(6, texts.self_model);
  st->bind_text(7, texts.developmental_stage);
  st->bind_int(8, memory_count);
  if (auto r = st->run(); !r.ok()) return fail(db_error(std::move(r).error()));
  db_log()->debug("Saved brain state at timestamp {}, memories: {}", now, memory_count);
  return {};
}

DbResult<std::optional<BrainStateRow>> load_brain_state_texts(
    const BrainStateDb& db, const std::function<void(const PersonaRecordTexts&)>& apply) {
  auto conn = db_connection(db);
  if (!conn.ok()) {
    db_log()->warn("Database not initialized, skipping load");
    return std::optional<BrainStateRow>();
  }
  auto st = SqliteStatement::prepare(conn->db(), kNewestRow);
  if (!st.ok()) return fail(db_error(std::move(st).error()));
  auto has_row = st->step();
  if (!has_row.ok()) return fail(db_error(std::move(has_row).error()));
  // An empty table is a normal first start and gives an empty optional, not an error.
  if (!*has_row) {
    db_log()->info("No previous brain state found in database");
    return std::optional<BrainStateRow>();
  }

  BrainStateRow row;
  auto timestamp = st->column_int(0);
  if (!timestamp) return fail(column_error(0, "an integer"));
  row.timestamp = *timestamp;
  // Listed in select order: entry i takes column i + 1, as column 0 is the timestamp.
  std::string* const texts[] = {&row.texts.emotional_state, &row.texts.emotional_history, &row.texts.relationships,
                                &row.texts.curiosity,       &row.texts.self_model,
                                &row.texts.developmental_stage};
  for (int i = 0; i < 6; ++i) {
    auto text = st->column_text(i + 1);
    if (!text) return fail(column_error(i + 1, "a UTF-8 text"));
    *texts[i] = std::move(*text);
  }
  auto count = st->column_int(7);
  // Checked before the narrowing cast, so 2147483648 is refused, not wrapped. Negative values are
  // allowed, because the controller saves counts from 2^31 up as negative numbers: 4294967295 is
  // stored as -1.
  if (!count || *count < std::numeric_limits<int32_t>::min() || *count > std::numeric_limits<int32_t>::max()) {
    return fail(column_error(7, "an integer in the signed 32-bit range"));
  }
  row.memory_count = static_cast<int32_t>(*count);
  // Called only after every column has passed its type check, so a malformed row leaves the
  // caller's records untouched. The row is moved out afterwards, so the callback sees the texts
  // intact.
  apply(row.texts);
  db_log()->info("Loaded brain state from timestamp {}", row.timestamp);
  return std::optional<BrainStateRow>(std::move(row));
}

DbStatus save_brain_state(const BrainStateDb& db, PersonaRecords& records, int32_t memory_count) {
  // The records are turned into JSON inside the callback, so they are read at the time of the
  // save.
  return save_brain_state_texts(db, [&] { return persona_records_to_json(records); }, memory_count);
}

DbResult<std::optional<BrainStateRow>> load_brain_state(const BrainStateDb& db, PersonaRecords& records) {
  // A column that does not read is dropped: its record keeps its value.
  return load_brain_state_texts(db, [&](const PersonaRecordTexts& texts) {
    (void)persona_records_from_json(records, texts);
  });
}

}  // namespace brain_core
