// SQLite through its C API: a connection and its prepared statements, each
// owning its handle and closing or finalising it when destroyed.
//
// Failures come back as `SqliteError` values: SQLite's primary result code,
// its extended code and the connection's message ("database is locked",
// "file is not a database", a trigger's RAISE text). Every connection is
// opened read-write, creating the file when missing, with URI file names and
// without SQLite's own per-connection mutex (one thread uses a connection at
// a time), with extended result codes on and a busy time-out, so a statement
// that meets a lock retries for that long before it fails as busy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace brain_core {

template <class T>
using SqliteResult = Result<T, SqliteError>;
using SqliteStatus = Result<void, SqliteError>;

// An error made here rather than by SQLite (extended code 0).
SqliteError sqlite_error(int code, std::string message);

class SqliteDb {
 public:
  static SqliteResult<SqliteDb> open(const std::filesystem::path& path, int busy_timeout_ms);

  SqliteDb(SqliteDb&& o) noexcept;
  SqliteDb& operator=(SqliteDb&& o) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb();

  // Runs one or more statements that take no parameters.
  SqliteStatus exec(const char* sql) const;
  // The error of the last failed call on this connection.
  SqliteError last_error() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// One prepared statement of one connection; it must not outlive the connection.
// A failed bind is remembered and reported by the next step or run, so binds
// can be written one after another without a check each.
class SqliteStatement {
 public:
  static SqliteResult<SqliteStatement> prepare(const SqliteDb& db, std::string_view sql);

  SqliteStatement(SqliteStatement&& o) noexcept;
  SqliteStatement& operator=(SqliteStatement&& o) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Parameters count from 1. Empty texts and blobs bind as empty values, not NULL.
  void bind_text(int i, std::string_view v);
  void bind_optional_text(int i, const std::optional<std::string>& v);  // NULL when absent
  void bind_int(int i, int64_t v);
  void bind_blob(int i, ByteView v);
  void bind_null(int i);

  // Advances; true when a row is ready, false when the statement is done.
  SqliteResult<bool> step();
  // Steps until the statement is done, passing over any rows.
  SqliteStatus run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  // Typed reads of the current row: absent when the column holds another
  // type (NULL included) or, for texts, bytes that are not valid UTF-8.
  std::optional<std::string> column_text(int i) const;
  std::optional<int64_t> column_int(int i) const;
  std::optional<Bytes> column_blob(int i) const;
  // The SQLite type code of the column (SQLITE_INTEGER, SQLITE_TEXT, ...).
  int column_type(int i) const;

 private:
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void note_bind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::optional<SqliteError> bind_error_;
};

}  // namespace brain_core
