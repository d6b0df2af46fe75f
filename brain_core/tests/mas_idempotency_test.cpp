/*
 * Checks the store that maps an idempotency key to the memory id it first produced, for a limited
 * time. A SQLite table holds the answers, and a bloom filter, kept in memory and saved to a file,
 * tells cheaply that a key was not seen. The fixture tests drive this part alone with a manual
 * clock and damage, lock or remove its files between calls. The crash tests run a writer in a
 * child process, kill it and compare what is left with what the child acknowledged. The last tests
 * go through the whole engine, where a key must answer before its row is written.
 */
#include "mas/state/idempotency.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <unordered_map>

#include <condition_variable>
#include <thread>

#include "child_process.hpp"
#include "core/file_io.hpp"
#include "core/sqlite.hpp"
#include "mas/lifecycle.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

// A key sets three positions, so a filter holding one key has three bits set when its positions
// differ. This counts them over the whole filter.
size_t popcount(const Bytes& bits) {
  size_t n = 0;
  for (uint8_t b : bits) n += static_cast<size_t>(std::popcount(b));
  return n;
}

// The folder and the clock belong to the fixture, so each IdempotencyKeys built from options() in
// one test sees the same files and the same time.
class IdempotencyTest : public ::testing::Test {
 protected:
  IdempotencyOptions options() const {
    IdempotencyOptions o;
    o.db_path = dir_.path() / "idempotency.db";
    o.bloom_path = dir_.path() / "idempotency.bloom";
    // Short on purpose: calls made against a locked database give up after about 20 ms, while the
    // helpers below, which open their own connection, wait up to a second.
    o.busy_timeout_ms = 20;
    o.clock = clock_;
    return o;
  }
  // A fresh engine part over the same files, as after a restart.
  std::unique_ptr<IdempotencyKeys> restart() const {
    auto keys = std::make_unique<IdempotencyKeys>(options());
    // Construction leaves the filter empty and reads no file; loading is a separate step, and
    // without it a restarted part would not know the saved keys.
    bloom_load_or_rebuild(*keys);
    return keys;
  }
  Bytes bloom_file() const {
    auto b = read_file(options().bloom_path);
    // An ASSERT needs a void function, so a failed read is recorded here and empty bytes are
    // returned, which then also fail a comparison with a real filter.
    EXPECT_TRUE(b.ok());
    return b.ok() ? *b : Bytes{};
  }
  // Writes the bytes as given, with no size check, so that a test can plant a file of the wrong
  // length.
  void write_bloom_file_raw(const Bytes& bytes) const {
    std::ofstream out(options().bloom_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Reads through a connection of its own, so it sees what was committed to the file and not what
  // the part holds in memory. A failed statement, no row or a NULL gives -1.
  int64_t sql_int(const std::string& sql) const {
    auto db = SqliteDb::open(options().db_path, 1000);
    auto st = SqliteStatement::prepare(*db, sql);
    EXPECT_TRUE(st.ok()) << sql;
    if (!st.ok() || !*st->step()) return -1;
    return st->column_int(0).value_or(-1);
  }
  void sql_exec(const std::string& sql) const {
    auto db = SqliteDb::open(options().db_path, 1000);
    // A failed ASSERT leaves this helper but not the test that called it; the test is marked as
    // failed and goes on.
    ASSERT_TRUE(db->exec(sql.c_str()).ok()) << sql;
  }

  TempDir dir_;
  // Shared with the parts built from options(), so advancing it moves their time too.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

// The numbers are fixed because the filter is saved and loaded again later: with another hash, a
// loaded filter would look at other bits and deny keys that were recorded. 18 bits allow positions
// 0 to 262143.
TEST(IdempotencyBloomTest, PositionsMatchAnIndependentSipHash) {
  // Reference: SipHash-1-3, zero key, over byte i + key + 0xFF, masked to 18 bits.
  EXPECT_EQ(bloom_positions("abc"), (std::array<uint64_t, 3>{9600, 61476, 199902}));
  EXPECT_EQ(bloom_positions("order-42"), (std::array<uint64_t, 3>{79361, 252048, 71820}));
}

TEST(IdempotencyBloomTest, InsertSetsTheKeysBitsOnly) {
  IdempotencyBloom bloom;
  EXPECT_FALSE(bloom_contains(bloom, "abc"));
  bloom_insert(bloom, "abc");
  EXPECT_TRUE(bloom_contains(bloom, "abc"));
  EXPECT_EQ(popcount(bloom.bits()), 3u);
  // Position 9600 is bit 0 of byte 1200; 61476 bit 4 of byte 7684.
  EXPECT_EQ(bloom.bits()[1200], 0x01);
  // The third position, 199902, is bit 6 of byte 24987; it is covered by the count of three bits
  // above.
  EXPECT_EQ(bloom.bits()[7684], 0x10);
  EXPECT_FALSE(bloom_contains(bloom, "abd"));
  EXPECT_FALSE(bloom.load(Bytes(kBloomBytes - 1, 0xFF)));
  EXPECT_TRUE(bloom_contains(bloom, "abc"));  // a refused load changes nothing
}

TEST_F(IdempotencyTest, TheStoresProbeTouchesOnlyTheFilterInMemory) {
  IdempotencyKeys keys(options());
  EXPECT_FALSE(bloom_contains(keys, "k"));
  bloom_insert(keys, "k");
  EXPECT_TRUE(bloom_contains(keys, "k"));
  // Building the part, probing and inserting leave the disk alone. The files appear with the
  // recording and lookup calls.
  EXPECT_FALSE(std::filesystem::exists(options().bloom_path));
  EXPECT_FALSE(std::filesystem::exists(options().db_path));
}

TEST_F(IdempotencyTest, ARecordedKeyAnswersForItsWindow) {
  IdempotencyKeys keys(options());
  const MemoryId id = MemoryId::random_v4();
  idempotency_record(keys, "k1", id, kIdempotencyTtlSecs);
  EXPECT_EQ(idempotency_lookup(keys, "k1"), std::optional<MemoryId>(id));
  EXPECT_EQ(idempotency_lookup(keys, "K1"), std::nullopt);   // keys are compared exactly
  EXPECT_EQ(idempotency_lookup(keys, "k1 "), std::nullopt);
  EXPECT_EQ(sql_int("SELECT expires_at FROM idempotency WHERE ikey = 'k1'"),
            clock_->now_secs() + kIdempotencyTtlSecs);

  clock_->advance_secs(kIdempotencyTtlSecs - 1);
  // One second before the end the key still answers; the window does not include its last instant,
  // as the next step shows.
  EXPECT_EQ(idempotency_lookup(keys, "k1"), std::optional<MemoryId>(id));
  clock_->advance_secs(1);  // expires_at == now: expired, and the row goes
  EXPECT_EQ(idempotency_lookup(keys, "k1"), std::nullopt);
  // No separate cleanup ran: the lookup that found the row expired also deleted it.
  EXPECT_EQ(sql_int("SELECT count(*) FROM idempotency"), 0);
}

TEST_F(IdempotencyTest, RecordingAgainReplacesTheIdAndExpiry) {
  IdempotencyKeys keys(options());
  const MemoryId first = MemoryId::random_v4(), second = MemoryId::random_v4();
  idempotency_record(keys, "k", first, kIdempotencyTtlSecs);
  // Time moves between the two calls so that a renewed expiry, 500 seconds later than the first,
  // can be told from one that was kept.
  clock_->advance_secs(500);
  idempotency_record(keys, "k", second, kIdempotencyTtlSecs);
  EXPECT_EQ(idempotency_lookup(keys, "k"), std::optional<MemoryId>(second));
  EXPECT_EQ(sql_int("SELECT expires_at FROM idempotency"), clock_->now_secs() + kIdempotencyTtlSecs);
  EXPECT_EQ(sql_int("SELECT count(*) FROM idempotency"), 1);
}

TEST_F(IdempotencyTest, AnotherUsersKeyIsAMissAndItsRowIsUntouched) {
  IdempotencyKeys keys(options());
  const MemoryId anas = MemoryId::random_v4(), bobs = MemoryId::random_v4();
  std::unordered_map<MemoryId, std::string> owner{{anas, "ana"}, {bobs, "bob"}};
  auto foreign_to = [&](const std::string& user) {
    // The returned predicate outlives this call, so it keeps its own copy of user, while owner
    // lives as long as the test. An id without a known owner does not count as foreign.
    return [&owner, user](const MemoryId& id) {
      auto it = owner.find(id);
      return it != owner.end() && it->second != user;
    };
  };
  idempotency_record(keys, "shared-key", anas, kIdempotencyTtlSecs, foreign_to("ana"));
  const int64_t anas_expiry = sql_int("SELECT expires_at FROM idempotency");

  EXPECT_EQ(idempotency_lookup(keys, "shared-key", foreign_to("bob")), std::nullopt);
  // Without this step a rewritten row would get the same expiry as before, and the check that
  // ana's row is untouched would prove nothing.
  clock_->advance_secs(10);
  idempotency_record(keys, "shared-key", bobs, kIdempotencyTtlSecs, foreign_to("bob"));  // bob's own store under the key
  EXPECT_EQ(idempotency_lookup(keys, "shared-key", foreign_to("ana")), std::optional<MemoryId>(anas));
  EXPECT_EQ(sql_int("SELECT expires_at FROM idempotency"), anas_expiry);
  EXPECT_EQ(idempotency_lookup_batch(keys, {"shared-key"}, foreign_to("bob")).size(), 0u);
  EXPECT_EQ(idempotency_lookup_batch(keys, {"shared-key"}, foreign_to("ana")).size(), 1u);

  // Once ana's row has expired, bob may take the key.
  clock_->advance_secs(kIdempotencyTtlSecs);
  // ana's row ended 10 seconds ago, since the clock has moved by 10 seconds plus the full window.
  // A foreign row is protected only while it is live.
  idempotency_record(keys, "shared-key", bobs, kIdempotencyTtlSecs, foreign_to("bob"));
  EXPECT_EQ(idempotency_lookup(keys, "shared-key", foreign_to("bob")), std::optional<MemoryId>(bobs));
}

TEST_F(IdempotencyTest, AnUnreadableRowIsAMiss) {
  IdempotencyKeys keys(options());
  idempotency_record(keys, "seed", MemoryId::random_v4(), kIdempotencyTtlSecs);  // creates the table
  const int64_t later = clock_->now_secs() + 100;
  // The expiry lies 100 seconds ahead, so the id that cannot be parsed is the sole reason for the
  // miss. Such a row is kept, unlike the two with an unusable expiry.
  sql_exec("INSERT INTO idempotency VALUES ('bad-id', 'not-a-uuid', " + std::to_string(later) + ")");
  sql_exec("INSERT INTO idempotency VALUES ('null-expiry', '" + MemoryId::random_v4().to_string() + "', NULL)");
  // SQLite lets a text value into a column meant for numbers, so the reader has to cope with one.
  sql_exec("INSERT INTO idempotency VALUES ('text-expiry', '" + MemoryId::random_v4().to_string() + "', 'soon')");
  EXPECT_EQ(idempotency_lookup(keys, "bad-id"), std::nullopt);
  EXPECT_EQ(sql_int("SELECT count(*) FROM idempotency WHERE ikey = 'bad-id'"), 1);  // stays
  EXPECT_EQ(idempotency_lookup(keys, "null-expiry"), std::nullopt);  // counts as expired, and goes
  EXPECT_EQ(idempotency_lookup(keys, "text-expiry"), std::nullopt);
  EXPECT_EQ(sql_int("SELECT count(*) FROM idempotency WHERE ikey LIKE '%-expiry'"), 0);
}

TEST_F(IdempotencyTest, AMissingDatabaseIsCreatedEmptyByALookup) {
  IdempotencyKeys keys(options());
  EXPECT_EQ(idempotency_lookup(keys, "k"), std::nullopt);
  ASSERT_TRUE(std::filesystem::exists(options().db_path));
  // Opening the database made the file, but the lookup adds no table and takes its absence as a
  // miss. The first recording creates the table and its index.
  EXPECT_EQ(sql_int("SELECT count(*) FROM sqlite_master"), 0);
  idempotency_record(keys, "k", MemoryId::random_v4(), kIdempotencyTtlSecs);
  EXPECT_EQ(sql_int("SELECT count(*) FROM sqlite_master WHERE name IN ('idempotency', 'idx_idempotency_expires')"),
            2);
}

TEST_F(IdempotencyTest, RecordingRewritesTheBloomFileAtomically) {
  IdempotencyKeys keys(options());
  idempotency_record(keys, "abc", MemoryId::random_v4(), kIdempotencyTtlSecs);
  Bytes file = bloom_file();
  ASSERT_EQ(file.size(), kBloomBytes);
  EXPECT_EQ(popcount(file), 3u);
  // The file must equal the filter in memory after each recording, or a restart would lose keys.
  EXPECT_EQ(file, keys.bloom_bits());
  // Nothing but the two files is left behind (no temporaries).
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.rfind("idempotency.", 0) == 0) << name;
    ++entries;
  }
  EXPECT_LE(entries, 4u);  // the database may keep its journal beside it
}

TEST_F(IdempotencyTest, TheFilterSurvivesARestartAndTakesInLiveKeys) {
  const MemoryId id = MemoryId::random_v4();
  {
    IdempotencyKeys keys(options());
    idempotency_record(keys, "k-old", id, kIdempotencyTtlSecs);
  }
  // A key recorded by another process whose file write was lost.
  sql_exec("INSERT INTO idempotency VALUES ('k-db-only', '" + id.to_string() + "', " +
           std::to_string(clock_->now_secs() + 60) + ")");
  // Loading joins two sources: the bits saved in the file and the keys of the live rows. That is
  // how k-db-only gets in, although the file never had its bits.
  auto keys = restart();
  EXPECT_TRUE(bloom_contains(*keys, "k-old"));
  EXPECT_TRUE(bloom_contains(*keys, "k-db-only"));
  EXPECT_EQ(idempotency_lookup(*keys, "k-old"), std::optional<MemoryId>(id));
  // The joined filter is also written back, so the file is complete again without waiting for the
  // next recording.
  EXPECT_EQ(bloom_file(), keys->bloom_bits());

  // Bits are never cleared: an expired key keeps them through the next restart.
  clock_->advance_secs(2 * kIdempotencyTtlSecs);
  auto again = restart();
  EXPECT_TRUE(bloom_contains(*again, "k-old"));
  // The filter may say yes for a key that is gone; the database has the last word, so a stale bit
  // costs a query and not a wrong answer.
  EXPECT_EQ(idempotency_lookup(*again, "k-old"), std::nullopt);
}

TEST_F(IdempotencyTest, ADamagedBloomFileIsRebuiltFromTheLiveKeys) {
  {
    IdempotencyKeys keys(options());
    idempotency_record(keys, "live", MemoryId::random_v4(), kIdempotencyTtlSecs);
  }
  IdempotencyBloom expected;
  bloom_insert(expected, "live");
  // One byte short, one too long, empty and tiny: a file of any of these lengths must be ignored.
  // The 0xFF bytes would show up as extra bits if part of such a file were used.
  for (size_t size : {kBloomBytes - 1, kBloomBytes + 1, size_t{0}, size_t{7}}) {
    write_bloom_file_raw(Bytes(size, 0xFF));
    auto keys = restart();
    EXPECT_EQ(keys->bloom_bits(), expected.bits()) << size;
    EXPECT_EQ(bloom_file(), expected.bits()) << size;
  }
  std::filesystem::remove(options().bloom_path);
  // A missing file is treated like a damaged one and written anew.
  EXPECT_EQ(restart()->bloom_bits(), expected.bits());
  EXPECT_EQ(bloom_file().size(), kBloomBytes);
}

TEST_F(IdempotencyTest, AFullBloomFileNeverAnswersForTheDatabase) {
  // The length is right, so the file is loaded as it is and the filter says yes to each key.
  // Lookups must then still miss, because no row exists.
  write_bloom_file_raw(Bytes(kBloomBytes, 0xFF));
  auto keys = restart();
  EXPECT_TRUE(bloom_contains(*keys, "never-recorded"));
  EXPECT_EQ(idempotency_lookup(*keys, "never-recorded"), std::nullopt);
  EXPECT_TRUE(idempotency_lookup_batch(*keys, {"never-recorded"}).empty());
}

TEST_F(IdempotencyTest, EmptyBatchesTouchNothing) {
  IdempotencyKeys keys(options());
  idempotency_record_batch(keys, {}, kIdempotencyTtlSecs);
  EXPECT_TRUE(idempotency_lookup_batch(keys, {}).empty());
  EXPECT_FALSE(std::filesystem::exists(options().db_path));
  EXPECT_FALSE(std::filesystem::exists(options().bloom_path));
}

TEST_F(IdempotencyTest, BatchesCrossChunkBoundaries) {
  IdempotencyKeys keys(options());
  std::vector<std::pair<std::string, MemoryId>> recorded;
  std::vector<std::string> asked;
  for (int i = 0; i < 450; ++i) {
    asked.push_back("key-" + std::to_string(i));
    // Every third key is asked for but not recorded, so found and missing keys are mixed
    // throughout: 300 of the 450 are recorded.
    if (i % 3 != 0) recorded.emplace_back(asked.back(), MemoryId::random_v4());
  }
  idempotency_record_batch(keys, recorded, kIdempotencyTtlSecs);
  EXPECT_EQ(sql_int("SELECT count(DISTINCT expires_at) FROM idempotency"), 1);  // one expiry for the batch
  for (const auto& [key, id] : recorded) ASSERT_TRUE(bloom_contains(keys, key));
  EXPECT_EQ(bloom_file(), keys.bloom_bits());

  // Expire the last 50 recorded keys (those in the third chunk); they are left out and deleted.
  sql_exec("UPDATE idempotency SET expires_at = " + std::to_string(clock_->now_secs()) +
           " WHERE CAST(substr(ikey, 5) AS INTEGER) >= 400");
  // In the update above, substr counts from 1, so position 5 is the first digit after "key-". It
  // expires 34 recorded keys from 400 to 449, which leaves 300 - 34 = 266.
  auto known = idempotency_lookup_batch(keys, asked);
  size_t want = 0;
  for (int i = 0; i < 450; ++i) {
    const bool live = i % 3 != 0 && i < 400;
    EXPECT_EQ(known.count("key-" + std::to_string(i)), live ? 1u : 0u) << i;
    want += live;
  }
  EXPECT_EQ(known.size(), want);
  // The batch lookup deletes the expired rows it meets, as the single lookup does, so the table
  // shrinks to the live keys.
  EXPECT_EQ(sql_int("SELECT count(*) FROM idempotency"), static_cast<int64_t>(want));
}

TEST_F(IdempotencyTest, ALockedDatabaseMissesAndStillUpdatesTheFilter) {
  IdempotencyKeys keys(options());
  const MemoryId id = MemoryId::random_v4();
  idempotency_record(keys, "before", id, kIdempotencyTtlSecs);
  auto holder = SqliteDb::open(options().db_path, 0);
  // Held by a second connection until the COMMIT, this keeps the part from reading or writing the
  // table.
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE").ok());

  EXPECT_EQ(idempotency_lookup(keys, "before"), std::nullopt);
  // The row cannot be written, yet the call returns normally and still updates the filter and its
  // file. A bit without a row is harmless, since the lookup then simply misses.
  idempotency_record(keys, "during", MemoryId::random_v4(), kIdempotencyTtlSecs);
  EXPECT_TRUE(idempotency_lookup_batch(keys, {"before"}).empty());
  EXPECT_TRUE(bloom_contains(keys, "during"));
  EXPECT_EQ(bloom_file(), keys.bloom_bits());

  ASSERT_TRUE(holder->exec("COMMIT").ok());
  EXPECT_EQ(idempotency_lookup(keys, "before"), std::optional<MemoryId>(id));
  EXPECT_EQ(idempotency_lookup(keys, "during"), std::nullopt);  // its row was never written
}

TEST_F(IdempotencyTest, ADamagedDatabaseMissesAndKeepsTheSavedFilter) {
  {
    IdempotencyKeys keys(options());
    idempotency_record(keys, "k", MemoryId::random_v4(), kIdempotencyTtlSecs);
  }
  // Taken before the database is overwritten, to show later that a restart neither loses nor adds
  // bits.
  const Bytes saved = bloom_file();
  {
    std::ofstream out(options().db_path, std::ios::binary | std::ios::trunc);
    out << std::string(4096, 'x');
  }
  // A leftover journal could make SQLite roll old pages back into the overwritten file, so it goes
  // too. Removing a file that does not exist is no error here.
  std::filesystem::remove(dir_.path() / "idempotency.db-journal");
  // The live keys cannot be read from this database, so the filter must rest on the saved file
  // alone and not be rebuilt as empty.
  auto keys = restart();
  EXPECT_EQ(keys->bloom_bits(), saved);
  EXPECT_EQ(bloom_file(), saved);
  EXPECT_EQ(idempotency_lookup(*keys, "k"), std::nullopt);
  idempotency_record(*keys, "k2", MemoryId::random_v4(), kIdempotencyTtlSecs);
  EXPECT_TRUE(bloom_contains(*keys, "k2"));
  EXPECT_TRUE(idempotency_lookup_batch(*keys, {"k"}).empty());
}

TEST_F(IdempotencyTest, AnUnwritableBloomFileDoesNotStopRecording) {
  IdempotencyOptions o = options();
  // The folder does not exist, so writing the file fails, while the database path stays usable.
  // The row and the filter in memory must not depend on that file.
  o.bloom_path = dir_.path() / "no-such-folder" / "idempotency.bloom";
  IdempotencyKeys keys(o);
  const MemoryId id = MemoryId::random_v4();
  idempotency_record(keys, "k", id, kIdempotencyTtlSecs);
  EXPECT_EQ(idempotency_lookup(keys, "k"), std::optional<MemoryId>(id));
  EXPECT_TRUE(bloom_contains(keys, "k"));
}

// Crash test: a child records keys and acknowledges each once `record`
// returned; after SIGKILL every acknowledged key is found again and the bloom
// file is whole.
TEST(IdempotencyCrash, DISABLED_Writer) {
  // Without a folder from a parent process the test skips itself, so running the disabled tests by
  // hand does not start the endless loop below.
  const std::string dir = child_dir();
  if (dir.empty()) GTEST_SKIP();
  IdempotencyOptions o;
  o.db_path = std::filesystem::path(dir) / "idempotency.db";
  o.bloom_path = std::filesystem::path(dir) / "idempotency.bloom";
  IdempotencyKeys keys(o);
  for (int i = 0;; ++i) {
    const MemoryId id = MemoryId::random_v4();
    const std::string key = "crash-" + std::to_string(i);
    idempotency_record(keys, key, id, kIdempotencyTtlSecs);
    // The order matters: the acknowledgement goes out after the recording has returned, so the
    // parent may demand each key it was told about.
    child_ack(key + " " + id.to_string());
  }
}

TEST(IdempotencyCrash, AcknowledgedKeysSurviveAKill) {
  TempDir dir;
  std::vector<std::string> acks;
  {
    ChildProcess child("IdempotencyCrash.DISABLED_Writer", dir.path().string());
    ASSERT_TRUE(child.wait_for_acks(15));
    child.kill_and_wait();
    // Read after the child is dead, so keys acknowledged between the 15th and the kill are checked
    // as well.
    acks = child.acks();
  }
  IdempotencyOptions o;
  o.db_path = dir.path() / "idempotency.db";
  o.bloom_path = dir.path() / "idempotency.bloom";
  auto file = read_file(o.bloom_path);
  ASSERT_TRUE(file.ok());
  // Checked before the filter is loaded, because loading replaces a file of the wrong size and
  // would hide a half-written one.
  EXPECT_EQ(file->size(), kBloomBytes);
  IdempotencyKeys keys(o);
  bloom_load_or_rebuild(keys);
  for (const std::string& ack : acks) {
    // An acknowledgement is the key, a space and the id; the keys contain no space, so the first
    // one splits it.
    const std::string key = ack.substr(0, ack.find(' '));
    auto id = MemoryId::parse(ack.substr(ack.find(' ') + 1));
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(idempotency_lookup(keys, key), std::optional<MemoryId>(*id)) << key;
    EXPECT_TRUE(bloom_contains(keys, key)) << key;
  }
}

// The engine's stores keep their keys through a crash that comes before any
// key's row is written: the child's durable writes are held for ever, so the
// keys live only in the store's log records when it is killed.
constexpr int kKeyedStores = 40;

TEST(IdempotencyEngineCrash, DISABLED_KeyedStores) {
  const std::string dir = child_dir();
  if (dir.empty()) GTEST_SKIP();
  auto engine = mas_new(small_config(dir));
  // _Exit ends the child without running destructors. After a failed store this matters, as
  // closing the engine would wait for the held writes; codes 2 and 3 tell the two failures apart.
  if (!engine) std::_Exit(2);
  (*engine)->test_hook = [](MasTestPoint point, const MemoryId&) {
    // Other test points pass straight through, so the stores themselves return while their durable
    // writes hang.
    if (point != MasTestPoint::kPersistJob) return;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  };
  for (int i = 0; i < kKeyedStores; ++i) {
    const std::string key = "key-" + std::to_string(i);
    MemoryInput in = input_for("keyed store " + std::to_string(i), "ann");
    in.idempotency_key = key;
    auto id = mas_store_allow_duplicates(**engine, std::move(in));
    if (!id) std::_Exit(3);
    child_ack(key + " " + id->to_string());
  }
  // The child must stay alive until it is killed: returning would close the engine, which is not
  // the crash under test.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

TEST(IdempotencyEngineCrash, ARetryAfterAKillReturnsTheAcknowledgedId) {
  TempDir dir;
  std::vector<std::string> acks;
  {
    ChildProcess child("IdempotencyEngineCrash.DISABLED_KeyedStores", dir.path().string());
    ASSERT_TRUE(child.wait_for_acks(kKeyedStores));
    child.kill_and_wait();
    acks = child.acks();
  }
  ASSERT_EQ(acks.size(), static_cast<size_t>(kKeyedStores));
  const BrainConfig config = small_config(dir.path());
  {
    // No row was written before the kill: only the log knows the keys.
    IdempotencyKeys keys(IdempotencyOptions{config.idempotency_db_path, config.idempotency_bloom_path, 1000, {}});
    // The block closes this part again before the engine opens the same database and filter file.
    for (const std::string& ack : acks) EXPECT_FALSE(idempotency_lookup(keys, ack.substr(0, ack.find(' '))));
  }
  auto engine = open_engine(config);
  ASSERT_TRUE(engine);
  size_t logged_keys = 0;
  // The flag adds 1 for each log record that carries a key, so the sum must match the 40
  // acknowledged stores.
  for (const auto& [header, payload] : logged_records(*engine)) logged_keys += payload.idempotency.has_value();
  EXPECT_EQ(logged_keys, acks.size());
  for (const std::string& ack : acks) {
    const std::string key = ack.substr(0, ack.find(' '));
    auto id = MemoryId::parse(ack.substr(ack.find(' ') + 1));
    ASSERT_TRUE(id.ok());
    // Text and vector differ from the first store, so the old id can come back through the key and
    // not because the content looks like a duplicate.
    MemoryInput retry = input_for("a retry with other words " + key, "ann", {0, 1, 0, 0, 0, 0, 0, 0});
    retry.idempotency_key = key;
    auto again = mas_store(*engine, std::move(retry));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *id) << key;
  }
  EXPECT_EQ(engine->records.lock()->size(), static_cast<size_t>(kKeyedStores));  // nothing stored twice
  // Keys stay per user.
  MemoryInput other = input_for("bob's own text", "bob", {0, 0, 1, 0, 0, 0, 0, 0});
  // ann already holds key-0, yet bob must get a memory of his own and not her id.
  other.idempotency_key = "key-0";
  auto bobs = mas_store(*engine, std::move(other));
  ASSERT_TRUE(bobs.ok());
  EXPECT_NE(acks[0].substr(acks[0].find(' ') + 1), bobs->to_string());

  // The replayed keys' rows are written with the durable writes.
  mas_wait_pending_writes(*engine);
  EXPECT_EQ(idempotency_unwritten_count(engine->idempotency), 0u);
  for (const std::string& ack : acks) {
    auto id = MemoryId::parse(ack.substr(ack.find(' ') + 1));
    // For key-0 the row still gives ann's id, so bob's store under the same key did not replace
    // it.
    EXPECT_EQ(idempotency_lookup(engine->idempotency, ack.substr(0, ack.find(' '))), std::optional<MemoryId>(*id));
  }
}

// A keyed store answers from memory before its row exists, and its durable
// writes write the row; the key expires with its window.
TEST(IdempotencyEngine, TheRowIsWrittenByTheDurableWritesAndTheKeyExpires) {
  TempDir dir;
  // The hook below refers to these three, so they are declared before the engine and outlive it.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  auto clock = std::make_shared<ManualClock>();
  auto created = mas_new(small_config(dir.path()), clock);
  ASSERT_TRUE(created.ok());
  auto engine = *created;
  auto let_go = [&] {
    {
      std::lock_guard<std::mutex> lock(m);
      // Set under the mutex, so that a writer which has just found it false cannot miss the
      // wake-up that follows.
      release = true;
    }
    cv.notify_all();
  };
  // Let go on every path, or the engine's end would wait for ever.
  struct LetGo {
    // guard is declared after engine and so destroyed before it: the held writes are freed first,
    // and the engine can then finish them.
    std::function<void()> f;
    ~LetGo() { f(); }
  } guard{let_go};
  engine->test_hook = [&](MasTestPoint point, const MemoryId&) {
    if (point != MasTestPoint::kPersistJob) return;
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return release; });
  };
  MemoryInput in = input_for("first", "ann");
  in.idempotency_key = "k";
  auto first = mas_store(*engine, in);
  ASSERT_TRUE(first.ok());
  // The durable writes are held: the row is not there, the key answers anyway.
  EXPECT_FALSE(idempotency_lookup(engine->idempotency, "k"));
  in.content = Bytes{'s', 'e', 'c', 'o', 'n', 'd'};
  // A different text under the same key still gives the first id. With no row yet, the answer
  // comes from the keys the engine holds in memory.
  EXPECT_EQ(mas_store(*engine, in).value(), *first);
  let_go();
  mas_wait_pending_writes(*engine);
  EXPECT_EQ(idempotency_lookup(engine->idempotency, "k"), std::optional<MemoryId>(*first));
  EXPECT_EQ(mas_store(*engine, in).value(), *first);

  // The clock has not moved since the first store, so this lands exactly on the expiry, which
  // already counts as expired.
  clock->advance_secs(kIdempotencyTtlSecs);
  in.content = Bytes{'t', 'h', 'i', 'r', 'd'};
  // Duplicates are allowed here because the vector is unchanged; a return of the first id could
  // then be due to the key alone.
  auto third = mas_store_allow_duplicates(*engine, in);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(*third, *first);
  mas_wait_pending_writes(*engine);
  // The new store takes the key over: its durable writes replace the expired answer with the third
  // id.
  EXPECT_EQ(idempotency_lookup(engine->idempotency, "k"), std::optional<MemoryId>(*third));
}

}  // namespace
}  // namespace brain_core
