// A crash start's episodic tail: the start answers with the memories of the
// log's tail in the maps and on their way to the episodic store; every
// episodic search meanwhile finds each of them (measured exactly beside the
// graph), also while their vectors are being inserted, and a checkpoint puts
// them in the store before its watermark.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/normalize.hpp"
#include "mas/change/forget.hpp"
#include "mas/checkpoint/checkpoint.hpp"
#include "mas/engine.hpp"
#include "mas/read/retrieve.hpp"
#include "mas/state/episodic_tail.hpp"
#include "mas/write/episodic_tail_writer.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

BrainConfig tail_config(const std::filesystem::path& dir) {
  BrainConfig c = small_config(dir);
  c.episodic_mmap_size_bytes = 1 << 20;
  return normalize_config_paths(c);
}

std::vector<float> own_vector(size_t i) { return {float(i), 1, 2, 0, 0, 0, 0, 1}; }

std::vector<MemoryId> store_some(MasEngine& engine, size_t from, size_t count) {
  std::vector<MemoryId> ids;
  for (size_t i = from; i < from + count; ++i) {
    auto id = mas_store_allow_duplicates(engine, input("memory " + std::to_string(i), own_vector(i)));
    EXPECT_TRUE(id);
    if (id) ids.push_back(*id);
  }
  return ids;
}

// What a recall's episodic search proposes for the query, as recall runs it:
// the tail taken first, then the search.
std::set<MemoryId> episodic_proposes(MasEngine& engine, const std::vector<float>& query, size_t k,
                                     const RecallFilter* only = nullptr) {
  const std::shared_ptr<const EpisodicTailVectors> tail = episodic_tail_now(engine.episodic_tail);
  RecallReplies replies;
  recall_episodic_job(query, k, engine.episodic, replies, only, {}, tail.get());
  std::set<MemoryId> out;
  for (const auto& list : replies.take()) {
    for (const RecallItem& item : list) out.insert(item.id);
  }
  return out;
}

// Every memory of `ids` but `gone` (whose record recall's checks turn away)
// is proposed by the search for its own vector, alone and under an exact
// filter of it.
void expect_each_found(MasEngine& engine, const std::vector<MemoryId>& ids, size_t first, const MemoryId& gone,
                       const char* when) {
  SCOPED_TRACE(when);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == gone) continue;
    const RecallFilter only = make_recall_filter({ids[i]});
    EXPECT_TRUE(episodic_proposes(engine, own_vector(first + i), 1).contains(ids[i])) << i;
    EXPECT_TRUE(episodic_proposes(engine, own_vector(first + i), 1, &only).contains(ids[i])) << i;
  }
}

TEST(MasEpisodicTail, EverySearchDuringTheTailsInsertionFindsEveryAcknowledgedStore) {
  TempDir dir;
  const BrainConfig c = tail_config(dir.path());
  std::vector<MemoryId> before, tail;
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    before = store_some(*engine, 0, 30);
    ASSERT_TRUE(mas_checkpoint(*engine));
    tail = store_some(*engine, 100, 40);
    mas_wait_pending_writes(*engine);
  }  // no checkpoint after the tail: a start as after a crash
  auto engine = open_engine(c);
  ASSERT_TRUE(engine);
  // The engine answers with the tail on its way: in the maps, not in the store.
  ASSERT_EQ(episodic_tail_now(engine->episodic_tail)->size(), tail.size());
  {
    auto episodic = engine->episodic.lock();
    for (const MemoryId& id : tail) EXPECT_FALSE(episodic->contains(id));
    for (const MemoryId& id : before) EXPECT_TRUE(episodic->contains(id));
  }
  // A memory of the tail forgotten before the writer runs is written by none.
  const MemoryId forgotten = tail[7];
  ASSERT_TRUE(mas_forget_default(*engine, forgotten, "test"));
  expect_each_found(*engine, tail, 100, forgotten, "before the writer");
  expect_each_found(*engine, before, 0, MemoryId{}, "before the writer, the snapshot's memories");

  {
    // Held between the placement of the tail's entries and the insertion
    // of their vectors into the graph.
    HeldAtTestPoint held(*engine, MasTestPoint::kEpisodicIndexing);
    std::thread writer([&] { (void)mas_write_episodic_tail(*engine); });
    held.wait_held();
    EXPECT_EQ(episodic_tail_now(engine->episodic_tail)->size(), tail.size());
    expect_each_found(*engine, tail, 100, forgotten, "during the insertion");
    held.let_go();
    writer.join();
  }
  EXPECT_TRUE(episodic_tail_now(engine->episodic_tail)->empty());
  {
    auto episodic = engine->episodic.lock();
    for (const MemoryId& id : tail) {
      EXPECT_EQ(episodic->contains(id), id != forgotten);
      EXPECT_EQ(episodic->vector_index().contains(episodic_key(id)), id != forgotten);
    }
  }
  expect_each_found(*engine, tail, 100, forgotten, "after the insertion");
}

// A checkpoint after a crash start puts the tail in the store before it
// reads its watermark: the next start has no tail and finds every memory.
TEST(MasEpisodicTail, ACheckpointWritesTheTailBeforeItsWatermark) {
  TempDir dir;
  const BrainConfig c = tail_config(dir.path());
  std::vector<MemoryId> tail;
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    (void)store_some(*engine, 0, 20);
    ASSERT_TRUE(mas_checkpoint(*engine));
    tail = store_some(*engine, 100, 25);
    mas_wait_pending_writes(*engine);
  }
  {
    auto engine = open_engine(c);
    ASSERT_TRUE(engine);
    ASSERT_EQ(episodic_tail_now(engine->episodic_tail)->size(), tail.size());
    ASSERT_TRUE(mas_checkpoint(*engine));
    EXPECT_TRUE(episodic_tail_now(engine->episodic_tail)->empty());
    auto episodic = engine->episodic.lock();
    for (const MemoryId& id : tail) EXPECT_TRUE(episodic->contains(id));
  }
  auto engine = open_engine(c);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(episodic_tail_now(engine->episodic_tail)->empty());
  auto episodic = engine->episodic.lock();
  for (size_t i = 0; i < tail.size(); ++i) {
    EXPECT_TRUE(episodic->contains(tail[i])) << i;
    EXPECT_TRUE(episodic->vector_index().contains(episodic_key(tail[i]))) << i;
  }
}

TEST(MasEpisodicTail, TheNearestAreMeasuredAsTheGraphMeasures) {
  const MemoryId a = MemoryId::random_v4(), b = MemoryId::random_v4(), c = MemoryId::random_v4();
  const EpisodicTailVectors tail = {
      {a, SharedEmbedding(std::vector<float>{0, 0, 0})},
      {b, SharedEmbedding(std::vector<float>{1, 0, 0})},
      {c, SharedEmbedding(std::vector<float>{3, 0})},  // another length: passed over
  };
  struct Case {
    std::vector<float> query;
    size_t k;
    bool without_a;
    std::vector<MemoryId> expected;
  };
  const std::vector<Case> cases = {
      {{0.9f, 0, 0}, 2, false, {b, a}},  // squared L2 0.01 against 0.81
      {{0.1f, 0, 0}, 1, false, {a}},
      {{0.1f, 0, 0}, 5, true, {b}},      // a not admitted
      {{0.1f, 0, 0}, 0, false, {}},
  };
  for (const Case& t : cases) {
    auto admits = [&](const MemoryId& id) { return !t.without_a || id != a; };
    EXPECT_EQ(episodic_tail_nearest(tail, t.query, t.k, admits), t.expected);
  }
}

}  // namespace
}  // namespace brain_core
