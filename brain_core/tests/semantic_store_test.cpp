/*
 * Exercises the semantic store through its public calls and checks answers against values the
 * tests work out for themselves. Most tests run on a fixture store in a temporary folder: entries
 * go in, then hits, the in-memory state and the payloads are compared with what is expected. The
 * state mirrors ids, vectors, metadata and codes by position, so many checks ask whether those
 * stay in step after deletes, failed writes and reloads. Payloads reach their file at the insert,
 * while the state reaches disk only on a save, and the reopen and crash tests depend on that
 * difference. A test peer reaches inside the store to provoke failures and to read the scan
 * layout.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>

#include "alloc_probe.hpp"
#include "child_process.hpp"
#include "config/config.hpp"
#include "core/kv_index.hpp"
#include "core/log.hpp"
#include "ivf_pq/ivf_pq.hpp"
#include "pq_codes_support.hpp"
#include "semantic_test_support.hpp"

namespace brain_core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SemanticStoreTest : public SemanticFixture {
 protected:
  // Opens at the fixture's default dimension and without a key. Tests that need another dimension
  // or a key call open or reopen again, which replaces this store.
  void SetUp() override { open(); }

  // Keeps the order of the hits and any repeats, so callers can compare ranking as well as
  // membership.
  std::vector<MemoryId> hit_ids(const std::vector<SemanticHit>& hits) {
    std::vector<MemoryId> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
  }

  // Matches names that begin with the prefix: rfind with start 0 can only match at position 0. The
  // order is whatever the directory gives, so use it for presence or emptiness and not for
  // sequence.
  std::vector<std::filesystem::path> folder_entries(const std::string& prefix) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(folder())) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    }
    return out;
  }
};

// Cosine distance worked out apart from the store: 0 for parallel vectors, 1 for orthogonal ones,
// 2 for opposed ones. A zero vector divides 0 by 0 here and yields NaN, so this helper cannot
// serve as the reference for a zero query.
float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  float dot = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return 1.0f - dot / (std::sqrt(aa) * std::sqrt(bb));
}

TEST_F(SemanticStoreTest, SixtyThreeEntriesSearchByCosineTheSixtyFourthTrainsTheIndex) {
  insert_range(0, 63);
  // 63 is one short of the training threshold, so there are no codes yet and searches must measure
  // the vectors directly.
  EXPECT_FALSE(store().trained());
  EXPECT_TRUE(store().state().index.codes.empty());

  // Vector 1000 belongs to no stored entry, so the ranking does not start from a trivial exact
  // match.
  const auto q = semantic_test_vector(1000, kDim);
  auto hits = store().semantic_search(q, 5);
  ASSERT_EQ(hits.size(), 5u);
  // Exact cosine distances, nearest first, against every entry.
  std::vector<std::pair<float, uint64_t>> expected;
  for (uint64_t n = 0; n < 63; ++n) expected.emplace_back(cosine(semantic_test_vector(n, kDim), q), n);
  // A stable sort leaves ties in position order, which is how the store ranks equal distances.
  std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(hits[i].id, semantic_test_id(expected[i].second));
    // The helper may round differently from the store, so a few units in the last place are
    // allowed. After training the check is exact equality with l2.
    EXPECT_FLOAT_EQ(hits[i].distance, expected[i].first);
  }

  // A query of another length is read only as far as it goes.
  EXPECT_EQ(store().semantic_search(std::vector<float>(3, 1.0f), 5).size(), 5u);

  // Adds only entry 63, the 64th, which is the one that sets off training.
  insert_range(63, 64);
  ASSERT_TRUE(store().trained());
  EXPECT_EQ(store().semantic_search(std::vector<float>(3, 1.0f), 5).size(), 5u);
  EXPECT_EQ(store().semantic_search(std::vector<float>(kDim * 2, 1.0f), 5).size(), 5u);
  // Training codes the 63 entries that were already there too, not just the one that triggered it.
  EXPECT_EQ(store().state().index.codes.size(), 64u);
  // Now the index ranks: its best max(4k, 64) candidates (here all 64) are
  // re-ranked by their exact L2 distance, which the search returns.
  std::vector<std::pair<float, uint64_t>> exact;
  for (uint64_t n = 0; n < 64; ++n) exact.emplace_back(l2(semantic_test_vector(n, kDim), q), n);
  std::stable_sort(exact.begin(), exact.end(), [](auto& a, auto& b) { return a.first < b.first; });
  // With k = 5, 4k is 20, so the floor of 64 applies and equals the store's size. No entry can be
  // lost to the approximate ranking, which makes exact expectations possible.
  hits = store().semantic_search(q, 5);
  ASSERT_EQ(hits.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(hits[i].id, semantic_test_id(exact[i].second));
    EXPECT_EQ(hits[i].distance, exact[i].first);
  }

  // Later inserts are coded at their own position.
  insert_range(64, 80);
  EXPECT_EQ(store().state().index.codes.size(), 80u);
  // Position 70 and the last one, 79, were both added after training. Asking for 200 out of 80
  // entries makes this a question of being found at all, not of rank.
  for (uint64_t n : {70u, 79u}) {
    const auto self = hit_ids(store().semantic_search(semantic_test_vector(n, kDim), 200));
    EXPECT_NE(std::find(self.begin(), self.end(), semantic_test_id(n)), self.end()) << n;
  }
}

// An exact restriction names its memories in a list (no set): they are
// measured one by one whether or not the index is trained yet (a filtered
// recall right after the first stores, or while a training runs).
TEST_F(SemanticStoreTest, AnExactRestrictionFindsItsListedEntriesTrainedOrNot) {
  const std::vector<MemoryId> listed = {semantic_test_id(5), semantic_test_id(17), semantic_test_id(40)};
  SemanticStore::Restriction only;
  only.ids = listed;
  only.exact = true;
  // Asks for 10 with three ids listed, so a size of 3 shows that the search does not fill up from
  // outside the restriction. Entry 17's own vector is the query, so that entry must lead. An
  // ASSERT in here returns from the lambda only and the test body goes on.
  auto expect_listed = [&](const char* when) {
    const auto ids = hit_ids(store().semantic_search(semantic_test_vector(17, kDim), 10, {}, &only));
    EXPECT_EQ(ids.size(), listed.size()) << when;
    ASSERT_FALSE(ids.empty()) << when;
    EXPECT_EQ(ids.front(), semantic_test_id(17)) << when;
    for (const MemoryId& id : ids) EXPECT_NE(std::find(listed.begin(), listed.end(), id), listed.end()) << when;
  };
  insert_range(0, 63);
  ASSERT_FALSE(store().trained());
  expect_listed("untrained");
  insert_range(63, 64);
  ASSERT_TRUE(store().trained());
  expect_listed("trained");
}

TEST_F(SemanticStoreTest, AnEmbeddingOfAnotherLengthIsRefusedAndChangesNothing) {
  // Replaces the store from SetUp with one of dimension 768, so the lengths 767 and 769 below miss
  // by one on either side.
  open(768);
  std::vector<float> short_one(767, 0.5f);
  Status s = store().semantic_insert(semantic_test_id(1), short_one, semantic_test_meta(), as_bytes("text"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "embedding dim mismatch: expected 768");
  EXPECT_EQ(store().size(), 0u);
  // The length is checked before the payload is stored: a refused insert must not leave content
  // behind for an id that has no entry.
  EXPECT_EQ(read_text(semantic_test_id(1)), std::nullopt);

  s = store().semantic_upsert(semantic_test_id(1), std::vector<float>(769, 0.5f), semantic_test_meta(), {});
  EXPECT_EQ(s.error(), "embedding dim mismatch: expected 768");
  EXPECT_TRUE(
      store().semantic_insert(semantic_test_id(1), std::vector<float>(768, 0.5f), semantic_test_meta(), {}).ok());
}

TEST_F(SemanticStoreTest, AnEmptyPayloadAddsTheVectorButNoRecord) {
  ASSERT_TRUE(
      store().semantic_insert(semantic_test_id(1), semantic_test_vector(1, kDim), semantic_test_meta(), {}).ok());
  EXPECT_EQ(store().size(), 1u);
  EXPECT_EQ(read_text(semantic_test_id(1)), std::nullopt);
  // Not even a length word is written for empty content, so the file stays at zero bytes.
  EXPECT_EQ(std::filesystem::file_size(file("semantic_payloads.dat")), 0u);
  EXPECT_THAT(hit_ids(store().semantic_search(semantic_test_vector(1, kDim), 1)), ElementsAre(semantic_test_id(1)));
}

// A delete fills the gap with the last entry instead of shifting everything after it. Vector, id,
// metadata and code must all move together, or position 10 would describe two different entries.
TEST_F(SemanticStoreTest, DeleteRemovesTheEntryInPlaceWithoutRetraining) {
  insert_range(0, 64);
  ASSERT_TRUE(store().trained());
  // A full copy of the state, needed because state() itself goes on changing with the store.
  const SemanticPersist before = store().state();

  auto absent = store().semantic_delete(semantic_test_id(999));
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(*absent);
  EXPECT_EQ(store().state(), before);

  auto gone = store().semantic_delete(semantic_test_id(10));
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(*gone);
  // 63 entries is below the training threshold, yet the index must stay trained: the threshold
  // matters when entries are added, not when they go.
  EXPECT_EQ(store().size(), 63u);
  // The last entry took position 10, with its code; the quantizers stayed.
  EXPECT_TRUE(store().trained());
  EXPECT_EQ(store().trainings_begun(), 1u);
  EXPECT_EQ(store().state().ids[10], semantic_test_id(63));
  EXPECT_EQ(code_of(store().state().index.codes, 10), code_of(before.index.codes, 63));
  EXPECT_EQ(store().state().metadata[10], before.metadata[63]);
  // Compares addresses, not values: the moved entry still uses the same buffer, so neither the
  // move nor the copy taken above duplicated the floats.
  EXPECT_EQ(store().state().vectors[10].data(), before.vectors[63].data());
  EXPECT_EQ(store().state().index.codes.size(), 63u);
  EXPECT_EQ(semantic_state_shape_error(store().state(), kDim), std::nullopt);
  EXPECT_EQ(store().state().index.ivf.centroids, before.index.ivf.centroids);
  EXPECT_EQ(read_text(semantic_test_id(10)), std::nullopt);
  // Content is looked up by id and not by position, so the neighbour's text is unaffected by the
  // move.
  EXPECT_EQ(read_text(semantic_test_id(11)), semantic_test_text(11));
}

TEST_F(SemanticStoreTest, AnIdInsertedTwiceHasTwoPositionsJudgedByTheFirstsMetadata) {
  const MemoryId id = semantic_test_id(7);
  const auto v = semantic_test_vector(7, kDim);
  ASSERT_TRUE(store().semantic_insert(id, v, semantic_test_meta(0.5f, -0.5f), as_bytes("first")).ok());
  ASSERT_TRUE(store().semantic_insert(id, v, semantic_test_meta(0.5f, 0.5f), as_bytes("second")).ok());
  EXPECT_EQ(store().size(), 2u);
  // The id has two positions but one content, and the later insert's content is the one read.
  EXPECT_EQ(read_text(id), "second");

  EXPECT_THAT(hit_ids(store().semantic_search(v, 5)), ElementsAre(id, id));
  // Both candidates carry the first position's valence, -0.5.
  SemanticFilters positive;
  positive.valence = SemanticRange{0.0f, 1.0f};
  // The second position's own valence, 0.5, lies within [0, 1]. An empty result therefore shows
  // that the filter judged it by the first position's -0.5.
  EXPECT_TRUE(store().semantic_search(v, 5, positive).empty());

  // One call removes both positions and reports a single true.
  auto gone = store().semantic_delete(id);
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(*gone);
  EXPECT_EQ(store().size(), 0u);
}

TEST_F(SemanticStoreTest, UpsertReplacesEveryEntryOfTheId) {
  const MemoryId id = semantic_test_id(3);
  ASSERT_TRUE(store().semantic_insert(id, semantic_test_vector(3, kDim), semantic_test_meta(), as_bytes("a")).ok());
  ASSERT_TRUE(store().semantic_insert(id, semantic_test_vector(3, kDim), semantic_test_meta(), as_bytes("b")).ok());
  ASSERT_TRUE(store().semantic_upsert(id, semantic_test_vector(4, kDim), semantic_test_meta(0.9f), as_bytes("c")).ok());
  ASSERT_EQ(store().size(), 1u);
  // Vector 4 replaces the two copies of vector 3, so this tells the new entry from a survivor of
  // the old ones.
  EXPECT_EQ(store().state().vectors[0], semantic_test_vector(4, kDim));
  EXPECT_EQ(store().state().metadata[0].salience, 0.9f);
  EXPECT_EQ(read_text(id), "c");

  // An upsert without content leaves the id without content, as a delete would.
  ASSERT_TRUE(store().semantic_upsert(id, semantic_test_vector(5, kDim), semantic_test_meta(), {}).ok());
  EXPECT_EQ(store().size(), 1u);
  EXPECT_EQ(read_text(id), std::nullopt);
}

// An entry goes only when its salience is below 0.3 and it was created before the cutoff. Both
// comparisons are strict, so the cases sit exactly on the boundaries and just past them.
TEST_F(SemanticStoreTest, PruneDropsOnlyWeakAndOldEntries) {
  const int64_t cutoff = 5'000;
  struct Case {
    uint64_t n;
    float salience;
    int64_t created_at;
    bool kept;
  };
  const Case cases[] = {
      {1, 0.29f, cutoff - 1, false},  // weak and old
      {2, 0.3f, cutoff - 1, true},    // salience exactly 0.3
      {3, 0.29f, cutoff, true},       // created exactly at the cutoff
      {4, 0.0f, cutoff + 1, true},    // weak but new
      {5, 0.9f, 0, true},             // old but strong
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store()
                    .semantic_insert(semantic_test_id(c.n), semantic_test_vector(c.n, kDim),
                                     semantic_test_meta(c.salience, 0, 0, c.created_at),
                                     as_bytes(semantic_test_text(c.n)))
                    .ok());
  }
  EXPECT_EQ(store().semantic_prune_weak(cutoff), 1u);
  for (const Case& c : cases) {
    // Looks in the stored ids rather than searching, so ranking cannot hide an entry that is still
    // there.
    const bool present = std::count(store().state().ids.begin(), store().state().ids.end(), semantic_test_id(c.n)) > 0;
    EXPECT_EQ(present, c.kept) << c.n;
  }
  // The pruned content stays readable until compaction.
  EXPECT_EQ(read_text(semantic_test_id(1)), semantic_test_text(1));
  // A second pass with the same cutoff finds nothing: what the first one kept does not become
  // eligible by running again.
  EXPECT_EQ(store().semantic_prune_weak(cutoff), 0u);
}

TEST_F(SemanticStoreTest, FiltersAreInclusiveAndNaNPassesItsRange) {
  // NaN compares false against either bound, so a filter that rejects on below or above lets it
  // through. Turning that test round into "accept if within" would change the result for entry 3.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Entry n sits at distance rank n from the query (identical vectors, so
  // all distances tie and position order decides).
  const std::vector<float> v(kDim, 1.0f);
  const MemoryMetadata metas[] = {
      semantic_test_meta(0.5f, -0.2f, 0.5f, 100),
      semantic_test_meta(0.5f, 0.0f, 0.0f, 200),
      semantic_test_meta(0.5f, 1.0f, 1.0f, 300),
      semantic_test_meta(0.5f, nan, nan, 400),
  };
  for (uint64_t n = 0; n < 4; ++n) ASSERT_TRUE(store().semantic_insert(semantic_test_id(n), v, metas[n], {}).ok());

  struct Case {
    const char* name;
    SemanticFilters filters;
    std::vector<uint64_t> expected;
  };
  SemanticFilters valence01, arousal_high, after200, before200, window;
  valence01.valence = SemanticRange{0.0f, 1.0f};
  arousal_high.arousal = SemanticRange{0.5f, 1.0f};
  after200.created_after = 200;
  before200.created_before = 200;
  window.created_after = 150;
  window.created_before = 350;
  const Case cases[] = {
      {"none", {}, {0, 1, 2, 3}},
      {"valence [0, 1] excludes -0.2, keeps both bounds and NaN", valence01, {1, 2, 3}},
      {"arousal [0.5, 1]", arousal_high, {0, 2, 3}},
      {"created after 200 keeps 200", after200, {1, 2, 3}},
      {"created before 200 keeps 200", before200, {0, 1}},
      {"created window", window, {1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<MemoryId> expected;
    for (uint64_t n : c.expected) expected.push_back(semantic_test_id(n));
    // k = 4 allows 12 candidates for four entries, so only the filter decides what is missing. The
    // comparison is ordered, which also pins position order among equal distances.
    EXPECT_EQ(hit_ids(store().semantic_search(v, 4, c.filters)), expected) << c.name;
  }
}

TEST_F(SemanticStoreTest, SearchTakesKAtMostFromThreeTimesKCandidates) {
  // Identical vectors: every distance ties and position order ranks them.
  const std::vector<float> v(kDim, 1.0f);
  for (uint64_t n = 0; n < 10; ++n) {
    // Only the entry at position 3 is recent. It ranks fourth, just outside the three candidates
    // that k = 1 allows.
    const int64_t created = n == 3 ? 3'000 : 1'000;
    ASSERT_TRUE(store().semantic_insert(semantic_test_id(n), v, semantic_test_meta(0.5f, 0, 0, created), {}).ok());
  }
  EXPECT_TRUE(store().semantic_search(v, 0).empty());
  EXPECT_EQ(store().semantic_search(v, 4).size(), 4u);
  // Asking for more than the store holds returns everything, here 10 entries.
  EXPECT_EQ(store().semantic_search(v, 40).size(), 10u);

  // With k = 1 only the three nearest are candidates: a filter that rejects
  // them finds nothing, although the fourth would pass.
  SemanticFilters recent;
  recent.created_after = 2'000;
  EXPECT_TRUE(store().semantic_search(v, 1, recent).empty());
  // k = 2 widens the candidates to six, positions 0 to 5, so position 3 is now reached. It is the
  // only one to pass, and fewer than k hits come back.
  EXPECT_THAT(hit_ids(store().semantic_search(v, 2, recent)), ElementsAre(semantic_test_id(3)));
}

TEST_F(SemanticStoreTest, NaNDistancesSortAfterEveryNumber) {
  // One NaN component is enough to make the whole distance NaN. The broken entry goes in first, so
  // position order alone would put it at the front.
  std::vector<float> broken(kDim, 1.0f);
  broken[0] = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(store().semantic_insert(semantic_test_id(0), broken, semantic_test_meta(), {}).ok());
  insert_range(1, 6);
  auto hits = store().semantic_search(semantic_test_vector(1, kDim), 6);
  ASSERT_EQ(hits.size(), 6u);
  EXPECT_EQ(hits.back().id, semantic_test_id(0));
  EXPECT_TRUE(std::isnan(hits.back().distance));
  // Stops one pair early: with six hits it compares up to hits 3 and 4. The pair of 4 and 5 would
  // include the NaN, for which "less or equal" is false.
  for (size_t i = 0; i + 2 < hits.size(); ++i) EXPECT_LE(hits[i].distance, hits[i + 1].distance);
}

// Cosine distance to a zero vector has no value, since its length is 0. The store answers 1
// instead of NaN, and the ties then fall in position order.
TEST_F(SemanticStoreTest, AZeroQueryIsAtDistanceOneFromEverything) {
  insert_range(0, 3);
  auto hits = store().semantic_search(std::vector<float>(kDim, 0.0f), 3);
  ASSERT_EQ(hits.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hits[i].id, semantic_test_id(i));
    EXPECT_EQ(hits[i].distance, 1.0f);
  }
}

TEST_F(SemanticStoreTest, SalienceMovesWithinZeroAndOne) {
  insert_range(0, 1, semantic_test_meta(0.5f));
  // 0.5 + 0.8 gives 1.3, held at 1. The next step takes 1 - 3 = -2, held at 0. Adjusting an id
  // that is not stored returns false.
  EXPECT_TRUE(store().semantic_adjust_salience(semantic_test_id(0), 0.8f));
  EXPECT_EQ(store().state().metadata[0].salience, 1.0f);
  EXPECT_TRUE(store().semantic_adjust_salience(semantic_test_id(0), -3.0f));
  EXPECT_EQ(store().state().metadata[0].salience, 0.0f);
  EXPECT_FALSE(store().semantic_adjust_salience(semantic_test_id(1), 0.1f));
}

TEST_F(SemanticStoreTest, BatchedDeleteEqualsDeletingOneByOne) {
  // Two stores with the same entries (an id stored twice among them).
  auto fill = [&](SemanticStore& s) {
    for (uint64_t n = 0; n < 150; ++n) {
      const std::string text = semantic_test_text(n);
      ASSERT_TRUE(s.semantic_insert(semantic_test_id(n), semantic_test_vector(n, kDim),
                                    semantic_test_meta(0.1f * static_cast<float>(n % 10)), as_bytes(text))
                      .ok());
    }
    ASSERT_TRUE(
        s.semantic_insert(semantic_test_id(20), semantic_test_vector(999, kDim), semantic_test_meta(), {}).ok());
  };
  // Both stores get the same entries in the same order. The state comparison further down needs
  // that, and it also needs training to give the same result from the same input.
  fill(store());
  auto other = semantic_open(dir_.path() / "other", options());
  ASSERT_TRUE(other.ok());
  fill(**other);

  // Absent ids, a repeated id, an id stored twice, and enough to go below 64.
  std::vector<MemoryId> doomed = {semantic_test_id(5000), semantic_test_id(20), semantic_test_id(20)};
  // Adds 90 ids. Together with id 20 that makes 91 that are really there; the absent id and the
  // second mention of 20 count for nothing.
  for (uint64_t n = 30; n < 120; ++n) doomed.push_back(semantic_test_id(n));

  size_t one_by_one = 0;
  for (const MemoryId& id : doomed) {
    auto r = store().semantic_delete(id);
    ASSERT_TRUE(r.ok());
    // Counts ids removed, not positions: id 20 holds two positions but adds one, and its repeat
    // adds none because it is already gone.
    one_by_one += *r ? 1 : 0;
  }
  auto batched = (*other)->semantic_delete_many(doomed);
  ASSERT_TRUE(batched.ok()) << batched.error();
  EXPECT_EQ(*batched, one_by_one);
  EXPECT_EQ(*batched, 91u);
  // Equality covers positions as well as contents, so the batch must end with the same order that
  // the single deletes produce, not merely the same set.
  EXPECT_EQ((*other)->state(), store().state());
  // 151 entries less the two of id 20 and the 90 in the range leaves 59, below the training
  // threshold.
  EXPECT_EQ((*other)->size(), 59u);
  EXPECT_TRUE((*other)->trained());  // deletes never untrain or retrain
  // Takes ids on both sides of each edge of the deleted range, plus id 20. For deleted ids both
  // stores must agree that there is no content.
  for (uint64_t n : {0u, 20u, 29u, 30u, 119u, 120u, 149u}) {
    auto a = store().semantic_read_payload(semantic_test_id(n));
    auto b = (*other)->semantic_read_payload(semantic_test_id(n));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b) << n;
  }
  const auto q = semantic_test_vector(3, kDim);
  EXPECT_EQ((*other)->semantic_search(q, 10), store().semantic_search(q, 10));
}

TEST_F(SemanticStoreTest, AFailedPayloadWriteLeavesTheEntriesInStep) {
  insert_range(0, 70);
  ASSERT_TRUE(store().trained());
  const SemanticPersist before = store().state();

  // Swap the payload file for a read-only descriptor of the same file.
  auto read_only = File::open(file("semantic_payloads.dat"), O_RDONLY);
  ASSERT_TRUE(read_only.ok());
  // Puts the read-only file into the store and keeps the writable one here. Appends now fail while
  // reads go on working, so only the write path is broken.
  File writable = std::exchange(SemanticStoreTestPeer::payload_file(store()), std::move(*read_only));
  Status s = store().semantic_insert(semantic_test_id(500), semantic_test_vector(500, kDim), semantic_test_meta(),
                                     as_bytes("lost"));
  EXPECT_FALSE(s.ok());
  Status u = store().semantic_upsert(semantic_test_id(5), semantic_test_vector(501, kDim), semantic_test_meta(),
                                     as_bytes("lost too"));
  EXPECT_FALSE(u.ok());
  // Neither failed call may leave a vector, id, metadata or code behind. A stray code alone would
  // put later codes one position off from their vectors.
  EXPECT_EQ(store().state(), before);
  EXPECT_EQ(read_text(semantic_test_id(5)), semantic_test_text(5));
  // Must come before the inserts below, which need a payload file that can be written.
  SemanticStoreTestPeer::payload_file(store()) = std::move(writable);

  // Every later entry is still coded at its own position: each finds itself
  // nearest, with the distance of its own code.
  insert_range(70, 80);
  // A reference and not a copy, so it follows the store. It is taken after the last insert, and
  // the searches in the loop do not change it.
  const SemanticPersist& st = store().state();
  ASSERT_EQ(st.index.codes.size(), st.vectors.size());
  for (uint64_t n = 70; n < 80; ++n) {
    auto hits = store().semantic_search(semantic_test_vector(n, kDim), 300);
    auto it = std::find_if(hits.begin(), hits.end(), [&](const SemanticHit& h) { return h.id == semantic_test_id(n); });
    ASSERT_NE(it, hits.end());
    const size_t position = std::find(st.ids.begin(), st.ids.end(), semantic_test_id(n)) - st.ids.begin();
    // The code is made from the vector itself, not from its difference to a cell's centroid, so
    // encoding the vector again is a full check.
    EXPECT_EQ(pq_encode(st.index.pq, st.vectors[position]), code_of(st.index.codes, position));
    EXPECT_EQ(read_text(semantic_test_id(n)), semantic_test_text(n));
  }
}

TEST_F(SemanticStoreTest, AnIndexFailureIsReportedBeforeAnythingChanges) {
  insert_range(0, 70);
  const SemanticPersist before = store().state();
  // With the payload index closed, calls that need it fail. The ones below would otherwise change
  // entries, so they must meet this failure before touching anything.
  ASSERT_TRUE(SemanticStoreTestPeer::payload_index(store()).close().ok());

  EXPECT_FALSE(store().semantic_delete(semantic_test_id(3)).ok());
  const MemoryId both[] = {semantic_test_id(3), semantic_test_id(4)};
  EXPECT_FALSE(store().semantic_delete_many(both).ok());
  EXPECT_FALSE(
      store().semantic_upsert(semantic_test_id(3), semantic_test_vector(3, kDim), semantic_test_meta(), {}).ok());
  EXPECT_FALSE(
      store()
          .semantic_insert(semantic_test_id(90), semantic_test_vector(90, kDim), semantic_test_meta(), as_bytes("x"))
          .ok());
  EXPECT_EQ(store().state(), before);
  // A save is refused as well, so no state goes to disk while the index beside it is unusable.
  EXPECT_FALSE(store().semantic_save_state().ok());
}

TEST_F(SemanticStoreTest, ATornRecordAtTheEndIsSkippedByLaterAppends) {
  insert_range(0, 2);
  // The tail of a write that failed half way.
  {
    auto f = File::open(file("semantic_payloads.dat"), O_WRONLY | O_APPEND);
    ASSERT_TRUE(f.ok());
    // A little-endian length word that promises 200 bytes, followed by only two of them.
    const uint8_t torn[] = {200, 0, 0, 0, 'x', 'y'};
    ASSERT_TRUE(f->append(ByteView(torn, sizeof torn)).ok());
  }
  // Entry 2's record comes after the six stray bytes. It reads back only if the offset kept for it
  // is where the record really begins.
  insert_range(2, 3);
  EXPECT_EQ(read_text(semantic_test_id(0)), semantic_test_text(0));
  EXPECT_EQ(read_text(semantic_test_id(2)), semantic_test_text(2));
}

// --- Reopening and the state file ---------------------------------------------------------------

TEST_F(SemanticStoreTest, AReopenedStoreGivesTheSameAnswers) {
  insert_range(0, 100);
  // Gives the saved state an id at two positions, so the round trip has to keep repeats and their
  // order.
  insert_range(5, 6);  // an id at two positions
  ASSERT_TRUE(store().semantic_delete(semantic_test_id(50)).ok());
  ASSERT_TRUE(store().semantic_save_state().ok());
  const SemanticPersist saved = store().state();
  std::vector<std::vector<SemanticHit>> answers;
  // Taken before the reopen, with query vectors 0, 11, 22 up to 99. The comparison afterwards
  // includes distances, not just ids.
  for (uint64_t q = 0; q < 10; ++q) answers.push_back(store().semantic_search(semantic_test_vector(q * 11, kDim), 7));

  reopen();
  EXPECT_EQ(store().state(), saved);
  EXPECT_TRUE(store().trained());
  for (uint64_t q = 0; q < 10; ++q) {
    EXPECT_EQ(store().semantic_search(semantic_test_vector(q * 11, kDim), 7), answers[q]) << q;
  }
  EXPECT_EQ(read_text(semantic_test_id(99)), semantic_test_text(99));
  EXPECT_EQ(read_text(semantic_test_id(50)), std::nullopt);
  EXPECT_TRUE(folder_entries("semantic_state.bin.").empty());  // no temporaries or set-aside files
}

TEST_F(SemanticStoreTest, EntriesAfterTheLastSaveAreGoneAfterAReopenButTheirContentStays) {
  insert_range(0, 3);
  ASSERT_TRUE(store().semantic_save_state().ok());
  // These two are added after the save: the state file does not know them, but their content is
  // already in the payload file.
  insert_range(3, 5);
  reopen();
  EXPECT_EQ(store().size(), 3u);
  EXPECT_EQ(read_text(semantic_test_id(4)), semantic_test_text(4));
}

TEST_F(SemanticStoreTest, LoadWithoutAStateFileStartsEmptyAndLoadOfAMissingFolderFails) {
  insert_range(0, 3);
  // No save was made, so there is no state file to load. That counts as an empty store and not as
  // an error, and the payloads are still readable by id.
  reopen();
  EXPECT_EQ(store().size(), 0u);
  EXPECT_EQ(read_text(semantic_test_id(1)), semantic_test_text(1));
  store_.reset();
  auto missing = semantic_load(dir_.path() / "nowhere", options());
  EXPECT_FALSE(missing.ok());
  // A failed load must not create the folder, or a mistyped path would look like an empty store
  // the next time.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "nowhere"));
}

// A saved state file damaged in one way, the dimension it is then loaded
// with, and the problem the load must name.
struct StateDamage {
  const char* name;
  void (*change)(SemanticPersist&);  // null: the file is cut in half instead
  uint64_t load_dim;
  const char* problem;
};

// One test body run once for each entry in the table below; the fixture gives each run its own
// folder.
class SemanticStateDamageTest : public SemanticFixture, public ::testing::WithParamInterface<StateDamage> {};

TEST_P(SemanticStateDamageTest, IsSetAsideWithAWarningAndTheStoreStillOpens) {
  const StateDamage& c = GetParam();
  const std::filesystem::path state = file("semantic_state.bin");
  open();
  insert_range(0, 80);
  ASSERT_TRUE(store().semantic_save_state().ok());
  // Closes the store before its state file is altered, so the damage is done to a file that no
  // open store is using.
  store_.reset();
  if (c.change == nullptr) {
    std::filesystem::resize_file(state, std::filesystem::file_size(state) / 2);
  } else {
    auto decoded = decode_semantic_persist(*read_file(state));
    ASSERT_TRUE(decoded.ok());
    // Changes the decoded state and writes it again through the normal writer, so the file still
    // decodes. The load must then refuse it for its shape. Only the case that is cut in half fails
    // earlier, in decoding.
    c.change(*decoded);
    ASSERT_TRUE(write_semantic_state(state, *decoded).ok());
  }

  std::ostringstream log_text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  auto log = module_logger("brain_core::semantic");
  // The extra sink holds a reference to log_text, so it has to be taken off the logger again
  // before that stream goes out of scope. The flush comes first so that the text is complete.
  log->sinks().push_back(sink);
  auto loaded = semantic_load(folder(), options(c.load_dim));
  log->flush();
  log->sinks().pop_back();

  ASSERT_FALSE(loaded.ok());
  EXPECT_THAT(loaded.error(), HasSubstr(c.problem));
  // The name carries the clock's microseconds. The test can predict it only because the fixture's
  // clock reads the same here as it did during the load.
  const std::filesystem::path aside = file("semantic_state.bin.corrupt-" + std::to_string(clock_->now_micros()));
  EXPECT_TRUE(std::filesystem::exists(aside));
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_THAT(log_text.str(), HasSubstr("semantic state file " + state.string()));
  EXPECT_THAT(log_text.str(), HasSubstr(c.problem));
  EXPECT_THAT(log_text.str(), HasSubstr(aside.string()));

  // The owner's fallback: an empty store over the payloads that are there.
  SemanticStore& s = reopen(c.load_dim);
  // The damaged state is not partly recovered: the store starts with no entries, and the content
  // remains reachable by id.
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(read_text(semantic_test_id(7)), semantic_test_text(7));
  ASSERT_TRUE(s.semantic_save_state().ok());
  EXPECT_TRUE(std::filesystem::exists(aside));  // the next save did not overwrite the evidence
}

// The dimension the files are saved with. Passing it as load_dim makes the altered part the only
// reason to refuse; the other_dimension case alone asks for 32.
constexpr uint64_t kDamageDim = SemanticFixture::kDim;

// Damages one part per case and expects the message to name the numbers: dropping a codebook
// leaves 7 of 8, an inverted list 255 of 256, an id 79 of 80. The other_dimension case has a
// change that does nothing rather than a null one, because null means cutting the file.
INSTANTIATE_TEST_SUITE_P(
    Damages, SemanticStateDamageTest,
    ::testing::Values(StateDamage{"truncated", nullptr, kDamageDim, "does not decode"},
                      StateDamage{"other_dimension", [](SemanticPersist&) {}, 32, "index dimension 16 differs from 32"},
                      StateDamage{"codebook_missing", [](SemanticPersist& s) { s.index.pq.codebooks.pop_back(); },
                                  kDamageDim, "codebook count 7 differs from m 8"},
                      StateDamage{"inverted_list_missing", [](SemanticPersist& s) { s.index.ivf.lists.pop_back(); },
                                  kDamageDim, "inverted list count 255 differs from nlist 256"},
                      StateDamage{"id_missing", [](SemanticPersist& s) { s.ids.pop_back(); }, kDamageDim,
                                  "80 vectors, 79 ids and 80 metadata entries"},
                      StateDamage{"short_vector",
                                  [](SemanticPersist& s) {
                                    // Keeps the first 15 of 16 components, so the counts of
                                    // vectors, ids and metadata still agree and only the length of
                                    // this one vector is wrong.
                                    s.vectors[3] = SharedEmbedding(s.vectors[3].span().first(s.vectors[3].size() - 1));
                                  },
                                  kDamageDim,
                                  "vector 3 has 15 components, expected 16"},
                      StateDamage{"trained_without_codes",
                                  [](SemanticPersist& s) {
                                    // An index without centroids, combined with the trained flag
                                    // below, contradicts itself: a search that trusted the flag
                                    // would have nothing to pick cells from.
                                    s.index = semantic_empty_index(kDamageDim);
                                    s.trained = true;
                                  },
                                  kDamageDim, "trained index without centroids"}),
    [](const ::testing::TestParamInfo<StateDamage>& info) { return std::string(info.param.name); });

TEST_F(SemanticStoreTest, StateEncodingRoundTripsWithItsSizes) {
  // 70 entries are past training, so the encoding has to carry centroids, codebooks, lists and
  // codes as well as the vectors.
  insert_range(0, 70);
  const Bytes bytes = encode_semantic_state(store().state());
  auto back = decode_semantic_persist(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, store().state());
  // Bytes after the record are ignored.
  Bytes longer = bytes;
  longer.push_back(0xAB);
  EXPECT_TRUE(decode_semantic_persist(longer).ok());

  // Metadata: 28 bytes; an id: 24 bytes.
  Bytes one = codec_encode([](CodecWriter& w) { encode_memory_metadata(w, semantic_test_meta(0.25f, -1, 2, -7, 9)); });
  EXPECT_EQ(one.size(), kMemoryMetadataSize);
  CodecReader r(one);
  MemoryMetadata m;
  // The five values are all different and two are negative, so fields read in the wrong order or
  // with a lost sign would show.
  decode_memory_metadata(r, m);
  EXPECT_EQ(m, semantic_test_meta(0.25f, -1, 2, -7, 9));
}

// --- Keys ----------------------------------------------------------------------------------------

TEST_F(SemanticStoreTest, ASealedStoreCannotBeReadWithAnotherKey) {
  open(kDim, semantic_test_key(1));
  insert_range(0, 3);
  const Bytes raw = *read_file(file("semantic_payloads.dat"));
  const std::string text = semantic_test_text(1);
  EXPECT_EQ(std::search(raw.begin(), raw.end(), text.begin(), text.end()), raw.end());  // nothing in plain
  // A record is a 4-byte length word followed by the sealed text, which is longer than the plain
  // text by a fixed overhead.
  EXPECT_EQ(raw.size(), 3 * (4 + kSealOverhead + text.size()));  // texts 0..2 have the same length

  // Opening with the wrong key succeeds; the mismatch shows only when a payload is read.
  reopen(kDim, semantic_test_key(2));
  auto other = store().semantic_read_payload(semantic_test_id(1));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "semantic decrypt failed");

  // The first key still reads the text, so the failed attempt changed nothing on disk.
  reopen(kDim, semantic_test_key(1));
  EXPECT_EQ(read_text(semantic_test_id(1)), text);
}

TEST_F(SemanticStoreTest, AKeyedStoreRefusesRecordsTooShortToBeSealed) {
  // Records written without a key: 11 and 20 bytes.
  ASSERT_TRUE(store()
                  .semantic_insert(semantic_test_id(1), semantic_test_vector(1, kDim), semantic_test_meta(),
                                   as_bytes("eleven byte"))
                  .ok());
  ASSERT_TRUE(store()
                  .semantic_insert(semantic_test_id(2), semantic_test_vector(2, kDim), semantic_test_meta(),
                                   as_bytes("twenty bytes of text"))
                  .ok());
  reopen(kDim, semantic_test_key(1));
  auto short_one = store().semantic_read_payload(semantic_test_id(1));
  // 11 bytes are turned away on length alone. The 20-byte record gets as far as decryption and
  // fails there, hence the two different errors.
  ASSERT_FALSE(short_one.ok());
  EXPECT_EQ(short_one.error(), "invalid encrypted payload");
  auto unsealed = store().semantic_read_payload(semantic_test_id(2));
  ASSERT_FALSE(unsealed.ok());
  EXPECT_EQ(unsealed.error(), "semantic decrypt failed");
}

TEST_F(SemanticStoreTest, AnIndexValueOfAnotherLengthOrADamagedLengthWordIsReported) {
  insert_range(0, 2);
  // Closes the store so that the test can open the payload index itself and plant bad values in
  // it.
  store_.reset();
  {
    auto kv = KvIndex::open(file("semantic_payloads.idx"));
    ASSERT_TRUE(kv.ok());
    const MemoryId a = semantic_test_id(0), b = semantic_test_id(1);
    // Seven bytes where an offset takes eight.
    ASSERT_TRUE((*kv)->insert(ByteView(a.bytes.data(), 16), as_bytes("1234567")).ok());
    // b points past its real record: at a length word that promises far more than the file holds.
    const uint8_t offset[8] = {2, 0, 0, 0, 0, 0, 0, 0};
    // Offset 2 falls inside the first record. The four bytes read there as a length are the upper
    // half of the real length word and the first two bytes of text, and the text lands in the high
    // half, which makes the number huge.
    ASSERT_TRUE((*kv)->insert(ByteView(b.bytes.data(), 16), ByteView(offset, 8)).ok());
  }
  reopen();
  auto bad_length = store().semantic_read_payload(semantic_test_id(0));
  ASSERT_FALSE(bad_length.ok());
  EXPECT_EQ(bad_length.error(), "invalid offset length");
  // The length word is not believed: nothing near its size is allocated.
  AllocationProbe probe;
  auto past_end = store().semantic_read_payload(semantic_test_id(1));
  // One megabyte is far above what this read needs and far below the promised length, so a buffer
  // sized from the length word would be caught.
  EXPECT_LT(probe.largest(), size_t{1} << 20);
  ASSERT_FALSE(past_end.ok());
  EXPECT_THAT(past_end.error(), HasSubstr("unexpected end of file"));
}

TEST_F(SemanticStoreTest, OptionsComeFromTheConfiguration) {
  BrainConfig config;
  config.embedding_dim = 384;
  config.salt_path = dir_.path() / "salt";
  config.semantic_key = "passphrase";
  // The callback fails on purpose. Options still come back with a key, so a configured passphrase
  // does not depend on it.
  auto o = semantic_options(config, [] { return Result<Bytes, BrainError>(fail(BrainError::security_error("none"))); });
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(o->embedding_dim, 384u);
  ASSERT_TRUE(o->key.has_value());

  // With no passphrase the failing callback is not an error either: the store simply runs without
  // a key.
  config.semantic_key.reset();
  auto plain =
      semantic_options(config, [] { return Result<Bytes, BrainError>(fail(BrainError::security_error("none"))); });
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->key.has_value());
}

// --- Crash ---------------------------------------------------------------------------------------

// The child inserts entries with content and saves every ten; it acknowledges
// each insert ("i <n>") and each completed save ("s <n>": entries 0..n-1).
TEST(SemanticCrash, DISABLED_Writer) {
  const std::string dir = child_dir();
  // The DISABLED_ prefix keeps the test out of normal runs, and this skip covers a run that asks
  // for disabled tests without giving a folder.
  if (dir.empty()) GTEST_SKIP() << "runs only as the child of a crash test";
  SemanticOptions o;
  o.embedding_dim = SemanticFixture::kDim;
  o.key = semantic_test_key(9);
  auto store = semantic_open(dir, o);
  // Leaves at once, without destructors or exit handlers. The parent then sees too few
  // acknowledgements.
  if (!store.ok()) std::_Exit(2);
  // Has no end condition: the parent kills the process at some point in the loop.
  for (uint64_t n = 0;; ++n) {
    const std::string text = semantic_test_text(n);
    if (!(*store)
             ->semantic_upsert(semantic_test_id(n), semantic_test_vector(n, o.embedding_dim), semantic_test_meta(),
                               as_bytes(text))
             .ok())
      std::_Exit(2);
    // Sent only after the upsert has returned, so the parent may hold the store to everything it
    // has read.
    child_ack("i " + std::to_string(n));
    // After n = 9 the state holds entries 0 to 9 and "s 10" is sent, so the number is a count and
    // not the last id.
    if (n % 10 == 9) {
      if (!(*store)->semantic_save_state().ok()) std::_Exit(2);
      child_ack("s " + std::to_string(n + 1));
    }
  }
}

TEST(SemanticCrash, EverySavedEntryAndEveryAcknowledgedContentSurvivesSigkill) {
  TempDir dir;
  for (size_t round = 0; round < 2; ++round) {
    std::vector<std::string> acked;
    {
      ChildProcess child("SemanticCrash.DISABLED_Writer", dir.path().string());
      // Ten inserts and a save make 11 acknowledgements. 120 is ten such rounds and ten more
      // inserts, close to a save; 157 is fourteen rounds and three inserts. The two kills thus
      // tend to fall at different points of the cycle.
      ASSERT_TRUE(child.wait_for_acks(120 + 37 * round));
      // SIGKILL ends the process but not the system, so data already handed to the kernel
      // survives. This tests the order of the writes, not a loss of power.
      child.kill_and_wait();
      // Read after the child is dead, so acknowledgements sent between the wait and the kill are
      // included.
      acked = child.acks();
    }
    uint64_t saved = 0;
    std::vector<uint64_t> inserted;
    for (const std::string& line : acked) {
      // Later lines overwrite earlier ones, leaving the count of the last acknowledged save.
      if (line.rfind("s ", 0) == 0) saved = std::stoull(line.substr(2));
      if (line.rfind("i ", 0) == 0) inserted.push_back(std::stoull(line.substr(2)));
    }
    ASSERT_GE(saved, 10u);

    SemanticOptions o;
    o.embedding_dim = SemanticFixture::kDim;
    o.key = semantic_test_key(9);
    auto store = semantic_load(dir.path(), o);
    ASSERT_TRUE(store.ok()) << store.error();  // a save cut short never leaves a torn state file
    SemanticStore& s = **store;
    // May be more than saved: a save can finish just before the kill, without its acknowledgement
    // getting out.
    ASSERT_GE(s.size(), saved);
    for (uint64_t n = 0; n < saved; ++n) {
      auto hits = s.semantic_search(semantic_test_vector(n, o.embedding_dim), s.size());
      EXPECT_TRUE(std::any_of(hits.begin(), hits.end(), [&](const SemanticHit& h) {
        return h.id == semantic_test_id(n);
      })) << n;
    }
    // Covers inserts after the last save too. Their entries may be gone from the state, but their
    // content must still be readable.
    for (uint64_t n : inserted) {
      auto content = s.semantic_read_payload(semantic_test_id(n));
      ASSERT_TRUE(content.ok()) << content.error();
      ASSERT_TRUE(content->has_value()) << n;
      EXPECT_EQ(std::string((*content)->begin(), (*content)->end()), semantic_test_text(n));
    }
    // The next round's child starts over the same folder (upserts replace).
  }
}

// The search reads the index through a per-list layout of its codes; after
// every kind of change to the index its answers are those of the index's own
// general search.
TEST_F(SemanticStoreTest, SearchAgreesWithTheIndexThroughEveryChange) {
  // Rebuilds the expected answer from the index's own search and an exact re-ranking. It reads the
  // state anew on each call, so it describes the store as it is after the latest change.
  auto expect_index_answers = [&](const char* after) {
    const SemanticPersist& st = store().state();
    ASSERT_TRUE(st.trained) << after;
    for (uint64_t n : {3u, 77u, 150u, 999u}) {
      const auto q = semantic_test_vector(n, kDim);
      // The general search's best 4 x 30 (the candidates of k = 10), re-ranked exactly.
      std::vector<std::pair<float, uint64_t>> exact;
      // k = 10 makes 30 candidates, and four times that is 120. With about 200 entries that is a
      // real selection, so a wrong layout could let the wrong entries in.
      for (const IVFPQHit& h : ivfpq_search(st.index, q, 4 * 3 * 10)) {
        exact.emplace_back(l2(st.vectors[h.position].span(), q), h.position);
      }
      // Pairs sort by distance and then by position, which gives ties the store's order.
      std::sort(exact.begin(), exact.end());
      std::vector<MemoryId> expected;
      for (size_t i = 0; i < 10 && i < exact.size(); ++i) expected.push_back(st.ids[exact[i].second]);
      EXPECT_EQ(hit_ids(store().semantic_search(q, 10)), expected) << "after " << after << ", query " << n;
    }
  };
  insert_range(0, 200);
  expect_index_answers("inserts past training");
  ASSERT_TRUE(store().semantic_delete(semantic_test_id(10)).ok());
  expect_index_answers("a delete");
  ASSERT_TRUE(store().semantic_upsert(semantic_test_id(20), semantic_test_vector(500, kDim), semantic_test_meta(),
                                      as_bytes("again")).ok());
  expect_index_answers("an upsert");
  std::vector<SemanticStore::BulkItem> bulk;
  for (uint64_t n = 200; n < 260; ++n) {
    // Items with empty content: this step is about the index, not the payloads.
    bulk.push_back({semantic_test_id(n), SharedEmbedding(semantic_test_vector(n, kDim)), semantic_test_meta(), {}});
  }
  ASSERT_TRUE(store().semantic_upsert_many(bulk).ok());
  expect_index_answers("a bulk upsert");
  ASSERT_TRUE(store().semantic_save_state().ok());
  reopen();
  expect_index_answers("a reload");
  ASSERT_TRUE(store().semantic_reset().ok());
  // After the reset the index is trained afresh on other entries, so a layout left over from the
  // old index would give wrong answers.
  insert_range(300, 400);
  expect_index_answers("a reset and new inserts");
}

// Each position's list entry (its cell and its place in that list, kept
// beside the codes) is what lets a delete take an entry out without
// searching a list. Through every sequence of adds, deletes, adds of deleted
// ids again, bulk upserts, trainings and reloads, it names each position's
// own list entry, in the cell its vector's code belongs to, and the store
// holds exactly the ids a plain set of them holds.
TEST_F(SemanticStoreTest, EveryPositionKnowsItsListEntryThroughEveryChange) {
  enum Kind { kAdd, kDelete, kBulk, kTrain, kReload };
  // A range from..to-1 for adds, deletes and bulk upserts. Trainings and reloads ignore both
  // numbers.
  struct Step {
    Kind kind;
    uint64_t from = 0, to = 0;
  };
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"adds past training, deletes from the front", {{kAdd, 0, 150}, {kDelete, 0, 40}}},
      {"deletes of the last positions", {{kAdd, 0, 120}, {kDelete, 100, 120}}},
      {"deleted ids added again", {{kAdd, 0, 100}, {kDelete, 20, 60}, {kAdd, 20, 60}, {kDelete, 50, 55}}},
      {"a training between deletes", {{kAdd, 0, 100}, {kDelete, 0, 10}, {kTrain}, {kDelete, 50, 70}, {kAdd, 200, 260}}},
      {"a bulk upsert replacing some", {{kAdd, 0, 100}, {kBulk, 80, 140}, {kDelete, 90, 100}}},
      {"a reload between", {{kAdd, 0, 100}, {kReload}, {kDelete, 10, 30}, {kAdd, 10, 15}, {kReload}, {kDelete, 0, 5}}},
      {"down to a handful", {{kAdd, 0, 70}, {kDelete, 3, 70}, {kAdd, 300, 310}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    // All cases share one store, so each has to begin from an empty one.
    ASSERT_TRUE(store().semantic_reset().ok());
    std::set<uint64_t> held;
    for (const Step& step : steps) {
      switch (step.kind) {
        case kAdd:
          insert_range(step.from, step.to);
          for (uint64_t n = step.from; n < step.to; ++n) held.insert(n);
          break;
        case kDelete:
          for (uint64_t n = step.from; n < step.to; ++n) {
            // erase returns 1 if the id was held, so the store must report exactly the deletes
            // that the plain set saw.
            ASSERT_EQ(*store().semantic_delete(semantic_test_id(n)), held.erase(n) == 1) << n;
          }
          break;
        case kBulk: {
          std::vector<SemanticStore::BulkItem> bulk;
          for (uint64_t n = step.from; n < step.to; ++n) {
            // Vectors from n + 1000 differ from the ones these ids had before, so replaced entries
            // need new codes and possibly another cell.
            bulk.push_back({semantic_test_id(n), SharedEmbedding(semantic_test_vector(n + 1000, kDim)),
                            semantic_test_meta(), {}});
            held.insert(n);
          }
          ASSERT_TRUE(store().semantic_upsert_many(bulk).ok());
          break;
        }
        case kTrain:
          ASSERT_TRUE(store().semantic_train_now(/*forced=*/true));
          break;
        case kReload:
          ASSERT_TRUE(store().semantic_save_state().ok());
          reopen();
          break;
      }
      const SemanticPersist& st = store().state();
      // Together with the check of each id below, equal sizes also rule out an id left at two
      // positions.
      ASSERT_EQ(st.ids.size(), held.size());
      // The highest id used in any case is 309, so 400 covers them all and some that were never
      // added.
      for (uint64_t n = 0; n < 400; ++n) EXPECT_EQ(store().contains(semantic_test_id(n)), held.contains(n)) << n;
      if (!st.trained) continue;
      const IVFPQScanLayout& layout = SemanticStoreTestPeer::scan(store());
      ASSERT_TRUE(ivfpq_scan_layout_current(layout, st.index));
      const std::vector<VectorView> vectors(st.vectors.begin(), st.vectors.end());
      // Encodes everything from scratch with the current quantizers. Codes and cells that were
      // carried along through moves must match this exactly.
      const IVFPQEncoded fresh = ivfpq_encode(st.index, vectors);
      ASSERT_EQ(st.index.codes, fresh.codes);
      size_t filed = 0;
      for (const auto& list : st.index.ivf.lists) filed += list.size();
      // If every position finds its own entry and the total equals the number of positions, no
      // list can hold a stale or repeated entry.
      EXPECT_EQ(filed, st.ids.size());
      for (uint64_t p = 0; p < st.ids.size(); ++p) {
        ASSERT_EQ(layout.cell_of[p], fresh.cells[p]) << p;
        // Follows the link back: the layout names a cell and a place for p, and that place in that
        // list must hold p. A delete that moved the last entry without updating this would take
        // out the wrong one next time.
        ASSERT_EQ(st.index.ivf.lists[layout.cell_of[p]][layout.slot_of[p]], p) << p;
      }
    }
  }
}

}  // namespace
}  // namespace brain_core
