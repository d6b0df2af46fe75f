#include "database/state_db.hpp"

#include <sqlite3.h>

#include <spdlog/spdlog.h>

#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "database/schema.hpp"

namespace brain_core {

namespace {

std::shared_ptr<spdlog::logger> db_log() { return module_logger("brain_core::database"); }

// Paths in log texts: quoted, with backslashes and quotes escaped.
std::string quoted(const std::filesystem::path& p) { return debug_quote(p.string()); }

// The pool-unavailable error of an empty slot.
BrainError no_pool() { return db_error(sqlite_error(SQLITE_BUSY, "database pool not initialized")); }

SqliteStatus set_pragmas(const SqliteDb& db) {
  if (auto r = db.exec("PRAGMA journal_mode = WAL"); !r.ok()) return r;
  return db.exec("PRAGMA foreign_keys = ON");
}

}  // namespace

BrainStateDb::BrainStateDb(StateDbSettings settings) : settings_(std::move(settings)) {
  if (!settings_.pool.clock) settings_.pool.clock = system_clock();
}

DbStatus BrainStateDb::open(const std::optional<std::filesystem::path>& path, std::optional<uint32_t> pool_size) {
  std::error_code ec;
  if (settings_.checkpoints_dir) std::filesystem::create_directories(*settings_.checkpoints_dir, ec);
  const std::filesystem::path file = path.value_or(default_db_path());
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);

  auto report = [](const SqliteError& e) {
    db_log()->error("init_database error: {}", e.display());
    return fail(db_error(e));
  };

  ConnectionPoolOptions options = settings_.pool;
  options.size = pool_size.value_or(kDefaultStatePoolSize);
  auto built = ConnectionPool::build(file, options);
  if (!built.ok()) {
    db_log()->error("init_database: failed to build pool for {}: {}", quoted(file), built.error().display());
    return report(sqlite_error(SQLITE_ERROR, built.error().message));
  }
  std::shared_ptr<ConnectionPool> pool = std::move(built).value();
  {
    auto conn = pool->get();
    if (!conn.ok()) {
      db_log()->error("init_database: failed to get connection for {}: {}", quoted(file), conn.error().display());
      return report(sqlite_error(SQLITE_ERROR, conn.error().message));
    }
    if (auto r = set_pragmas(conn->db()); !r.ok()) return report(r.error());
    if (auto r = create_state_schema(conn->db(), clock().now_secs()); !r.ok()) return report(r.error());
  }  // the connection goes back before the pool is published
  {
    std::lock_guard<std::mutex> lock(slot_mutex_);
    pool_.swap(pool);
  }
  // `pool` now holds the replaced pool (if any); it closes once its borrowed connections are back.
  db_log()->info("Database initialized at {}", quoted(file));
  return {};
}

std::shared_ptr<ConnectionPool> BrainStateDb::pool() const {
  std::lock_guard<std::mutex> lock(slot_mutex_);
  return pool_;
}

DbResult<PooledConnection> BrainStateDb::connection() const {
  std::shared_ptr<ConnectionPool> p = pool();
  if (!p) return fail(no_pool());
  auto conn = p->get();
  if (!conn.ok()) return fail(db_error(std::move(conn).error()));
  return std::move(conn).value();
}

DbStatus BrainStateDb::ping() const {
  auto conn = connection();
  if (!conn.ok()) return fail(std::move(conn).error());
  auto st = SqliteStatement::prepare(conn->db(), "SELECT 1");
  if (!st.ok()) return fail(db_error(std::move(st).error()));
  auto row = st->step();
  if (!row.ok()) return fail(db_error(std::move(row).error()));
  if (!*row) return fail(db_error(sqlite_error(SQLITE_ERROR, "SELECT 1 returned no row")));
  return {};
}

BrainStateDb& brain_state_db() {
  // Never destroyed: borrowers on other threads may still use it while the process exits.
  static BrainStateDb* const db = new BrainStateDb();
  return *db;
}

DbStatus init_database(const BrainConfig& config) { return brain_state_db().open(config.db_path, config.pool_size); }

}  // namespace brain_core
