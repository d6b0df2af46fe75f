// How the semantic index is kept: trained as the store grows (64, then four
// times the last training's count), never by a delete, a replace or a prune,
// trained outside the owner's lock with searches answered by the old index
// meanwhile, and its training count kept in the state file's trailer.
#include <gtest/gtest.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/digest.hpp"
#include "ivf_pq/ivf_pq.hpp"
#include "semantic/semantic_trainer.hpp"
#include "semantic_test_support.hpp"

namespace brain_core {
namespace {

// Vectors around a few centres, each one distinct (so "finds itself first"
// is not decided by ties between equal vectors).
std::vector<float> distinct_vector(uint64_t n, size_t dim) {
  std::mt19937 centre_rng(static_cast<uint32_t>(n % 7) + 1);
  std::mt19937 rng(static_cast<uint32_t>(n) * 7919u + 17u);
  std::normal_distribution<float> centre_unit(0.0f, 1.0f), noise_unit(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (float& x : v) x = centre_unit(centre_rng) + 0.3f * noise_unit(rng);
  return v;
}

class SemanticTrainingTest : public SemanticFixture {
 protected:
  void SetUp() override { open(); }

  // The owner's lock around the store, and the way a trainer takes it.
  std::mutex owner;
  WithSemanticStore locked_store() {
    return [this](const std::function<void(SemanticStore&)>& body) {
      std::lock_guard lock(owner);
      body(store());
    };
  }

  // The same, telling inside_a_round when the trainer's thread comes for
  // the lock.
  WithSemanticStore watched_store() {
    return [this](const std::function<void(SemanticStore&)>& body) {
      if (std::this_thread::get_id() != test_thread_ && armed_.exchange(false)) arrived_.set_value();
      std::lock_guard lock(owner);
      body(store());
    };
  }
  // Wakes the trainer (over watched_store) while the test holds the owner's
  // lock, and runs `body` once the thread has taken the wake-up and waits
  // for that lock inside its round.
  void inside_a_round(SemanticTrainer& trainer, const std::function<void()>& body) {
    std::unique_lock lock(owner);
    armed_ = true;
    trainer.wake();
    arrived_.get_future().wait();
    body();
  }

  void insert_range(uint64_t first, uint64_t last, const MemoryMetadata& m = semantic_test_meta()) {
    for (uint64_t n = first; n < last; ++n) {
      const std::string text = semantic_test_text(n);
      Status s = store_->semantic_insert(semantic_test_id(n), distinct_vector(n, kDim), m, as_bytes(text));
      ASSERT_TRUE(s.ok()) << s.error();
    }
  }

  // Every stored vector is its own nearest hit, at distance 0, and the index
  // holds one code per entry, filed once.
  void expect_each_vector_finds_itself(const char* when) {
    const SemanticPersist& st = store().state();
    ASSERT_TRUE(st.trained) << when;
    ASSERT_EQ(st.index.codes.size(), st.vectors.size()) << when;
    EXPECT_EQ(ivfpq_shape_error(st.index), std::nullopt) << when;
    for (size_t p = 0; p < st.ids.size(); ++p) {
      auto hits = store().semantic_search(st.vectors[p].span(), 1);
      ASSERT_EQ(hits.size(), 1u) << when;
      EXPECT_EQ(hits[0].id, st.ids[p]) << when << ", position " << p;
      EXPECT_EQ(hits[0].distance, 0.0f) << when;
    }
  }

  // A held trainer whose store fell due at 64 entries: nothing is trained
  // until the hold ends, then one training at 64.
  void expect_held_then_trained_once(SemanticTrainer& trainer) {
    trainer.wait_idle();  // the wake-up is taken and the training held back
    EXPECT_EQ(trainer.trainings(), 0u);
    {
      std::lock_guard lock(owner);
      EXPECT_FALSE(store().trained());
    }
    trainer.set_held(false);
    trainer.wait_idle();
    EXPECT_EQ(trainer.trainings(), 1u);
    std::lock_guard lock(owner);
    EXPECT_EQ(store().trained_at(), 64u);
    expect_each_vector_finds_itself("after a held training");
  }

  std::vector<Bytes> centroids_now() const {
    std::vector<Bytes> out;
    for (const auto& c : store_->state().index.ivf.centroids) {
      out.emplace_back(reinterpret_cast<const uint8_t*>(c.data()),
                       reinterpret_cast<const uint8_t*>(c.data() + c.size()));
    }
    return out;
  }

 private:
  const std::thread::id test_thread_ = std::this_thread::get_id();
  std::atomic<bool> armed_{false};
  std::promise<void> arrived_;
};

TEST_F(SemanticTrainingTest, TrainsAtSixtyFourThenWhenTheStoreHasGrownFourTimes) {
  struct Step {
    uint64_t insert_to;
    uint64_t trainings;
    uint64_t trained_at;
  };
  const Step steps[] = {{63, 0, 0}, {64, 1, 64}, {255, 1, 64}, {256, 2, 256}, {1023, 2, 256}, {1024, 3, 1024}};
  uint64_t next = 0;
  for (const Step& s : steps) {
    insert_range(next, s.insert_to);
    next = s.insert_to;
    EXPECT_EQ(store().trainings_begun(), s.trainings) << s.insert_to;
    EXPECT_EQ(store().trained_at(), s.trained_at) << s.insert_to;
  }
  expect_each_vector_finds_itself("after the growth trainings");
}

TEST_F(SemanticTrainingTest, DeletesReplacesAndPrunesNeverTrainAndKeepTheIndexInStep) {
  insert_range(0, 300, semantic_test_meta(0.9f));
  insert_range(300, 320, semantic_test_meta(0.1f, 0, 0, 10));  // weak and old: pruned below
  insert_range(7, 8);                                         // an id at two positions
  const uint64_t trainings = store().trainings_begun();
  const auto centroids = centroids_now();

  ASSERT_TRUE(*store().semantic_delete(semantic_test_id(7)));
  ASSERT_TRUE(*store().semantic_delete(semantic_test_id(0)));
  ASSERT_TRUE(*store().semantic_delete(semantic_test_id(319)));  // the last position
  const MemoryId some[] = {semantic_test_id(50), semantic_test_id(51), semantic_test_id(5000)};
  EXPECT_EQ(*store().semantic_delete_many(some), 2u);
  ASSERT_TRUE(store()
                  .semantic_upsert(semantic_test_id(100), distinct_vector(777, kDim), semantic_test_meta(0.9f),
                                   as_bytes("replaced"))
                  .ok());
  EXPECT_EQ(store().semantic_prune_weak(1'000), 19u);
  // Down below 64 entries too: still no training, still trained.
  std::vector<MemoryId> most;
  for (uint64_t n = 1; n < 290; ++n) most.push_back(semantic_test_id(n));
  ASSERT_TRUE(store().semantic_delete_many(most).ok());

  EXPECT_EQ(store().trainings_begun(), trainings);
  EXPECT_EQ(centroids_now(), centroids);
  EXPECT_EQ(store().size(), 10u);
  for (uint64_t gone : {0u, 7u, 50u, 100u, 319u}) EXPECT_FALSE(store().contains(semantic_test_id(gone))) << gone;
  expect_each_vector_finds_itself("after deletes, a replace and a prune");
  EXPECT_EQ(read_text(semantic_test_id(7)), std::nullopt);
}

TEST_F(SemanticTrainingTest, ASearchDuringATrainingAnswersFromTheOldIndexAndTheSwapKeepsEveryChange) {
  insert_range(0, 256);  // trained at 256
  insert_range(256, 1000);
  const auto old_centroids = centroids_now();
  auto job = store().semantic_begin_training(/*forced=*/true);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->entries(), 1000u);
  job->run();

  // Meanwhile the store changes and searches: the old index answers them.
  insert_range(1000, 1100);
  const MemoryId doomed[] = {semantic_test_id(3), semantic_test_id(999), semantic_test_id(1050)};
  ASSERT_EQ(*store().semantic_delete_many(doomed), 3u);
  EXPECT_EQ(store().trained_at(), 256u);
  EXPECT_EQ(centroids_now(), old_centroids);
  expect_each_vector_finds_itself("during the training");

  ASSERT_TRUE(store().semantic_finish_training(std::move(*job)));
  EXPECT_EQ(store().trained_at(), 1000u);
  EXPECT_NE(centroids_now(), old_centroids);
  EXPECT_EQ(store().size(), 1097u);
  for (const MemoryId& id : doomed) EXPECT_FALSE(store().contains(id));
  expect_each_vector_finds_itself("after the swap");
}

// Catch-ups encode, without the owner's lock, what was added while a
// training ran; the swap encodes only what came after the last one. The
// store swapped in after any number of catch-ups, with or without changes
// after the last, is the one a swap without a catch-up gives.
void expect_codes_of_the_present_index(const SemanticPersist& st);

struct CatchUpCase {
  const char* name;
  int catch_ups;
  bool changes_after;  // inserts and deletes between the last catch-up and the swap
};

class SemanticCatchUpTest : public SemanticTrainingTest, public ::testing::WithParamInterface<CatchUpCase> {};

TEST_P(SemanticCatchUpTest, TheSwappedInStoreIsTheOneAPlainSwapGives) {
  const CatchUpCase& c = GetParam();
  auto opened = semantic_open(dir_.path() / "plain", options());
  ASSERT_TRUE(opened.ok()) << opened.error();
  SemanticStore& plain = **opened;
  SemanticStore& caught = store();
  auto fill = [&](uint64_t first, uint64_t last) {
    for (SemanticStore* s : {&caught, &plain}) {
      for (uint64_t n = first; n < last; ++n) {
        const std::string text = semantic_test_text(n);
        ASSERT_TRUE(s->semantic_insert(semantic_test_id(n), distinct_vector(n, kDim), semantic_test_meta(),
                                       as_bytes(text)).ok());
      }
    }
  };
  auto change = [&](std::initializer_list<uint64_t> doomed, uint64_t replaced) {
    std::vector<MemoryId> ids;
    for (uint64_t n : doomed) ids.push_back(semantic_test_id(n));
    for (SemanticStore* s : {&caught, &plain}) {
      ASSERT_TRUE(s->semantic_delete_many(ids).ok());
      (void)s->semantic_upsert(semantic_test_id(replaced), distinct_vector(replaced + 5'000, kDim),
                               semantic_test_meta(), {});
    }
  };

  fill(0, 600);
  auto job_caught = caught.semantic_begin_training(/*forced=*/true);
  auto job_plain = plain.semantic_begin_training(/*forced=*/true);
  ASSERT_TRUE(job_caught && job_plain);
  job_caught->run();
  job_plain->run();

  // While the training ran: 100 added, 2 deleted (one of them just added),
  // 1 replaced (a new buffer): 100 new buffers.
  fill(600, 700);
  change({3, 650}, 5);
  if (c.catch_ups >= 1) {
    EXPECT_EQ(caught.semantic_catch_up_training(*job_caught), 100u);
    EXPECT_EQ(job_caught->encode_caught_up(), 100u);
    EXPECT_EQ(caught.semantic_catch_up_training(*job_caught), 0u);  // nothing since
  }
  if (c.catch_ups >= 2) {
    fill(700, 760);
    change({660, 5}, 6);  // one caught up before is deleted
    EXPECT_EQ(caught.semantic_catch_up_training(*job_caught), 61u);
    EXPECT_EQ(job_caught->encode_caught_up(), 61u);
  }
  if (c.changes_after) {
    fill(800, 840);
    change({610, 4, 801}, 7);
  }
  EXPECT_EQ(job_caught->entries(), 600u);

  ASSERT_TRUE(caught.semantic_finish_training(std::move(*job_caught)));
  ASSERT_TRUE(plain.semantic_finish_training(std::move(*job_plain)));
  EXPECT_EQ(caught.trained_at(), 600u);
  EXPECT_EQ(caught.state(), plain.state());
  expect_codes_of_the_present_index(caught.state());
  expect_each_vector_finds_itself("after catch-ups");
}

INSTANTIATE_TEST_SUITE_P(Passes, SemanticCatchUpTest,
                         ::testing::Values(CatchUpCase{"OneNothingAfter", 1, false},
                                           CatchUpCase{"OneChangesAfter", 1, true},
                                           CatchUpCase{"TwoNothingAfter", 2, false},
                                           CatchUpCase{"TwoChangesAfter", 2, true},
                                           CatchUpCase{"NoneChangesAfter", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A catch-up taken for a job gone stale finds nothing, and the stale job
// still does not swap.
TEST_F(SemanticTrainingTest, ACatchUpOfAStaleJobFindsNothing) {
  insert_range(0, 100);
  auto job = store().semantic_begin_training(true);
  ASSERT_TRUE(job);
  job->run();
  insert_range(100, 120);
  ASSERT_TRUE(store().semantic_reset().ok());
  insert_range(0, 70);
  EXPECT_EQ(store().semantic_catch_up_training(*job), 0u);
  EXPECT_FALSE(store().semantic_finish_training(std::move(*job)));
}

TEST_F(SemanticTrainingTest, AJobIsStaleAfterAResetOrALaterJob) {
  insert_range(0, 100);
  auto first = store().semantic_begin_training(true);
  auto second = store().semantic_begin_training(true);
  ASSERT_TRUE(first && second);
  first->run();
  second->run();
  EXPECT_FALSE(store().semantic_finish_training(std::move(*first)));
  EXPECT_TRUE(store().semantic_finish_training(std::move(*second)));

  auto third = store().semantic_begin_training(true);
  ASSERT_TRUE(third);
  third->run();
  ASSERT_TRUE(store().semantic_reset().ok());
  EXPECT_FALSE(store().semantic_finish_training(std::move(*third)));
  EXPECT_FALSE(store().trained());
  EXPECT_EQ(store().size(), 0u);
}

TEST_F(SemanticTrainingTest, TrainingTheSameEntriesGivesTheSameIndex) {
  insert_range(0, 500);
  ASSERT_TRUE(store().semantic_train_now(true));
  const SemanticPersist first = store().state();
  ASSERT_TRUE(store().semantic_train_now(true));
  EXPECT_EQ(store().state(), first);
}

// A batch of upserts: `count` new entries from `first` on, then one entry
// again (a replace inside the batch) and one of the wrong length.
std::vector<SemanticStore::BulkItem> bulk_items(uint64_t first, uint64_t count, size_t dim) {
  std::vector<SemanticStore::BulkItem> items;
  for (uint64_t n = first; n < first + count; ++n) {
    items.push_back({semantic_test_id(n), SharedEmbedding(distinct_vector(n, dim)), semantic_test_meta(), {}});
  }
  items.push_back({semantic_test_id(first), SharedEmbedding(distinct_vector(first + 1'000, dim)),
                   semantic_test_meta(0.9f), {}});
  items.push_back({semantic_test_id(first + count), SharedEmbedding(distinct_vector(0, dim + 1)),
                   semantic_test_meta(), {}});
  return items;
}

// Each position's code and cell are those the present index gives its vector.
void expect_codes_of_the_present_index(const SemanticPersist& st) {
  ASSERT_EQ(st.index.codes.size(), st.vectors.size());
  const std::vector<VectorView> all(st.vectors.begin(), st.vectors.end());
  const IVFPQEncoded fresh = ivfpq_encode(st.index, all);
  EXPECT_EQ(st.index.codes, fresh.codes);
  size_t filed = 0;
  for (size_t cell = 0; cell < st.index.ivf.lists.size(); ++cell) {
    for (uint64_t p : st.index.ivf.lists[cell]) {
      ASSERT_LT(p, fresh.cells.size());
      EXPECT_EQ(fresh.cells[p], cell) << "position " << p;
      ++filed;
    }
  }
  EXPECT_EQ(filed, st.vectors.size());
}

// A batch encoded outside the owner's lock and filed under it leaves the
// store exactly as upserting its items one by one does.
TEST_F(SemanticTrainingTest, ABatchEncodedAheadEqualsUpsertsOneByOne) {
  insert_range(0, 100);
  ASSERT_TRUE(store().trained());
  const std::vector<SemanticStore::BulkItem> items = bulk_items(100, 150, kDim);
  auto single = semantic_open(dir_.path() / "one_by_one", options());
  ASSERT_TRUE(single.ok()) << single.error();
  for (uint64_t n = 0; n < 100; ++n) {
    const std::string text = semantic_test_text(n);
    ASSERT_TRUE((*single)->semantic_insert(semantic_test_id(n), distinct_vector(n, kDim), semantic_test_meta(),
                                           as_bytes(text)).ok());
  }
  for (const auto& item : items) {
    (void)(*single)->semantic_upsert(item.id, item.embedding.span(), item.metadata, item.payload);
  }

  SemanticPreparedUpserts prepared = semantic_prepare_upserts(store().semantic_encoder(), items);
  const Status applied = store().semantic_apply_upserts(items, std::move(prepared));
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error(), "embedding dim mismatch: expected " + std::to_string(kDim));
  EXPECT_EQ(store().state(), (*single)->state());
  expect_codes_of_the_present_index(store().state());
}

// A training swapped in between a batch's encoding and its filing: the batch
// is filed with the new index's codes, and each vector finds itself first.
TEST_F(SemanticTrainingTest, ATrainingSwappedInBetweenEncodingAndFilingGivesTheNewIndexCodes) {
  insert_range(0, 100);  // trained at 64, so a forced training on 100 moves the centroids
  ASSERT_TRUE(store().trained());
  const std::vector<SemanticStore::BulkItem> items = bulk_items(100, 150, kDim);
  SemanticPreparedUpserts prepared = semantic_prepare_upserts(store().semantic_encoder(), items);
  const std::vector<Bytes> before = centroids_now();
  ASSERT_TRUE(store().semantic_train_now(/*forced=*/true));
  ASSERT_NE(centroids_now(), before);

  (void)store().semantic_apply_upserts(items, std::move(prepared));
  EXPECT_EQ(store().size(), 100u + 150u);
  expect_codes_of_the_present_index(store().state());
  expect_each_vector_finds_itself("after a batch encoded before the swap");
  // The next batch's encoder belongs to the new index: its codes are filed as they are.
  const std::vector<SemanticStore::BulkItem> next = bulk_items(300, 50, kDim);
  (void)store().semantic_apply_upserts(next, semantic_prepare_upserts(store().semantic_encoder(), next));
  expect_codes_of_the_present_index(store().state());
  expect_each_vector_finds_itself("after a batch encoded after the swap");
}

// A store trained while the batch was encoded for the untrained index gets
// codes for it too; a reset makes an encoder stale the same way.
TEST_F(SemanticTrainingTest, ABatchEncodedForAnUntrainedOrResetIndexIsCodedWhenFiled) {
  insert_range(0, 60);
  ASSERT_FALSE(store().trained());
  const std::vector<SemanticStore::BulkItem> items = bulk_items(60, 40, kDim);
  (void)store().semantic_apply_upserts(items, semantic_prepare_upserts(store().semantic_encoder(), items));
  ASSERT_TRUE(store().trained());  // the batch made the store due; no hook: trained inline
  expect_codes_of_the_present_index(store().state());

  const SemanticEncoder stale = store().semantic_encoder();
  SemanticPreparedUpserts prepared = semantic_prepare_upserts(stale, bulk_items(200, 10, kDim));
  ASSERT_TRUE(store().semantic_reset().ok());
  insert_range(0, 70);
  ASSERT_TRUE(store().trained());
  const std::vector<SemanticStore::BulkItem> after_reset = bulk_items(200, 10, kDim);
  (void)store().semantic_apply_upserts(after_reset, std::move(prepared));
  expect_codes_of_the_present_index(store().state());
  expect_each_vector_finds_itself("after a batch encoded before a reset");
}

// The trainer thread: a gate between its training and its swap lets the
// test search while the new index exists but is not yet in.
TEST_F(SemanticTrainingTest, TheTrainerThreadSwapsOutsideTheLockAndSearchesMeanwhileUseTheOldIndex) {
  SemanticTrainer trainer(locked_store());
  {
    std::lock_guard lock(owner);
    insert_range(0, 64);
  }
  trainer.wait_idle();
  EXPECT_EQ(trainer.trainings(), 1u);  // at 64, in the background
  {
    std::lock_guard lock(owner);
    insert_range(64, 255);
  }
  trainer.wait_idle();
  EXPECT_EQ(trainer.trainings(), 1u);
  std::promise<void> in_gate, release;
  auto released = release.get_future().share();
  trainer.set_before_swap([&, released] {
    in_gate.set_value();
    released.wait();
  });
  {
    std::lock_guard lock(owner);
    EXPECT_EQ(store().trained_at(), 64u);
    insert_range(255, 256);  // grown four times: due again
  }
  in_gate.get_future().wait();
  {
    std::lock_guard lock(owner);  // not held by the trainer while it waits
    EXPECT_EQ(store().trained_at(), 64u);
    expect_each_vector_finds_itself("while the trainer waits before its swap");
    insert_range(256, 300);
  }
  release.set_value();
  trainer.wait_idle();
  std::lock_guard lock(owner);
  EXPECT_EQ(trainer.trainings(), 2u);
  EXPECT_EQ(store().trained_at(), 256u);
  expect_each_vector_finds_itself("after the trainer's swap");
}

// Held (the owner's durable writes run behind), the trainer lets a training
// that falls due wait, and starts it once let go.
TEST_F(SemanticTrainingTest, AHeldTrainerTrainsOnlyOnceLetGo) {
  SemanticTrainer trainer(locked_store());
  trainer.set_held(true);
  {
    std::lock_guard lock(owner);
    insert_range(0, 64);  // due: the hook wakes the trainer
  }
  expect_held_then_trained_once(trainer);
}

// A hold set after the thread took its wake-up, but before the store grew
// due, still holds the training: the thread here has taken a wake-up and
// waits for the owner's lock while the test holds it, sets the hold and
// inserts.
TEST_F(SemanticTrainingTest, AHoldSetAfterTheWakeUpWasTakenStillHolds) {
  SemanticTrainer trainer(watched_store());
  trainer.wait_idle();
  inside_a_round(trainer, [&] {
    trainer.set_held(true);
    insert_range(0, 64);
  });
  expect_held_then_trained_once(trainer);
}

// The trainer's trainings run in its own arena, of a quarter of the cores at
// most: the work a training fans out has no more threads than that to go
// to. The gate is set while the trainer's thread is inside a round (it has
// taken a wake-up and waits for the owner's lock, which the test holds);
// the training that round then begins, once the inserts make the store due,
// sees the gate all the same.
TEST_F(SemanticTrainingTest, ABackgroundTrainingRunsOnAQuarterOfTheCores) {
  SemanticTrainer trainer(watched_store());
  trainer.wait_idle();
  std::atomic<int> seen{0};
  inside_a_round(trainer, [&] {
    trainer.set_before_swap([&] { seen = tbb::this_task_arena::max_concurrency(); });
    insert_range(0, 64);
  });
  trainer.wait_idle();
  ASSERT_EQ(trainer.trainings(), 1u);
  EXPECT_EQ(seen.load(), trainer.training_threads());
  EXPECT_LE(trainer.training_threads(), std::max(1, tbb::info::default_concurrency() / 4));
}

// --- The state file's trailer --------------------------------------------------------------------

struct TrailerCase {
  const char* name;
  // Changes the saved file's bytes; the file's last kSemanticTrailerSize
  // bytes are the trailer.
  void (*change)(Bytes&);
  uint64_t trained_at;  // what the reopened store reads
  bool version2_read;   // whether the payload log's length is read too
};

// The trailer's fields from its start: tag, version, trained_at, then
// version 2's watermark flag, segment, offset, payload log length, checksum.
constexpr size_t kTrailerVersionAt = 4;
constexpr size_t kTrailerVersion2At = 16;
constexpr size_t kTrailerChecksumAt = 41;
static_assert(kTrailerChecksumAt + 4 == kSemanticTrailerSize);

size_t trailer_start(const Bytes& b) { return b.size() - kSemanticTrailerSize; }

// Writes the checksum of the bytes before it again, for a change that keeps
// the file whole.
void reseal(Bytes& b, size_t checksum_at) {
  store_le32(b.data() + checksum_at, crc32(ByteView(b).first(checksum_at)));
}

class SemanticTrailerTest : public SemanticFixture, public ::testing::WithParamInterface<TrailerCase> {};

TEST_P(SemanticTrailerTest, IsReadWhenWholeAndOtherwiseTheEntryCountStands) {
  const TrailerCase& c = GetParam();
  open();
  insert_range(0, 300);  // trained at 256
  ASSERT_TRUE(store().semantic_save_state().ok());
  const SemanticPersist saved = store().state();
  ASSERT_GT(saved.payload_log_bytes, 0u);
  store_.reset();
  const auto path = file(kSemanticStateFile);
  Bytes bytes = *read_file(path);
  c.change(bytes);
  ASSERT_TRUE(write_file_atomic(path, bytes).ok());

  SemanticStore& s = reopen();
  EXPECT_EQ(s.trained_at(), c.trained_at);
  EXPECT_EQ(s.trainings_begun(), 0u);  // reopening never trains
  SemanticPersist expected = saved;
  expected.trained_at = c.trained_at;
  if (!c.version2_read) expected.payload_log_bytes = 0;
  EXPECT_EQ(s.state(), expected);
  // A count read as 300 puts the next training at 1,200, not 1,024.
  insert_range(300, 1024);
  EXPECT_EQ(s.trainings_begun(), c.trained_at == 256 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SemanticTrailerTest,
    ::testing::Values(TrailerCase{"whole", [](Bytes&) {}, 256, true},
                      TrailerCase{"older_file_without_trailer",
                                  [](Bytes& b) { b.resize(trailer_start(b)); }, 300, false},
                      TrailerCase{"older_file_with_a_version_1_trailer",
                                  [](Bytes& b) {
                                    const size_t t = trailer_start(b);
                                    b.resize(t + kTrailerVersion2At);
                                    store_le32(b.data() + t + kTrailerVersionAt, 1);
                                  },
                                  256, false},
                      TrailerCase{"torn_in_its_checksum", [](Bytes& b) { b.resize(b.size() - 3); }, 300, false},
                      TrailerCase{"torn_in_its_watermark", [](Bytes& b) { b.resize(b.size() - 20); }, 300, false},
                      TrailerCase{"torn_in_its_tag", [](Bytes& b) { b.resize(trailer_start(b) + 2); }, 300, false},
                      TrailerCase{"another_tag", [](Bytes& b) { b[trailer_start(b)] ^= 0xFF; }, 300, false},
                      TrailerCase{"a_later_version_with_more_fields",
                                  [](Bytes& b) {
                                    const size_t t = trailer_start(b);
                                    store_le32(b.data() + t + kTrailerVersionAt, 3);
                                    reseal(b, t + kTrailerChecksumAt);
                                    b.insert(b.end(), 24, 0xEE);
                                  },
                                  256, true}),
    [](const ::testing::TestParamInfo<TrailerCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brain_core
