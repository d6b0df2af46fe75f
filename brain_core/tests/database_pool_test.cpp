/*
 * Checks the lending rules of a ConnectionPool against real SQLite files in a temporary folder. A
 * test builds a pool through the fixture or with ConnectionPool::build, borrows with get(), and
 * gives a connection back by letting the borrowed value go out of scope. Idle time and age are
 * driven by a manual clock that the test advances, whereas waiting for a free connection takes
 * real time. Scopes and moves therefore matter here: where a borrowed value dies decides what the
 * next get() sees.
 */
#include "database/connection_pool.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "test_support.hpp"

namespace brain_core {
namespace {

using std::chrono::milliseconds;

class ConnectionPoolTest : public ::testing::Test {
 protected:
  // The waits are short so that tests which expect a timeout end quickly. Tests that expect to be
  // served after waiting pass a longer limit.
  ConnectionPoolOptions options(uint32_t size, milliseconds wait = milliseconds(100)) {
    ConnectionPoolOptions o;
    o.size = size;
    o.wait_limit = wait;
    o.busy_timeout_ms = 50;
    o.clock = clock_;
    return o;
  }
  std::shared_ptr<ConnectionPool> build(uint32_t size, milliseconds wait = milliseconds(100)) {
    auto pool = ConnectionPool::build(dir_.path() / "p.db", options(size, wait));
    EXPECT_TRUE(pool.ok()) << pool.error().message;
    return std::move(pool).value();
  }
  // Whether this connection carries the marker table (temporary tables belong to one connection).
  static bool marked(const SqliteDb& db) {
    // The temp schema is private to its connection, so a marker found later proves that the pool
    // lent the same connection again, and a missing one that it was replaced.
    auto st = SqliteStatement::prepare(db, "SELECT count(*) FROM temp.sqlite_master WHERE name = 'marker'");
    return st.ok() && *st->step() && st->column_int(0) == 1;
  }

  TempDir dir_;
  // Shared with the pools through options(), so advancing it here ages their connections without
  // sleeping.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(ConnectionPoolTest, OpensEveryConnectionWhenBuilt) {
  auto pool = build(3);
  EXPECT_EQ(pool->idle_count(), 3u);
  {
    auto c = pool->get();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(pool->idle_count(), 2u);
  }
  EXPECT_EQ(pool->idle_count(), 3u);
}

TEST_F(ConnectionPoolTest, AnExhaustedPoolTimesOutWithItsText) {
  auto pool = build(2);
  auto a = pool->get();
  auto b = pool->get();
  ASSERT_TRUE(a.ok() && b.ok());
  auto c = pool->get();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message, "timed out waiting for connection");
  EXPECT_EQ(c.error().code, SQLITE_BUSY);
  EXPECT_EQ(c.error().extended_code, 0);
  // The assignment drops the connection a held and moves b's into a. One of the two is then idle
  // and the next get() succeeds.
  a = std::move(b);  // gives one connection back
  EXPECT_TRUE(pool->get().ok());
}

TEST_F(ConnectionPoolTest, AWaitingBorrowerGetsTheConnectionGivenBack) {
  auto pool = build(1, milliseconds(10'000));
  auto held = pool->get();
  ASSERT_TRUE(held.ok());
  // The 20 ms pause gives the main thread time to start waiting in get(). The connection goes back
  // when drop dies at the end of the lambda, well inside the 10 s limit.
  std::thread giver([&] {
    std::this_thread::sleep_for(milliseconds(20));
    auto drop = std::move(held).value();
  });
  auto got = pool->get();
  giver.join();
  EXPECT_TRUE(got.ok());
}

TEST_F(ConnectionPoolTest, IdleAndOldConnectionsAreReplaced) {
  auto pool = build(1);
  // ASSERT macros return from the enclosing function, so they need a lambda that returns void.
  // still_marked returns a bool and has to use EXPECT.
  auto mark = [&] {
    auto c = pool->get();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->db().exec("CREATE TEMP TABLE marker (x)").ok());
  };
  auto still_marked = [&] {
    auto c = pool->get();
    EXPECT_TRUE(c.ok());
    return c.ok() && marked(c->db());
  };

  mark();
  clock_->advance_secs(599);
  EXPECT_TRUE(still_marked());  // idle 599 s: kept
  // The check at 599 s borrowed the connection, which restarted its idle time. Its age is now 599
  // + 601 = 1200 s, below 1800 s, so idleness alone explains the replacement.
  clock_->advance_secs(601);
  EXPECT_FALSE(still_marked());  // idle 601 s: a fresh connection

  mark();
  // The marked connection is checked at ages 500, 1000 and 1500 s and is kept. At 2000 s it is too
  // old, although it was never idle for more than 500 s at a time.
  for (int i = 0; i < 4; ++i) {  // never idle long, but older than 1800 s in the end
    clock_->advance_secs(500);
    if (i < 3) {
      EXPECT_TRUE(still_marked());
    }
  }
  EXPECT_FALSE(still_marked());
}

TEST_F(ConnectionPoolTest, AReplacedPoolLivesUntilItsLastConnectionIsBack) {
  auto pool = build(1);
  std::weak_ptr<ConnectionPool> weak = pool;
  auto c = pool->get();
  ASSERT_TRUE(c.ok());
  // Drops the test's own reference. The borrowed connection still keeps the pool alive, so
  // returning it below is what ends the pool.
  pool.reset();
  ASSERT_FALSE(weak.expired());
  EXPECT_TRUE(c->db().exec("CREATE TABLE t (x)").ok());  // still works
  { auto back = std::move(c).value(); }
  EXPECT_TRUE(weak.expired());
}

TEST_F(ConnectionPoolTest, ATransactionLeftOpenIsRolledBackOnReturn) {
  auto pool = build(1);
  {
    auto c = pool->get();
    ASSERT_TRUE(c->db().exec("CREATE TABLE t (x)").ok());
    ASSERT_TRUE(c->db().exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)").ok());
  }
  // A separate connection outside the pool: its insert would fail if the returned one still held
  // the write lock. The final read finds only "2", so the row 1 of the open transaction is gone.
  auto other = SqliteDb::open(dir_.path() / "p.db", 0);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->exec("INSERT INTO t VALUES (2)").ok());  // no lock left behind
  auto c = pool->get();
  auto st = SqliteStatement::prepare(c->db(), "SELECT group_concat(x) FROM t");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0), std::optional<std::string>("2"));
}

TEST_F(ConnectionPoolTest, ABuildThatCannotOpenFailsWithTheLastError) {
  // SQLite can't open a folder as a database, so the build keeps failing until its 60 ms limit and
  // reports the last cause after the timeout text.
  std::filesystem::create_directories(dir_.path() / "a-folder");
  auto pool = ConnectionPool::build(dir_.path() / "a-folder", options(2, milliseconds(60)));
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().message, "timed out waiting for connection: unable to open database file");
  EXPECT_EQ(pool.error().code, SQLITE_BUSY);
}

TEST_F(ConnectionPoolTest, ManyThreadsShareAFewConnections) {
  ConnectionPoolOptions o = options(2, milliseconds(10'000));
  o.busy_timeout_ms = 5'000;  // the two connections take turns at the file lock
  auto built = ConnectionPool::build(dir_.path() / "p.db", o);
  ASSERT_TRUE(built.ok());
  auto pool = std::move(built).value();
  {
    // WAL mode is stored in the file, so setting it through one connection is enough for both.
    auto c = pool->get();
    ASSERT_TRUE(c->db().exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x)").ok());
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto c = pool->get();
        if (!c.ok()) {
          ++failures;
          continue;
        }
        // Declared after c, so the statement is destroyed before the connection goes back to the
        // pool for another thread.
        auto st = SqliteStatement::prepare(c->db(), "INSERT INTO t VALUES (?1)");
        if (!st.ok()) {
          ++failures;
          continue;
        }
        st->bind_int(1, t * 100 + i);
        if (!st->run().ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto c = pool->get();
  auto st = SqliteStatement::prepare(c->db(), "SELECT count(*) FROM t");
  ASSERT_TRUE(*st->step());
  // 6 threads with 10 inserts each give 60 rows. One of the two connections is idle at the end,
  // because c holds the other.
  EXPECT_EQ(st->column_int(0), std::optional<int64_t>(60));
  EXPECT_EQ(pool->idle_count(), 1u);
}

}  // namespace
}  // namespace brain_core
