// The state database brain_state.db: its process-wide connection pool.
//
// `BrainStateDb` is a slot that holds nothing until the first successful
// open, then a pool of connections to the file. Every successful open builds
// a fresh pool (fresh connections, a fresh pass over the schema) and swaps it
// in; a failed open leaves the slot as it was. A pool that is swapped out
// lives on until the last connection taken from it comes back. The memory
// index (database/memory_index), the persona snapshots (persona/brain_state)
// and the retrieval log borrow their connections here.
//
// Failures are `BrainError` database errors carrying SQLite's result code,
// its extended code and a message. Two kinds are made here: pool-unavailable
// errors (busy code, extended code 0: "database pool not initialized", or
// "timed out waiting for connection" when every connection stays busy) and
// open errors (generic error code, extended code 0) when a pool cannot be
// built. Log events carry the target "brain_core::database".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/lock_order.hpp"
#include "core/result.hpp"
#include "database/connection_pool.hpp"

namespace brain_core {

template <class T>
using DbResult = Result<T, BrainError>;
using DbStatus = Result<void, BrainError>;

inline constexpr uint32_t kDefaultStatePoolSize = 4;

// What the service never changes; tests shorten the waits and move the folder.
struct StateDbSettings {
  // Waits, busy time-out, recycling and the clock of every pool; each open sets the size.
  // The clock is also the "now" of every time the database stamps.
  ConnectionPoolOptions pool;
  // Created empty at every open (relative names against the working
  // directory); nothing uses it afterwards. None: no folder is made.
  std::optional<std::filesystem::path> checkpoints_dir = std::filesystem::path("checkpoints");
};

// The slot. Operations on it are the free functions below.
class BrainStateDb {
 public:
  explicit BrainStateDb(StateDbSettings settings = {});
  BrainStateDb(const BrainStateDb&) = delete;
  BrainStateDb& operator=(const BrainStateDb&) = delete;

  // The pool in the slot, if any.
  std::shared_ptr<ConnectionPool> pool() const;
  const Clock& clock() const { return *settings_.pool.clock; }
  const StateDbSettings& settings() const { return settings_; }

 private:
  friend DbStatus database_open(BrainStateDb&, const std::optional<std::filesystem::path>&, std::optional<uint32_t>);
  // Puts `pool` in the slot; returns the pool it held.
  std::shared_ptr<ConnectionPool> install(std::shared_ptr<ConnectionPool> pool);

  StateDbSettings settings_;
  mutable RankedMutex<LockRank::kDatabaseSlot> slot_mutex_;  // last in the engine's lock order
  std::shared_ptr<ConnectionPool> pool_;
};

// The process-wide slot, empty until its first open.
BrainStateDb& brain_state_db();

// Where the file goes when no path is given: the roaming application-data
// folder (or the working directory), "velmorinth", "brain_state.db".
inline std::filesystem::path default_state_db_path() { return default_db_path(); }

// Builds a pool of `pool_size` connections (4 when none) over `path`
// (default_state_db_path() when none), creating the parent folders, sets the
// write-ahead journal mode and foreign keys, creates the schema and swaps
// the pool into the slot. A failure leaves the slot as it was.
DbStatus database_open(BrainStateDb& db, const std::optional<std::filesystem::path>& path = std::nullopt,
                       std::optional<uint32_t> pool_size = std::nullopt);

// `database_open` with the configuration's db_path and pool_size (on the process-wide slot when none is given).
DbStatus init_database(BrainStateDb& db, const BrainConfig& config);
DbStatus init_database(const BrainConfig& config);

// Borrows a connection from the current pool. The wait for a free
// connection happens outside the slot's lock, so an open or another
// borrower is never held up behind it.
DbResult<PooledConnection> db_connection(const BrainStateDb& db);

// Borrows a connection and runs "SELECT 1".
DbStatus db_ping(const BrainStateDb& db);

// Copies every commit the database's write-ahead log holds into the database
// file and empties the log (for an orderly stop: the process never closes
// the pool, and a log left behind would be copied by whichever later commit
// passes the automatic checkpoint's size). Fails when another connection
// keeps part of the log in use.
DbStatus db_checkpoint_log(const BrainStateDb& db);

// A database error from a SQLite error.
inline BrainError db_error(SqliteError e) { return BrainError::db_error(std::move(e)); }

}  // namespace brain_core
