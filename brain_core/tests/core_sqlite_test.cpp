/*
 * Runs the SQLite wrapper against a real database file: typed binds and reads, failures returned
 * as values, the busy time-out and a failed open. The fixture gives a test its own folder, and a
 * second open in the same test reaches the same t.db, which is how the lock test gets two
 * competing connections. A statement is prepared, bound, stepped and then read; a failed bind
 * stays silent until the step reports it, and a reset clears it.
 */
#include "core/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "test_support.hpp"

namespace brain_core {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  SqliteDb open(int busy_ms = 1000) {
    // EXPECT_TRUE rather than ASSERT_TRUE, because a fatal assertion cannot be used in a function
    // that returns a value.
    auto db = SqliteDb::open(dir_.path() / "t.db", busy_ms);
    EXPECT_TRUE(db.ok()) << db.error().message;
    return std::move(db).value();
  }
  TempDir dir_;
};

TEST_F(SqliteTest, BindsAndReadsTypedValues) {
  SqliteDb db = open();
  // Columns without a declared type have no affinity that converts, so each value keeps the type
  // it was bound with.
  ASSERT_TRUE(db.exec("CREATE TABLE t (a, b, c, d)").ok());
  auto ins = SqliteStatement::prepare(db, "INSERT INTO t VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(ins.ok());
  ins->bind_text(1, "");  // an empty text stays a text, never NULL
  ins->bind_int(2, -5);
  // An empty vector may hand out a null pointer, which sqlite3_bind_blob takes as NULL; the read
  // below expects an empty blob.
  ins->bind_blob(3, Bytes{});
  ins->bind_optional_text(4, std::nullopt);
  ASSERT_TRUE(ins->run().ok());
  EXPECT_EQ(db.changes(), 1);

  auto sel = SqliteStatement::prepare(db, "SELECT a, b, c, d FROM t");
  ASSERT_TRUE(sel.ok());
  auto row = sel->step();
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(sel->column_text(0), std::optional<std::string>(""));
  EXPECT_EQ(sel->column_int(1), std::optional<int64_t>(-5));
  EXPECT_EQ(sel->column_blob(2), std::optional<Bytes>(Bytes{}));
  EXPECT_EQ(sel->column_type(3), SQLITE_NULL);
  // Reads of another type are absent, not converted.
  EXPECT_FALSE(sel->column_int(0).has_value());
  EXPECT_FALSE(sel->column_text(1).has_value());
  EXPECT_FALSE(sel->column_text(3).has_value());
  auto done = sel->step();
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(*done);
}

TEST_F(SqliteTest, InvalidUtf8TextIsUnreadable) {
  SqliteDb db = open();
  // The cast relabels the two bytes as text without checking them, and 0xff occurs nowhere in
  // UTF-8.
  ASSERT_TRUE(db.exec("CREATE TABLE t (a); INSERT INTO t VALUES (CAST(x'ff41' AS TEXT))").ok());
  auto sel = SqliteStatement::prepare(db, "SELECT a FROM t");
  ASSERT_TRUE(sel.ok());
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(sel->column_type(0), SQLITE_TEXT);
  EXPECT_FALSE(sel->column_text(0).has_value());
}

TEST_F(SqliteTest, ABindFailureIsReportedByTheStep) {
  SqliteDb db = open();
  auto st = SqliteStatement::prepare(db, "SELECT ?1");
  ASSERT_TRUE(st.ok());
  st->bind_int(2, 1);  // out of range
  auto r = st->step();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, SQLITE_RANGE);
  st->reset();  // clears the remembered failure
  st->bind_int(1, 7);
  auto again = st->step();
  ASSERT_TRUE(again.ok() && *again);
  EXPECT_EQ(st->column_int(0), std::optional<int64_t>(7));
}

TEST_F(SqliteTest, ErrorsCarryCodesAndMessages) {
  SqliteDb db = open();
  auto bad = SqliteStatement::prepare(db, "SELECT * FROM missing");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, SQLITE_ERROR);
  EXPECT_EQ(bad.error().message, "no such table: missing");

  ASSERT_TRUE(db.exec("CREATE TABLE u (k TEXT PRIMARY KEY)").ok());
  ASSERT_TRUE(db.exec("INSERT INTO u VALUES ('a')").ok());
  auto dup = db.exec("INSERT INTO u VALUES ('a')");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT);
  EXPECT_EQ(dup.error().extended_code, SQLITE_CONSTRAINT_PRIMARYKEY);

  // SQLite itself compiles a lone comment to no statement and reports success, so the wrapper has
  // to turn this into an error.
  auto empty = SqliteStatement::prepare(db, "  -- nothing");
  EXPECT_FALSE(empty.ok());
}

TEST_F(SqliteTest, ALockedDatabaseFailsAsBusyAfterTheTimeOut) {
  SqliteDb holder = open();
  ASSERT_TRUE(holder.exec("CREATE TABLE t (a)").ok());
  // Keeps other connections from writing until the COMMIT below.
  ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE").ok());
  SqliteDb other = open(/*busy_ms=*/20);
  auto r = other.exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, SQLITE_BUSY);
  EXPECT_EQ(r.error().message, "database is locked");
  ASSERT_TRUE(holder.exec("COMMIT").ok());
  EXPECT_TRUE(other.exec("INSERT INTO t VALUES (1)").ok());
}

TEST_F(SqliteTest, OpenFailsClearlyWhereNoFileCanBe) {
  // SQLite creates a missing file but not its missing parent folders.
  auto db = SqliteDb::open(dir_.path() / "no" / "such" / "folder.db", 10);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().code, SQLITE_CANTOPEN);
  EXPECT_EQ(db.error().message, "unable to open database file");
}

}  // namespace
}  // namespace brain_core
