// The engine's semantic index: forgets and updates never start a training,
// and a restart (the log's rebuild of the tiers) gives back the same entries
// with an index that finds each of them first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <random>

#include "mas/change/forget.hpp"
#include "mas/change/update.hpp"
#include "mas/engine.hpp"
#include "mas/probes.hpp"
#include "mas/read/retrieve.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

class MasSemanticIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = small_config(dir_.path());
    engine_ = open_engine(config_);
    ASSERT_TRUE(engine_);
  }

  static std::vector<float> vector_of(uint64_t n) {
    std::mt19937 rng(static_cast<uint32_t>(n) * 2654435761u + 1u);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> v(kDim);
    for (float& x : v) x = unit(rng);
    return v;
  }

  MemoryId remember(uint64_t n) {
    auto id = mas_store_allow_duplicates(*engine_, input("memory " + std::to_string(n), vector_of(n)));
    EXPECT_TRUE(id.ok()) << (id ? "" : id.error());
    return id ? *id : MemoryId{};
  }

  // A new version with new content and a new embedding (so that no two
  // entries share a vector and "finds itself first" means what it says).
  void update_with_new_vector(const MemoryId& id, uint64_t n) {
    std::string changes = R"({"content": "changed )" + std::to_string(n) + R"(", "embedding": [)";
    for (float x : vector_of(n)) changes += std::to_string(x) + ",";
    changes.back() = ']';
    changes += "}";
    auto updated = mas_update(*engine_, id, json(changes));
    ASSERT_TRUE(updated.ok()) << updated.error();
  }

  // Every durable write done and the trainer idle.
  void settle() {
    mas_wait_pending_writes(*engine_);
    engine_->semantic_trainer.wait_idle();
  }

  uint64_t trainings_begun() { return (*engine_->semantic.lock())->trainings_begun(); }

  struct Entry {
    std::vector<float> vector;
    MemoryMetadata metadata;
    bool operator==(const Entry&) const = default;
  };
  std::map<MemoryId, Entry> semantic_entries() {
    auto store = engine_->semantic.lock();
    const SemanticPersist& st = (*store)->state();
    std::map<MemoryId, Entry> out;
    for (size_t p = 0; p < st.ids.size(); ++p) out.emplace(st.ids[p], Entry{st.vectors[p], st.metadata[p]});
    return out;
  }

  void expect_each_vector_finds_itself() {
    auto store = engine_->semantic.lock();
    const SemanticPersist& st = (*store)->state();
    ASSERT_TRUE(st.trained);
    for (size_t p = 0; p < st.ids.size(); ++p) {
      auto hits = (*store)->semantic_search(st.vectors[p].span(), 1);
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].id, st.ids[p]) << p;
    }
  }

  TempDir dir_;
  BrainConfig config_;
  std::shared_ptr<MasEngine> engine_;
};

TEST_F(MasSemanticIndex, ForgetsAndUpdatesNeverStartATraining) {
  std::vector<MemoryId> ids;
  for (uint64_t n = 0; n < 300; ++n) ids.push_back(remember(n));
  settle();
  // In the background as the store grew (when depends on how the durable
  // writes were batched).
  const uint64_t begun = trainings_begun();
  ASSERT_GE(begun, 1u);
  const uint64_t swapped = engine_->semantic_trainer.trainings();

  for (size_t i = 0; i < 20; ++i) ASSERT_TRUE(mas_forget_default(*engine_, ids[i], "test").ok());
  for (size_t i = 20; i < 40; ++i) {
    update_with_new_vector(ids[i], 1000 + i);
  }
  settle();
  EXPECT_EQ(trainings_begun(), begun);
  EXPECT_EQ(engine_->semantic_trainer.trainings(), swapped);
  EXPECT_EQ((*engine_->semantic.lock())->size(), 300u);  // 20 forgotten, 20 new versions
  expect_each_vector_finds_itself();
}

TEST_F(MasSemanticIndex, ARestartAfterUpdatesAndForgetsGivesTheSameEntriesAndAnIndexThatFindsThem) {
  std::vector<MemoryId> ids;
  for (uint64_t n = 0; n < 400; ++n) ids.push_back(remember(n));
  settle();
  for (size_t i = 0; i < 30; ++i) ASSERT_TRUE(mas_forget_default(*engine_, ids[i], "test").ok());
  for (size_t i = 30; i < 60; ++i) {
    update_with_new_vector(ids[i], 1000 + i);
  }
  settle();
  const auto before = semantic_entries();
  ASSERT_EQ(before.size(), 400u);  // 370 stores kept (30 of them superseded) and 30 new versions

  engine_.reset();
  engine_ = open_engine(config_);
  ASSERT_TRUE(engine_);
  settle();
  EXPECT_EQ(semantic_entries(), before);
  // One training at the end of the refill, none per replayed update or forget.
  EXPECT_EQ(trainings_begun(), 1u);
  expect_each_vector_finds_itself();
}

TEST_F(MasSemanticIndex, ACompactionRetrainsInTheBackgroundAndARebuildTrainsOnceAtItsEnd) {
  for (uint64_t n = 0; n < 200; ++n) remember(n);
  settle();
  const auto before = semantic_entries();
  const uint64_t begun = trainings_begun();
  const uint64_t swapped = engine_->semantic_trainer.trainings();

  ASSERT_TRUE(mas_compact_semantic(engine_->semantic, engine_->metrics).ok());
  settle();
  EXPECT_EQ(trainings_begun(), begun + 1);
  EXPECT_EQ(engine_->semantic_trainer.trainings(), swapped + 1);
  EXPECT_EQ(semantic_entries(), before);
  expect_each_vector_finds_itself();

  ASSERT_TRUE(mas_rebuild_from_wal(*engine_).ok());
  settle();
  EXPECT_EQ(trainings_begun(), begun + 2);
  EXPECT_EQ(semantic_entries(), before);
  EXPECT_EQ((*engine_->semantic.lock())->trained_at(), 200u);
  expect_each_vector_finds_itself();
}

// A durable-write batch held just before it encodes its semantic vectors
// does not hold the tier's lock: a semantic search and a whole recall finish
// meanwhile, and once let go every memory of the batch is in the tier and
// its vector finds it first.
TEST_F(MasSemanticIndex, ARecallFinishesWhileADurableWriteBatchEncodesItsSemanticVectors) {
  for (uint64_t n = 0; n < 100; ++n) remember(n);
  settle();
  ASSERT_TRUE((*engine_->semantic.lock())->trained());

  HeldAtTestPoint hold(*engine_, MasTestPoint::kSemanticEncoding);
  std::vector<MemoryId> ids;
  for (uint64_t n = 100; n < 120; ++n) ids.push_back(remember(n));
  hold.wait_held();

  auto recall = std::async(std::launch::async, [&] {
    const size_t found = (*engine_->semantic.lock())->semantic_search(vector_of(7), 5).size();
    RecallQuery q;
    q.embedding = vector_of(7);
    q.k = 5;
    auto hits = mas_recall(*engine_, std::move(q));
    return found > 0 && hits.ok() && !hits->empty();
  });
  // A wait only a lock held across the encoding would exhaust (the test then
  // fails instead of hanging).
  const bool finished = recall.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  hold.let_go();
  ASSERT_TRUE(finished) << "the search waited for the held batch";
  EXPECT_TRUE(recall.get());

  settle();
  {
    auto store = engine_->semantic.lock();
    for (const MemoryId& id : ids) EXPECT_TRUE((*store)->contains(id));
  }
  expect_each_vector_finds_itself();
}

}  // namespace
}  // namespace brain_core
