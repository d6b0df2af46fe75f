#include "mas/read/exact_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

#include "emotion_engine/analysis.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "mas/read/retrieve.hpp"
#include "mas_test_support.hpp"
#include "semantic/hash_embedding.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

struct ScanFixture {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
  std::shared_ptr<MasEngine> engine;
  ScanFixture() {
    auto made = mas_new(small_config(dir.path()), clock);
    EXPECT_TRUE(made);
    if (made) engine = *made;
  }
  ~ScanFixture() {
    if (engine) mas_wait_pending_writes(*engine);
  }
  MemoryId store(MemoryInput in) { return *mas_store_allow_duplicates(*engine, std::move(in)); }
  std::vector<ExplainEntry> scan(std::string text, std::vector<float> embedding, size_t k = 10) {
    RecallQuery q;
    q.text = std::move(text);
    q.embedding = std::move(embedding);
    q.k = k;
    return mas_exact_search(*engine, q);
  }
};

const ExplainEntry* entry_of(const std::vector<ExplainEntry>& entries, const MemoryId& id) {
  for (const ExplainEntry& e : entries) {
    if (e.memory_id == id) return &e;
  }
  return nullptr;
}

TEST(MasExactScan, CosineOnTheCommonLength) {
  struct Case {
    const char* name;
    std::vector<float> q, m;
    float expected;
  };
  const std::vector<Case> cases = {
      {"same direction", {1, 2, 3}, {2, 4, 6}, 1.0f},
      {"orthogonal", {1, 0}, {0, 1}, 0.0f},
      {"opposite", {1, 1}, {-1, -1}, -1.0f},
      {"stored longer: the query's length", {3, 4}, {3, 4, 100, 100}, 1.0f},
      {"stored shorter: its own length", {1, 0, 5}, {1, 0}, 1.0f},
      {"45 degrees", {1, 0}, {1, 1}, 0.70710678f},
      {"empty query", {}, {1, 2}, 0.0f},
      {"zero stored vector", {1, 2}, {0, 0}, 0.0f},
      {"stored norm and dot product overflow: no similarity, not NaN", {1, 1}, {3.4e38f, 3.4e38f}, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(exact_cosine(c.q, c.m), c.expected, 1e-6);
  }
}

TEST(MasExactScan, ScoresEveryLiveMemoryOfEveryUser) {
  ScanFixture f;
  MemoryInput in = input_for("the north star", "ana", {1, 0, 0, 0, 0, 0, 0, 0});
  in.importance = 0.5f;
  const MemoryId north = f.store(in);
  const MemoryId south = f.store(input_for("the south \xff pole", "bob", {0, 1, 0, 0, 0, 0, 0, 0}));
  const MemoryId zeros = f.store(input("a zero vector", std::vector<float>(kDim, 0.0f)));
  MemoryInput profile = input("my profile", {0, 0, 1, 0, 0, 0, 0, 0});
  profile.category = "personal/profile";
  const MemoryId prof = f.store(profile);
  const MemoryId deleted = f.store(input("deleted", {1, 0, 0, 0, 0, 0, 0, 0}));
  const MemoryId superseded = f.store(input("superseded", {1, 0, 0, 0, 0, 0, 0, 0}));
  MemoryInput short_lived = input("short lived", {1, 0, 0, 0, 0, 0, 0, 0});
  short_lived.ttl_days = 1;
  const MemoryId expired = f.store(short_lived);
  const MemoryId no_vector = f.store(input("no vector", {1, 0, 0, 0, 0, 0, 0, 0}));
  {
    auto records = f.engine->records.lock();
    add_record_flags(*records, deleted, kFlagDeleted);
    add_record_flags(*records, superseded, kFlagSuperseded);
    records->at(expired).created_at = kNow - 2 * kMicrosPerDay;
    records->at(prof).last_accessed_at = 0;  // never accessed
  }
  f.engine->embeddings.lock()->erase(no_vector);
  const MemoryRecord before = f.engine->records.lock()->at(north);

  std::vector<ExplainEntry> entries = f.scan("", {1, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].memory_id, north);
  // C 1, importance 0.5, E 0.5, recency 1 (accessed now): 0.4 + 0.15 + 0.1 + 0.1.
  EXPECT_NEAR(entries[0].final_score, 0.75f, 1e-6);
  EXPECT_EQ(entries[0].semantic_similarity, 1.0f);
  EXPECT_EQ(entries[0].emotion_relevance, 0.5f);
  EXPECT_EQ(entries[0].recency, 1.0f);
  EXPECT_EQ(entries[0].content, "the north star");
  // Never accessed, category floor: 0.1 + 0.01 lifted to 0.35.
  const ExplainEntry* p = entry_of(entries, prof);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->semantic_similarity, 0.0f);
  EXPECT_EQ(p->recency, 0.1f);
  EXPECT_NEAR(p->final_score, 0.35f, 1e-6);
  const ExplainEntry* z = entry_of(entries, zeros);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->semantic_similarity, 0.0f);
  const ExplainEntry* s = entry_of(entries, south);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->content, "the south \xEF\xBF\xBD pole");
  EXPECT_NEAR(s->final_score, 0.2f, 1e-6);  // 0.1 + 0.1
  for (const MemoryId& absent : {deleted, superseded, expired, no_vector}) EXPECT_EQ(entry_of(entries, absent), nullptr);

  // Nothing was touched.
  EXPECT_EQ(f.engine->records.lock()->at(north), before);
  EXPECT_EQ(f.engine->metrics.lock()->snapshot().total_retrievals, 0u);

  EXPECT_TRUE(f.scan("", {1, 0, 0, 0, 0, 0, 0, 0}, 0).empty());
  entries = f.scan("", {1, 0, 0, 0, 0, 0, 0, 0}, 2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].memory_id, prof);
}

// A vector whose norm overflows (stored before requests were checked for
// it) has no cosine; its NaN would have capped its final score at 1, first
// in every explanation.
TEST(MasExactScan, AStoredVectorWhoseNormOverflowsIsNeverScoredFirst) {
  ScanFixture f;
  const MemoryId huge = f.store(input("huge values", std::vector<float>(kDim, 3.4e38f)));
  const MemoryId north = f.store(input("the north star", {1, 1, 0, 0, 0, 0, 0, 0}));
  std::vector<ExplainEntry> entries = f.scan("", {1, 1, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].memory_id, north);
  EXPECT_EQ(entries[1].memory_id, huge);
  EXPECT_EQ(entries[1].semantic_similarity, 0.0f);
  EXPECT_LT(entries[1].final_score, entries[0].final_score);
}

TEST(MasExactScan, EmptyEmbeddingRanksByTheOtherFactorsAndTextSetsTheEmotion) {
  ScanFixture f;
  MemoryInput calm = input("calm", {1, 0, 0, 0, 0, 0, 0, 0});
  calm.importance = 0.9f;
  calm.valence = -0.8f;
  calm.arousal = 0.2f;
  const MemoryId important = f.store(calm);
  MemoryInput often = input("often used", {0, 1, 0, 0, 0, 0, 0, 0});
  often.access_count = 25;
  const MemoryId used = f.store(often);
  std::vector<ExplainEntry> entries = f.scan("", {});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].memory_id, important);  // 0.27 + 0.2 beats 0.2 + 0.1 bonus
  for (const ExplainEntry& e : entries) EXPECT_EQ(e.semantic_similarity, 0.0f);
  EXPECT_NEAR(entries[1].final_score, 0.3f, 1e-6);
  EXPECT_EQ(entries[1].memory_id, used);

  const std::string text = "I am furious and terrified!";
  const EmotionAnalysis q = emotion_analyze(f.engine->emotion_engine, text);
  entries = f.scan(text, {});
  const ExplainEntry* e = entry_of(entries, important);
  ASSERT_NE(e, nullptr);
  EXPECT_NEAR(e->emotion_relevance, 0.5f * ((1 - std::fabs(q.valence + 0.8f)) + (1 - std::fabs(q.arousal - 0.2f))),
              1e-6);

  f.engine->embeddings.lock()->clear();
  EXPECT_TRUE(f.scan("", {1, 0, 0, 0, 0, 0, 0, 0}).empty());
}

// C counts in the explanation as in the ranking: only when the query's
// vector and the memory's are both clients' embeddings. A hash embedding
// stands in for a missing one on either side; its cosine to anything is
// noise, reported and counted as 0. Keyword-free queries (a word no memory
// holds), so that recall's similarity is C alone.
TEST(MasExactScan, CCountsAsInTheRankingOnlyBetweenClientsEmbeddings) {
  ScanFixture f;
  f.engine->recall_leaves_records = true;  // the records recall scores are the ones explained
  const std::vector<float> client_memory = {0.8f, 0.6f, 0, 0, 0, 0, 0, 0};
  const std::vector<float> client_query = {0.6f, 0.8f, 0, 0, 0, 0, 0, 0};
  const std::string query_text = "zanzibar";
  const MemoryId with_vector = f.store(input("a quiet harbour at dusk", client_memory));
  const MemoryId text_only = f.store(input("the lighthouse keeper", hash_embedding("the lighthouse keeper", kDim)));
  mas_wait_pending_writes(*f.engine);
  struct Case {
    const char* name;
    bool query_has_embedding;
    MemoryId memory;
    float similarity;  // the C recall counts
  };
  const Case cases[] = {
      {"client query, client memory", true, with_vector, 0.96f},
      {"client query, text-only memory", true, text_only, 0.0f},
      {"query without embedding, client memory", false, with_vector, 0.0f},
      {"query without embedding, text-only memory", false, text_only, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service gives a query without an embedding its text's hash embedding.
    const std::vector<float> vector = c.query_has_embedding ? client_query : hash_embedding(query_text, kDim);
    const std::vector<ExplainEntry> entries = f.scan(query_text, vector);
    const ExplainEntry* e = entry_of(entries, c.memory);
    ASSERT_NE(e, nullptr);
    EXPECT_NEAR(e->semantic_similarity, c.similarity, 1e-5);
    EXPECT_NEAR(e->final_score,
                0.4f * c.similarity + 0.3f * e->importance + 0.2f * e->emotion_relevance + 0.1f * e->recency, 1e-5);

    // What the ranking used: the hit's score above its score with no
    // similarity, over the weight S has (0.4, times 1 - the default
    // emotion weight 0.3).
    RecallQuery q;
    q.text = query_text;
    q.embedding = vector;
    q.k = 10;
    auto hits = mas_recall(*f.engine, q);
    ASSERT_TRUE(hits) << hits.error();
    const std::optional<QueryEmotion> emotion = query_emotion(f.engine->emotion_engine, q.text);
    size_t recalled = 0;
    for (const RecallHit& hit : *hits) {
      if (hit.id != c.memory) continue;
      ++recalled;
      const float unlifted = recall_score(hit.record, 0.0f, emotion, std::nullopt, f.engine->clock->now_micros());
      EXPECT_NEAR((hit.score - unlifted) / (0.4f * 0.7f), e->semantic_similarity, 1e-5);
    }
    EXPECT_EQ(recalled, 1u);
  }
}

TEST(MasExactScan, AUserLimitsTheScanBeforeTheCut) {
  ScanFixture f;
  // Bob's memories lie nearer the query than Ana's: cutting first and
  // filtering after would leave Ana with nothing.
  std::vector<MemoryId> ana;
  for (int i = 0; i < 3; ++i) {
    f.store(input_for("bob near " + std::to_string(i), "bob", {1, 0, 0, 0, 0, 0, 0, 0}));
    ana.push_back(f.store(input_for("ana far " + std::to_string(i), "ana", {0, 1, 0, 0, 0, 0, 0, 0})));
  }
  f.store(input("nobody's", {1, 0, 0, 0, 0, 0, 0, 0}));
  RecallQuery q;
  q.embedding = {1, 0, 0, 0, 0, 0, 0, 0};
  q.k = 2;
  q.user_id = "ana";
  const std::vector<ExplainEntry> scoped = mas_exact_search(*f.engine, q);
  ASSERT_EQ(scoped.size(), 2u);
  for (const ExplainEntry& e : scoped) EXPECT_NE(std::find(ana.begin(), ana.end(), e.memory_id), ana.end());
  q.k = 100;
  EXPECT_EQ(mas_exact_search(*f.engine, q).size(), 3u);
  q.user_id.reset();
  EXPECT_EQ(mas_exact_search(*f.engine, q).size(), 7u);
}

// The scan reads in batches with no map held between them: a store made at
// the gate between two batches completes (a held map would deadlock or trip
// the rank checker), and every memory of the snapshot is still scored.
TEST(MasExactScan, StoresCompleteBetweenTheScansBatches) {
  ScanFixture f;
  constexpr size_t kMemories = 300;  // more than two batches
  for (size_t i = 0; i < kMemories; ++i) f.store(input_for("note " + std::to_string(i), "ana"));
  mas_wait_pending_writes(*f.engine);
  size_t gates = 0;
  std::optional<MemoryId> stored_between;
  f.engine->test_hook = [&](MasTestPoint point, const MemoryId&) {
    if (point != MasTestPoint::kBetweenReadBatches) return;
    if (gates++ == 0) {
      auto id = mas_store_allow_duplicates(*f.engine, input_for("stored between", "ana"));
      ASSERT_TRUE(id.ok());
      stored_between = *id;
    }
  };
  for (std::optional<std::string> user : {std::optional<std::string>("ana"), std::optional<std::string>()}) {
    gates = 0;
    RecallQuery q;
    q.embedding = {1, 0, 0, 0, 0, 0, 0, 0};
    q.k = 100'000;
    q.user_id = user;
    const size_t before = f.engine->records.lock()->size();
    const std::vector<ExplainEntry> entries = mas_exact_search(*f.engine, q);
    EXPECT_GE(gates, 2u);
    ASSERT_TRUE(stored_between.has_value());
    EXPECT_EQ(entries.size(), before);  // the snapshot's memories, not the one stored during the scan
    EXPECT_EQ(entry_of(entries, *stored_between), nullptr);
  }
  f.engine->test_hook = nullptr;
}

// A store that meets one of the scan's batches waits for the memory being
// copied, not for the batch: the batch ends after that memory, the store
// completes at the gap that follows, and the scan still scores every
// memory of its snapshot.
TEST(MasExactScan, AStoreWaitsForOneMemoryOfABatchNotTheBatch) {
  ScanFixture f;
  constexpr size_t kMemories = 200;  // more than one batch
  for (size_t i = 0; i < kMemories; ++i) f.store(input_for("note " + std::to_string(i), "ana"));
  mas_wait_pending_writes(*f.engine);
  // Unscoped first: its snapshot holds the 200, not the store made during it.
  for (std::optional<std::string> user : {std::optional<std::string>(), std::optional<std::string>("ana")}) {
    std::thread storing;
    size_t copied = 0, copied_before_gap = 0;
    f.engine->test_hook = [&](MasTestPoint point, const MemoryId&) {
      if (point == MasTestPoint::kInReadBatch) {
        ++copied;
        if (!storing.joinable()) {
          storing = std::thread([&] { (void)mas_store_allow_duplicates(*f.engine, input_for("during", "bob")); });
          while (!f.engine->records.has_waiters()) std::this_thread::yield();
        }
      }
      if (point == MasTestPoint::kBetweenReadBatches && copied_before_gap == 0) {
        copied_before_gap = copied;
        storing.join();
      }
    };
    RecallQuery q;
    q.embedding = {1, 0, 0, 0, 0, 0, 0, 0};
    q.k = 100'000;
    q.user_id = user;
    const std::vector<ExplainEntry> entries = mas_exact_search(*f.engine, q);
    f.engine->test_hook = nullptr;
    if (storing.joinable()) storing.join();
    EXPECT_EQ(copied_before_gap, 1u) << (user ? "scoped" : "unscoped");
    EXPECT_EQ(entries.size(), kMemories);  // the store came after the snapshot, and is not ana's
    mas_wait_pending_writes(*f.engine);
  }
}

}  // namespace
}  // namespace brain_core
