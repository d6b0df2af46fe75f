// A small pool of SQLite connections to one database file.
//
// The pool opens all of its connections when it is built and hands them out
// one borrower at a time. A borrower waits a bounded time for a free
// connection; a connection is checked with a trivial query before it is
// handed out, and one that has sat idle or lived too long is closed and a
// fresh one opened in its place. A borrowed connection goes back to its pool
// when the borrower drops it (an open transaction rolled back), and keeps its
// pool alive until then, so a pool that has been replaced lives on until its
// last connection comes back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.hpp"
#include "core/sqlite.hpp"

namespace brain_core {

struct ConnectionPoolOptions {
  uint32_t size = 4;
  // Longest wait for a free connection, and for the build to open every connection.
  std::chrono::milliseconds wait_limit{30'000};
  // How long a statement that meets a lock retries before it fails as busy.
  int busy_timeout_ms = 5'000;
  // A connection idle or alive longer than these is replaced when next taken out.
  int64_t idle_limit_secs = 600;
  int64_t age_limit_secs = 1'800;
  // Monotonic time for the idle and age limits; the system clock when null.
  std::shared_ptr<const Clock> clock;
  // Run on every connection as it opens, before it is handed out: the
  // settings SQLite keeps per connection (a replaced connection needs them too).
  std::string each_open_sql;
};

class ConnectionPool;

// A connection on loan; given back when destroyed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& o) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  SqliteDb& db() { return db_; }
  const SqliteDb& db() const { return db_; }

 private:
  friend class ConnectionPool;
  PooledConnection(std::shared_ptr<ConnectionPool> pool, SqliteDb db, int64_t created_ns)
      : pool_(std::move(pool)), db_(std::move(db)), created_ns_(created_ns) {}
  void give_back();

  std::shared_ptr<ConnectionPool> pool_;
  SqliteDb db_;
  int64_t created_ns_ = 0;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // Opens `options.size` connections (at least one), retrying failed opens
  // until the wait limit has passed. Failure: a busy error whose text is
  // "timed out waiting for connection: " and the last open error.
  static SqliteResult<std::shared_ptr<ConnectionPool>> build(const std::filesystem::path& path,
                                                             ConnectionPoolOptions options);

  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Borrows a connection, waiting up to the wait limit. Failure: a busy
  // error "timed out waiting for connection", followed by ": " and the last
  // connection error when there was one.
  SqliteResult<PooledConnection> get();

  const std::filesystem::path& path() const { return path_; }
  uint32_t size() const { return options_.size; }
  // Connections waiting in the pool right now.
  size_t idle_count() const;

 private:
  struct Idle {
    SqliteDb db;
    int64_t created_ns;
    int64_t returned_ns;
  };

  ConnectionPool(std::filesystem::path path, ConnectionPoolOptions options);
  friend class PooledConnection;

  int64_t now_ns() const { return options_.clock->monotonic_nanos(); }
  // Opens one connection and checks it; the failure is remembered as the last error.
  SqliteResult<SqliteDb> open_checked();
  bool usable(const Idle& c);
  void give_back(SqliteDb db, int64_t created_ns);
  SqliteError timed_out() const;  // caller holds mutex_

  const std::filesystem::path path_;
  const ConnectionPoolOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::deque<Idle> idle_;       // most recently returned at the back
  uint32_t live_ = 0;           // connections idle or on loan, plus opens under way
  std::string last_error_;      // of the most recent failed open or check
};

}  // namespace brain_core
