// A state database in a temporary folder, with short waits and a hand-driven clock.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "database/state_db.hpp"
#include "test_support.hpp"

namespace brain_core {

// Gives tests a state database whose files lie under one TempDir and whose pool reads time from
// one shared ManualClock. The settings carry both, so a test that moves the clock through clock()
// moves it for the databases opened here too. Opening throws on failure, so a caller of opened()
// holds either an open database or an exception. Databases opened by one fixture share the same
// path.
class StateDbFixture {
 public:
  StateDbFixture() : clock_(std::make_shared<ManualClock>()) {}

  StateDbSettings settings(std::chrono::milliseconds wait = std::chrono::milliseconds(200)) const {
    StateDbSettings s;
    s.pool.wait_limit = wait;
    s.pool.busy_timeout_ms = 50;
    s.pool.clock = clock_;
    s.checkpoints_dir = dir_.path() / "checkpoints";
    return s;
  }
  std::filesystem::path db_path() const { return dir_.path() / "data" / "brain_state.db"; }
  // A database opened on db_path().
  std::unique_ptr<BrainStateDb> opened(uint32_t pool_size = 2) const {
    auto db = std::make_unique<BrainStateDb>(settings());
    auto r = database_open(*db, db_path(), pool_size);
    if (!r.ok()) throw std::runtime_error(r.error().display());
    return db;
  }

  ManualClock& clock() { return *clock_; }
  std::shared_ptr<ManualClock> clock_handle() const { return clock_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
};

// One integer a query returns on a connection of `db`.
inline int64_t query_int(const BrainStateDb& db, const char* sql) {
  auto conn = db_connection(db);
  if (!conn.ok()) throw std::runtime_error(conn.error().display());
  auto st = SqliteStatement::prepare(conn->db(), sql);
  if (!st.ok()) throw std::runtime_error(st.error().message);
  auto row = st->step();
  if (!row.ok() || !*row) throw std::runtime_error("no row");
  // A column without a value comes back as -1, which a caller cannot tell from a stored -1.
  return st->column_int(0).value_or(-1);
}

}  // namespace brain_core
