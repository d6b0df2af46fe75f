#include "database/state_db.hpp"

#include <sqlite3.h>

#include <spdlog/spdlog.h>

#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "database/schema.hpp"

namespace brain_core {

namespace {

std::shared_ptr<spdlog::logger> state_db_log() { return module_logger("brain_core::database"); }

// Paths in log texts: quoted, with backslashes and quotes escaped.
std::string quoted(const std::filesystem::path& p) { return debug_quote(p.string()); }

// The pool-unavailable error of an empty slot.
BrainError no_pool() { return db_error(sqlite_error(SQLITE_BUSY, "database pool not initialized")); }

SqliteStatus set_pragmas(const SqliteDb& db) {
  // A new file only (an existing one keeps its page): a store's commit writes
  // one whole page for each b-tree leaf its row touches, and the rows here are
  // about a hundred bytes, so 1 KiB pages cost a quarter of the default's.
  // Before the WAL mode, after which the page size no longer changes.
  if (auto r = db.exec("PRAGMA page_size = 1024"); !r.ok()) return r;
  if (auto r = db.exec("PRAGMA journal_mode = WAL"); !r.ok()) return r;
  return db.exec("PRAGMA foreign_keys = ON");
}

}  // namespace

BrainStateDb::BrainStateDb(StateDbSettings settings) : settings_(std::move(settings)) {
  if (!settings_.pool.clock) settings_.pool.clock = system_clock();
}

DbStatus database_open(BrainStateDb& db, const std::optional<std::filesystem::path>& path,
                       std::optional<uint32_t> pool_size) {
  std::error_code ec;
  if (db.settings().checkpoints_dir) std::filesystem::create_directories(*db.settings().checkpoints_dir, ec);
  const std::filesystem::path file = path.value_or(default_state_db_path());
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);

  auto report = [](const SqliteError& e) {
    state_db_log()->error("init_database error: {}", e.display());
    return fail(db_error(e));
  };

  ConnectionPoolOptions options = db.settings().pool;
  // In WAL mode NORMAL still writes every commit to the WAL before it returns
  // (a killed process loses none) and leaves the sync to the WAL's checkpoint
  // instead of one per commit: a power loss may take the last commits. The
  // memory rows are written behind stores the log already holds, so a row
  // may already be missing after a kill before the writer ran.
  // A checkpoint copies each page the WAL holds once, however often it was
  // committed: 4,000 pages (4 MiB of 1 KiB pages, the WAL the default bounds
  // with 4 KiB ones) let more stores share each leaf before it is copied.
  options.each_open_sql = "PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 4000";
  options.size = pool_size.value_or(kDefaultStatePoolSize);
  auto built = ConnectionPool::build(file, options);
  if (!built.ok()) {
    state_db_log()->error("init_database: failed to build pool for {}: {}", quoted(file), built.error().display());
    return report(sqlite_error(SQLITE_ERROR, built.error().message));
  }
  std::shared_ptr<ConnectionPool> pool = std::move(built).value();
  {
    auto conn = pool->get();
    if (!conn.ok()) {
      state_db_log()->error("init_database: failed to get connection for {}: {}", quoted(file), conn.error().display());
      return report(sqlite_error(SQLITE_ERROR, conn.error().message));
    }
    if (auto r = set_pragmas(conn->db()); !r.ok()) return report(r.error());
    if (auto r = create_state_schema(conn->db(), db.clock().now_secs()); !r.ok()) return report(r.error());
  }  // the connection goes back before the pool is published
  // The replaced pool (if any) closes once its borrowed connections are back.
  std::shared_ptr<ConnectionPool> replaced = db.install(std::move(pool));
  state_db_log()->info("Database initialized at {}", quoted(file));
  return {};
}

std::shared_ptr<ConnectionPool> BrainStateDb::install(std::shared_ptr<ConnectionPool> pool) {
  std::lock_guard<RankedMutex<LockRank::kDatabaseSlot>> lock(slot_mutex_);
  pool_.swap(pool);
  return pool;
}

std::shared_ptr<ConnectionPool> BrainStateDb::pool() const {
  std::lock_guard<RankedMutex<LockRank::kDatabaseSlot>> lock(slot_mutex_);
  return pool_;
}

DbResult<PooledConnection> db_connection(const BrainStateDb& db) {
  std::shared_ptr<ConnectionPool> p = db.pool();
  if (!p) return fail(no_pool());
  auto conn = p->get();
  if (!conn.ok()) return fail(db_error(std::move(conn).error()));
  return std::move(conn).value();
}

namespace {

// Borrows a connection, runs `sql` and gives its first row's first column as
// an integer (none when the statement gives no row).
DbResult<std::optional<int64_t>> first_integer(const BrainStateDb& db, const char* sql) {
  auto conn = db_connection(db);
  if (!conn.ok()) return fail(std::move(conn).error());
  auto st = SqliteStatement::prepare(conn->db(), sql);
  if (!st.ok()) return fail(db_error(std::move(st).error()));
  auto row = st->step();
  if (!row.ok()) return fail(db_error(std::move(row).error()));
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>(st->column_int(0).value_or(0));
}

}  // namespace

DbStatus db_ping(const BrainStateDb& db) {
  auto one = first_integer(db, "SELECT 1");
  if (!one.ok()) return fail(std::move(one).error());
  if (!*one) return fail(db_error(sqlite_error(SQLITE_ERROR, "SELECT 1 returned no row")));
  return {};
}

DbStatus db_checkpoint_log(const BrainStateDb& db) {
  // The first column: busy (1 when a reader or writer kept the log from
  // being copied whole); then the log's frames and the frames copied.
  auto busy = first_integer(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  if (!busy.ok()) return fail(std::move(busy).error());
  if (busy->value_or(0) != 0) {
    return fail(db_error(sqlite_error(SQLITE_BUSY, "the write-ahead log is in use by another connection")));
  }
  return {};
}

BrainStateDb& brain_state_db() {
  // Never destroyed: borrowers on other threads may still use it while the process exits.
  static BrainStateDb* const db = new BrainStateDb();
  return *db;
}

DbStatus init_database(BrainStateDb& db, const BrainConfig& config) {
  return database_open(db, config.db_path, config.pool_size);
}

DbStatus init_database(const BrainConfig& config) { return init_database(brain_state_db(), config); }

}  // namespace brain_core
