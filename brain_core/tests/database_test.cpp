/*
 * Exercises the persistent state of a BrainStateDb on real SQLite files: opening and schema,
 * lending of connections, persona snapshots, the memory index and survival of a killed process.
 * database_open builds a pool and puts it in the db's slot; db_connection borrows from that pool,
 * and the snapshot and index functions work through the same db. Before a first open, or when the
 * pool is exhausted, index writes are skipped and report success, while a locked or damaged file
 * gives an error. Time comes from a manual clock in the fixture tests, so timestamps can be
 * compared exactly. Connections go back when their variables die, which is why many tests borrow
 * inside a small scope.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <thread>

#include "child_process.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "database/memory_index.hpp"
#include "database/state_db.hpp"
#include "database_test_support.hpp"
#include "log_capture.hpp"
#include "persona/brain_state.hpp"
#include "persona/persona_records.hpp"

namespace brain_core {
namespace {

// The names of the schema objects of one type, in name order.
std::vector<std::string> schema_names(const BrainStateDb& db, const char* type) {
  auto conn = db_connection(db);
  EXPECT_TRUE(conn.ok());
  // The name filter leaves out SQLite's internal objects, such as the automatic indexes behind
  // primary keys, so the lists hold what the schema itself declares.
  auto st = SqliteStatement::prepare(conn->db(), "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE "
                                                 "'sqlite_%' ORDER BY name");
  st->bind_text(1, type);
  std::vector<std::string> names;
  while (*st->step()) names.push_back(*st->column_text(0));
  return names;
}

// Returns the bare SQLite text where there is one, since display() puts "database error: " in
// front of it. It also checks the error kind, so callers needn't.
std::string db_message(const BrainError& e) {
  EXPECT_EQ(e.kind(), BrainError::Kind::DbError);
  return e.sqlite_error() ? e.sqlite_error()->message : e.display();
}

class StateDbTest : public ::testing::Test, public StateDbFixture {};

TEST_F(StateDbTest, OpenCreatesTheSchemaAndASecondOpenChangesNothing) {
  BrainStateDb db(settings());
  ASSERT_TRUE(database_open(db, db_path(), 2).ok());
  EXPECT_TRUE(std::filesystem::is_regular_file(db_path()));
  EXPECT_TRUE(std::filesystem::is_directory(dir().path() / "checkpoints"));
  EXPECT_EQ(schema_names(db, "table"),
            (std::vector<std::string>{"audit_log", "brain_state", "checkpoints", "idempotency", "memories",
                                      "schema_version"}));
  EXPECT_EQ(schema_names(db, "index"),
            (std::vector<std::string>{"idx_memories_category", "idx_memories_session"}));
  EXPECT_EQ(schema_names(db, "trigger"), (std::vector<std::string>{"audit_log_immutable", "audit_log_no_update"}));
  // The manual clock hasn't moved since the open, so this is exactly the time stored in
  // schema_version. After the second open, 100 s later, the row must still carry this value.
  const int64_t first_open = clock().now_secs();
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM schema_version"), 1);
  EXPECT_EQ(query_int(db, "SELECT timestamp FROM schema_version WHERE version = 1 AND description = "
                          "'Initial AGI brain state persistence schema'"),
            first_open);
  {
    auto conn = db_connection(db);
    auto st = SqliteStatement::prepare(conn->db(), "PRAGMA journal_mode");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_text(0), std::optional<std::string>("wal"));
  }

  // Holding the first pool keeps its address in use, so the comparison after the second open can't
  // be fooled by a new pool placed at the same address.
  auto first_pool = db.pool();
  clock().advance_secs(100);
  ASSERT_TRUE(database_open(db, db_path(), 2).ok());
  EXPECT_NE(db.pool(), first_pool);  // a fresh pool
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM schema_version"), 1);
  EXPECT_EQ(query_int(db, "SELECT timestamp FROM schema_version"), first_open);
  EXPECT_EQ(schema_names(db, "table").size(), 6u);
  EXPECT_EQ(schema_names(db, "trigger").size(), 2u);
}

// A commit syncs nothing of its own (the checkpoint syncs the WAL) and the WAL
// gathers 4,000 pages before a checkpoint: every connection runs so, those the
// pool opens later in place of an aged one too.
TEST_F(StateDbTest, EveryConnectionCommitsWithoutASyncOfItsOwn) {
  // SQLite keeps both settings per connection and not in the file. A connection opened later has
  // its own defaults unless they are set again, so the test checks two connections of the first
  // set and then a replacement.
  auto db = opened(2);
  auto pragma = [](const PooledConnection& conn, const char* sql) {
    auto st = SqliteStatement::prepare(conn.db(), sql);
    EXPECT_TRUE(*st->step());
    return st->column_int(0).value_or(-1);
  };
  auto expect_settings = [&](const PooledConnection& conn) {
    EXPECT_EQ(pragma(conn, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(pragma(conn, "PRAGMA wal_autocheckpoint"), 4000);
  };
  {
    // Holding both at once makes sure that two different connections are checked, not the same one
    // twice. The scope returns them so that they can age in the pool.
    auto a = db_connection(*db);
    auto b = db_connection(*db);
    ASSERT_TRUE(a.ok() && b.ok());
    expect_settings(*a);
    expect_settings(*b);
  }
  clock().advance_secs(24 * 3600);  // past the pool's age limit: fresh connections
  auto replaced = db_connection(*db);
  ASSERT_TRUE(replaced.ok());
  expect_settings(*replaced);
}

TEST_F(StateDbTest, AuditLogRefusesDeleteAndUpdate) {
  auto db = opened();
  auto conn = db_connection(*db);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->db()
                  .exec("INSERT INTO audit_log (ts, operation, outcome) VALUES (1, 'memory.store', 'ok')")
                  .ok());
  // Both statements would touch the single row inserted above. Triggers refuse them with the same
  // text, and the final count shows that the row kept its 'ok'.
  for (const char* sql : {"DELETE FROM audit_log", "UPDATE audit_log SET outcome = 'changed'"}) {
    auto r = conn->db().exec(sql);
    ASSERT_FALSE(r.ok()) << sql;
    EXPECT_EQ(r.error().message, "audit_log is immutable") << sql;
  }
  EXPECT_EQ(query_int(*db, "SELECT count(*) FROM audit_log WHERE outcome = 'ok'"), 1);
}

TEST_F(StateDbTest, BeforeAnyOpenNothingFailsLoudly) {
  BrainStateDb db(settings());
  // Captures from before the first call, so the record count at the end covers everything this
  // logger receives in the test.
  LogCapture logs(module_logger("brain_core::database"));

  auto conn = db_connection(db);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(db_message(conn.error()), "database pool not initialized");
  EXPECT_EQ(conn.error().sqlite_error()->code, SQLITE_BUSY);
  EXPECT_EQ(conn.error().sqlite_error()->extended_code, 0);
  auto ping = db_ping(db);
  ASSERT_FALSE(ping.ok());
  EXPECT_EQ(db_message(ping.error()), "database pool not initialized");

  // These flags show that neither callback runs without a pool: a save doesn't even build its
  // texts, and a load applies nothing, though both return ok.
  bool wrote = false, applied = false;
  EXPECT_TRUE(save_brain_state_texts(db, [&] { wrote = true; return PersonaRecordTexts{}; }, 3).ok());
  auto loaded = load_brain_state_texts(db, [&](const PersonaRecordTexts&) { applied = true; });
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value());
  EXPECT_FALSE(wrote);
  EXPECT_FALSE(applied);

  const MemoryId id = MemoryId::random_v4();
  EXPECT_TRUE(index_memory_row(db, id, "u", "c", "s").ok());
  // The fallback 99 keeps an error from passing for "no rows deleted", which is a real 0.
  EXPECT_EQ(delete_memory_row(db, id).value_or(99), 0u);
  EXPECT_EQ(delete_user_rows(db, "u").value_or(99), 0u);
  auto filter = memory_ids_by_filter(db, std::string("c"), std::nullopt);
  ASSERT_TRUE(filter.ok());
  // No value here means that the index couldn't answer. That differs from an empty set, which says
  // that the filter matched no memory.
  EXPECT_FALSE(filter->has_value());

  auto records = logs.records();
  // Just the save and the load report the missing database. The borrow, the ping and the index
  // calls add no records to this logger.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Database not initialized, skipping save");
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_EQ(records[1].message, "Database not initialized, skipping load");
}

TEST_F(StateDbTest, AnExhaustedPoolAnswersWithThePoolText) {
  // A 50 ms wait keeps the two timeouts of this test short: the third borrow and the index write
  // each wait in vain while a and b hold both connections.
  auto db = std::make_unique<BrainStateDb>(settings(std::chrono::milliseconds(50)));
  ASSERT_TRUE(database_open(*db, db_path(), 2).ok());
  auto a = db_connection(*db);
  auto b = db_connection(*db);
  ASSERT_TRUE(a.ok() && b.ok());
  auto c = db_connection(*db);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(db_message(c.error()), "timed out waiting for connection");
  EXPECT_EQ(c.error().sqlite_error()->code, SQLITE_BUSY);
  EXPECT_EQ(c.error().display(), "database error: timed out waiting for connection");
  // Callers react as for an empty slot: the index write is skipped, not failed.
  EXPECT_TRUE(index_memory_row(*db, MemoryId::random_v4(), std::nullopt, std::nullopt, std::nullopt).ok());
}

TEST_F(StateDbTest, ABorrowWaitsOutsideTheSlotLock) {
  // While one borrower waits on an exhausted pool, an open completes and a
  // borrower of the new pool is served, long before the first wait could end.
  BrainStateDb db(settings(std::chrono::milliseconds(20'000)));
  ASSERT_TRUE(database_open(db, db_path(), 1).ok());
  auto held = db_connection(db);
  ASSERT_TRUE(held.ok());
  // Waits on the first pool, whose one connection is held. If that wait kept the slot locked, the
  // open below would stall for up to 20 s, so the 10 s bound tells the two cases apart.
  std::thread waiter([&] { (void)db_connection(db); });
  // Gives the waiter time to reach its wait before the pool is replaced.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(database_open(db, db_path(), 1).ok());
  auto fresh = db_connection(db);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(fresh.ok());
  EXPECT_LT(took, std::chrono::seconds(10));
  { auto release = std::move(held).value(); }  // ends the waiter's wait
  waiter.join();
}

TEST_F(StateDbTest, ASecondOpenKeepsBorrowedConnectionsWorking) {
  auto db = opened(1);
  auto old_conn = db_connection(*db);
  ASSERT_TRUE(old_conn.ok());
  // A weak reference watches the old pool without keeping it alive. After the second open the
  // borrowed connection is what holds it, and it expires as soon as that connection is returned.
  std::weak_ptr<ConnectionPool> old_pool = db->pool();
  ASSERT_TRUE(database_open(*db, db_path(), 1).ok());
  EXPECT_FALSE(old_pool.expired());
  EXPECT_TRUE(old_conn->db().exec("INSERT INTO memories (memory_id) VALUES ('x')").ok());
  // The only connection of the old pool is still out, so this ping is served by the new one.
  EXPECT_TRUE(db_ping(*db).ok());
  { auto back = std::move(old_conn).value(); }
  EXPECT_TRUE(old_pool.expired());
}

TEST_F(StateDbTest, FailedOpensLeaveTheSlotAndSayWhy) {
  auto db = opened(1);
  // Kept for comparison: a failed open must leave this same pool in the slot, so that the db goes
  // on working with its earlier file.
  auto pool = db->pool();
  LogCapture logs(module_logger("brain_core::database"));

  // A folder where the file should be: no connection can be opened.
  std::filesystem::create_directories(dir().path() / "folder.db");
  auto r = database_open(*db, dir().path() / "folder.db", 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(db_message(r.error()), "timed out waiting for connection: unable to open database file");
  // The pool's own build reports a timeout as SQLITE_BUSY, but database_open passes the same text
  // on with SQLITE_ERROR. A caller that checks the code therefore won't take a failed open for a
  // passing lock.
  EXPECT_EQ(r.error().sqlite_error()->code, SQLITE_ERROR);
  EXPECT_EQ(r.error().sqlite_error()->extended_code, 0);
  EXPECT_EQ(db->pool(), pool);

  // A file that is not a database.
  const auto junk = dir().path() / "junk.db";
  {
    std::ofstream out(junk, std::ios::binary);
    // Random bytes don't form the header that a SQLite file starts with. SQLite opens files
    // lazily, so the damage shows on first use and not when the file is opened.
    Bytes noise = secure_random_bytes(8192);
    out.write(reinterpret_cast<const char*>(noise.data()), static_cast<std::streamsize>(noise.size()));
  }
  auto damaged = database_open(*db, junk, 1);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(db_message(damaged.error()), "file is not a database");
  EXPECT_EQ(damaged.error().sqlite_error()->code, SQLITE_NOTADB);
  EXPECT_EQ(db->pool(), pool);
  EXPECT_TRUE(db_ping(*db).ok());

  auto records = logs.records();
  // The folder's open gives the first two records, one for the pool build and one for the open as
  // a whole. How many the junk file adds is left free; only its last record is checked.
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0].message, "init_database: failed to build pool for \"" +
                                    (dir().path() / "folder.db").string() +
                                    "\": timed out waiting for connection: unable to open database file");
  EXPECT_EQ(records[0].level, spdlog::level::err);
  EXPECT_EQ(records[1].message, "init_database error: timed out waiting for connection: unable to open database file");
  EXPECT_EQ(records.back().message, "init_database error: file is not a database");
}

TEST_F(StateDbTest, ALockedDatabaseGivesBusyErrors) {
  auto db = opened(1);
  auto holder = SqliteDb::open(db_path(), 0);
  ASSERT_TRUE(holder.ok());
  // Takes the write lock on a connection outside the pool, so a write through the db can get a
  // connection but not the file.
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE").ok());

  // Unlike an exhausted pool, where the write is skipped with ok, a lock on the file comes back as
  // an error. The caller learns that the row wasn't stored.
  auto r = index_memory_row(*db, MemoryId::random_v4(), "u", std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(db_message(r.error()), "database is locked");
  EXPECT_EQ(r.error().sqlite_error()->code, SQLITE_BUSY);
  // An open needs the lock even when the schema is already in place. Its failure leaves the
  // earlier pool in the slot, which is why the write after COMMIT succeeds without another open.
  auto reopened = database_open(*db, db_path(), 1);
  ASSERT_FALSE(reopened.ok());
  EXPECT_EQ(db_message(reopened.error()), "database is locked");

  ASSERT_TRUE(holder->exec("COMMIT").ok());
  EXPECT_TRUE(index_memory_row(*db, MemoryId::random_v4(), "u", std::nullopt, std::nullopt).ok());
}

// ---------------------------------------------------------------------------
// Persona snapshots

PersonaRecordTexts texts(const std::string& tag) {
  // Each text has its own key, so two swapped columns would show up as a mismatch, and the tag
  // tells one snapshot from another. For example, texts("x") has {"c":"x"} as its curiosity text.
  return PersonaRecordTexts{"{\"es\":\"" + tag + "\"}", "{\"eh\":\"" + tag + "\"}", "{\"r\":\"" + tag + "\"}",
                         "{\"c\":\"" + tag + "\"}",  "{\"sm\":\"" + tag + "\"}", "{\"ds\":\"" + tag + "\"}"};
}

TEST_F(StateDbTest, SavesWithinOneSecondLoadTheLastSaved) {
  auto db = opened();
  // The clock stands still, so the three rows share one timestamp and the order of saving has to
  // decide between them. A save adds a row and doesn't overwrite the last, hence the count of 3.
  for (const char* tag : {"first", "second", "third"}) {
    ASSERT_TRUE(save_brain_state_texts(*db, [&] { return texts(tag); }, 7).ok());
  }
  PersonaRecordTexts applied;
  auto row = load_brain_state_texts(*db, [&](const PersonaRecordTexts& t) { applied = t; });
  ASSERT_TRUE(row.ok());
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->texts, texts("third"));
  EXPECT_EQ(applied, texts("third"));
  EXPECT_EQ((*row)->timestamp, clock().now_secs());
  EXPECT_EQ((*row)->memory_count, 7);
  EXPECT_FALSE((*row)->notes.has_value());
  EXPECT_EQ(query_int(*db, "SELECT count(*) FROM brain_state"), 3);
}

TEST_F(StateDbTest, TheNewestTimeWinsOverTheRowNumber) {
  auto db = opened();
  clock().advance_secs(50);
  ASSERT_TRUE(save_brain_state_texts(*db, [] { return texts("later"); }, 1).ok());
  // The rows are stamped 50 s and 30 s after the start. The second has the higher row number but
  // the older time, and the load must still pick the first.
  clock().advance_secs(-20);  // the wall clock stepped back
  ASSERT_TRUE(save_brain_state_texts(*db, [] { return texts("earlier"); }, 2).ok());
  auto row = load_brain_state_texts(*db, [](const PersonaRecordTexts&) {});
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->texts, texts("later"));
  EXPECT_EQ((*row)->memory_count, 1);
}

TEST_F(StateDbTest, ALoadWithNoRowsAppliesNothing) {
  auto db = opened();
  LogCapture logs(module_logger("brain_core::database"));
  bool applied = false;
  auto row = load_brain_state_texts(*db, [&](const PersonaRecordTexts&) { applied = true; });
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(row->has_value());
  EXPECT_FALSE(applied);
  // An empty table is a normal result: ok without a value, and one log line to say so.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "No previous brain state found in database");
}

TEST_F(StateDbTest, ARowOfTheWrongShapeIsAnErrorAndAppliesNothing) {
  const struct {
    const char* memory_count;
    const char* self_model;
  } cases[] = {
      {"'many'", "'{}'"},          // count of another type
      {"1099511627776", "'{}'"},   // count beyond 32 bits
      {"3", "NULL"},               // missing text (possible only in a file written elsewhere)
      {"3", "x'ff'"},              // a blob where a text belongs
  };
  for (const auto& c : cases) {
    auto db = opened();
    {
      auto conn = db_connection(*db);
      ASSERT_TRUE(conn->db().exec("DROP TABLE brain_state").ok());
      // The columns are declared without types, so SQLite stores the text, blob and NULL values
      // just as they are given. The column names stay those the load asks for.
      ASSERT_TRUE(conn->db()
                      .exec("CREATE TABLE brain_state (id INTEGER PRIMARY KEY, timestamp, emotional_state, "
                            "emotional_history, relationships, curiosity, self_model, developmental_stage, "
                            "memory_count, notes)")
                      .ok());
      const std::string sql = std::string("INSERT INTO brain_state VALUES (1, 5, '{}', '{}', '{}', '{}', ") +
                              c.self_model + ", '{}', " + c.memory_count + ", NULL)";
      ASSERT_TRUE(conn->db().exec(sql.c_str()).ok());
    }
    bool applied = false;
    auto row = load_brain_state_texts(*db, [&](const PersonaRecordTexts&) { applied = true; });
    ASSERT_FALSE(row.ok()) << c.memory_count << " " << c.self_model;
    EXPECT_EQ(row.error().kind(), BrainError::Kind::DbError);
    // The other columns of the row are well formed, yet nothing reaches the callback: the whole
    // row is checked before any of it is applied.
    EXPECT_FALSE(applied);
  }
}

TEST_F(StateDbTest, ASaveStoresTheTimeTheTextsAndTheCount) {
  auto db = opened();
  // A negative count shows that the number is stored as given, with its sign, and not clamped to
  // zero.
  ASSERT_TRUE(save_brain_state_texts(*db, [] { return texts("x"); }, -4).ok());
  auto conn = db_connection(*db);
  auto st = SqliteStatement::prepare(conn->db(),
                                     "SELECT timestamp, curiosity, memory_count, notes IS NULL FROM brain_state");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_int(0), std::optional<int64_t>(clock().now_secs()));
  EXPECT_EQ(st->column_text(1), std::optional<std::string>("{\"c\":\"x\"}"));
  EXPECT_EQ(st->column_int(2), std::optional<int64_t>(-4));
  EXPECT_EQ(st->column_int(3), std::optional<int64_t>(1));
}

TEST_F(StateDbTest, PersonaRecordsRoundTripThroughASnapshot) {
  auto db = opened();
  PersonaRecords records(clock_handle());
  records.emotional_state.lock()->mood = "calm";
  records.curiosity.lock()->curiosity_level = 0.25f;
  records.curiosity.lock()->knowledge_gaps = {"tides", "orbits"};
  // Copies taken before the save, so the changes made to the live records afterwards can't leak
  // into what the load is compared with.
  const EmotionalState saved_state = *records.emotional_state.lock();
  const CuriosityEngine saved_curiosity = *records.curiosity.lock();
  ASSERT_TRUE(save_brain_state(*db, records, 12).ok());

  // Changes both records after the save. Without this the final comparison would hold even if the
  // load did nothing.
  records.emotional_state.lock()->mood = "restless";
  records.curiosity.lock()->curiosity_level = 0.9f;
  auto row = load_brain_state(*db, records);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->memory_count, 12);
  EXPECT_EQ(*records.emotional_state.lock(), saved_state);
  EXPECT_EQ(*records.curiosity.lock(), saved_curiosity);
}

TEST_F(StateDbTest, AColumnThatDoesNotReadKeepsItsRecord) {
  auto db = opened();
  PersonaRecords records(clock_handle());
  records.emotional_state.lock()->mood = "calm";
  ASSERT_TRUE(save_brain_state(*db, records, 1).ok());
  {
    auto conn = db_connection(*db);
    // The value is still a text, so the row passes the checks on column types and fails only when
    // this one record is parsed. A wrong column type would fail the whole load instead.
    ASSERT_TRUE(conn->db().exec("UPDATE brain_state SET curiosity = '{not json'").ok());
  }
  records.emotional_state.lock()->mood = "restless";
  records.curiosity.lock()->curiosity_level = 0.1f;
  auto row = load_brain_state(*db, records);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->texts.curiosity, "{not json");  // the row as stored
  EXPECT_EQ(records.emotional_state.lock()->mood, "calm");
  // The unreadable column leaves the live value of 0.1 alone, while the mood from the same row was
  // restored. One bad record doesn't cost the others.
  EXPECT_EQ(records.curiosity.lock()->curiosity_level, 0.1f);
}

TEST_F(StateDbTest, ALoadWithoutARowLeavesTheRecordsUnbuilt) {
  auto db = opened();
  PersonaRecords records(clock_handle());
  auto row = load_brain_state(*db, records);
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(row->has_value());
  // The records are not built when PersonaRecords is made, and a load that finds no row must not
  // cause it either.
  EXPECT_FALSE(records.emotional_state.built());
  EXPECT_FALSE(records.developmental_stages.built());
}

// ---------------------------------------------------------------------------
// Memory index

TEST_F(StateDbTest, IndexingAnIdAgainReplacesItsRow) {
  auto db = opened();
  const MemoryId id = MemoryId::random_v4();
  ASSERT_TRUE(index_memory_row(*db, id, "ana", "notes", "s1").ok());
  clock().advance_secs(30);
  // The second write replaces the whole row: the missing session becomes NULL and does not keep
  // "s1", and created_at moves to the later time.
  ASSERT_TRUE(index_memory_row(*db, id, "bob", "facts", std::nullopt).ok());
  EXPECT_EQ(query_int(*db, "SELECT count(*) FROM memories"), 1);
  EXPECT_EQ(query_int(*db, "SELECT created_at FROM memories"), clock().now_secs());
  EXPECT_EQ(query_int(*db, "SELECT count(*) FROM memories WHERE user_id = 'bob' AND category = 'facts' AND "
                           "session_id IS NULL"),
            1);
  auto conn = db_connection(*db);
  auto st = SqliteStatement::prepare(conn->db(), "SELECT memory_id FROM memories");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0), std::optional<std::string>(id.to_string()));
}

// One memory's row in a store of thousands appends to the WAL the b-tree
// leaves it changes (its table's, its id's and its two indexes'), each a whole
// database page: a few KiB, not the ~20 KiB four-KiB pages cost every store.
TEST_F(StateDbTest, OneRowsCommitAppendsAFewKibToTheWal) {
  auto db = opened();
  std::vector<MemoryIndexRow> rows;
  // Spreads 3000 rows over 30 users, 100 for each, so that the b-trees have many leaves and a new
  // random id lands on one of them rather than in a nearly empty table.
  for (int i = 0; i < 3000; ++i) rows.push_back({MemoryId::random_v4(), "user-" + std::to_string(i % 30), {}, {}});
  ASSERT_TRUE(index_memory_rows(*db, rows).ok());
  {
    auto conn = db_connection(*db);
    // Copies the WAL into the database and cuts the WAL file to zero length, so the size measured
    // below comes from the single-row commits alone.
    ASSERT_TRUE(conn->db().exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());
  }
  const std::filesystem::path wal = db_path().string() + "-wal";
  constexpr int kCommits = 40;
  for (int i = 0; i < kCommits; ++i) {
    const MemoryIndexRow row{MemoryId::random_v4(), "user-7", {}, {}};
    // One call for each row gives 40 separate commits; passing them together would hide the cost
    // of a single store. They stay far below the 4,000 pages at which an automatic checkpoint
    // would let the WAL be reused from its start and spoil the measurement.
    ASSERT_TRUE(index_memory_rows(*db, std::span(&row, 1)).ok());
  }
  // Four 4 KiB leaves alone would be over 16 KiB; a split now and then adds a page.
  EXPECT_LE(std::filesystem::file_size(wal) / kCommits, 12u * 1024);
  EXPECT_EQ(query_int(*db, "SELECT count(*) FROM memories"), 3000 + kCommits);
}

TEST_F(StateDbTest, FiltersByCategoryAndSession) {
  auto db = opened();
  const MemoryId a = MemoryId::random_v4(), b = MemoryId::random_v4(), c = MemoryId::random_v4();
  ASSERT_TRUE(index_memory_row(*db, a, "u1", "work", "s1").ok());
  ASSERT_TRUE(index_memory_row(*db, b, "u2", "work", "s2").ok());
  ASSERT_TRUE(index_memory_row(*db, c, "u1", "home", "s1").ok());
  {
    auto conn = db_connection(*db);
    // A row whose id doesn't parse. It matches both 'work' and 's1', yet the expected sets don't
    // contain it and the calls still succeed, so such a row is passed over.
    ASSERT_TRUE(conn->db().exec("INSERT INTO memories VALUES ('not-an-id', 'u1', 'work', 's1', 0)").ok());
  }
  using Set = MemoryIdSet;
  const struct {
    std::optional<std::string> category, session;
    std::optional<Set> want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"work", std::nullopt, Set{a, b}},
      {std::nullopt, "s1", Set{a, c}},
      {"work", "s1", Set{a}},
      {"WORK", std::nullopt, Set{}},  // compared exactly
      {"nothing", std::nullopt, Set{}},
  };
  for (const auto& k : cases) {
    auto got = memory_ids_by_filter(*db, k.category, k.session);
    // With both filters set a row must match both: b shares the category and c the session, so
    // only a remains.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, k.want) << k.category.value_or("-") << " " << k.session.value_or("-");
  }
}

TEST_F(StateDbTest, DeletesCountTheirRows) {
  auto db = opened();
  const MemoryId a = MemoryId::random_v4(), b = MemoryId::random_v4(), c = MemoryId::random_v4();
  ASSERT_TRUE(index_memory_row(*db, a, "u1", std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(index_memory_row(*db, b, "u1", std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(index_memory_row(*db, c, "u2", std::nullopt, std::nullopt).ok());
  EXPECT_EQ(delete_memory_row(*db, a).value_or(99), 1u);
  EXPECT_EQ(delete_memory_row(*db, a).value_or(99), 0u);
  // u1 had two rows, but a is already deleted, so one is left to count. The result is the number
  // of rows removed by this call, not the number ever stored for the user.
  EXPECT_EQ(delete_user_rows(*db, "u1").value_or(99), 1u);
  EXPECT_EQ(delete_user_rows(*db, "u2").value_or(99), 1u);
  EXPECT_EQ(query_int(*db, "SELECT count(*) FROM memories"), 0);
}

TEST_F(StateDbTest, ConcurrentWritersAllLand) {
  // Four writers share two connections, so they wait in two places: up to 10 s for a connection
  // and up to 5 s for the file lock. Short limits would turn normal contention into skipped or
  // failed writes.
  StateDbSettings s = settings(std::chrono::milliseconds(10'000));
  s.pool.busy_timeout_ms = 5'000;
  BrainStateDb patient(s);
  ASSERT_TRUE(database_open(patient, db_path(), 2).ok());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (!index_memory_row(patient, MemoryId::random_v4(), "u", "c", std::nullopt).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads with 25 rows each. The count matters beside the failure counter, because a write
  // skipped on an exhausted pool returns ok and would be missed by that counter.
  EXPECT_EQ(query_int(patient, "SELECT count(*) FROM memories"), 100);
}

// Crash test: a child indexes memories and saves snapshots, acknowledging
// each once it returned; after SIGKILL every acknowledged write is there.
TEST(StateDbCrash, DISABLED_Writer) {
  // GoogleTest skips tests with the DISABLED_ prefix in a normal run; the test below starts this
  // one by name in a child process. Without a folder from the parent it has nothing to write to
  // and skips.
  const std::string dir = child_dir();
  if (dir.empty()) GTEST_SKIP();
  StateDbSettings s;
  s.checkpoints_dir = std::filesystem::path(dir) / "checkpoints";
  BrainStateDb db(s);
  if (!database_open(db, std::filesystem::path(dir) / "brain_state.db", 2).ok()) std::_Exit(2);
  // Runs until the parent kills it. An acknowledgement follows only after the write has returned,
  // so the parent never counts on a write that was still under way.
  for (int i = 0;; ++i) {
    const MemoryId id = MemoryId::random_v4();
    if (!index_memory_row(db, id, "u", "c", std::nullopt).ok()) std::_Exit(2);
    child_ack("row " + id.to_string());
    // One snapshot for every four rows, with i as its count: the acknowledgements run row, state
    // 0, row, row, row, row, state 4 and so on. The parent uses that count to tell how recent a
    // snapshot is.
    if (i % 4 == 0) {
      if (!save_brain_state_texts(db, [] { return PersonaRecordTexts{"{}", "{}", "{}", "{}", "{}", "{}"}; }, i).ok()) {
        std::_Exit(2);
      }
      child_ack("state " + std::to_string(i));
    }
  }
}

TEST(StateDbCrash, AcknowledgedWritesSurviveAKill) {
  TempDir dir;
  std::vector<std::string> acks;
  {
    ChildProcess child("StateDbCrash.DISABLED_Writer", dir.path().string());
    // Five acknowledgements come from every four rounds, so 25 cover rounds 0 to 19 and include
    // snapshots up to 16. The child may get further before it is killed.
    ASSERT_TRUE(child.wait_for_acks(25));
    child.kill_and_wait();
    acks = child.acks();
  }
  StateDbSettings s;
  s.checkpoints_dir = dir.path() / "checkpoints";
  BrainStateDb db(s);
  // Opening the file again recovers what the WAL holds. SIGKILL ends the process but not the
  // system, so commits already handed to the operating system survive even though they were not
  // synced one by one.
  ASSERT_TRUE(database_open(db, dir.path() / "brain_state.db", 1).ok());
  auto ids = memory_ids_by_filter(db, std::string("c"), std::nullopt);
  ASSERT_TRUE(ids.ok() && ids->has_value());
  int32_t last_state = -1;
  for (const std::string& ack : acks) {
    if (ack.rfind("row ", 0) == 0) {
      // Only acknowledged ids are looked up. Rows written just before the kill but not yet
      // acknowledged may also be there and are not an error.
      EXPECT_EQ((*ids)->count(*MemoryId::parse(ack.substr(4))), 1u) << ack;
    } else {
      // Cuts off the 6 characters of "state ", as the 4 of "row " are cut off above. The list is
      // in order, so the last value kept is the newest acknowledged snapshot.
      last_state = std::stoi(ack.substr(6));
    }
  }
  auto row = load_brain_state_texts(db, [](const PersonaRecordTexts&) {});
  ASSERT_TRUE(row.ok() && row->has_value());
  // At least, not equal: the child may have stored a newer snapshot and died before it could
  // acknowledge it.
  EXPECT_GE((*row)->memory_count, last_state);
}

}  // namespace
}  // namespace brain_core
