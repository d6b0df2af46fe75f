#include "database/connection_pool.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace brain_core {

namespace {

using Steady = std::chrono::steady_clock;

// Pause between attempts to open a connection that failed to open.
constexpr std::chrono::milliseconds kReopenPause{50};

constexpr int64_t kNanosPerSec = 1'000'000'000;

SqliteStatus check_alive(const SqliteDb& db) {
  auto st = SqliteStatement::prepare(db, "SELECT 1");
  if (!st.ok()) return fail(std::move(st).error());
  auto row = st->step();
  if (!row.ok()) return fail(std::move(row).error());
  if (!*row) return fail(sqlite_error(SQLITE_ERROR, "connection check returned no row"));
  return {};
}

}  // namespace

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    give_back();
    pool_ = std::move(o.pool_);
    db_ = std::move(o.db_);
    created_ns_ = o.created_ns_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (!pool_) return;
  std::shared_ptr<ConnectionPool> pool = std::move(pool_);
  pool->give_back(std::move(db_), created_ns_);
  // `pool` may be the last handle of a replaced pool: it closes here, after the connection is back.
}

ConnectionPool::ConnectionPool(std::filesystem::path path, ConnectionPoolOptions options)
    : path_(std::move(path)), options_([&] {
        if (!options.clock) options.clock = system_clock();
        options.size = std::max<uint32_t>(options.size, 1);
        return std::move(options);
      }()) {}

SqliteResult<std::shared_ptr<ConnectionPool>> ConnectionPool::build(const std::filesystem::path& path,
                                                                    ConnectionPoolOptions options) {
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(path, std::move(options)));
  const auto deadline = Steady::now() + pool->options_.wait_limit;
  while (pool->live_ < pool->options_.size) {
    auto db = pool->open_checked();
    if (db.ok()) {
      const int64_t now = pool->now_ns();
      std::lock_guard<std::mutex> lock(pool->mutex_);
      pool->idle_.push_back(Idle{std::move(db).value(), now, now});
      ++pool->live_;
      continue;
    }
    const auto now = Steady::now();
    if (now >= deadline) {
      std::lock_guard<std::mutex> lock(pool->mutex_);
      return fail(pool->timed_out());
    }
    std::this_thread::sleep_for(std::min<Steady::duration>(kReopenPause, deadline - now));
  }
  return pool;
}

SqliteResult<SqliteDb> ConnectionPool::open_checked() {
  auto db = SqliteDb::open(path_, options_.busy_timeout_ms);
  if (db.ok()) {
    if (auto alive = check_alive(*db); !alive.ok()) db = fail(std::move(alive).error());
  }
  // A file that is not a database refuses the settings too; the failure that
  // names it comes from the owner's first statement, not from here.
  if (db.ok() && !options_.each_open_sql.empty()) (void)db->exec(options_.each_open_sql.c_str());
  if (!db.ok()) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_error_ = db.error().message;
  }
  return db;
}

bool ConnectionPool::usable(const Idle& c) {
  const int64_t now = now_ns();
  // age_micros is a clamped difference and serves nanoseconds as well.
  if (age_micros(now, c.returned_ns) > sat_mul(options_.idle_limit_secs, kNanosPerSec)) return false;
  if (age_micros(now, c.created_ns) > sat_mul(options_.age_limit_secs, kNanosPerSec)) return false;
  if (auto alive = check_alive(c.db); !alive.ok()) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_error_ = alive.error().message;
    return false;
  }
  return true;
}

SqliteError ConnectionPool::timed_out() const {
  std::string text = "timed out waiting for connection";
  if (!last_error_.empty()) text += ": " + last_error_;
  return sqlite_error(SQLITE_BUSY, std::move(text));
}

SqliteResult<PooledConnection> ConnectionPool::get() {
  const auto deadline = Steady::now() + options_.wait_limit;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!idle_.empty()) {
      Idle c = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (usable(c)) return PooledConnection(shared_from_this(), std::move(c.db), c.created_ns);
      { SqliteDb stale = std::move(c.db); }  // closed before its replacement opens
      auto fresh = open_checked();
      if (fresh.ok()) return PooledConnection(shared_from_this(), std::move(fresh).value(), now_ns());
      lock.lock();
      --live_;  // the place is free again; the loop below may reopen it
      continue;
    }
    if (live_ < options_.size) {
      ++live_;
      lock.unlock();
      auto fresh = open_checked();
      if (fresh.ok()) return PooledConnection(shared_from_this(), std::move(fresh).value(), now_ns());
      lock.lock();
      --live_;
      if (Steady::now() >= deadline) return fail(timed_out());
      // A connection given back meanwhile ends the pause early.
      freed_.wait_until(lock, std::min(deadline, Steady::now() + kReopenPause));
      continue;
    }
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        live_ >= options_.size) {
      return fail(timed_out());
    }
  }
}

void ConnectionPool::give_back(SqliteDb db, int64_t created_ns) {
  // A borrower that left a transaction open (a failed COMMIT, an early
  // return) must not hand its locks to the next one.
  if (sqlite3_get_autocommit(db.handle()) == 0) (void)db.exec("ROLLBACK");
  const int64_t now = now_ns();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(Idle{std::move(db), created_ns, now});
  }
  freed_.notify_one();
}

size_t ConnectionPool::idle_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

}  // namespace brain_core
