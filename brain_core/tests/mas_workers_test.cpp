// The maintenance workers: each tick driven directly with a manual clock, the
// expiry's log record across a restart, and the worker threads with short
// periods, started and stopped cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/sqlite.hpp"
#include "core/text/json_text.hpp"
#include "folder_look.hpp"
#include "mas/change/forget.hpp"
#include "mas/change/update.hpp"
#include "mas/checkpoint/checkpoint.hpp"
#include "mas/consolidation/pass.hpp"
#include "mas/lifecycle.hpp"
#include "mas/probes.hpp"
#include "mas/read/retrieve.hpp"
#include "mas/workers/workers.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

constexpr int64_t kDay = 86'400'000'000;

TEST(PruneScore, Table) {
  const int64_t now = 1'700'000'000'000'000;
  struct Case {
    const char* name;
    int64_t age;
    uint32_t access_count;
    uint64_t edges;
    std::vector<std::string> tags;
    float score;
  };
  const Case cases[] = {
      {"ten days, never accessed", 10 * kDay, 0, 0, {}, 0.2f},
      {"new, accessed, two edges, synthetic", 0, 1, 2, {"synthetic"}, 0.5f},
      {"two hundred days, accessed", 200 * kDay, 1, 0, {}, 1.0f},
      {"created in the future", -5 * kDay, 1, 0, {}, 0.0f},
      {"tag differs in case or by a space", 0, 1, 0, {"Inferred", "synthetic "}, 0.0f},
      {"both tags add once", 0, 1, 0, {"inferred", "synthetic"}, 0.2f},
  };
  for (const Case& c : cases) {
    MemoryRecord r;
    r.created_at = now - c.age;
    r.access_count = c.access_count;
    r.tags = c.tags;
    EXPECT_NEAR(prune_score(r, c.edges, now), c.score, 1e-5) << c.name;
  }
}

TEST(WorkerSelections, ExpiredAndReviewDue) {
  const int64_t t = 1'700'000'000'000'000;
  RecordMap records;
  auto add = [&](MemoryRecord r) {
    const MemoryId id = MemoryId::random_v4();
    records.emplace(id, r);
    return id;
  };
  MemoryRecord day;
  day.created_at = t;
  day.ttl_days = 1;
  const MemoryId one_day = add(day);
  MemoryRecord pinned = day;
  pinned.flags = kFlagPinned;
  add(pinned);
  MemoryRecord zero = day;
  zero.ttl_days = 0;
  add(zero);
  MemoryRecord negative = day;
  negative.ttl_days = -3;
  add(negative);
  MemoryRecord forever = day;
  forever.ttl_days.reset();
  add(forever);
  MemoryRecord tombstone = day;
  tombstone.flags = kFlagDeleted | kFlagSuperseded;
  add(tombstone);
  MemoryRecord huge = day;
  huge.ttl_days = std::numeric_limits<int64_t>::max();
  add(huge);

  EXPECT_TRUE(select_expired_memories(records, t + kDay).empty());
  auto expired = select_expired_memories(records, t + kDay + 1);
  std::sort(expired.begin(), expired.end());
  // A tombstone is forgotten already: expiring it again would log another forget.
  EXPECT_EQ(expired, std::vector<MemoryId>{one_day});

  RecordMap reviews;
  MemoryRecord due;
  due.next_review_at = t;
  due.importance = 0.95f;
  reviews.emplace(MemoryId::random_v4(), due);
  due.importance = 1.0f;
  reviews.emplace(MemoryId::random_v4(), due);
  due.importance = std::numeric_limits<float>::quiet_NaN();
  reviews.emplace(MemoryId::random_v4(), due);
  due.importance = 0.5f;
  due.next_review_at = t + 1;
  reviews.emplace(MemoryId::random_v4(), due);
  EXPECT_EQ(select_review_due(reviews, t).size(), 1u);
}

class WorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = small_config(dir_.path());
    open();
  }
  void TearDown() override {
    if (engine_) mas_stop_workers(*engine_);
  }

  void open() {
    engine_.reset();
    auto made = mas_new(config_, clock_);
    ASSERT_TRUE(made.ok()) << made.error();
    engine_ = *made;
  }

  MemoryId store(std::string text, std::optional<int64_t> ttl_days, bool pinned = false, float importance = 0.5f) {
    MemoryInput in = input(std::move(text));
    in.ttl_days = ttl_days;
    in.pinned = pinned;
    in.importance = importance;
    auto id = mas_store_allow_duplicates(*engine_, std::move(in));
    EXPECT_TRUE(id.ok()) << (id ? "" : id.error());
    mas_wait_pending_writes(*engine_);
    return id ? *id : MemoryId{};
  }

  std::optional<MemoryRecord> record(const MemoryId& id) {
    auto records = engine_->records.lock();
    auto it = records->find(id);
    if (it == records->end()) return std::nullopt;
    return it->second;
  }
  bool in_any_tier(const MemoryId& id) {
    const bool episodic = engine_->episodic.lock()->contains(id);
    const bool semantic = (*engine_->semantic.lock())->contains(id);
    auto archived = (*engine_->archive.lock())->archive_contains(id);
    const bool graph = (*engine_->graph.lock())->node_offset_lookup(id).has_value();
    return episodic || semantic || (archived.ok() && *archived) || graph;
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  BrainConfig config_;
  std::shared_ptr<MasEngine> engine_;
};

TEST_F(WorkersTest, ExpiryRemovesAtTheBoundaryAndKeepsTheRest) {
  const int64_t t = clock_->now_micros();
  const MemoryId expiring = store("short lived note", 1);
  const MemoryId pinned = store("pinned note", 1, true);
  const MemoryId zero = store("zero ttl note", 0);
  const MemoryId negative = store("negative ttl note", -1);
  const MemoryId forever = store("no ttl note", std::nullopt);
  ASSERT_TRUE(in_any_tier(expiring));

  clock_->set_micros(t + kDay);
  EXPECT_EQ(ttl_expiry_tick(*engine_), 0u);
  EXPECT_TRUE(record(expiring).has_value());

  clock_->set_micros(t + kDay + 1);
  EXPECT_EQ(ttl_expiry_tick(*engine_), 1u);
  EXPECT_FALSE(record(expiring).has_value());
  EXPECT_FALSE(engine_->contents.lock()->contains(expiring));
  EXPECT_FALSE(engine_->embeddings.lock()->contains(expiring));
  EXPECT_FALSE(in_any_tier(expiring));
  for (const MemoryId& id : {pinned, zero, negative, forever}) EXPECT_TRUE(record(id).has_value());

  // The consolidation pass does not bring it back from the hot buffer.
  consolidation_run(*engine_);
  EXPECT_FALSE(in_any_tier(expiring));
  EXPECT_FALSE(record(expiring).has_value());
}

// The health probe reads the count the records map keeps; every way a memory
// stops being live must keep it equal to a walk over the records.
TEST_F(WorkersTest, KeptLiveCountMatchesARecountThroughEveryChangeAndARestart) {
  auto expect_exact = [&](size_t live) {
    auto records = engine_->records.lock();
    EXPECT_EQ(records->live_count(), live_record_count(*records));
    EXPECT_EQ(records->live_count(), live);
  };
  auto store_fact = [&](std::string text, std::vector<float> emb) {
    MemoryInput in = input_for(std::move(text), "u", std::move(emb));
    in.category = "personal/location";
    auto id = mas_store(*engine_, std::move(in));
    EXPECT_TRUE(id.ok()) << (id ? "" : id.error());
    mas_wait_pending_writes(*engine_);
    return id ? *id : MemoryId{};
  };
  const int64_t t = clock_->now_micros();
  const MemoryId edited = store("a note that gets edited", std::nullopt);
  const MemoryId pinned_later = store("a note that gets pinned", std::nullopt);
  const MemoryId forgotten = store("a note that gets forgotten", std::nullopt);
  store("a note that expires", 1);
  store("a note that stays", std::nullopt);
  const MemoryId paris = store_fact("My home address is in Paris", {1, 0, 0, 0, 0, 0, 0, 0});
  store_fact("My home address is in Berlin", {0, 1, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(is_superseded(*record(paris)));
  expect_exact(6);

  auto tags = json_parse(R"({"tags": ["newer"]})");
  auto pin = json_parse(R"({"flags": 1})");
  ASSERT_TRUE(tags && pin);
  ASSERT_TRUE(mas_update(*engine_, edited, *tags));
  ASSERT_TRUE(mas_update(*engine_, pinned_later, *pin));
  ASSERT_TRUE(mas_forget_default(*engine_, forgotten, "test"));
  expect_exact(5);
  (void)mas_forget_default(*engine_, forgotten, "test");  // a second forget counts nothing
  expect_exact(5);

  clock_->set_micros(t + 2 * kDay);
  ASSERT_EQ(ttl_expiry_tick(*engine_), 1u);
  expect_exact(4);
  EXPECT_EQ(mas_live_memory_count(engine_->records), 4u);

  open();  // a restart: the records are rebuilt from the log
  expect_exact(4);
  EXPECT_EQ(mas_live_memory_count(engine_->records), 4u);
}

TEST_F(WorkersTest, ExpiredMemoryStaysGoneAfterARestart) {
  const int64_t t = clock_->now_micros();
  const MemoryId expiring = store("expires tomorrow", 1);
  const MemoryId kept = store("stays forever", std::nullopt);
  clock_->set_micros(t + 2 * kDay);
  ASSERT_EQ(ttl_expiry_tick(*engine_), 1u);
  open();  // a restart: the log is replayed (and the tiers rebuilt from it)
  ASSERT_TRUE(record(kept).has_value());
  EXPECT_TRUE(is_live(*record(kept)));
  const std::optional<MemoryRecord> after = record(expiring);
  EXPECT_TRUE(!after.has_value() || !is_live(*after));
  EXPECT_FALSE(engine_->contents.lock()->contains(expiring));
  EXPECT_FALSE(engine_->episodic.lock()->contains(expiring));
  EXPECT_FALSE((*engine_->semantic.lock())->contains(expiring));
  // The replayed tombstone is not expired again: restarts do not grow the log.
  const auto forgets = [&] {
    size_t n = 0;
    for (const auto& [header, payload] : logged_records(*engine_)) {
      n += header.op == static_cast<uint32_t>(WalOp::kForget) && header.memory_id == expiring;
    }
    return n;
  };
  EXPECT_EQ(forgets(), 1u);
  EXPECT_EQ(ttl_expiry_tick(*engine_), 0u);
  open();
  EXPECT_EQ(ttl_expiry_tick(*engine_), 0u);
  EXPECT_EQ(forgets(), 1u);
}

TEST_F(WorkersTest, TimeToLiveSurvivesARestartAndStillExpires) {
  const int64_t t = clock_->now_micros();
  const MemoryId expiring = store("expires in three days", 3);
  open();  // restart before it is due
  ASSERT_TRUE(record(expiring).has_value());
  EXPECT_EQ(record(expiring)->ttl_days, std::optional<int64_t>(3));
  clock_->set_micros(t + 2 * kDay);
  EXPECT_EQ(ttl_expiry_tick(*engine_), 0u);
  clock_->set_micros(t + 4 * kDay);
  EXPECT_EQ(ttl_expiry_tick(*engine_), 1u);
  open();
  const std::optional<MemoryRecord> after = record(expiring);
  EXPECT_TRUE(!after.has_value() || !is_live(*after));
}

TEST_F(WorkersTest, ReviewBoostRaisesDueMemoriesToOneAndTheirFirstSemanticEntry) {
  const MemoryId almost = store("nearly certain memory", std::nullopt, false, 0.95f);
  const MemoryId full = store("certain memory", std::nullopt, false, 1.0f);
  const MemoryId later = store("not due memory", std::nullopt, false, 0.5f);
  const int64_t now = clock_->now_micros();
  {
    auto records = engine_->records.lock();
    records->at(almost).next_review_at = now;
    records->at(full).next_review_at = now;
    records->at(later).next_review_at = now + 1;
  }
  const float salience_before = [&] {
    auto semantic = engine_->semantic.lock();
    return (*semantic)->state().metadata[0].salience;
  }();
  ASSERT_TRUE((*engine_->semantic.lock())->state().ids[0] == almost);
  EXPECT_EQ(review_boost_tick(*engine_), 1u);
  EXPECT_EQ(record(almost)->importance, 1.0f);
  EXPECT_EQ(record(later)->importance, 0.5f);
  EXPECT_NEAR((*engine_->semantic.lock())->state().metadata[0].salience, std::min(salience_before + 0.1f, 1.0f), 1e-6);
  // At 1.0 it is no longer due.
  EXPECT_EQ(review_boost_tick(*engine_), 0u);
}

TEST_F(WorkersTest, PruneScoresCountTypeFiveEdges) {
  const MemoryId a = store("linked memory", std::nullopt);
  const MemoryId b = store("other memory", std::nullopt);
  {
    auto graph = engine_->graph.lock();
    ASSERT_TRUE((*graph)->add_edge(a, b, 5, 1.0f));
    ASSERT_TRUE((*graph)->add_edge(a, b, 5, 1.0f));
  }
  clock_->advance_micros(10 * kDay);
  prune_score_tick(*engine_);
  // Ten days old and never accessed: 0.2; two type-5 edges add 0.3.
  EXPECT_NEAR(record(a)->prune_score, 0.5f, 1e-5);
  EXPECT_NEAR(record(a)->retention, 0.5f, 1e-5);
  EXPECT_NEAR(record(b)->prune_score, 0.2f, 1e-5);
  EXPECT_NEAR(record(b)->retention, 0.8f, 1e-5);
}

TEST_F(WorkersTest, L1FlushAndCompactionTicksLeaveReadableStores) {
  store("flushed memory one", std::nullopt);
  store("flushed memory two", std::nullopt);
  const std::filesystem::path state = (*engine_->semantic.lock())->folder() / kSemanticStateFile;
  std::filesystem::remove(state);
  // Stores were logged since the last checkpoint: the flush checkpoints.
  l1_flush_tick(*engine_);
  EXPECT_TRUE(std::filesystem::exists(state));
  compaction_tick(*engine_);
  EXPECT_EQ(engine_->episodic.lock()->entry_count(), 2u);
  EXPECT_EQ((*engine_->semantic.lock())->size(), 2u);
}

// Without the log's replay at start a store's own files are what a start
// reads: the flush saves the episodic entry list when an entry changed, and
// a restart finds the entries.
TEST_F(WorkersTest, WithoutRecoveryFromTheLogTheFlushSavesTheChangedEntryList) {
  config_.recover_from_wal = false;
  open();
  const MemoryId a = store("kept by the entry list", std::nullopt);
  const MemoryId b = store("also kept by the entry list", std::nullopt);
  const std::filesystem::path idx = std::filesystem::path(engine_->config.episodic_path) / "episodic.idx";
  std::filesystem::remove(idx);
  l1_flush_tick(*engine_);
  ASSERT_TRUE(std::filesystem::exists(idx));
  EXPECT_FALSE(engine_->episodic.lock()->entries_unsaved());
  open();
  EXPECT_TRUE(engine_->episodic.lock()->contains(a));
  EXPECT_TRUE(engine_->episodic.lock()->contains(b));
}

TEST_F(WorkersTest, ConsolidationTickCheckpointsWhatThePassLogged) {
  const MemoryId id = store("important enough to keep", std::nullopt, false, 0.9f);
  (void)(*engine_->semantic.lock())->semantic_delete(id);
  const std::filesystem::path state = (*engine_->semantic.lock())->folder() / kSemanticStateFile;
  std::filesystem::remove(state);
  const ConsolidationReport report = consolidation_tick(*engine_);
  EXPECT_EQ(report.semantic_inserts, 1u);
  // The store was logged since the last checkpoint.
  EXPECT_TRUE(std::filesystem::exists(state));
}

// Without the log's replay a start reads the semantic state as saved, with
// nothing aligned to the maps: a pass that promotes a memory the tier lacked
// saves it even when nothing was logged.
TEST_F(WorkersTest, WithoutRecoveryFromTheLogAPromotionIsSavedThoughNothingWasLogged) {
  config_.recover_from_wal = false;
  open();
  const MemoryId id = store("important enough to keep", std::nullopt, false, 0.9f);
  // Saved without its semantic copy, then nothing logged.
  ASSERT_TRUE(*(*engine_->semantic.lock())->semantic_delete(id));
  ASSERT_TRUE(mas_checkpoint(*engine_));
  EXPECT_EQ(consolidation_tick(*engine_).semantic_inserts, 1u);
  open();
  EXPECT_TRUE((*engine_->semantic.lock())->contains(id));
}

// An idle engine writes nothing: once a checkpoint covers every logged
// change, the periodic flush, consolidation passes and the checkpoint
// worker's tick leave every file of the data folder as it was, also a day
// later. Searches move access times (the episodic entries', the records'),
// which is no reason to write a tier: the one file they change is the state
// database, which takes each recall's audit row (security.audit_logging).
// A store makes the next flush write again.
TEST_F(WorkersTest, AnIdleEngineWritesNothingUntilSomethingIsLogged) {
  // A store that grows rather than evicts (the checkpoint keeps its
  // snapshot), in a folder of its own: the fixture's store already evicts.
  const std::filesystem::path data = dir_.path() / "growing";
  config_ = small_config(data);
  config_.episodic_mmap_size_bytes = 1 << 20;
  open();
  auto one_hot = [](size_t i) {
    std::vector<float> v(kDim, 0.0f);
    v[i % kDim] = 1.0f;
    return v;
  };
  for (size_t i = 0; i < kDim; ++i) {
    MemoryInput in = input("idle memory " + std::to_string(i) + " of its own kind", one_hot(i));
    in.importance = 0.9f;
    ASSERT_TRUE(mas_store_allow_duplicates(*engine_, std::move(in)));
  }
  mas_wait_pending_writes(*engine_);
  ASSERT_TRUE(mas_checkpoint(*engine_));
  auto idle_ticks = [&] {
    l1_flush_tick(*engine_);
    (void)consolidation_tick(*engine_);
    ASSERT_TRUE(mas_checkpoint_if_logged(*engine_));
    l1_flush_tick(*engine_);
  };
  const FolderLook before = look_at_folder(data);
  idle_ticks();
  clock_->advance_micros(kDay);
  idle_ticks();
  EXPECT_EQ(changed_files(before, look_at_folder(data)), std::vector<std::string>{});

  // One hit each: no two memories recalled together, which a pass would
  // link in the graph.
  for (size_t i = 0; i < 2 * kDim; ++i) {
    RecallQuery q;
    q.text = "idle memory";
    q.embedding = one_hot(i);
    q.k = 1;
    ASSERT_TRUE(mas_recall(*engine_, std::move(q)));
  }
  mas_wait_pending_writes(*engine_);
  idle_ticks();
  for (const std::string& name : changed_files(before, look_at_folder(data))) {
    EXPECT_TRUE(name.starts_with("brain_state.db")) << name;
  }

  store("one more memory", std::nullopt);
  const FolderLook stored = look_at_folder(data);
  l1_flush_tick(*engine_);
  const std::vector<std::string> written = changed_files(stored, look_at_folder(data));
  for (const char* snapshot : {"episodic/episodic.snap.idx", "episodic/episodic.hnsw", "semantic/semantic_state.bin"}) {
    EXPECT_EQ(std::count(written.begin(), written.end(), snapshot), 1) << snapshot;
  }
}

TEST(IdempotencyPurge, DeletesRowsExpiredAtOrBeforeNow) {
  TempDir dir;
  const auto path = dir.path() / "idempotency.db";
  // A missing database is created empty; the statement then fails quietly.
  idempotency_purge_tick(path, 100);
  {
    auto db = SqliteDb::open(path, 1000);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TABLE idempotency (key TEXT PRIMARY KEY, expires_at INTEGER);"
                         "INSERT INTO idempotency VALUES ('a', 99), ('b', 100), ('c', 101);")
                    .ok());
  }
  idempotency_purge_tick(path, 100);
  auto db = SqliteDb::open(path, 1000);
  ASSERT_TRUE(db.ok());
  auto rows = SqliteStatement::prepare(*db, "SELECT key FROM idempotency ORDER BY key");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> keys;
  while (*rows->step()) keys.push_back(*rows->column_text(0));
  EXPECT_EQ(keys, std::vector<std::string>{"c"});
}

// Polls until `done` holds or two seconds pass.
template <class Done>
bool eventually(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST_F(WorkersTest, StartedWorkersExpireOnTheirPeriodAndStopCleanly) {
  const int64_t t = clock_->now_micros();
  const MemoryId expiring = store("expires soon", 1);
  clock_->set_micros(t + 2 * kDay);
  WorkerPeriods periods;
  periods.ttl_expiry = std::chrono::milliseconds(5);
  mas_start_workers(engine_, periods);
  {
    std::lock_guard<std::mutex> hold(engine_->worker_handles.mutex);
    EXPECT_EQ(engine_->worker_handles.list.size(), 11u);
  }
  EXPECT_TRUE(eventually([&] { return !record(expiring).has_value(); }));
  mas_stop_workers(*engine_);
  {
    std::lock_guard<std::mutex> hold(engine_->worker_handles.mutex);
    EXPECT_TRUE(engine_->worker_handles.list.empty());
  }
  // No worker keeps the engine alive once stopped.
  std::weak_ptr<MasEngine> weak = engine_;
  engine_.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(WorkersTest, ConsolidationWorkerWaitsItsPeriodAndRunsSoonAfterATrigger) {
  const MemoryId id = store("waiting for promotion", std::nullopt, false, 0.9f);
  (void)episodic_remove(*engine_->episodic.lock(), id);
  WorkerToken token;
  WorkerHandle worker =
      spawn_consolidation_worker(engine_, std::chrono::hours(1), token.get_token(), std::chrono::milliseconds(5));
  // No pass within the period.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(engine_->episodic.lock()->contains(id));
  // A notification shortens the next wait; the pass then promotes the memory.
  engine_->consolidation_trigger.notify();
  EXPECT_TRUE(eventually([&] { return engine_->episodic.lock()->contains(id); }));
  token.request_stop();
  worker.join();
}

}  // namespace
}  // namespace brain_core
