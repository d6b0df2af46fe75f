/*
 * Wraps SQLite's C interface in two owning types. A SqliteDb opens one connection;
 * SqliteStatement::prepare compiles a statement on it, values are bound, step or run executes it,
 * typed column reads take from the current row, and reset readies it for another round. SQLite's
 * failures become SqliteError values through error_of, which reads the connection's last error and
 * so has to run before another call replaces it.
 */
#include "core/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

#include "core/text/utf8.hpp"

namespace brain_core {

namespace {

// Without a connection, as when open could not allocate one, the text comes from the code alone.
// The low byte of an extended code is the primary one: 517 gives 5.
SqliteError error_of(sqlite3* db, int rc) {
  if (db == nullptr) return SqliteError{rc & 0xff, rc, sqlite3_errstr(rc)};
  const int ext = sqlite3_extended_errcode(db);
  return SqliteError{ext & 0xff, ext, sqlite3_errmsg(db)};
}

}  // namespace

SqliteError sqlite_error(int code, std::string message) { return SqliteError{code, 0, std::move(message)}; }

SqliteResult<SqliteDb> SqliteDb::open(const std::filesystem::path& path, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the connection, so it is taken before the close. A failed open can
    // still hand back a handle that has to be closed.
    SqliteError e = error_of(db, rc);
    sqlite3_close(db);
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_timeout_ms);
  return SqliteDb(db);
}

SqliteDb::SqliteDb(SqliteDb&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& o) noexcept {
  if (this != &o) {
    sqlite3_close(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

// sqlite3_close refuses while statements are open; every statement is
// finalised by its own destructor first, as statements never outlive this.
SqliteDb::~SqliteDb() { sqlite3_close(db_); }

SqliteStatus SqliteDb::exec(const char* sql) const {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(error_of(db_, rc));
  return {};
}

SqliteError SqliteDb::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

int64_t SqliteDb::changes() const { return sqlite3_changes64(db_); }

SqliteResult<SqliteStatement> SqliteStatement::prepare(const SqliteDb& db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so sql needs no terminating zero. Only its first statement is compiled;
  // with no tail pointer, any text after it is not reported.
  const int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error_of(db.handle(), rc));
  }
  // Text with no statement in it (only white space or comments) prepares to nothing.
  if (stmt == nullptr) return fail(sqlite_error(SQLITE_MISUSE, "empty statement"));
  return SqliteStatement(db.handle(), stmt);
}

SqliteStatement::SqliteStatement(SqliteStatement&& o) noexcept
    : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), bind_error_(std::move(o.bind_error_)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
    bind_error_ = std::move(o.bind_error_);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

// Keeps the first failure only, and takes it at once because a later call on the connection would
// replace its message.
void SqliteStatement::note_bind(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = error_of(db_, rc);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so v may go away before the step.
void SqliteStatement::bind_text(int i, std::string_view v) {
  // A null data pointer would bind SQL NULL.
  note_bind(sqlite3_bind_text64(stmt_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void SqliteStatement::bind_optional_text(int i, const std::optional<std::string>& v) {
  if (v) {
    bind_text(i, *v);
  } else {
    bind_null(i);
  }
}

void SqliteStatement::bind_int(int i, int64_t v) { note_bind(sqlite3_bind_int64(stmt_, i, v)); }

void SqliteStatement::bind_blob(int i, ByteView v) {
  static const uint8_t kEmpty = 0;
  note_bind(sqlite3_bind_blob64(stmt_, i, v.empty() ? &kEmpty : v.data(), v.size(), SQLITE_TRANSIENT));
}

void SqliteStatement::bind_null(int i) { note_bind(sqlite3_bind_null(stmt_, i)); }

SqliteResult<bool> SqliteStatement::step() {
  if (bind_error_) return fail(*bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error_of(db_, rc));
}

SqliteStatus SqliteStatement::run() {
  for (;;) {
    auto r = step();
    if (!r.ok()) return fail(std::move(r).error());
    if (!*r) return {};
  }
}

// A statement that has been stepped must be reset before it takes new bindings. The reset's result
// only repeats the last step's failure, which step has already returned. Parameters not bound
// again are NULL.
void SqliteStatement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

int SqliteStatement::column_type(int i) const { return sqlite3_column_type(stmt_, i); }

std::optional<std::string> SqliteStatement::column_text(int i) const {
  // Without this check SQLite would convert, giving the integer 5 as the text "5".
  if (sqlite3_column_type(stmt_, i) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // The byte count is asked for after the text, and it keeps zero bytes inside the value.
  std::string s(p == nullptr ? "" : p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
  if (!utf8_valid(s)) return std::nullopt;
  return s;
}

std::optional<int64_t> SqliteStatement::column_int(int i) const {
  if (sqlite3_column_type(stmt_, i) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, i);
}

std::optional<Bytes> SqliteStatement::column_blob(int i) const {
  if (sqlite3_column_type(stmt_, i) != SQLITE_BLOB) return std::nullopt;
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  // SQLite gives a null pointer for a zero-length blob; that is returned as empty, not as absent.
  return p == nullptr ? Bytes{} : Bytes(p, p + n);
}

}  // namespace brain_core
