/*
 * Checks how recall entries reach the mas_retrieval_log table of the SQLite state database, and
 * what is left when a write fails. The database cases write through append_retrieval_log,
 * append_retrieval_logs or retrieval_log_writer, then read the table with SQL, so stored columns
 * are tested along with returned results. The queue cases rest on a handshake: add() answers true
 * when the caller has to start a writer, and the writer empties the queue before it ends. The last
 * cases check the user and query hash values without a database.
 */
#include "retrieval_log.hpp"

#include <gtest/gtest.h>

#include "database_test_support.hpp"

namespace brain_core {
namespace {

class RetrievalLogTest : public ::testing::Test, public StateDbFixture {
 protected:
  struct Row {
    int64_t timestamp_us;
    std::optional<std::string> user_id;
    std::optional<std::string> query_hash;
    int64_t k;
    std::string candidate_ids, injected_ids;
    // Holds the result of token_overlap_score IS NULL, which SQLite gives as 1 or 0; the score
    // itself is not read.
    bool score_null;
    int64_t engaged, signal;
  };
  // Rows come back in id order, so got[0] is the first append. Only user_id and query_hash may be
  // NULL here; the other columns are dereferenced and must hold a value.
  static std::vector<Row> rows(const BrainStateDb& db) {
    auto conn = db_connection(db);
    auto st = SqliteStatement::prepare(conn->db(),
                                       "SELECT timestamp_us, user_id, query_hash, k, candidate_ids, injected_ids, "
                                       "token_overlap_score IS NULL, user_engaged, explicit_signal "
                                       "FROM mas_retrieval_log ORDER BY id");
    EXPECT_TRUE(st.ok());
    std::vector<Row> out;
    while (st.ok() && *st->step()) {
      out.push_back(Row{*st->column_int(0), st->column_text(1), st->column_text(2), *st->column_int(3),
                        *st->column_text(4), *st->column_text(5), *st->column_int(6) == 1, *st->column_int(7),
                        *st->column_int(8)});
    }
    return out;
  }
  // An older table of the same name, with a check on k that inserts can break.
  static bool create_older_table(const BrainStateDb& db, const std::string& k_check) {
    // Must run before the first append, which would otherwise create the regular table. The
    // columns token_overlap_score, user_engaged and explicit_signal are absent, so rows() cannot
    // read this table and the tests count with query_int instead.
    auto conn = db_connection(db);
    const std::string sql =
        "CREATE TABLE mas_retrieval_log (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp_us, user_id, query_hash, "
        "k CHECK (" + k_check + "), candidate_ids, injected_ids)";
    return conn.ok() && conn->db().exec(sql.c_str()).ok();
  }
};

TEST_F(RetrievalLogTest, WritesOneRowWithTheRecallsValues) {
  auto db = opened();
  const MemoryId a = *MemoryId::parse("00000000-0000-4000-8000-000000000001");
  const MemoryId b = *MemoryId::parse("00000000-0000-4000-8000-0000000000ff");
  RetrievalLogEntry entry{"bob", retrieval_query_hash("what did ana say"), 5, {a, b}, {a, b}};
  ASSERT_TRUE(append_retrieval_log(*db, entry).ok());
  // Puts the two writes 1234 microseconds apart, so the first row has to carry the time of its own
  // write: the clock's later reading less 1234.
  clock().advance_micros(1234);
  ASSERT_TRUE(append_retrieval_log(*db, RetrievalLogEntry{std::nullopt, retrieval_query_hash(""), 3, {}, {}}).ok());

  auto got = rows(*db);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].timestamp_us, clock().now_micros() - 1234);
  EXPECT_EQ(got[0].user_id, std::optional<std::string>("bob"));
  // Fifteen hex digits, because a leading zero is left out of the hash.
  EXPECT_EQ(got[0].query_hash, std::optional<std::string>("439faaae3e9b327"));
  EXPECT_EQ(got[0].k, 5);
  EXPECT_EQ(got[0].candidate_ids,
            "[\"00000000-0000-4000-8000-000000000001\",\"00000000-0000-4000-8000-0000000000ff\"]");
  EXPECT_EQ(got[0].injected_ids, got[0].candidate_ids);
  EXPECT_TRUE(got[0].score_null);
  EXPECT_EQ(got[0].engaged, 0);
  EXPECT_EQ(got[0].signal, 0);

  EXPECT_EQ(got[1].timestamp_us, clock().now_micros());
  EXPECT_FALSE(got[1].user_id.has_value());
  EXPECT_EQ(got[1].query_hash, std::optional<std::string>("30406ea523c53def"));
  EXPECT_EQ(got[1].k, 3);
  EXPECT_EQ(got[1].candidate_ids, "[]");
  EXPECT_EQ(got[1].injected_ids, "[]");
}

TEST_F(RetrievalLogTest, TheFirstWriteCreatesTheTableAndIndexOnce) {
  auto db = opened();
  const char* count_objects =
      "SELECT count(*) FROM sqlite_master WHERE name IN ('mas_retrieval_log', 'idx_retrieval_log_user')";
  // Opening the database creates neither object. The 2 after three appends is one table plus one
  // index.
  EXPECT_EQ(query_int(*db, count_objects), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(append_retrieval_log(*db, RetrievalLogEntry{"u", "1", 1, {}, {}}).ok());
  }
  EXPECT_EQ(query_int(*db, count_objects), 2);
  EXPECT_EQ(query_int(*db, "SELECT count(*) FROM mas_retrieval_log"), 3);
  EXPECT_EQ(query_int(*db, "SELECT max(id) FROM mas_retrieval_log"), 3);
}

TEST_F(RetrievalLogTest, WithoutAPoolTheWriterEmptiesTheQueueAndEnds) {
  BrainStateDb db(settings());
  auto failed = append_retrieval_log(db, RetrievalLogEntry{});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "database pool not initialized");

  RetrievalLogQueue queue;
  ASSERT_TRUE(queue.add(RetrievalLogEntry{}));
  // Called with a row waiting and no pool to write it to. The writer has to drop the row and
  // return; putting it back would keep it looping.
  retrieval_log_writer(db, queue);
  // Nothing waits and no writer runs: the next row starts one again.
  EXPECT_TRUE(queue.take().empty());
  EXPECT_TRUE(queue.add(RetrievalLogEntry{}));
}

TEST_F(RetrievalLogTest, OneWriterWritesEveryRowQueuedBeforeItEnds) {
  auto db = opened();
  RetrievalLogQueue queue;
  // Only the first row while no writer runs asks for one.
  EXPECT_TRUE(queue.add(RetrievalLogEntry{"u", "a", 1, {MemoryId::random_v4()}, {}}));
  EXPECT_FALSE(queue.add(RetrievalLogEntry{"u", "b", 2, {}, {}}));
  EXPECT_FALSE(queue.add(RetrievalLogEntry{std::nullopt, "c", 3, {}, {}}));
  // Runs on the test's own thread, so all three rows are in the table when it returns and no
  // waiting is needed.
  retrieval_log_writer(*db, queue);
  EXPECT_EQ(query_int(*db, "SELECT count(*) FROM mas_retrieval_log"), 3);
  // 1 + 2 + 3 = 6 shows that each row kept its own k.
  EXPECT_EQ(query_int(*db, "SELECT sum(k) FROM mas_retrieval_log WHERE query_hash IN ('a', 'b', 'c')"), 6);
  EXPECT_TRUE(queue.add(RetrievalLogEntry{"u", "d", 4, {}, {}}));
}

TEST_F(RetrievalLogTest, ARowThatFailsLeavesTheRestOfItsBatchWritten) {
  auto db = opened();
  ASSERT_TRUE(create_older_table(*db, "k < 5"));
  // The bad row (9 breaks k < 5) sits in the middle, so the count of 2 proves that the row before
  // it is not rolled back and the row after it is still tried.
  const std::vector<RetrievalLogEntry> rows = {{"u", "1", 1, {}, {}}, {"u", "2", 9, {}, {}}, {"u", "3", 3, {}, {}}};
  auto r = append_retrieval_logs(*db, rows);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "CHECK constraint failed: k < 5");
  EXPECT_EQ(query_int(*db, "SELECT count(*) FROM mas_retrieval_log WHERE k IN (1, 3)"), 2);
}

TEST_F(RetrievalLogTest, AFailedInsertIsReportedAsText) {
  auto db = opened();
  ASSERT_TRUE(create_older_table(*db, "k < 0"));
  auto r = append_retrieval_log(*db, RetrievalLogEntry{"u", "1", 4, {}, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "CHECK constraint failed: k < 0");
}

TEST(RetrievalLogValuesTest, UserComesFromTheQueryOrItsFirstPersonTag) {
  using Tags = std::vector<std::string>;
  // A given user_id wins over the tags; otherwise the first tag with the exact lower-case prefix
  // decides. The prefix is stripped repeatedly, so "person:person:ana" gives "ana", and a bare
  // "person:" gives an empty text, which is not the same as no user.
  const struct {
    std::optional<std::string> user_id;
    Tags tags;
    std::optional<std::string> want;
  } cases[] = {
      {"carol", {"person:bob"}, "carol"},
      {std::nullopt, {"topic:x", "person:bob", "person:eve"}, "bob"},
      {std::nullopt, {"person:person:ana"}, "ana"},
      {std::nullopt, {"Person:bob", "topic:x"}, std::nullopt},
      {std::nullopt, {}, std::nullopt},
      {std::nullopt, {"person:"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retrieval_log_user(c.user_id, c.tags), c.want);
  }
}

TEST(RetrievalLogValuesTest, QueryHashIsStableCaseSensitiveAndUnpadded) {
  EXPECT_EQ(retrieval_query_hash("what did ana say"), retrieval_query_hash("what did ana say"));
  EXPECT_EQ(retrieval_query_hash("What did Ana say"), "14633dc17b6fa8c0");
  EXPECT_EQ(retrieval_query_hash("q584"), "860e765c3f61f7");  // two leading zero digits left out
}

}  // namespace
}  // namespace brain_core
