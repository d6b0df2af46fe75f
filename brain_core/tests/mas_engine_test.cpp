#include "core/text/json_text.hpp"
#include "mas/change/update.hpp"
#include "mas/engine.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <thread>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>

#include "child_process.hpp"
#include "config/config.hpp"
#include "config/normalize.hpp"
#include "core/log.hpp"
#include "database/memory_index.hpp"
#include "database/state_db.hpp"
#include "hot_buffer.hpp"
#include "log_capture.hpp"
#include "mas/change/forget.hpp"
#include "mas/checkpoint/checkpoint.hpp"
#include "mas/lifecycle.hpp"
#include "mas/probes.hpp"
#include "mas/record.hpp"
#include "mas/state/dedup.hpp"
#include "mas_startup_support.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"
#include "wal/wal_payload.hpp"
#include "wal/wal_reader.hpp"

namespace brain_core {
namespace {

// Holds every durable-write batch at its start until let go; lets go on
// every path, or the engine's end would wait for ever, and outlives the
// writer's last use of the hook. `elsewhere` sees the other test points.
class HeldWriter {
 public:
  explicit HeldWriter(MasEngine& engine, std::function<void(MasTestPoint, const MemoryId&)> elsewhere = {})
      : engine_(engine) {
    engine_.test_hook = [this, elsewhere = std::move(elsewhere)](MasTestPoint point, const MemoryId& id) {
      if (point != MasTestPoint::kPersistJob) {
        if (elsewhere) elsewhere(point, id);
        return;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    };
  }
  ~HeldWriter() {
    release();
    mas_wait_pending_writes(engine_);
    engine_.test_hook = nullptr;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Returns once the writer is held at the start of a batch.
  void wait_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return entered_ > 0; });
  }

 private:
  MasEngine& engine_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

// Stores queued while the writer is busy are written together once it is
// free, and each reaches every tier and the state database's index: a batch
// of one chunk, one of several, and one of several from a long backlog
// (whose state rows and archive copies are written beside the arena).
TEST(MasDurableWrites, StoresQueuedMeanwhileAreWrittenAsOneBatchToEveryTier) {
  struct Case {
    int burst;
    bool behind;
  };
  const int several = static_cast<int>(3 * kPersistTierChunk);
  for (const Case c : {Case{20, false}, Case{several, false}, Case{several, true}}) {
    const int burst = c.burst;
    SCOPED_TRACE(testing::Message() << burst << (c.behind ? " behind" : ""));
    TempDir dir;
    BrainConfig config = small_config(dir.path());
    config.episodic_mmap_size_bytes = 1 << 22;  // room for every memory of the burst
    auto engine = open_engine(config);
    // Behind: the burst is half the job bound.
    if (c.behind) engine->persist_backlog.max_jobs = 2 * static_cast<size_t>(burst);
    std::vector<MemoryId> ids;
    {
      HeldWriter held(*engine);
      MemoryInput first = input_for("the first of the burst", "ann");
      first.category = "burst";
      ids.push_back(mas_store_allow_duplicates(*engine, std::move(first)).value());
      held.wait_held();
      for (int i = 0; i < burst; ++i) {
        MemoryInput in = input_for("burst memory number " + std::to_string(i), "ann");
        in.category = "burst";
        in.link_recent = true;
        ids.push_back(mas_store_allow_duplicates(*engine, std::move(in)).value());
      }
      EXPECT_EQ(engine->pending_writes.load(), ids.size());
      EXPECT_EQ(engine->persist_backlog.queued.size(), ids.size() - 1);  // the first is being written
    }
    mas_wait_pending_writes(*engine);
    EXPECT_EQ(engine->persist_backlog.pending_jobs, 0u);
    EXPECT_EQ(engine->metrics.lock()->pending_writes, 0u);
    // Out of work, the writer saved the audit chain's head.
    EXPECT_EQ((*engine->archive.lock())->audit_unsaved_frames(), 0u);
    for (size_t i = 0; i < ids.size(); ++i) {
      const TierCopies c = tier_copies(*engine, ids[i]);
      EXPECT_TRUE(c.episodic && c.semantic && c.archive) << i << " " << c;
      if (i > 0) {
        EXPECT_TRUE(c.graph) << i;  // the linked ones
      }
    }
    auto rows = memory_ids_by_filter(brain_state_db(), std::string("burst"), std::nullopt);
    ASSERT_TRUE(rows.ok() && rows->has_value());
    EXPECT_EQ((*rows)->size(), ids.size());
  }
}

// The chunks a batch's threads claim one after another cover the batch in
// order, none larger than a whole chunk, and the last ones are small, so no
// thread is left inserting a whole chunk while the others have nothing.
TEST(MasDurableWrites, ClaimedChunksCoverTheBatchAndShrinkTowardsItsEnd) {
  for (const size_t threads : {size_t{1}, size_t{3}, size_t{7}}) {
    for (const size_t jobs : {size_t{1}, size_t{5}, size_t{64}, size_t{300}, size_t{2048}}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << jobs << " jobs");
      std::vector<size_t> claims;
      for (size_t left = jobs; left > 0; left -= claims.back()) {
        claims.push_back(persist_chunk_claim(left, threads));
        ASSERT_GT(claims.back(), 0u);
        ASSERT_LE(claims.back(), std::min(left, kPersistTierChunk));
      }
      EXPECT_EQ(persist_chunk_claim(0, threads), 0u);
      EXPECT_LE(claims.back(), kPersistTierChunk / 8);
      EXPECT_TRUE(std::is_sorted(claims.rbegin(), claims.rend())) << "a later claim is larger";
    }
  }
}

// With one core the scheduler has no worker thread at all: the durable
// writes must still run (before, they waited for a worker for ever, and so
// did every caller waiting for them).
TEST(MasDurableWrites, WritesRunWhenTheSchedulerHasNoWorkerThread) {
  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  TempDir dir;
  auto engine = open_engine(small_config(dir.path()));
  const MemoryId id = mas_store_allow_duplicates(*engine, input_for("stored on one core", "ann")).value();
  // A bound, not a timing: a write left behind would hang the test instead.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (engine->pending_writes.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(engine->pending_writes.load(), 0u);
  const TierCopies c = tier_copies(*engine, id);
  EXPECT_TRUE(c.episodic && c.semantic && c.archive) << c;
}

// Stores that reach the log at the same time share one group write, and
// each of them is back after a restart.
TEST(MasDurableWrites, StoresThatMeetAtTheLogShareOneWriteAndSurviveARestart) {
  TempDir dir;
  const BrainConfig config = small_config(dir.path());
  std::vector<MemoryId> ids(2);
  {
    auto engine = open_engine(config);
    std::mutex m;
    std::condition_variable met;
    int queued = 0, leaders = 0;
    engine->wal_groups.test_after_queue = [&] {
      std::lock_guard<std::mutex> hold(m);
      ++queued;
      met.notify_all();
    };
    engine->wal_groups.test_before_lead = [&] {
      std::unique_lock<std::mutex> hold(m);
      ++leaders;
      met.wait(hold, [&] { return queued >= 2; });
    };
    std::vector<std::thread> callers;
    for (int c = 0; c < 2; ++c) {
      callers.emplace_back([&, c] {
        const std::string text = c == 0 ? "the kettle whistles at dawn" : "a parcel waits at the post office";
        ids[c] = mas_store(*engine, input_for(text, "ann")).value();
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(leaders, 1);
    mas_wait_pending_writes(*engine);
  }
  auto again = open_engine(config);
  for (const MemoryId& id : ids) {
    EXPECT_EQ(again->records.lock()->count(id), 1u);
    const TierCopies c = tier_copies(*again, id);
    EXPECT_TRUE(c.episodic && c.semantic && c.archive) << c;
  }
}

// A store that finds the backlog full waits for room, holding no engine
// lock (recall and the maps stay usable), and is stored once a batch ends;
// the wait is counted in the metrics. No store is refused.
TEST(MasDurableWrites, AStoreWaitsForRoomWhenTheBacklogIsFull) {
  TempDir dir;
  auto engine = open_engine(small_config(dir.path()));
  engine->persist_backlog.max_jobs = 2;
  HeldWriter held(*engine);
  const MemoryId first = mas_store_allow_duplicates(*engine, input_for("first in line", "ann")).value();
  held.wait_held();
  ASSERT_TRUE(mas_store_allow_duplicates(*engine, input_for("second in line", "ann")));
  std::atomic<bool> stored{false};
  std::thread third([&] {
    EXPECT_TRUE(mas_store_allow_duplicates(*engine, input_for("third in line", "ann", {0, 1, 0, 0, 0, 0, 0, 0})));
    stored = true;
  });
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(engine->persist_backlog.mutex);
      if (engine->persist_backlog.waiting == 1) break;
    }
    std::this_thread::yield();
  }
  EXPECT_FALSE(stored.load());
  EXPECT_EQ(engine->records.lock()->size(), 2u);  // the maps are free meanwhile
  EXPECT_TRUE(engine->records.lock()->count(first));
  held.release();
  third.join();
  EXPECT_TRUE(stored.load());
  mas_wait_pending_writes(*engine);
  EXPECT_EQ(engine->records.lock()->size(), 3u);
  const MasMetricsSnapshot m = mas_metrics_snapshot(engine->metrics);
  EXPECT_EQ(m.backlog_waits, 1u);
  EXPECT_GE(m.backlog_peak, 2u);
  EXPECT_EQ(m.pending_writes, 0u);
}

// A background write that ends after a batch of stores lowers the pending
// writes the metrics show as well: they say 0 once nothing is pending.
TEST(MasDurableWrites, TheMetricsShowNoPendingWriteOnceABackgroundWriteEndsAfterABatch) {
  TempDir dir;
  auto engine = open_engine(small_config(dir.path()));
  mas_wait_pending_writes(*engine);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  queue_background_write(*engine, [open] { open.wait(); });
  ASSERT_TRUE(mas_store_allow_duplicates(*engine, input_for("stored beside a held write", "ann")));
  // The store's batch has ended once the held write is all that is pending.
  for (uint64_t v = engine->pending_writes.load(); v != 1; v = engine->pending_writes.load()) {
    engine->pending_writes.wait(v);
  }
  EXPECT_EQ(mas_metrics_snapshot(engine->metrics).pending_writes, 1u);
  gate.set_value();
  mas_wait_pending_writes(*engine);
  EXPECT_EQ(mas_metrics_snapshot(engine->metrics).pending_writes, 0u);
}

// A batch is written on as many threads as its arena is built for: the
// short backlog's arena and, once the backlog holds half its bound, the wide
// one. A gate holds each chunk of the batch at its graph inserts until that
// many threads have come, so the batch ends only once every thread of the
// arena took a chunk. When the writer ran as a task of the write arena, its
// batches got one thread fewer (3 of 4 and 6 of 7 on eight cores, one of two
// on two), and this batch never ended.
TEST(MasDurableWrites, ABatchRunsOnEveryThreadItsArenaIsBuiltFor) {
  struct Case {
    const char* name;
    bool wide;
  };
  for (const Case& c : {Case{"short backlog", false}, Case{"long backlog", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    BrainConfig config = small_config(dir.path());
    config.episodic_mmap_size_bytes = 1 << 24;
    auto engine = open_engine(config);
    // The arena's own figure, but no more threads than the process has (on
    // one core no worker joins the writer).
    tbb::task_arena& arena = c.wide ? engine->write_arena_wide : engine->write_arena;
    const size_t threads = static_cast<size_t>(
        std::min<size_t>(static_cast<size_t>(arena.max_concurrency()),
                         tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)));
    // Twice as many chunks as threads, so no thread waits for lack of one.
    const size_t stores = 2 * threads * kPersistTierChunk;
    if (!c.wide && stores > kPersistBatchJobs) GTEST_SKIP() << "more cores than one short batch has chunks for";
    // Wide: once the held batch is written, the stores make half the bound,
    // and one wide batch takes them all.
    if (c.wide) engine->persist_backlog.max_jobs = 2 * stores;
    std::mutex mutex;
    std::condition_variable cv;
    bool held = false, released = false;
    MemoryId first;  // the held batch's only memory
    std::set<std::thread::id> seen;
    engine->test_hook = [&](MasTestPoint point, const MemoryId& id) {
      std::unique_lock<std::mutex> lock(mutex);
      if (point == MasTestPoint::kPersistJob && !held) {
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
      } else if (point == MasTestPoint::kEpisodicIndexing && released && id != first) {
        seen.insert(std::this_thread::get_id());
        cv.notify_all();
        cv.wait(lock, [&] { return seen.size() >= threads; });
      }
    };
    const MemoryId held_id = mas_store_allow_duplicates(*engine, input_for("held at the start", "ann")).value();
    {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return held; });
      first = held_id;
    }
    for (size_t i = 0; i < stores; ++i) {
      ASSERT_TRUE(mas_store_allow_duplicates(*engine, input_for("queued store " + std::to_string(i), "ann")));
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    cv.notify_all();
    mas_wait_pending_writes(*engine);
    engine->test_hook = nullptr;
    EXPECT_EQ(seen.size(), threads);
  }
}

// Once the writes run behind, they stay on the wide arena until no more
// than one short batch is left: the batch after a wide one, from a backlog
// already under half its bound but above a short batch, is wide too. (Before,
// such a dip wrote one batch on half the threads and let a held training
// start beside the writes still behind.)
TEST(MasDurableWrites, WritesBehindStayWideUntilTheBacklogIsShort) {
  if (persist_write_concurrency() == persist_write_concurrency_wide()) {
    GTEST_SKIP() << "both arenas have the same threads here";
  }
  TempDir dir;
  BrainConfig config = small_config(dir.path());
  config.episodic_mmap_size_bytes = 1 << 24;
  auto engine = open_engine(config);
  // A wide batch takes half the bound (1,024); from 1,701 pending jobs it
  // leaves 677: under half the bound, above one short batch (512).
  engine->persist_backlog.max_jobs = 4 * kPersistBatchJobs;
  const size_t queued = 1700;
  std::mutex mutex;
  std::map<MemoryId, int> arena_of_chunk;  // a chunk's first memory -> its arena's threads
  std::vector<MemoryId> ids;
  {
    HeldWriter held(*engine, [&](MasTestPoint point, const MemoryId& id) {
      if (point != MasTestPoint::kEpisodicIndexing) return;
      std::lock_guard<std::mutex> lock(mutex);
      arena_of_chunk[id] = tbb::this_task_arena::max_concurrency();
    });
    (void)mas_store_allow_duplicates(*engine, input_for("held at the start", "ann")).value();
    held.wait_held();
    for (size_t i = 0; i < queued; ++i) {
      ids.push_back(
          mas_store_allow_duplicates(*engine, input_for("queued store " + std::to_string(i), "ann")).value());
    }
  }  // let go; every write is done once `held` has ended
  const size_t wide_batch = persist_wide_batch_jobs(engine->persist_backlog.max_jobs);
  size_t chunks_after = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto chunk = arena_of_chunk.find(ids[i]);
    if (chunk == arena_of_chunk.end()) continue;
    EXPECT_EQ(chunk->second, persist_write_concurrency_wide()) << "the chunk from job " << i;
    if (i >= wide_batch) ++chunks_after;
  }
  EXPECT_GT(chunks_after, 0u) << "no chunk of the batch after the first wide one";
}

TEST(MasEngine, InvalidConfigurationIsRefused) {
  TempDir dir;
  BrainConfig c = small_config(dir.path());
  c.embedding_dim = 0;
  auto engine = mas_new(c);
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error().rfind("invalid MAS config: ", 0), 0u) << engine.error();
}

TEST(MasEngine, StoredMemoryIsInMapsHotBufferAndComesBackAfterRestart) {
  TempDir dir;
  const BrainConfig c = small_config(dir.path());
  MemoryId id;
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    MemoryInput in = input_for("the garden gate squeaks", "alice", {1, 2, 3});
    in.tags = {"home"};
    in.category = "house";
    in.importance = 1.7f;
    in.valence = -3.0f;
    auto stored = mas_store(*engine, std::move(in));
    ASSERT_TRUE(stored.ok()) << stored.error();
    id = *stored;
    const MemoryRecord rec = engine->records.lock()->at(id);
    EXPECT_EQ(rec.tags, (std::vector<std::string>{"home", "user:alice", "category:house"}));
    EXPECT_EQ(rec.importance, 1.0f);
    EXPECT_EQ(rec.valence, -1.0f);
    EXPECT_EQ(engine->embeddings.lock()->at(id).size(), kDim);
    EXPECT_EQ(engine->contents.lock()->count(id), 1u);
    auto hot = hot_buffer_entries(*engine->hot_buffer.lock());
    ASSERT_EQ(hot.size(), 1u);
    EXPECT_EQ(hot[0].header.memory_id, id);
    EXPECT_EQ(engine->recent_ids.lock()->back(), id);
    mas_wait_pending_writes(*engine);  // a queued write holds the engine and its open stores
  }
  auto again = open_engine(c);
  ASSERT_TRUE(again);
  auto records = again->records.lock();
  ASSERT_EQ(records->size(), 1u);
  const MemoryRecord& rec = records->at(id);
  EXPECT_EQ(rec.user_id, "alice");
  EXPECT_EQ(rec.category, "house");
  EXPECT_EQ(rec.importance, 1.0f);
  records.unlock();
  const std::string text = "the garden gate squeaks";
  EXPECT_EQ(again->contents.lock()->at(id), Bytes(text.begin(), text.end()));
  EXPECT_EQ(again->embeddings.lock()->at(id).size(), kDim);
}

TEST(MasEngine, NearDuplicatesAndScope) {
  TempDir dir;
  auto engine = open_engine(small_config(dir.path()));
  ASSERT_TRUE(engine);
  auto a = mas_store(*engine, input_for("I like green tea in the morning", "a"));
  auto again = mas_store(*engine, input_for("I like green tea in the morning", "a"));
  ASSERT_TRUE(a && again);
  EXPECT_EQ(*a, *again);
  EXPECT_EQ(engine->records.lock()->at(*a).access_count, 1u);
  auto other_user = mas_store(*engine, input_for("I like green tea in the morning", "b"));
  ASSERT_TRUE(other_user);
  EXPECT_NE(*other_user, *a);
  auto kept = mas_store_allow_duplicates(*engine, input_for("I like green tea in the morning", "a"));
  ASSERT_TRUE(kept);
  EXPECT_NE(*kept, *a);
  EXPECT_EQ(engine->records.lock()->size(), 3u);
}

TEST(MasEngine, MemoryLimitCountsLiveMemories) {
  TempDir dir;
  BrainConfig c = small_config(dir.path());
  c.memory_limit = 2;
  auto engine = open_engine(c);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(mas_store(*engine, input("first one", {1, 0})));
  ASSERT_TRUE(mas_store(*engine, input("second one entirely", {0, 1})));
  auto third = mas_store(*engine, input("third one here", {1, 1}));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "MEMORY_LIMIT_EXCEEDED");
  EXPECT_EQ(engine->metrics.lock()->snapshot().errors_total, 1u);
  EXPECT_EQ(engine->metrics.lock()->snapshot().total_stores, 2u);
  // A superseded memory no longer counts.
  {
    auto records = engine->records.lock();
    add_record_flags(*records, records->begin()->first, kFlagSuperseded);
  }
  EXPECT_TRUE(mas_store(*engine, input("third one here", {1, 1})));
}

TEST(MasEngine, NewFactSupersedesOlderOneOfTheSameCategory) {
  struct Case {
    const char* category;
    bool superseded;
  };
  const Case cases[] = {{"personal/location", true}, {"Personal/Location", false}, {"work", true}};
  for (const Case& k : cases) {
    TempDir dir;
    auto engine = open_engine(small_config(dir.path()));
    ASSERT_TRUE(engine);
    MemoryInput old_in = input_for("My home address is in Paris", "u", {1, 0, 0});
    old_in.category = k.category;
    MemoryInput new_in = input_for("My home address is in Berlin", "u", {0, 1, 0});
    new_in.category = k.category;
    new_in.created_at = 5;  // earlier than the old one: updated_at is still the store's time
    auto old_id = mas_store(*engine, std::move(old_in));
    auto new_id = mas_store(*engine, std::move(new_in));
    ASSERT_TRUE(old_id && new_id);
    ASSERT_NE(*old_id, *new_id);
    const MemoryRecord old_rec = engine->records.lock()->at(*old_id);
    EXPECT_EQ(is_superseded(old_rec), k.superseded) << k.category;
    if (k.superseded) {
      EXPECT_EQ(old_rec.superseded_by, *new_id);
      EXPECT_GT(old_rec.updated_at, 5);
    }
    EXPECT_TRUE(is_live(engine->records.lock()->at(*new_id)));
  }
}

TEST(MasEngine, NamedRelationFindsTheNewestNamingMemoryOfTheUser) {
  TempDir dir;
  auto engine = open_engine(small_config(dir.path()));
  ASSERT_TRUE(engine);
  auto rex = mas_store(*engine, input_for("My dog named Rex", "u", {1, 0}));
  MemoryInput bo_in = input_for("my dog called Bo", "u", {0, 1});
  bo_in.created_at = engine->clock->now_micros() + 1'000'000;
  auto bo = mas_store(*engine, std::move(bo_in));
  auto stranger = mas_store(*engine, input_for("my dog named Zed", "v", {1, 1}));
  ASSERT_TRUE(rex && bo && stranger);
  auto found = find_named_relation(engine->records, engine->contents, "Dog", "u");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "Bo");
  EXPECT_EQ(found->second, *bo);
  EXPECT_FALSE(find_named_relation(engine->records, engine->contents, "cat", "u"));
  EXPECT_FALSE(find_named_relation(engine->records, engine->contents, "dog", "w"));
}

TEST(MasEngine, RecentIdsKeepTheLastFifty) {
  TempDir dir;
  auto engine = open_engine(small_config(dir.path()));
  ASSERT_TRUE(engine);
  std::vector<MemoryId> ids;
  for (int i = 0; i < 60; ++i) {
    auto id = mas_store_allow_duplicates(*engine, input("memory number " + std::to_string(i)));
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  auto recent = engine->recent_ids.lock();
  EXPECT_EQ(std::vector<MemoryId>(recent->begin(), recent->end()), std::vector<MemoryId>(ids.begin() + 10, ids.end()));
}

TEST(MasEngine, DurableWritesReachEveryTierAndLinkTheNamedRelation) {
  TempDir dir;
  auto engine = open_engine(small_config(dir.path()));
  ASSERT_TRUE(engine);
  auto rex = mas_store(*engine, input_for("My dog named Rex", "u", {1, 0}));
  auto ill = mas_store(*engine, input_for("my dog is ill today", "u", {0, 1}));
  ASSERT_TRUE(rex && ill);
  mas_wait_pending_writes(*engine);
  const MasMetricsSnapshot m = engine->metrics.lock()->snapshot();
  EXPECT_EQ(m.layer_access_counts[kTierHotBuffer], 2u);
  EXPECT_EQ(m.layer_access_counts[kTierEpisodic], 2u);
  EXPECT_EQ(m.layer_access_counts[kTierGraph], 1u);  // only the store with a related memory touches the graph
  EXPECT_EQ(m.layer_access_counts[kTierArchive], 2u);
  EXPECT_EQ(engine->episodic.lock()->entry_count(), 2u);
  EXPECT_EQ((*engine->semantic.lock())->size(), 2u);
  auto archived = (*engine->archive.lock())->archive_read(*ill);
  ASSERT_TRUE(archived && *archived);
  EXPECT_EQ((*archived)->content, "my dog is ill today");
  auto edges = (*engine->graph.lock())->get_edges(*ill);
  ASSERT_TRUE(edges);
  ASSERT_EQ(edges->size(), 1u);
  EXPECT_EQ((*edges)[0].target, *rex);
  auto back = (*engine->graph.lock())->get_edges(*rex);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].target, *ill);
}

TEST(MasEngine, PersonalDataIsStrippedFromTiersAndSealedInTheArchive) {
  TempDir dir;
  BrainConfig c = small_config(dir.path());
  c.archive_passphrase = "correct horse";
  c.pii_strip_l0 = true;
  auto engine = open_engine(c);
  ASSERT_TRUE(engine);
  MemoryInput in = input_for("my card number is 4111", "u");
  in.tags = {"pii:card"};
  in.link_recent = true;
  auto id = mas_store(*engine, std::move(in));
  ASSERT_TRUE(id);
  mas_wait_pending_writes(*engine);
  auto hot = hot_buffer_entries(*engine->hot_buffer.lock());
  ASSERT_EQ(hot.size(), 1u);
  EXPECT_TRUE(hot[0].content.empty());
  EXPECT_EQ(engine->contents.lock()->at(*id).size(), 22u);
  EXPECT_EQ((*engine->semantic.lock())->state().metadata.at(0).payload_len, 0u);
  auto edges = (*engine->graph.lock())->get_edges(*id);
  EXPECT_TRUE(!edges || edges->empty());
  auto archived = (*engine->archive.lock())->archive_read(*id);
  ASSERT_TRUE(archived && *archived);
  EXPECT_TRUE((*archived)->metadata.pii);
  EXPECT_EQ((*archived)->content, "my card number is 4111");
}

// Whether a file under `folder` holds `needle` in the clear.
bool folder_holds(const std::filesystem::path& folder, std::string_view needle) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(MasEngine, RestartRebuildKeepsPersonalDataStrippedAndTheArchive) {
  TempDir dir;
  BrainConfig c = small_config(dir.path());
  c.archive_passphrase = "correct horse";
  MemoryId secret, plain;
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    MemoryInput in = input_for("my passport number is X123", "u", {1, 0});
    in.tags = {"pii"};
    auto a = mas_store(*engine, std::move(in));
    auto b = mas_store(*engine, input_for("the sky was clear", "u", {0, 1}));
    ASSERT_TRUE(a && b);
    secret = *a;
    plain = *b;
    mas_wait_pending_writes(*engine);
  }
  auto engine = open_engine(c);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->records.lock()->size(), 2u);
  {
    auto semantic = engine->semantic.lock();
    const SemanticPersist& state = (*semantic)->state();
    ASSERT_EQ(state.ids.size(), 2u);
    for (size_t i = 0; i < state.ids.size(); ++i) {
      EXPECT_EQ(state.metadata[i].payload_len, state.ids[i] == secret ? 0u : 17u);
    }
  }
  EXPECT_EQ(engine->episodic.lock()->entry_count(), 2u);
  auto archived = (*engine->archive.lock())->archive_read(secret);
  ASSERT_TRUE(archived && *archived);
  EXPECT_TRUE((*archived)->metadata.pii);
  EXPECT_EQ((*archived)->content, "my passport number is X123");
  // An archive that lacks the memory gets it back sealed from the log at a
  // start that replays the whole log (a snapshot start checks only the
  // memories logged after the snapshots, which cover the archive before).
  ASSERT_TRUE((*engine->archive.lock())->archive_delete(secret));
  ASSERT_TRUE(mas_forget_snapshots(*engine));
  engine.reset();
  engine = open_engine(c);
  ASSERT_TRUE(engine);
  archived = (*engine->archive.lock())->archive_read(secret);
  ASSERT_TRUE(archived && *archived);
  EXPECT_TRUE((*archived)->metadata.pii);
  {
    auto episodic = engine->episodic.lock();
    ASSERT_TRUE(save_episodic_index(*episodic));
  }
  ASSERT_TRUE((*engine->semantic.lock())->semantic_save_state());
  engine.reset();
  // No file of the tiers or the archive holds the text in the clear.
  for (const char* folder : {"archive", "semantic", "episodic"}) {
    EXPECT_FALSE(folder_holds(dir.path() / folder, "passport number")) << folder;
  }
  EXPECT_TRUE(folder_holds(dir.path() / "semantic", "the sky was clear"));  // the scan does see plain text
}

void append(MasEngine& engine, WalOp op, const MemoryId& id, std::string text, std::vector<float> emb,
            std::vector<std::string> tags) {
  MemoryRecord rec;
  rec.created_at = rec.updated_at = 100;
  rec.importance = 0.25f;
  MasWalPayloadV2 payload;
  payload.op = static_cast<uint32_t>(op);
  payload.content = Bytes(text.begin(), text.end());
  payload.embedding = std::move(emb);
  payload.tags = std::move(tags);
  auto log = engine.wal.lock();
  ASSERT_TRUE(wal_append(**log, wal_header_of(rec, id, op), encode_mas_wal_payload(payload)));
}

TEST(MasEngine, FrontReplayAppliesStoresForgetsAndTombstones) {
  TempDir dir;
  const BrainConfig c = small_config(dir.path());
  const MemoryId kept = MemoryId::random_v4(), revived = MemoryId::random_v4(), unknown = MemoryId::random_v4(),
                 bare = MemoryId::random_v4();
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    append(*engine, WalOp::kStore, kept, "kept memory", {1, 2}, {"user:ann", "category:x", "user:bob"});
    append(*engine, WalOp::kStore, revived, "first text", {1}, {});
    append(*engine, WalOp::kForget, revived, "", {}, {});
    append(*engine, WalOp::kStore, revived, "second text", {3}, {"user:cy"});
    append(*engine, WalOp::kForget, unknown, "", {}, {});
    append(*engine, WalOp::kStore, bare, "no embedding", {}, {});
    append(*engine, WalOp::kAssociate, kept, "", {}, {});
  }
  auto engine = open_engine(c);
  ASSERT_TRUE(engine);
  auto records = engine->records.lock();
  ASSERT_EQ(records->size(), 4u);
  EXPECT_EQ(records->at(kept).user_id, "ann");
  EXPECT_EQ(records->at(kept).category, "x");
  EXPECT_EQ(records->at(kept).importance, 0.25f);
  EXPECT_TRUE(is_live(records->at(revived)));
  EXPECT_EQ(records->at(revived).user_id, "cy");
  EXPECT_TRUE(is_tombstone(records->at(unknown)));
  EXPECT_TRUE(records->at(unknown).tags.empty());
  records.unlock();
  auto embeddings = engine->embeddings.lock();
  EXPECT_EQ(embeddings->at(kept), (std::vector<float>{1, 2}));  // as logged, not fitted
  EXPECT_EQ(embeddings->at(revived), (std::vector<float>{3}));
  EXPECT_EQ(embeddings->count(bare), 0u);
  embeddings.unlock();
  EXPECT_EQ(engine->contents.lock()->count(unknown), 0u);
  EXPECT_EQ(engine->contents.lock()->count(bare), 1u);
}

void associate(MasEngine& engine, const MemoryId& from, const MemoryId& to, uint8_t type_byte, float strength) {
  MemoryRecord rec;
  MasWalPayloadV2 payload;
  payload.op = static_cast<uint32_t>(WalOp::kAssociate);
  payload.from_id = from;
  payload.to_id = to;
  payload.edge_type = type_byte;
  payload.strength = strength;
  auto log = engine.wal.lock();
  ASSERT_TRUE(wal_append(**log, wal_header_of(rec, from, WalOp::kAssociate), encode_mas_wal_payload(payload)));
}

// The ids of every record of the log, in order.
std::vector<MemoryId> logged_ids(MasEngine& engine) {
  std::vector<MemoryId> ids;
  auto log = engine.wal.lock();
  EXPECT_TRUE(wal_walk(**log, WalWalk::kEveryRecord, [&](const WalRecordView& r) { ids.push_back(r.header.memory_id); }));
  return ids;
}

std::optional<GraphEdge> edge(MasEngine& engine, const MemoryId& from, const MemoryId& to) {
  auto edges = (*engine.graph.lock())->get_edges(from);
  if (!edges) return std::nullopt;
  for (const GraphEdge& e : *edges) {
    if (e.target == to) return e;
  }
  return std::nullopt;
}

TEST(MasEngine, StoreReturnsWithTheMemoryInMapsHotBufferAndLogAndTheWritesReachEveryTier) {
  TempDir dir;
  auto engine = open_engine(small_config(dir.path()));
  ASSERT_TRUE(engine);
  MemoryInput in = input_for("the lighthouse keeper waved", "u", {0, 1});
  in.category = "sea";
  in.session_id = "s1";
  auto id = mas_store(*engine, std::move(in));
  ASSERT_TRUE(id);
  // At once, whatever the durable writes are doing.
  EXPECT_EQ(engine->records.lock()->count(*id), 1u);
  EXPECT_EQ(engine->contents.lock()->count(*id), 1u);
  EXPECT_EQ(engine->embeddings.lock()->count(*id), 1u);
  auto hot = hot_buffer_entries(*engine->hot_buffer.lock());
  ASSERT_EQ(hot.size(), 1u);
  EXPECT_EQ(hot[0].header.memory_id, *id);
  EXPECT_EQ(hot[0].header.op, static_cast<uint32_t>(WalOp::kStore));
  EXPECT_EQ(logged_ids(*engine), std::vector<MemoryId>{*id});

  mas_wait_pending_writes(*engine);
  auto rows = memory_ids_by_filter(brain_state_db(), std::string("sea"), std::string("s1"));
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows->has_value());
  EXPECT_EQ(**rows, MemoryIdSet{*id});
  EXPECT_EQ(mas_episodic_count(engine->episodic), 1u);
  EXPECT_EQ(mas_semantic_count(engine->semantic), 1u);
  auto archived = (*engine->archive.lock())->archive_contains(*id);
  ASSERT_TRUE(archived);
  EXPECT_TRUE(*archived);
  EXPECT_EQ(engine->pending_writes.load(), 0u);
}

TEST(MasEngine, IdempotencyKeyRepeatsTheFirstStoreOfTheSameUserOnly) {
  TempDir dir;
  auto engine = open_engine(small_config(dir.path()));
  ASSERT_TRUE(engine);
  auto keyed = [](std::string text, std::string user, std::vector<float> emb) {
    MemoryInput in = input_for(std::move(text), std::move(user), std::move(emb));
    in.idempotency_key = "order-17";
    return in;
  };
  auto first = mas_store(*engine, keyed("paid the plumber", "alice", {1, 0}));
  ASSERT_TRUE(first);
  const size_t logged = logged_ids(*engine).size();
  auto again = mas_store(*engine, keyed("something else entirely", "alice", {0, 1}));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(engine->records.lock()->size(), 1u);
  EXPECT_EQ(logged_ids(*engine).size(), logged);
  EXPECT_EQ(engine->metrics.lock()->snapshot().total_stores, 1u);
  // Another user's key is a miss, and the first user's row stays.
  auto bob = mas_store(*engine, keyed("bob paid the plumber", "bob", {0, 0, 1}));
  ASSERT_TRUE(bob);
  EXPECT_NE(*bob, *first);
  auto alice = mas_store(*engine, keyed("a third text", "alice", {0, 0, 0, 1}));
  ASSERT_TRUE(alice);
  EXPECT_EQ(*alice, *first);
  EXPECT_EQ(engine->records.lock()->size(), 2u);
  mas_wait_pending_writes(*engine);
  // The key is remembered across a restart.
  engine.reset();
  auto reopened = open_engine(small_config(dir.path()));
  ASSERT_TRUE(reopened);
  auto after = mas_store(*reopened, keyed("yet another", "alice", {1, 1}));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *first);
}

TEST(MasEngine, MemoryLimitLeavesRoomOnceAMemoryIsNoLongerLive) {
  TempDir dir;
  BrainConfig c = small_config(dir.path());
  c.memory_limit = 2;
  auto engine = open_engine(c);
  ASSERT_TRUE(engine);
  auto a = mas_store(*engine, input("first one", {1, 0}));
  ASSERT_TRUE(a);
  ASSERT_TRUE(mas_store(*engine, input("second one entirely", {0, 1})));
  add_record_flags(*engine->records.lock(), *a, kFlagDeleted);
  EXPECT_TRUE(mas_store(*engine, input("third one here", {1, 1})));
  auto refused = mas_store(*engine, input("fourth one now", {1, 1, 1}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "MEMORY_LIMIT_EXCEEDED");
  EXPECT_EQ(engine->metrics.lock()->snapshot().error_counts.at("MEMORY_LIMIT_EXCEEDED|/memory"), 1u);
}

TEST(MasEngine, RestartComesBackWithLiveMemoriesTombstonesSupersededFactsAndLinks) {
  TempDir dir;
  const BrainConfig c = small_config(dir.path());
  MemoryId rex, ill, paris, berlin, a, b, gone;
  std::map<MemoryId, MemoryRecord> before;
  std::map<MemoryId, Bytes> texts;
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    auto store = [&](MemoryInput in) {
      auto id = mas_store(*engine, std::move(in));
      EXPECT_TRUE(id);
      return id ? *id : MemoryId{};
    };
    auto unit = [](size_t i) {
      std::vector<float> v(kDim, 0.0f);
      v[i] = 1.0f;
      return v;
    };
    rex = store(input_for("My dog named Rex", "u", unit(0)));
    ill = store(input_for("my dog is ill today", "u", unit(1)));
    MemoryInput p = input_for("My home address is in Paris", "u", unit(2));
    p.category = "personal/location";
    paris = store(std::move(p));
    MemoryInput q = input_for("My home address is in Berlin", "u", unit(3));
    q.category = "personal/location";
    berlin = store(std::move(q));
    a = store(input("apples are red", unit(4)));
    b = store(input("bananas are yellow", unit(5)));
    gone = store(input("this one is forgotten", unit(6)));
    append(*engine, WalOp::kForget, gone, "", {}, {});
    associate(*engine, a, b, 3, 1.7f);
    mas_wait_pending_writes(*engine);
    EXPECT_TRUE(is_superseded(engine->records.lock()->at(paris)));
    auto records = engine->records.lock();
    for (const auto& [id, rec] : *records) before[id] = rec;
    records.unlock();
    for (const auto& [id, text] : *engine->contents.lock()) texts[id] = text;
  }
  auto engine = open_engine(c);
  ASSERT_TRUE(engine);
  {
    auto records = engine->records.lock();
    ASSERT_EQ(records->size(), 7u);
    for (const MemoryId& id : {rex, ill, berlin, a, b}) {
      const MemoryRecord& rec = records->at(id);
      EXPECT_TRUE(is_live(rec));
      EXPECT_EQ(rec.tags, before[id].tags);
      EXPECT_EQ(rec.user_id, before[id].user_id);
      EXPECT_EQ(rec.importance, before[id].importance);
      EXPECT_EQ(rec.created_at, before[id].created_at);
    }
    EXPECT_TRUE(is_superseded(records->at(paris)));
    EXPECT_TRUE(is_tombstone(records->at(gone)));
    EXPECT_EQ(records->live_count(), 5u);
  }
  {
    auto contents = engine->contents.lock();
    for (const MemoryId& id : {rex, ill, paris, berlin, a, b}) EXPECT_EQ(contents->at(id), texts[id]);
    EXPECT_EQ(contents->count(gone), 0u);
  }
  EXPECT_EQ(engine->embeddings.lock()->count(gone), 0u);
  // The tiers were rebuilt from the log: the forgotten memory is in none.
  EXPECT_EQ(mas_episodic_count(engine->episodic), 6u);
  EXPECT_EQ(mas_semantic_count(engine->semantic), 6u);
  auto archived = (*engine->archive.lock())->archive_contains(gone);
  ASSERT_TRUE(archived);
  EXPECT_FALSE(*archived);
  // The related-memory link of the store, and the logged association.
  for (auto [from, to] : {std::pair{ill, rex}, std::pair{rex, ill}}) {
    auto e = edge(*engine, from, to);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->edge_type, kRelatedMemoryEdge);
    EXPECT_FLOAT_EQ(e->strength, kRelatedMemoryStrength);
  }
  for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    auto e = edge(*engine, from, to);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->edge_type, 2);
    EXPECT_FLOAT_EQ(e->strength, 1.0f);
  }
}

TEST(MasEngine, RestartKeepsTheArchiveAndItsAuditChainAndAddsOnlyWhatItLacks) {
  TempDir dir;
  const BrainConfig c = small_config(dir.path());
  MemoryId kept, dropped;
  Digest32 head;
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    auto x = mas_store(*engine, input("kept in the archive", {1, 0}));
    MemoryInput early = input("dropped from the archive", {0, 1});
    early.created_at = 1000;
    auto y = mas_store(*engine, std::move(early));
    ASSERT_TRUE(x && y);
    kept = *x;
    dropped = *y;
    // Its last log record (superseded by an update) is younger than its creation.
    auto changes = json_parse(R"({"tags": ["newer"]})");
    ASSERT_TRUE(changes && mas_update(*engine, dropped, *changes));
    mas_wait_pending_writes(*engine);
    head = (*engine->archive.lock())->chain_head();
  }
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    auto archive = engine->archive.lock();
    EXPECT_EQ((*archive)->chain_head(), head);  // no reset, no READ, no store again
    ASSERT_TRUE((*archive)->archive_delete(dropped));
    head = (*archive)->chain_head();
    // A start that replays the whole log: a snapshot start checks the
    // archive only for the memories logged after its snapshots.
    ASSERT_TRUE(mas_forget_snapshots(*engine));
  }
  auto engine = open_engine(c);
  ASSERT_TRUE(engine);
  const int64_t last_change = engine->records.lock()->at(dropped).updated_at;
  auto archive = engine->archive.lock();
  EXPECT_NE((*archive)->chain_head(), head);  // the lacking memory was archived again
  auto back = (*archive)->archive_read(dropped);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->content, "dropped from the archive");
  // Archived with the time of the version's last change, its creation kept beside it.
  EXPECT_EQ((*back)->timestamp, last_change);
  EXPECT_NE((*back)->timestamp, 1000);
  EXPECT_EQ((*back)->metadata.created_at, 1000);
  auto still = (*archive)->archive_contains(kept);
  ASSERT_TRUE(still);
  EXPECT_TRUE(*still);
}

TEST(MasEngine, RebuildRefusesALogThatNoLongerOpensBeforeResettingAnyTier) {
  TempDir dir;
  BrainConfig c = small_config(dir.path());
  c.wal_encrypt_at_rest = true;
  c.wal_key = "the first log key";
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(mas_store(*engine, input("sealed one", {1, 0})));
    ASSERT_TRUE(mas_store(*engine, input("sealed two", {0, 1})));
    mas_wait_pending_writes(*engine);
    // What the periodic flush would save.
    auto episodic = engine->episodic.lock();
    ASSERT_TRUE(save_episodic_index(*episodic));
    ASSERT_TRUE(save_episodic_vector_index(*episodic));
    episodic.unlock();
    ASSERT_TRUE((*engine->semantic.lock())->semantic_save_state());
  }
  c.wal_key = "another key";
  std::shared_ptr<MasEngine> engine;
  {
    LogCapture logs(module_logger("brain_core::mas"));
    engine = open_engine(c);
    ASSERT_TRUE(engine);
    const auto events = logs.records();
    auto warned = [&](std::string_view prefix) {
      return std::any_of(events.begin(), events.end(), [&](const CapturedLog& e) {
        return e.level == spdlog::level::warn && e.message.starts_with(prefix);
      });
    };
    EXPECT_TRUE(warned("MAS WAL replay failed: "));
    EXPECT_TRUE(warned("MAS WAL recovery failed: wal replay failed: "));
  }
  EXPECT_TRUE(engine->records.lock()->empty());
  EXPECT_EQ(mas_episodic_count(engine->episodic), 2u);
  EXPECT_EQ(mas_semantic_count(engine->semantic), 2u);
  auto rebuilt = mas_rebuild_from_wal(*engine);
  ASSERT_FALSE(rebuilt);
  EXPECT_TRUE(rebuilt.error().starts_with("wal replay failed: ")) << rebuilt.error();
  EXPECT_EQ(mas_episodic_count(engine->episodic), 2u);
}

TEST(MasEngine, ReplayAndRebuildReadEveryLogSegment) {
  TempDir dir;
  BrainConfig c = small_config(dir.path());
  c.wal_max_bytes = 1 << 20;
  std::vector<MemoryId> ids;
  std::filesystem::path live_path;
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    live_path = engine->config.wal_path;
    // Each record carries a large text, so the log rotates a few times.
    for (int i = 0; i < 12; ++i) {
      auto id = mas_store_allow_duplicates(
          *engine, input(std::to_string(i) + std::string(300000, 'a' + i), {float(i), 1}));
      ASSERT_TRUE(id);
      ids.push_back(*id);
    }
    mas_wait_pending_writes(*engine);
  }
  size_t segments = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    segments += entry.path().filename().string().find("walold") != std::string::npos;
  }
  EXPECT_GE(segments, 2u);
  // The twelfth record made the log rotate: the live file is empty and the
  // rebuild still runs over the segments.
  EXPECT_EQ(std::filesystem::file_size(live_path), 0u);
  auto engine = open_engine(c);
  ASSERT_TRUE(engine);
  auto records = engine->records.lock();
  for (const MemoryId& id : ids) EXPECT_EQ(records->count(id), 1u);
  records.unlock();
  // (The texts are too long for an episodic slot; the semantic store takes them.)
  EXPECT_EQ(mas_semantic_count(engine->semantic), ids.size());
}

TEST(MasEngine, ProbesOfTheLogTheSemanticStoreAndTheDatabase) {
  TempDir dir;
  const BrainConfig c = small_config(dir.path());
  auto engine = open_engine(c);
  ASSERT_TRUE(engine);
  EXPECT_EQ(mas_wal_size(engine->wal), 0u);
  ASSERT_TRUE(mas_store(*engine, input("probe me", {1, 0})));
  mas_wait_pending_writes(*engine);
  const uint64_t size = mas_wal_size(engine->wal);
  EXPECT_GT(size, 0u);
  EXPECT_TRUE(mas_wal_check(engine->wal));
  // A torn tail (zero bytes, as a file system leaves a file extended but
  // never written) fails the check, which anyone may run over HTTP, and is
  // left as it is, the next check included: only start-up repairs the log.
  {
    std::ofstream tail(engine->config.wal_path, std::ios::binary | std::ios::app);
    tail << std::string(40, '\0');
  }
  EXPECT_EQ(mas_wal_size(engine->wal), size + 40);
  EXPECT_FALSE(mas_wal_check(engine->wal));
  EXPECT_FALSE(mas_wal_check(engine->wal));
  EXPECT_EQ(mas_wal_size(engine->wal), size + 40);
  EXPECT_TRUE(mas_semantic_ready(engine->semantic, kDim));
  EXPECT_EQ(mas_semantic_count(engine->semantic), 1u);
  EXPECT_TRUE(mas_compact_semantic(engine->semantic, engine->metrics));
  EXPECT_EQ(engine->metrics.lock()->snapshot().compaction_reclaimed, 1u);
  EXPECT_EQ(mas_semantic_count(engine->semantic), 1u);
  EXPECT_TRUE(mas_db_health(brain_state_db()));
  BrainStateDb never_opened;
  const Status unhealthy = mas_db_health(never_opened);
  ASSERT_FALSE(unhealthy);
  EXPECT_EQ(unhealthy.error(), "database pool not initialized");
  // A probe of another dimension than the store's is refused.
  const Status other_dimension = mas_semantic_ready(engine->semantic, kDim + 1);
  ASSERT_FALSE(other_dimension);
  EXPECT_EQ(other_dimension.error(), "embedding dim mismatch: expected " + std::to_string(kDim));
}

// Every append fails, as on a full disk.
class FullDisk : public WalFileLayer {
 public:
  Status append(File&, std::span<const struct iovec>) override { return fail("no space left on device"); }
};

TEST(MasEngine, FailedLogAppendLeavesNoTraceAndTheKeyUnrecorded) {
  TempDir dir;
  auto engine = open_engine(small_config(dir.path()));
  ASSERT_TRUE(engine);
  const std::filesystem::path log_path = engine->config.wal_path;
  auto swap_log = [&](std::shared_ptr<WalFileLayer> files) {
    WalOptions options;
    options.files = std::move(files);
    auto log = engine->wal.lock();
    log->reset();  // the live file is closed before it is opened again
    auto reopened = wal_open(log_path, std::move(options));
    ASSERT_TRUE(reopened);
    *log = std::move(*reopened);
  };
  swap_log(std::make_shared<FullDisk>());
  MemoryInput in = input_for("never stored", "u");
  in.idempotency_key = "k";
  in.category = "work";
  auto refused = mas_store(*engine, in);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("wal append failed: ")) << refused.error();
  EXPECT_TRUE(engine->records.lock()->empty());
  EXPECT_TRUE(engine->contents.lock()->empty());
  EXPECT_EQ(mas_hot_buffer_len(engine->hot_buffer), 0u);
  EXPECT_TRUE(engine->recent_ids.lock()->empty());
  EXPECT_EQ(engine->metrics.lock()->snapshot().total_stores, 0u);
  EXPECT_EQ(engine->pending_writes.load(), 0u);
  EXPECT_FALSE(idempotency_lookup(engine->idempotency, "k"));
  swap_log(std::make_shared<WalFileLayer>());
  auto stored = mas_store(*engine, in);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(engine->records.lock()->size(), 1u);
}

// Stores from several threads at once, with superseding and relation lookups
// on the way: no lock-order abort in debug builds, no lost memory, and the
// maintained live count equal to a walk.
TEST(MasEngine, ConcurrentStoresKeepTheMapsAndTheLiveCountExact) {
  TempDir dir;
  auto engine = open_engine(small_config(dir.path()));
  ASSERT_TRUE(engine);
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::thread> threads;
  std::atomic<int> stored{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::vector<float> emb(kDim, 0.0f);
        emb[(t + i) % kDim] = 1.0f;
        emb[t % kDim] += 0.5f;
        MemoryInput in = input_for("my dog named Rex" + std::to_string(t) + " lives in city " + std::to_string(i),
                                   "user" + std::to_string(t % 2), emb);
        in.category = i % 3 == 0 ? "personal/location" : "notes";
        if (mas_store_allow_duplicates(*engine, in) && mas_store(*engine, input_for("my dog is ill", "user0", emb))) {
          stored.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(stored.load(), kThreads * kEach);
  mas_wait_pending_writes(*engine);
  auto records = engine->records.lock();
  EXPECT_EQ(records->live_count(), live_record_count(*records));
  EXPECT_EQ(records->size(), engine->contents.lock()->size());
}

// The child opens an engine on the folder (replaying what the earlier rounds
// left; the tiers' rebuild is left to the parent's final engine, it costs
// most of a start), stores memories and acknowledges "<id> <text>" once each
// store has returned.
// ---- start-up over a log: all cores against one (mas_startup_support.hpp) ----

class MasStartup : public ::testing::TestWithParam<bool> {};

TEST_P(MasStartup, AllCoresGiveTheMapsAndTiersOfOneThreadAndOfTheRecordByRecordRebuild) {
  TempDir dir;
  BrainConfig c = small_config(dir.path());
  c.episodic_mmap_size_bytes = 1 << 20;
  c.archive_passphrase = "archive words";  // personal data is sealed and stripped
  if (GetParam()) {
    c.wal_encrypt_at_rest = true;
    c.wal_key = "log words";
  }
  const LoggedHistory h = write_history(c, 500);
  ASSERT_FALSE(h.ids.empty());

  auto parallel = open_engine(c);
  ASSERT_TRUE(parallel);
  mas_wait_pending_writes(*parallel);
  const EngineContents all_cores = contents_of(*parallel, h);
  const auto all_core_answers = episodic_answers(*parallel, h);
  parallel.reset();

  std::shared_ptr<MasEngine> single;
  tbb::task_arena one_thread(1);
  one_thread.execute([&] { single = open_engine(c); });
  ASSERT_TRUE(single);
  mas_wait_pending_writes(*single);
  const EngineContents one = contents_of(*single, h);
  expect_same_contents(all_cores, one);
  expect_same_semantic_state(all_cores, one);
  EXPECT_GE(overlap(all_core_answers, episodic_answers(*single, h)), 0.95);

  // The rebuild a live engine runs, one record and one part at a time, fills
  // the same tiers.
  ASSERT_TRUE(mas_rebuild_from_wal(*single));
  mas_wait_pending_writes(*single);
  const EngineContents record_by_record = contents_of(*single, h);
  expect_same_contents(all_cores, record_by_record);
  expect_same_semantic_state(all_cores, record_by_record);
  EXPECT_GE(overlap(all_core_answers, episodic_answers(*single, h)), 0.95);

  // What the history leaves: the forgotten memory stored again is live, the
  // updated one superseded by its new version, the memory without an
  // embedding in no vector tier, personal content stripped from the tiers.
  EXPECT_TRUE(is_live(all_cores.records.at(h.ids[20])));
  EXPECT_TRUE(is_superseded(all_cores.records.at(h.ids[30])));
  EXPECT_EQ(all_cores.records.at(h.ids[30]).superseded_by, h.ids.back());
  EXPECT_FALSE(all_cores.episodic.contains(h.ids[10]));
  EXPECT_TRUE(all_cores.archive.contains(h.ids[10]));
  EXPECT_TRUE(all_cores.episodic.contains(h.ids[11]));
  EXPECT_EQ(std::get<0>(all_cores.episodic.at(h.ids[3])), 0u);
  EXPECT_TRUE(all_cores.semantic.trained);
  size_t forgotten = 0;
  for (const auto& [id, r] : all_cores.records) forgotten += is_tombstone(r) ? 1 : 0;
  EXPECT_GT(forgotten, 5u);
  EXPECT_EQ(all_cores.episodic.size() + forgotten + 1, h.ids.size());  // +1: the memory without an embedding
  EXPECT_FALSE(all_cores.graph.empty());
  EXPECT_TRUE(std::any_of(all_cores.graph.begin(), all_cores.graph.end(), [](const auto& node) {
    return !node.second.empty() && std::get<1>(node.second.front()) == 2;
  }));
}

INSTANTIATE_TEST_SUITE_P(LogSealedOrNot, MasStartup, ::testing::Bool());

// Whether the embeddings map and the semantic store hold one buffer of the memory's embedding.
bool embedding_shared(MasEngine& engine, const MemoryId& id) {
  auto embeddings = engine.embeddings.lock();
  auto semantic = engine.semantic.lock();
  const SemanticPersist& state = (*semantic)->state();
  auto it = embeddings->find(id);
  for (size_t i = 0; i < state.ids.size(); ++i) {
    if (state.ids[i] == id) return it != embeddings->end() && it->second.shares_with(state.vectors[i]);
  }
  return false;
}

TEST(MasStartup, TheMapAndTheSemanticStoreShareOneBufferPerEmbedding) {
  TempDir dir;
  BrainConfig c = small_config(dir.path());
  const LoggedHistory h = write_history(c, 100);
  auto engine = open_engine(c);
  ASSERT_TRUE(engine);
  mas_wait_pending_writes(*engine);
  EXPECT_TRUE(embedding_shared(*engine, h.ids[1]));
  // A memory logged with an embedding of another length keeps it as logged
  // in the map and fitted in the tiers: two buffers.
  EXPECT_FALSE(embedding_shared(*engine, h.ids[11]));
  EXPECT_EQ(engine->embeddings.lock()->at(h.ids[11]).size(), kDim + 3);

  auto stored = mas_store_allow_duplicates(*engine, input("a memory stored on the live engine", {0, 0, 1, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(stored);
  mas_wait_pending_writes(*engine);
  EXPECT_TRUE(embedding_shared(*engine, *stored));

  // Started again from the semantic snapshot: the vectors read from its file
  // give way to the map's, and the log's tail brings its own.
  engine.reset();
  engine = open_engine(c);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(embedding_shared(*engine, h.ids[1]));
  EXPECT_TRUE(embedding_shared(*engine, *stored));
}

// The start-up makes the embeddings of a run of records in one block: an
// embedding handed out keeps its floats after every memory is forgotten and
// the engine is gone (the sanitizer build sees a read of freed floats).
TEST(MasStartup, AnEmbeddingHandedOutOutlivesItsMemoryAndTheEngine) {
  TempDir dir;
  const BrainConfig c = small_config(dir.path());
  const std::vector<MemoryId> ids = write_history(c, 100).ids;
  SharedEmbedding kept;
  std::vector<float> values;
  if (auto engine = open_engine(c)) {
    kept = engine->embeddings.lock()->at(ids[1]);
    values = kept;
    for (const MemoryId& id : ids) (void)mas_forget_default(*engine, id, "outlived");
    mas_wait_pending_writes(*engine);
  }
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(kept, values);
}

TEST(MasStartup, LogsItsPhaseTimes) {
  TempDir dir;
  BrainConfig c = small_config(dir.path());
  (void)write_history(c, 40);
  LogCapture logs(module_logger("brain_core::mas"));
  auto engine = open_engine(c);
  ASSERT_TRUE(engine);
  const auto events = logs.records();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const CapturedLog& e) {
    return e.level == spdlog::level::info && e.message.starts_with("MAS start-up: ") &&
           e.message.find("episodic") != std::string::npos && e.message.find("total") != std::string::npos;
  }));
}

TEST(MasEngineCrash, DISABLED_Writer) {
  const std::string dir = child_dir();
  if (dir.empty()) GTEST_SKIP();
  BrainConfig config = small_config(dir);
  config.recover_from_wal = false;
  auto engine = mas_new(config);
  if (!engine) std::_Exit(2);
  const std::string round = MemoryId::random_v4().to_string().substr(0, 8);
  for (int i = 0; i < 100000; ++i) {
    const std::string text = "crash " + round + " memory " + std::to_string(i);
    auto id = mas_store_allow_duplicates(**engine, input(text, {float(i), 1}));
    if (!id) std::_Exit(2);
    child_ack(id->to_string() + " " + text);
  }
}

// Four rounds on one folder, each killed at a random moment once the child
// has acknowledged at least one store: every acknowledged memory of every
// round is found again, live and with its text, by an engine that also
// rebuilds its tiers from the log.
TEST(MasEngineCrash, EveryAcknowledgedStoreSurvivesRepeatedSigkills) {
  TempDir dir;
  std::vector<std::string> acks;
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 4; ++round) {
    ChildProcess child("MasEngineCrash.DISABLED_Writer", dir.path().string());
    ASSERT_TRUE(child.wait_for_acks(1)) << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 60)(rng)));
    child.kill_and_wait();
    acks.insert(acks.end(), child.acks().begin(), child.acks().end());
  }
  auto engine = open_engine(small_config(dir.path()));
  ASSERT_TRUE(engine);
  auto records = engine->records.lock();
  auto contents = engine->contents.lock();
  for (const std::string& ack : acks) {
    const size_t space = ack.find(' ');
    ASSERT_NE(space, std::string::npos) << ack;
    auto id = MemoryId::parse(ack.substr(0, space));
    ASSERT_TRUE(id) << ack;
    ASSERT_EQ(records->count(*id), 1u) << ack;
    EXPECT_TRUE(is_live(records->at(*id))) << ack;
    const std::string text = ack.substr(space + 1);
    EXPECT_EQ(contents->at(*id), Bytes(text.begin(), text.end()));
  }
}

}  // namespace
}  // namespace brain_core

namespace brain_core {
namespace {

// The memories the episodic graph has lost: measured exactly, their own
// vector does not bring them back first.
std::vector<MemoryId> not_in_graph(MasEngine& engine, const std::vector<std::pair<MemoryId, std::vector<float>>>& stored) {
  std::vector<MemoryId> missing;
  auto episodic = engine.episodic.lock();
  for (const auto& [id, embedding] : stored) {
    const MemoryId only[] = {id};
    const EpisodicRestriction exact{nullptr, only, true};
    auto hits = episodic_search(*episodic, embedding, 1, std::nullopt, &exact);
    if (!hits.ok() || hits->empty() || hits->front().memory_id != id) missing.push_back(id);
  }
  return missing;
}

// How many memories the graph search, asked their own vector, does not bring
// back among the ten nearest. The search is approximate: a graph built by
// several threads may leave a rare node that no search reaches, so the tests
// allow a few of these beside none lost.
size_t not_reached(MasEngine& engine, const std::vector<std::pair<MemoryId, std::vector<float>>>& stored) {
  size_t missed = 0;
  auto episodic = engine.episodic.lock();
  for (const auto& [id, embedding] : stored) {
    auto hits = episodic_search(*episodic, embedding, 10);
    const bool found = hits.ok() && std::any_of(hits->begin(), hits->end(),
                                                [&](const EpisodicHit& h) { return h.memory_id == id; });
    missed += !found;
  }
  return missed;
}

}  // namespace

// Stores from four callers: their durable writes insert into the episodic
// graph from several threads at once (batches bigger than one chunk, the
// semantic tier encoding a whole batch). Every memory is in the graph after
// the drain and after a restart on the same folder, and the graph search
// reaches nearly all of them by their own vectors.
TEST(MasEngine, ConcurrentGraphInsertsKeepEveryMemoryFindable) {
  TempDir dir;
  BrainConfig config = small_config(dir.path());
  config.embedding_dim = 24;
  config.episodic_mmap_size_bytes = 1 << 22;
  constexpr int kCallers = 4, kEach = 200;
  std::vector<std::vector<std::pair<MemoryId, std::vector<float>>>> by_caller(kCallers);
  {
    auto engine = open_engine(config);
    ASSERT_TRUE(engine);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        std::mt19937 rng(100 + c);
        std::normal_distribution<float> normal;
        for (int i = 0; i < kEach; ++i) {
          std::vector<float> emb(config.embedding_dim);
          for (float& x : emb) x = normal(rng);
          auto id = mas_store(*engine, input("caller " + std::to_string(c) + " memory " + std::to_string(i) +
                                                 " about " + std::to_string(rng()),
                                             emb));
          if (id) by_caller[c].emplace_back(*id, std::move(emb));
        }
      });
    }
    for (std::thread& t : callers) t.join();
    mas_wait_pending_writes(*engine);
    std::vector<std::pair<MemoryId, std::vector<float>>> stored;
    for (auto& mine : by_caller) stored.insert(stored.end(), mine.begin(), mine.end());
    ASSERT_EQ(stored.size(), size_t{kCallers * kEach});
    EXPECT_EQ(engine->episodic.lock()->entries().size(), stored.size());
    EXPECT_EQ((*engine->semantic.lock())->state().ids.size(), stored.size());
    EXPECT_EQ(not_in_graph(*engine, stored), std::vector<MemoryId>{});
    EXPECT_LE(not_reached(*engine, stored), stored.size() / 100);
  }
  auto reopened = open_engine(config);
  ASSERT_TRUE(reopened);
  std::vector<std::pair<MemoryId, std::vector<float>>> stored;
  for (auto& mine : by_caller) stored.insert(stored.end(), mine.begin(), mine.end());
  EXPECT_EQ(not_in_graph(*reopened, stored), std::vector<MemoryId>{});
  EXPECT_LE(not_reached(*reopened, stored), stored.size() / 100);
  for (const auto& [id, embedding] : stored) EXPECT_EQ(tier_copies(*reopened, id).episodic, true);
}
}  // namespace brain_core
