// Tests of the episodic store's two-phase insert: vectors go into the graph
// after the owner's lock is released, beside searches, growth and removals;
// and of the search in steps, whose walk of the graph runs with the owner's
// lock released.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/endian.hpp"
#include "core/lock_order.hpp"
#include "episodic/store.hpp"
#include "episodic_test_support.hpp"
#include "mas/checkpoint/checkpoint.hpp"
#include "mas/engine.hpp"
#include "mas/read/retrieve.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kVectorDim = 16;
// A wait that only a broken gate would exhaust (the test then fails instead
// of hanging).
constexpr auto kStuck = std::chrono::seconds(60);

MemoryId numbered_id(uint32_t n) { return episodic_test_id(n); }

Bytes numbered_payload(uint32_t n) { return to_bytes("payload-" + std::to_string(n)); }

// The owner's view of the store, as the engine keeps it: behind the tier's
// ranked lock, with `count` memories' vectors (random, seeded) at hand.
class ConcurrentEpisodic : public ::testing::Test {
 protected:
  void open_store(uint32_t count) {
    EpisodicOptions o;
    o.embedding_dim = kVectorDim;
    const fs::path dir = dir_.path() / "episodic";
    auto s = open_episodic_store(dir / "episodic.dat", dir / "episodic.idx", dir / "episodic.hnsw", o, 1 << 20);
    ASSERT_TRUE(s.ok()) << s.error();
    store_ = std::make_unique<Guarded<EpisodicStore, LockRank::kEpisodic>>(std::move(*s));
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    vectors_.resize(count * kVectorDim);
    for (float& x : vectors_) x = normal(rng);
    payloads_.clear();
    for (uint32_t i = 0; i < count; ++i) payloads_.push_back(numbered_payload(i));
  }

  std::span<const float> vector(uint32_t n) const { return {&vectors_[n * kVectorDim], kVectorDim}; }

  std::vector<EpisodicBulkItem> items(uint32_t from, uint32_t to) const {
    std::vector<EpisodicBulkItem> out;
    for (uint32_t i = from; i < to; ++i) out.push_back({numbered_id(i), 0.5f, vector(i), payloads_[i]});
    return out;
  }

  // Places [from, to) under the owner's lock; the vectors are still to index.
  EpisodicPlaced place(uint32_t from, uint32_t to) {
    const std::vector<EpisodicBulkItem> batch = items(from, to);
    EpisodicPlaced placed = episodic_place_many(*store_->lock(), batch);
    EXPECT_TRUE(placed.placement.ok()) << placed.placement.error();
    return placed;
  }

  // A search under the owner's lock; every hit must be a stored memory with
  // its own bytes (never a key without its entry, never another's payload).
  size_t search_checked(uint32_t query, size_t k = 10) {
    auto store = store_->lock();
    auto hits = episodic_search(*store, vector(query), k);
    EXPECT_TRUE(hits.ok()) << hits.error();
    if (!hits.ok()) return 0;
    for (const EpisodicHit& h : *hits) {
      const uint32_t n = load_le32(h.memory_id.bytes.data());
      EXPECT_EQ(h.memory_id, numbered_id(n));
      EXPECT_EQ(h.payload, numbered_payload(n));
    }
    return hits->size();
  }

  bool indexed(uint32_t n) { return store_->lock()->vector_index().contains(episodic_key(numbered_id(n))); }

  // The numbers of [0, count) nearest to memory `query`'s vector, nearest
  // first (squared distance, ties by number), leaving out `without`.
  std::vector<uint32_t> nearest(uint32_t query, uint32_t count, const std::set<uint32_t>& without = {}) const {
    std::vector<std::pair<float, uint32_t>> by_distance;
    for (uint32_t n = 0; n < count; ++n) {
      if (without.contains(n)) continue;
      float d = 0;
      for (size_t j = 0; j < kVectorDim; ++j) d += (vector(n)[j] - vector(query)[j]) * (vector(n)[j] - vector(query)[j]);
      by_distance.emplace_back(d, n);
    }
    std::sort(by_distance.begin(), by_distance.end());
    std::vector<uint32_t> out;
    for (const auto& [d, n] : by_distance) out.push_back(n);
    return out;
  }

  // A search taken in steps as a recall takes it; `between` runs after the
  // walk, before the finish, with no lock held; `someone_waits` is handed to
  // each finish. Counts the walks and the finishes that gave way.
  struct Stepped {
    Result<std::vector<EpisodicHit>> outcome = std::vector<EpisodicHit>{};
    size_t walks = 0;
    size_t gave_way = 0;
  };
  Stepped search_in_steps(uint32_t query, size_t k, const EpisodicRestriction* only,
                          const std::function<void()>& between = {},
                          const std::function<bool()>& someone_waits = {}) {
    Stepped out;
    EpisodicSearch search(vector(query), k, std::nullopt, only);
    EpisodicStep step = episodic_search_begin(*store_->lock(), search);
    while (step != EpisodicStep::kDone) {
      if (step == EpisodicStep::kWalk) {
        search.walk();
        if (out.walks++ == 0 && between) between();
      } else {
        ++out.gave_way;
      }
      step = episodic_search_finish(*store_->lock(), search, someone_waits);
    }
    out.outcome = search.outcome();
    return out;
  }

  TempDir dir_;
  std::unique_ptr<Guarded<EpisodicStore, LockRank::kEpisodic>> store_;
  std::vector<float> vectors_;
  std::vector<Bytes> payloads_;
};

}  // namespace

// While a placed batch's vectors wait to go in (the owner's lock released,
// the graph's gate held shared), another thread's search takes the lock and
// finishes; the placed entries are searchable only once indexed, and never
// show up as keys without entries.
TEST_F(ConcurrentEpisodic, ASearchFinishesWhileAPlacedBatchWaitsForItsVectors) {
  open_store(400);
  ASSERT_TRUE(episodic_index_placed(place(0, 200)).ok());
  // This thread holds the graph's gate from here to the indexing, so it
  // takes no lock of the store meanwhile (the lock order forbids it).
  EpisodicPlaced placed = place(200, 400);
  struct Seen {
    size_t entries = 0;
    bool indexed = true;
    size_t hits = 0;
  };
  auto search = std::async(std::launch::async, [&] {
    Seen seen;
    seen.entries = store_->lock()->entry_count();
    seen.indexed = indexed(300);
    seen.hits = search_checked(300);
    return seen;
  });
  const bool finished = search.wait_for(kStuck) == std::future_status::ready;
  ASSERT_TRUE(episodic_index_placed(std::move(placed)).ok());
  ASSERT_TRUE(finished) << "the search waited for the batch's vectors";
  const Seen seen = search.get();
  EXPECT_EQ(seen.entries, 400u) << "the entries are placed before the vectors";
  EXPECT_FALSE(seen.indexed);
  EXPECT_EQ(seen.hits, 10u);

  for (uint32_t i = 0; i < 400; ++i) ASSERT_TRUE(indexed(i)) << i;
  auto store = store_->lock();
  auto hits = episodic_search(*store, vector(300), 1);
  ASSERT_TRUE(hits.ok() && hits->size() == 1u);
  EXPECT_EQ((*hits)[0].memory_id, numbered_id(300));
}

// Batches indexed outside the lock while searches and removals run on other
// threads, growing the graph twice past its initial room: every memory not
// removed is indexed and found by its own vector, every removed one is gone,
// and no search ever hands out a wrong payload.
TEST_F(ConcurrentEpisodic, BatchesGrowTheGraphBesideSearchesAndRemovalsAndLoseNothing) {
  constexpr uint32_t kCount = 3000;
  constexpr uint32_t kBatch = 250;
  open_store(kCount);
  const size_t room = store_->lock()->vector_index().capacity();
  ASSERT_LT(room, kCount);

  std::atomic<uint32_t> placed_upto{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint32_t from = 0; from < kCount; from += kBatch) {
      EpisodicPlaced placed = place(from, from + kBatch);
      placed_upto.store(from + kBatch);
      EXPECT_TRUE(episodic_index_placed(std::move(placed)).ok());
    }
    done.store(true);
  });
  std::thread searcher([&] {
    for (uint32_t q = 0; !done.load(); ++q) search_checked(q % kCount);
  });
  // Every fiftieth memory goes once its batch is placed (a removal holds the
  // graph alone, so it waits for the batch's vectors).
  std::set<uint32_t> removed;
  for (uint32_t n = 0; n < kCount; n += 50) {
    while (placed_upto.load() <= n) std::this_thread::yield();
    auto gone = episodic_remove(*store_->lock(), numbered_id(n));
    ASSERT_TRUE(gone.ok() && *gone) << n;
    removed.insert(n);
  }
  writer.join();
  searcher.join();

  EXPECT_GE(store_->lock()->vector_index().capacity(), kCount);
  EXPECT_EQ(store_->lock()->entry_count(), kCount - removed.size());
  size_t first = 0;
  for (uint32_t n = 0; n < kCount; ++n) {
    ASSERT_EQ(indexed(n), !removed.contains(n)) << n;
    if (removed.contains(n)) continue;
    auto store = store_->lock();
    auto hits = episodic_search(*store, vector(n), 1);
    ASSERT_TRUE(hits.ok() && hits->size() == 1u);
    first += (*hits)[0].memory_id == numbered_id(n);
  }
  // A graph built by several threads may leave a rare node unreached.
  EXPECT_GE(first, (kCount - removed.size()) * 99 / 100);
}

// A placement does not wait for an earlier one still indexing: both add
// their vectors side by side, and every memory ends up found by its vector.
TEST_F(ConcurrentEpisodic, APlacementIndexesWhileAnEarlierOneHoldsItsVectors) {
  open_store(400);
  ASSERT_TRUE(episodic_index_placed(place(0, 100)).ok());
  EpisodicPlaced held = place(100, 250);
  auto other = std::async(std::launch::async, [&] { return episodic_index_placed(place(250, 400)).ok(); });
  const bool finished = other.wait_for(kStuck) == std::future_status::ready;
  ASSERT_TRUE(episodic_index_placed(std::move(held)).ok());
  ASSERT_TRUE(finished) << "the second placement waited for the first one's vectors";
  EXPECT_TRUE(other.get());
  for (uint32_t n = 0; n < 400; ++n) ASSERT_TRUE(indexed(n)) << n;
}

// The placements in flight are waited for with no lock held: the wait ends
// once each is indexed (its vectors in) or dropped, and not before. Each
// placement is held on a thread of its own, as a durable write holds it (it
// never takes the owner's lock again while it holds the graph's gate).
TEST_F(ConcurrentEpisodic, PlacementsInFlightAreWaitedForWithoutTheLock) {
  open_store(300);
  ASSERT_TRUE(episodic_index_placed(place(0, 100)).ok());
  EXPECT_EQ(episodic_placements_in_flight(*store_->lock()).size(), 0u);

  // Places [from, to), says so, and once let go indexes it or drops it.
  auto hold_placement = [&](uint32_t from, uint32_t to, bool index_it, std::promise<void>& placed,
                            std::shared_future<void> go) {
    return std::async(std::launch::async, [&, from, to, index_it, go] {
      EpisodicPlaced held = place(from, to);
      placed.set_value();
      go.wait();
      if (!index_it) return true;  // dropped unindexed
      return episodic_index_placed(std::move(held)).ok();
    });
  };

  std::promise<void> placed, go;
  auto placer = hold_placement(100, 200, /*index_it=*/true, placed, go.get_future().share());
  placed.get_future().wait();
  const EpisodicPlacementsInFlight in_flight = episodic_placements_in_flight(*store_->lock());
  EXPECT_EQ(in_flight.size(), 1u);
  auto waiter = std::async(std::launch::async, [&] {
    in_flight.wait();
    for (uint32_t n = 100; n < 200; ++n) {
      if (!indexed(n)) return false;
    }
    return true;
  });
  // The owner's lock is free meanwhile: searches go on.
  EXPECT_EQ(search_checked(5), 10u);
  EXPECT_NE(waiter.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  go.set_value();
  ASSERT_TRUE(placer.get());
  ASSERT_EQ(waiter.wait_for(kStuck), std::future_status::ready) << "the wait outlived its placement";
  EXPECT_TRUE(waiter.get()) << "the wait ended before the vectors were in";

  std::promise<void> dropped_placed, drop;
  auto dropper = hold_placement(200, 300, /*index_it=*/false, dropped_placed, drop.get_future().share());
  dropped_placed.get_future().wait();
  const EpisodicPlacementsInFlight dropped_in_flight = episodic_placements_in_flight(*store_->lock());
  EXPECT_EQ(dropped_in_flight.size(), 1u);
  drop.set_value();
  ASSERT_TRUE(dropper.get());
  dropped_in_flight.wait();
}

// A checkpoint compares the graph with its written state before it takes
// the owner's lock (a change scan). Meanwhile searches go on, and a
// placement waits in the owner's lock until the scan has passed, so the
// scan never reads the graph while it changes; the gather after that
// placement makes its own pass and takes the new vectors in.
TEST_F(ConcurrentEpisodic, APlacementWaitsForAChangeScanAndTheGatherAfterItComparesAgain) {
  open_store(300);
  ASSERT_TRUE(episodic_index_placed(place(0, 100)).ok());
  {
    // A written state to compare with, as a checkpoint's streamed write leaves it.
    auto store = store_->lock();
    ASSERT_FALSE(streamed_store(*store).graph.empty());
    episodic_commit_changes(*store, episodic_gather_changes(*store));
  }
  // A placement with the graph to itself reserves room beyond its own
  // vectors: the next ones would go in without holding it alone.
  ASSERT_TRUE(episodic_index_placed(place(100, 101)).ok());
  EpisodicChangeScan scan = episodic_scan_begin(*store_->lock());
  std::future<bool> placer;
  bool placer_waited = false;
  scan.run([&] {
    // On threads of their own: this one holds the graph's gate.
    auto search = std::async(std::launch::async, [&] { return search_checked(5); });
    ASSERT_EQ(search.wait_for(kStuck), std::future_status::ready) << "a search waited for the scan";
    EXPECT_EQ(search.get(), 10u);
    placer = std::async(std::launch::async, [&] { return episodic_index_placed(place(101, 111)).ok(); });
    // Once the placer holds the owner's lock, it cannot let it go before
    // the scan does: it waits in it.
    while (placer.wait_for(std::chrono::seconds(0)) != std::future_status::ready && store_->mutex().try_lock()) {
      store_->mutex().unlock();
      std::this_thread::yield();
    }
    // A placement that did not wait would be done in a moment; one that
    // waits cannot be done before this returns, however long it is given.
    placer_waited = placer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready;
  });
  ASSERT_TRUE(scan.made());
  ASSERT_TRUE(placer.valid());
  EXPECT_TRUE(placer_waited) << "the placement went on while the scan passed over the graph";
  ASSERT_EQ(placer.wait_for(kStuck), std::future_status::ready) << "the placement outlived the scan";
  ASSERT_TRUE(placer.get());
  for (uint32_t n = 100; n < 111; ++n) ASSERT_TRUE(indexed(n)) << n;
  const EpisodicChanges changes = episodic_gather_changes(*store_->lock(), &scan);
  EXPECT_FALSE(changes.graph.scan_taken);
  EXPECT_EQ(changes.graph.header.count, 111u);
}

// A key still being indexed by one placement is placed again by another (as
// a rewrite of the memory would): the second waits for the first, so the
// graph ends with the second's vector under the key, never the first's. The
// first indexes only once the second holds the owner's lock: it has begun
// its placement then, and waits inside it for the first's vectors.
TEST_F(ConcurrentEpisodic, AKeyPlacedAgainWhileIndexingEndsWithItsLastVector) {
  open_store(400);
  EpisodicPlaced held = place(0, 200);
  auto again = std::async(std::launch::async, [&] {
    // Memory 150 again, with memory 399's vector.
    const std::vector<EpisodicBulkItem> batch{{numbered_id(150), 0.5f, vector(399), payloads_[150]}};
    return episodic_index_placed(episodic_place_many(*store_->lock(), batch)).ok();
  });
  while (store_->mutex().try_lock()) {
    store_->mutex().unlock();
    std::this_thread::yield();
  }
  EXPECT_EQ(again.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the second placement did not wait for the first one's vectors";
  ASSERT_TRUE(episodic_index_placed(std::move(held)).ok());
  ASSERT_TRUE(again.get());
  auto store = store_->lock();
  auto hits = episodic_search(*store, vector(399), 1);
  ASSERT_TRUE(hits.ok() && hits->size() == 1u);
  EXPECT_EQ((*hits)[0].memory_id, numbered_id(150));
  auto old = episodic_search(*store, vector(150), 1);
  ASSERT_TRUE(old.ok() && old->size() == 1u);
  EXPECT_NE((*old)[0].memory_id, numbered_id(150)) << "the earlier vector stayed under the key";
}

// Writers on several threads place and index batches side by side, growing
// the graph several times past its initial room: the room each placement
// reserves holds (no add finds the graph full) and nothing is lost.
TEST_F(ConcurrentEpisodic, SideBySidePlacementsGrowTheGraphAndLoseNothing) {
  constexpr uint32_t kCount = 6000;
  constexpr uint32_t kBatch = 100;
  constexpr uint32_t kWriters = 4;
  open_store(kCount);
  ASSERT_LT(store_->lock()->vector_index().capacity(), kCount / 2);
  std::atomic<uint32_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> writers;
  for (uint32_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (uint32_t from = next.fetch_add(kBatch); from < kCount; from = next.fetch_add(kBatch)) {
        EpisodicPlaced placed = place(from, from + kBatch);
        if (!placed.placement.ok() || !episodic_index_placed(std::move(placed)).ok()) failed = true;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  ASSERT_FALSE(failed.load());
  EXPECT_EQ(store_->lock()->entry_count(), kCount);
  for (uint32_t n = 0; n < kCount; ++n) ASSERT_TRUE(indexed(n)) << n;
}

// An engine whose episodic map has room for every memory of a test: no eviction.
auto open_engine_without_eviction(const std::filesystem::path& dir, decltype(BrainConfig::episodic_mmap_size_bytes) bytes) {
  BrainConfig config = small_config(dir);
  config.episodic_mmap_size_bytes = bytes;
  return open_engine(config);
}

namespace {

// Stores memory `i` with a random vector and text of its own, so no store is
// a near-duplicate of another.
Result<MemoryId> store_distinct(MasEngine& engine, std::mt19937& random, int i) {
  std::normal_distribution<float> normal;
  std::vector<float> e(kDim);
  for (float& x : e) x = normal(random);
  std::string text = "memory " + std::to_string(i) + ":";
  for (int w = 0; w < 12; ++w) text += " w" + std::to_string(random() % 100000);
  return mas_store(engine, input(text, e));
}

// A recall of five memories on a thread of its own.
std::future<Result<std::vector<RecallHit>>> recall_beside(MasEngine& engine) {
  return std::async(std::launch::async, [&engine] {
    RecallQuery q;
    q.embedding = std::vector<float>(kDim, 0.5f);
    q.k = 5;
    return mas_recall(engine, std::move(q));
  });
}

}  // namespace

// In the engine: a recall runs to its end while a durable-write batch is held
// between placing its episodic entries and indexing their vectors, and the
// held batch's memories are all in the tier once it is let go.
TEST(EngineEpisodicDrain, ARecallFinishesWhileTheDurableWritesIndexVectors) {
  TempDir dir;
  auto engine = open_engine_without_eviction(dir.path(), 1 << 20);
  ASSERT_TRUE(engine);
  HeldAtTestPoint hold(*engine, MasTestPoint::kEpisodicIndexing);
  std::vector<MemoryId> ids;
  for (int i = 0; i < 20; ++i) {
    std::vector<float> e(kDim, 0.0f);
    e[static_cast<size_t>(i) % kDim] = 1.0f;
    e[(static_cast<size_t>(i) + 1) % kDim] = 0.1f * static_cast<float>(i);
    auto id = mas_store(*engine, input("memory " + std::to_string(i), e));
    ASSERT_TRUE(id.ok()) << id.error();
    ids.push_back(*id);
  }
  hold.wait_held();

  auto recall = recall_beside(*engine);
  const bool finished = recall.wait_for(kStuck) == std::future_status::ready;
  hold.let_go();
  ASSERT_TRUE(finished) << "the recall waited for the held batch";
  auto hits = recall.get();
  ASSERT_TRUE(hits.ok()) << hits.error();
  EXPECT_FALSE(hits->empty());

  mas_wait_pending_writes(*engine);
  auto store = engine->episodic.lock();
  for (const MemoryId& id : ids) {
    EXPECT_TRUE(store->contains(id));
    EXPECT_TRUE(store->vector_index().contains(episodic_key(id)));
  }
}

// In the engine: a checkpoint that writes the episodic store whole streams
// it, holding the graph only shared for each chunk: a recall (its walk
// takes the gate's shared side) runs to its end while the stream is held
// inside a chunk, and the checkpoint then ends.
TEST(ConcurrentEpisodicStream, ARecallFinishesWhileACheckpointStreamsTheStoreWhole) {
  TempDir dir;
  auto engine = open_engine_without_eviction(dir.path(), 1 << 20);
  ASSERT_TRUE(engine);
  std::mt19937 random(5);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(store_distinct(*engine, random, i).ok());
  mas_wait_pending_writes(*engine);
  engine->episodic_chain.reset();  // no chain stands: the next checkpoint streams
  engine->episodic_stream_chunk_bytes = 2000;
  HeldAtTestPoint hold(*engine, MasTestPoint::kEpisodicStreamHeld);
  auto checkpoint = std::async(std::launch::async, [&] { return mas_checkpoint(*engine); });
  hold.wait_held();

  auto recall = recall_beside(*engine);
  const bool finished = recall.wait_for(kStuck) == std::future_status::ready;
  hold.let_go();
  ASSERT_TRUE(finished) << "the recall waited for the streamed chunk";
  auto hits = recall.get();
  ASSERT_TRUE(hits.ok()) << hits.error();
  EXPECT_FALSE(hits->empty());
  const Status done = checkpoint.get();
  EXPECT_TRUE(done.ok()) << done.error();
}

// A batch of several chunks: every memory
// reaches the tier and the graph, and the entries stand in the order the
// stores were acknowledged (the writer is held on its first batch, so the
// stores after it queue up and are written as one batch).
TEST(EngineEpisodicDrain, ABatchOfManyChunksKeepsTheStoresOrderInTheTier) {
  TempDir dir;
  auto engine = open_engine_without_eviction(dir.path(), 1 << 22);
  ASSERT_TRUE(engine);
  std::mt19937 random(7);
  auto store_numbered = [&](int i) { return store_distinct(*engine, random, i); };
  std::vector<MemoryId> ids;
  {
    HeldAtTestPoint hold(*engine, MasTestPoint::kEpisodicIndexing);
    auto first = store_numbered(0);
    ASSERT_TRUE(first.ok()) << first.error();
    ids.push_back(*first);
    hold.wait_held();
    for (int i = 1; i < 300; ++i) {
      auto id = store_numbered(i);
      ASSERT_TRUE(id.ok()) << id.error();
      // A store judged a near-duplicate answers with the earlier memory.
      if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
    }
  }
  mas_wait_pending_writes(*engine);
  ASSERT_GT(ids.size(), 250u);
  auto store = engine->episodic.lock();
  for (const MemoryId& id : ids) {
    EXPECT_TRUE(store->contains(id));
    EXPECT_TRUE(store->vector_index().contains(episodic_key(id)));
  }
  std::vector<MemoryId> placed;
  for (const EpisodicIndexEntry& entry : store->entries()) placed.push_back(entry.memory_id);
  ASSERT_EQ(placed.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(placed[i], ids[i]) << "entry " << i;
}

// While the first chunk of a many-chunk batch is held before its vectors go
// in, the batch's later chunks are placed and indexed: a chunk never waits
// for an earlier chunk's inserts, so the pool's threads stay busy.
TEST(EngineEpisodicDrain, LaterChunksOfABatchIndexWhileItsFirstChunkIsHeld) {
  // The held chunk keeps one of the write arena's threads.
  if (persist_write_concurrency() < 3) GTEST_SKIP() << "the write arena has no second worker here";
  TempDir dir;
  auto engine = open_engine_without_eviction(dir.path(), 1 << 22);
  ASSERT_TRUE(engine);
  std::mt19937 random(11);
  auto store_numbered = [&](int i) { return store_distinct(*engine, random, i); };
  // The writer is held on the first store's batch, so the next stores queue
  // up and are written as one batch of several chunks; its first chunk is
  // then held in turn.
  std::promise<void> second_held, let_second_go;
  std::shared_future<void> second_released = let_second_go.get_future().share();
  std::optional<MemoryId> second_first;
  std::atomic<int> indexing_seen{0};
  std::promise<void> later_placed;
  std::atomic<bool> later_seen{false};
  std::promise<void> first_held, let_first_go;
  std::shared_future<void> first_released = let_first_go.get_future().share();
  engine->test_hook = [&](MasTestPoint at, const MemoryId& id) {
    if (at != MasTestPoint::kEpisodicIndexing) return;
    if (indexing_seen.fetch_add(1) == 0) {
      first_held.set_value();
      first_released.wait();
    }
    if (second_first && id == *second_first) {
      second_held.set_value();
      second_released.wait();
    } else if (second_first && !later_seen.exchange(true)) {
      later_placed.set_value();
    }
  };
  auto first = store_numbered(0);
  ASSERT_TRUE(first.ok()) << first.error();
  first_held.get_future().wait();
  std::vector<MemoryId> ids;
  for (int i = 1; i < 300; ++i) {
    auto id = store_numbered(i);
    ASSERT_TRUE(id.ok()) << id.error();
    if (std::find(ids.begin(), ids.end(), *id) == ids.end() && *id != *first) ids.push_back(*id);
  }
  ASSERT_GT(ids.size(), 200u);
  second_first = ids.front();
  let_first_go.set_value();
  if (second_held.get_future().wait_for(kStuck) != std::future_status::ready) {
    let_second_go.set_value();
    mas_wait_pending_writes(*engine);
    engine->test_hook = nullptr;
    FAIL() << "the batch's first chunk never reached its indexing";
  }

  // A later chunk is placed while the first is held (a placement that
  // waited for the held inserts would also hold the tier's lock).
  const bool later = later_placed.get_future().wait_for(kStuck) == std::future_status::ready;
  if (!later) {
    let_second_go.set_value();
    mas_wait_pending_writes(*engine);
    engine->test_hook = nullptr;
    FAIL() << "a later chunk's placement waited for the held first chunk";
  }
  // The batch's last memory reaches the graph while its first chunk is held.
  const auto deadline = std::chrono::steady_clock::now() + kStuck;
  bool last_indexed = false;
  while (!last_indexed && std::chrono::steady_clock::now() < deadline) {
    last_indexed = engine->episodic.lock()->vector_index().contains(episodic_key(ids.back()));
    if (!last_indexed) std::this_thread::yield();
  }
  const bool first_indexed = engine->episodic.lock()->vector_index().contains(episodic_key(ids.front()));
  let_second_go.set_value();
  mas_wait_pending_writes(*engine);
  engine->test_hook = nullptr;
  EXPECT_TRUE(last_indexed) << "a later chunk waited for the held first chunk";
  EXPECT_FALSE(first_indexed);
  auto store = engine->episodic.lock();
  for (const MemoryId& id : ids) EXPECT_TRUE(store->vector_index().contains(episodic_key(id)));
}

// Restrictions of each kind over memories [0, 200): none, listed ids
// measured one by one, and a walk among their keys.
struct RestrictionCase {
  const char* name;
  bool restricted;
  bool exact;
};
constexpr RestrictionCase kRestrictionCases[] = {
    {"no restriction", false, false}, {"measured one by one", true, true}, {"walked among keys", true, false}};

struct Restricted {
  std::vector<MemoryId> ids;
  boost::unordered_flat_set<uint64_t> keys;
  EpisodicRestriction restriction;
  Restricted(uint32_t count, bool exact) {
    for (uint32_t n = 0; n < count; ++n) {
      ids.push_back(numbered_id(n));
      keys.insert(episodic_key(ids.back()));
    }
    restriction = EpisodicRestriction{&keys, ids, exact};
  }
};

std::vector<uint32_t> numbers_of(const std::vector<EpisodicHit>& hits) {
  std::vector<uint32_t> out;
  for (const EpisodicHit& h : hits) out.push_back(load_le32(h.memory_id.bytes.data()));
  return out;
}

// Between a search's first step and its walk (this thread holding the
// graph's gate shared, not the owner's lock), another thread places and
// indexes a batch and runs a search of its own; the walk then sees the
// batch, and the stepped search ends with what a search in one hold finds.
TEST_F(ConcurrentEpisodic, OthersUseTheStoreBetweenASearchsStepsAndItEndsAsOneHoldWould) {
  open_store(400);
  ASSERT_TRUE(episodic_index_placed(place(0, 300)).ok());
  EpisodicSearch search(vector(350), 10);
  ASSERT_EQ(episodic_search_begin(*store_->lock(), search), EpisodicStep::kWalk);
  auto others = std::async(std::launch::async, [&] {
    const bool indexed_ok = episodic_index_placed(place(300, 400)).ok();
    return indexed_ok && search_checked(7) == 10u;
  });
  const bool finished = others.wait_for(kStuck) == std::future_status::ready;
  search.walk();
  ASSERT_EQ(episodic_search_finish(*store_->lock(), search), EpisodicStep::kDone);
  ASSERT_TRUE(finished) << "the other thread waited for the search's steps";
  EXPECT_TRUE(others.get());
  auto stepped = search.outcome();
  ASSERT_TRUE(stepped.ok()) << stepped.error();
  auto store = store_->lock();
  auto whole = episodic_search(*store, vector(350), 10);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(numbers_of(*stepped), numbers_of(*whole));
  ASSERT_FALSE(stepped->empty());
  EXPECT_EQ(numbers_of(*stepped).front(), 350u);
}

// A memory found by the walk and removed before the finish is no hit, and
// the k hits are the nearest of the others, as a search after the removal
// finds them: a walk among keys walks again without it.
TEST_F(ConcurrentEpisodic, AMemoryRemovedAfterTheWalkIsNoHitAndTheOthersFillK) {
  for (const RestrictionCase& c : kRestrictionCases) {
    SCOPED_TRACE(c.name);
    open_store(200);
    ASSERT_TRUE(episodic_index_placed(place(0, 200)).ok());
    Restricted only(200, c.exact);
    const EpisodicRestriction* restriction = c.restricted ? &only.restriction : nullptr;
    const Stepped stepped = search_in_steps(20, 5, restriction, [&] {
      auto gone = episodic_remove(*store_->lock(), numbered_id(20));
      EXPECT_TRUE(gone.ok() && *gone);
    });
    ASSERT_TRUE(stepped.outcome.ok()) << stepped.outcome.error();
    EXPECT_EQ(stepped.walks, c.restricted && !c.exact ? 2u : 1u);
    const std::vector<uint32_t> hits = numbers_of(*stepped.outcome);
    EXPECT_EQ(std::find(hits.begin(), hits.end(), 20u), hits.end());
    auto store = store_->lock();
    auto after = episodic_search(*store, vector(20), 5, std::nullopt, restriction);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(hits, numbers_of(*after));
    EXPECT_EQ(hits.size(), 5u);
  }
}

// A reopened store whose saved graph still holds the keys of memories
// removed after its last save: a walk among keys that takes them (their ids
// are among the allowed, as a user's list keeps its forgotten memories)
// leaves them out and walks again, so the hits are the nearest remaining
// memories, not the few that the removed ones left room for.
TEST_F(ConcurrentEpisodic, AWalkAmongKeysLeavesOutKeysTheSavedGraphKeptAfterTheirMemoriesLeft) {
  constexpr uint32_t kAllowed = 40;
  open_store(200);
  ASSERT_TRUE(episodic_index_placed(place(0, 200)).ok());
  ASSERT_TRUE(save_episodic_vector_index(*store_->lock()).ok());
  // The twelve allowed memories nearest the query leave.
  const std::vector<uint32_t> by_distance = nearest(0, kAllowed);
  const std::set<uint32_t> removed(by_distance.begin(), by_distance.begin() + 12);
  for (uint32_t n : removed) {
    auto gone = episodic_remove(*store_->lock(), numbered_id(n));
    ASSERT_TRUE(gone.ok() && *gone) << n;
  }
  store_.reset();
  open_store(200);
  ASSERT_TRUE(store_->lock()->vector_index().contains(episodic_key(numbered_id(*removed.begin()))))
      << "the saved graph should still hold a removed memory's key";
  Restricted only(kAllowed, /*exact=*/false);
  const Stepped stepped = search_in_steps(0, 5, &only.restriction);
  ASSERT_TRUE(stepped.outcome.ok()) << stepped.outcome.error();
  EXPECT_EQ(stepped.walks, 2u);
  const std::vector<uint32_t> remaining = nearest(0, kAllowed, removed);
  EXPECT_EQ(numbers_of(*stepped.outcome), std::vector<uint32_t>(remaining.begin(), remaining.begin() + 5));
}

// A finish that another thread waits for stops every few keys and goes on
// where it stopped once called again: the hits are those of one hold.
TEST_F(ConcurrentEpisodic, AFinishThatGivesWayEndsWithTheHitsOfOneHold) {
  for (const RestrictionCase& c : kRestrictionCases) {
    SCOPED_TRACE(c.name);
    open_store(400);
    ASSERT_TRUE(episodic_index_placed(place(0, 400)).ok());
    Restricted only(200, c.exact);
    const EpisodicRestriction* restriction = c.restricted ? &only.restriction : nullptr;
    const Stepped stepped = search_in_steps(30, 50, restriction, {}, [] { return true; });
    ASSERT_TRUE(stepped.outcome.ok()) << stepped.outcome.error();
    EXPECT_GT(stepped.gave_way, 0u);
    auto store = store_->lock();
    auto whole = episodic_search(*store, vector(30), 50, std::nullopt, restriction);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(numbers_of(*stepped.outcome), numbers_of(*whole));
    EXPECT_EQ(stepped.outcome->size(), 50u);
    for (const EpisodicHit& h : *stepped.outcome) EXPECT_EQ(h.payload, numbered_payload(numbers_of({h}).front()));
  }
}

}  // namespace brain_core
