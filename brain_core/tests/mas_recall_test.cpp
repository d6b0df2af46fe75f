#include "mas/read/retrieve.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>

#include "co_activation_log.hpp"
#include "database/memory_index.hpp"
#include "database_test_support.hpp"
#include "hot_buffer.hpp"
#include "mas/change/associate.hpp"
#include "mas/engine.hpp"
#include "mas/read/review.hpp"
#include "mas_recall_test_support.hpp"
#include "mas_test_support.hpp"
#include "retrieval_log.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

RecallQuery by_text(std::string text, size_t k = 10) {
  RecallQuery q;
  q.text = std::move(text);
  q.k = k;
  return q;
}

// A keyword query that only the hot buffer answers: the episodic store
// refuses the empty embedding, and the semantic store's time bound (which
// only it reads) excludes every memory.
RecallQuery hot_only(std::string text, size_t k = 10) {
  RecallQuery q = by_text(std::move(text), k);
  q.created_after = std::numeric_limits<int64_t>::max();
  return q;
}

RecallQuery by_embedding(std::vector<float> e, size_t k = 10) {
  RecallQuery q;
  q.embedding = std::move(e);
  q.k = k;
  return q;
}

bool has(const std::vector<RecallHit>& hits, const MemoryId& id) {
  return std::any_of(hits.begin(), hits.end(), [&](const RecallHit& h) { return h.id == id; });
}

const RecallHit* find_hit(const std::vector<RecallHit>& hits, const MemoryId& id) {
  for (const RecallHit& h : hits) {
    if (h.id == id) return &h;
  }
  return nullptr;
}

TEST(MasRecallKeywords, StopWordsShortWordsAndPunctuation) {
  struct Case {
    const char* lowered;
    std::vector<std::string> keywords;
  };
  const std::vector<Case> cases = {
      {"what is the time?", {"time"}},
      {"and the for is it", {}},
      {"", {}},
      {"«café», naïve!! 42nd", {"café", "naïve", "42nd"}},
      {"time\ttime\u2003spaces", {"time", "time", "spaces"}},
      {"...tell... me", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lowered);
    EXPECT_EQ(recall_query_keywords(c.lowered), c.keywords);
  }
}

TEST(MasRecallScore, FixedWeightsTable) {
  struct Case {
    const char* name;
    MemoryRecord record;
    std::optional<float> semantic;
    std::optional<QueryEmotion> emotion;
    std::optional<float> weight;
    float expected;
  };
  auto rec = [](float importance, int64_t last_accessed, uint32_t access = 0, const char* category = nullptr,
                float valence = 0.0f, float arousal = 0.0f) {
    MemoryRecord r;
    r.importance = importance;
    r.last_accessed_at = last_accessed;
    r.access_count = access;
    if (category) r.category = category;
    r.valence = valence;
    r.arousal = arousal;
    return r;
  };
  const int64_t week_ago = kNow - 7 * kMicrosPerDay;
  const std::vector<Case> cases = {
      // base 0.4 + 0.15 + 0.1 + 0.1 = 0.75; 0.75 x 0.7 + 0.5 x 0.3
      {"semantic hit accessed now", rec(0.5f, kNow), 1.0f, std::nullopt, std::nullopt, 0.675f},
      // base 0.2 + 0.1 + 0.05 = 0.35 after one half-life
      {"one half-life old", rec(0.0f, week_ago), std::nullopt, std::nullopt, std::nullopt, 0.395f},
      // a future access counts as now: R stays 0.1
      {"accessed in the future", rec(0.5f, kNow + 10 * kMicrosPerDay), 1.0f, std::nullopt, std::nullopt, 0.675f},
      // never accessed: R 0.01; base 0.2 + 0.1 + 0.01 = 0.31
      {"never accessed", rec(0.0f, 0), std::nullopt, std::nullopt, std::nullopt, 0.367f},
      // the same with category work: base lifted to 0.35
      {"work floor", rec(0.0f, 0, 0, "work"), std::nullopt, std::nullopt, std::nullopt, 0.395f},
      {"profile floor", rec(0.0f, 0, 0, "personal/profile"), std::nullopt, std::nullopt, std::nullopt, 0.395f},
      {"other category, no floor", rec(0.0f, 0, 0, "personal"), std::nullopt, std::nullopt, std::nullopt, 0.367f},
      // access bonus: 0.01 each, at most 0.1
      {"access 3", rec(0.5f, kNow, 3), 1.0f, std::nullopt, std::nullopt, 0.705f},
      {"access 10", rec(0.5f, kNow, 10), 1.0f, std::nullopt, std::nullopt, 0.775f},
      {"access 25", rec(0.5f, kNow, 25), 1.0f, std::nullopt, std::nullopt, 0.775f},
      // E = 0.5 x ((1 - 1) + (1 - 0.4)) = 0.3; base 0.4 + 0.15 + 0.06 + 0.1 = 0.71
      {"emotional closeness", rec(0.5f, kNow, 0, nullptr, -0.5f, 0.1f), 1.0f, QueryEmotion{0.5f, 0.5f}, std::nullopt,
       0.587f},
      // weight 1: E alone (+ bonus); weight above 1 clamps to 1, below 0 to 0
      {"weight 1", rec(0.5f, kNow, 0, nullptr, -0.5f, 0.1f), 1.0f, QueryEmotion{0.5f, 0.5f}, 1.0f, 0.3f},
      {"weight 7 clamps", rec(0.5f, kNow, 0, nullptr, -0.5f, 0.1f), 1.0f, QueryEmotion{0.5f, 0.5f}, 7.0f, 0.3f},
      {"weight -1 clamps", rec(0.5f, kNow, 0, nullptr, -0.5f, 0.1f), 1.0f, QueryEmotion{0.5f, 0.5f}, -1.0f, 0.71f},
      // everything at its best, plus the bonus: capped at 1
      {"capped", rec(1.0f, kNow, 25, nullptr, 0.5f, 0.5f), 1.0f, QueryEmotion{0.5f, 0.5f}, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(recall_score(c.record, c.semantic, c.emotion, c.weight, kNow), c.expected, 1e-6);
  }
}

TEST(MasRecall, ScoresTheTiersHitAndUpdatesItsRecordOnly) {
  RecallFixture f;
  MemoryInput in = input("the lighthouse keeper", axis(0));
  in.importance = 0.5f;
  const MemoryId id = f.store(in);
  const MemoryId other = f.store(input("an unrelated note", axis(3)));

  std::vector<RecallHit> hits = f.recall(by_embedding(axis(0), 1));
  ASSERT_EQ(hits.size(), 1u);
  const RecallHit& hit = hits[0];
  EXPECT_EQ(hit.id, id);
  // Found by the episodic and the semantic store (distance 0: S = 0.4).
  std::vector<uint8_t> sources = hit.sources;
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<uint8_t>{kTierEpisodic, kTierSemantic}));
  EXPECT_NEAR(hit.score, 0.675f, 1e-6);
  EXPECT_EQ(std::string(hit.content.begin(), hit.content.end()), "the lighthouse keeper");
  EXPECT_EQ(hit.embedding, axis(0));
  // The hit carries the record as it was before this recall's own updates.
  EXPECT_EQ(hit.record.access_count, 0u);

  // The candidate was accessed and reviewed; the memory no tier found was not.
  const MemoryRecord r = f.record(id);
  EXPECT_EQ(r.access_count, 1u);
  EXPECT_EQ(r.recall_count, 1u);
  EXPECT_EQ(r.last_accessed_at, kNow);
  EXPECT_EQ(r.repetitions, 1u);
  EXPECT_EQ(r.next_review_at, kNow + kMicrosPerDay);
  EXPECT_EQ(f.record(other).access_count, 0u);
  const MasMetricsSnapshot m = f.engine->metrics.lock()->snapshot();
  EXPECT_EQ(m.total_retrievals, 1u);
  EXPECT_EQ(m.retrieve_latencies_ms.size(), 1u);
}

TEST(MasRecall, KeywordsMergedWithTheSemanticHit) {
  RecallFixture f;
  const MemoryId lighthouse = f.store(input("The Lighthouse keeper waved", axis(0)));
  const MemoryId plain = f.store(input("a harbour without lights", axis(1)));
  const MemoryId invalid = f.store(input("lighthouses \xff broken bytes", axis(2)));

  std::vector<RecallHit> hits = f.recall(hot_only("What is the LIGHTHOUSE?"));
  // The word index reads a text as the engine does (an invalid byte as
  // U+FFFD), so the memory with a broken byte is found by its words.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_TRUE(has(hits, lighthouse));
  EXPECT_TRUE(has(hits, invalid));
  EXPECT_EQ(hits[0].sources, std::vector<uint8_t>{kTierHotBuffer});
  EXPECT_FALSE(has(hits, plain));
  // The hot buffer's own scan never matches a text that is not valid UTF-8.
  RecallReplies replies;
  recall_hot_lookup("lighthouse", std::vector<std::string>{"lighthouse"}, f.engine->hot_buffer, replies);
  std::vector<std::vector<RecallItem>> scanned = replies.take();
  ASSERT_EQ(scanned.size(), 1u);
  ASSERT_EQ(scanned[0].size(), 1u);
  EXPECT_EQ(scanned[0][0].id, lighthouse);

  // Only stop words and short words: the whole lowered text is searched for
  // in the hot buffer.
  EXPECT_EQ(ids_of(f.recall(hot_only("The"))), std::vector<MemoryId>{lighthouse});

  // Text and embedding: one hit per id, with the tiers that found it.
  RecallQuery q = by_text("lighthouse", 10);
  q.embedding = axis(0);
  hits = f.recall(q);
  const RecallHit* hit = find_hit(hits, lighthouse);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(std::count(hits.begin(), hits.end(), *hit), 1);
  EXPECT_EQ(hit->sources.size(), 3u);
  for (uint8_t tier : {kTierHotBuffer, kTierEpisodic, kTierSemantic}) {
    EXPECT_EQ(std::count(hit->sources.begin(), hit->sources.end(), tier), 1);
  }
}

TEST(MasRecall, RecordChecksAndFilters) {
  RecallFixture f;
  auto scoped = [&](const char* text, const char* user, const char* category, const char* session,
                    std::vector<std::string> tags, float importance) {
    MemoryInput in = input_for(text, user, axis(0));
    in.category = category;
    in.session_id = session;
    in.tags = std::move(tags);
    in.importance = importance;
    return f.store(in);
  };
  const MemoryId a = scoped("coffee at noon", "ana", "food", "s1", {"drink", "daily"}, 0.8f);
  const MemoryId b = scoped("coffee beans", "ana", "shopping", "s2", {"drink"}, 0.2f);
  const MemoryId c = scoped("coffee with bob", "bob", "food", "s1", {}, 0.5f);
  const MemoryId deleted = scoped("coffee spilled", "ana", "food", "s1", {}, 0.5f);
  const MemoryId superseded = scoped("coffee old fact", "ana", "food", "s1", {}, 0.5f);
  MemoryInput short_lived = input_for("coffee that expired", "ana", axis(0));
  short_lived.ttl_days = 1;
  f.store(short_lived);
  MemoryInput kept = input_for("coffee pinned forever", "ana", axis(0));
  kept.ttl_days = 1;
  kept.pinned = true;
  const MemoryId pinned = f.store(kept);
  add_record_flags(*f.engine->records.lock(), deleted, kFlagDeleted);
  add_record_flags(*f.engine->records.lock(), superseded, kFlagSuperseded);
  f.clock->advance_secs(2 * 86400);

  auto found = [&](RecallQuery q) {
    std::vector<MemoryId> ids = ids_of(f.recall(std::move(q)));
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  auto sorted = [](std::vector<MemoryId> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(found(by_text("coffee")), sorted({a, b, c, pinned}));
  RecallQuery q = by_text("coffee");
  q.user_id = "ana";
  EXPECT_EQ(found(q), sorted({a, b, pinned}));
  q = by_text("coffee");
  q.category = "food";
  EXPECT_EQ(found(q), sorted({a, c}));
  q.session_id = "s1";
  q.user_id = "bob";
  EXPECT_EQ(found(q), sorted({c}));
  q = by_text("coffee");
  q.tags = std::vector<std::string>{"drink", "daily"};
  EXPECT_EQ(found(q), sorted({a}));
  q.tags = std::vector<std::string>{};
  q.min_importance = 0.5f;
  EXPECT_EQ(found(q), sorted({a, c}));
}

TEST(MasRecall, RecordsDecideTheCategoryWhateverTheStateDatabaseRows) {
  RecallFixture f;
  MemoryInput in = input("tea in the garden", axis(0));
  in.category = "food";
  const MemoryId indexed = f.store(in);
  in.content = to_bytes("tea on the train");
  const MemoryId unindexed = f.store(in);
  mas_wait_pending_writes(*f.engine);
  RecallQuery q = by_text("tea");
  q.category = "food";
  // A memory whose state-database row is missing (a durable write not done
  // or lost) still matches by its record.
  ASSERT_TRUE(delete_memory_row(brain_state_db(), unindexed));
  ASSERT_TRUE(index_memory_row(brain_state_db(), indexed, std::nullopt, std::string("food"), std::nullopt));
  std::vector<MemoryId> both = ids_of(f.recall(q));
  std::sort(both.begin(), both.end());
  std::vector<MemoryId> expected{indexed, unindexed};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(both, expected);
  q.category = "drinks";
  EXPECT_TRUE(f.recall(q).empty());
}

TEST(MasRecall, RecordlessHitsOnlyWithoutRecordFilters) {
  RecallFixture f;
  const MemoryId gone = f.store(input_for("a memory the maps lost", "ana", axis(4)));
  mas_wait_pending_writes(*f.engine);
  f.engine->records.lock()->erase(gone);

  // The vector tiers still hold it: without filters it comes back with a
  // neutral record; the hot buffer's copy alone never brings it back.
  RecallQuery q = by_embedding(axis(4), 3);
  q.include_versions = true;
  std::vector<RecallHit> hits = f.recall(q);
  const RecallHit* hit = find_hit(hits, gone);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->record.importance, 0.0f);
  EXPECT_FALSE(hit->record.user_id);
  EXPECT_EQ(hit->record.next_review_at, kNow + kMicrosPerDay);
  EXPECT_EQ(std::string(hit->content.begin(), hit->content.end()), "a memory the maps lost");
  EXPECT_TRUE(f.recall(hot_only("maps lost")).empty());

  for (int filter = 0; filter < 5; ++filter) {
    RecallQuery filtered = by_embedding(axis(4), 3);
    switch (filter) {
      case 0: filtered.user_id = "ana"; break;
      case 1: filtered.session_id = "s"; break;
      case 2: filtered.category = "c"; break;
      case 3: filtered.tags = std::vector<std::string>{"t"}; break;
      case 4: filtered.min_importance = 0.0f; break;
    }
    SCOPED_TRACE(filter);
    EXPECT_FALSE(has(f.recall(filtered), gone));
  }
}

TEST(MasRecall, RecallUpdatesHalfLifeAndReviewSchedule) {
  RecallFixture f;
  MemoryInput exciting = input("an exciting concert", axis(0));
  exciting.arousal = 0.9f;
  exciting.importance = 0.5f;
  const MemoryId loud = f.store(exciting);
  MemoryInput dull = input("a dull concert", axis(0));
  dull.arousal = 0.1f;
  dull.importance = 0.1f;
  const MemoryId quiet = f.store(dull);
  f.engine->records.lock()->at(loud).recall_count = 2;

  RecallQuery q = by_text("concert", 0);  // k = 0 still touches the candidates
  EXPECT_TRUE(f.recall(q).empty());
  MemoryRecord r = f.record(loud);
  EXPECT_EQ(r.recall_count, 3u);
  EXPECT_EQ(r.half_life_days, 30.0f);  // 7 x 1.5 = 10.5, then at least 30
  r = f.record(quiet);
  EXPECT_EQ(r.recall_count, 1u);
  EXPECT_EQ(r.half_life_days, 2.0f);
  f.clock->advance_secs(3600);
  q.k = 5;
  f.recall(q);
  r = f.record(loud);
  EXPECT_EQ(r.half_life_days, 45.0f);
  EXPECT_EQ(r.access_count, 2u);
  EXPECT_EQ(r.repetitions, 2u);
  EXPECT_EQ(r.last_accessed_at, kNow + 3'600'000'000);

  // Counts saturate instead of wrapping.
  f.engine->records.lock()->at(quiet).access_count = std::numeric_limits<uint32_t>::max();
  f.recall(q);
  EXPECT_EQ(f.record(quiet).access_count, std::numeric_limits<uint32_t>::max());
}

// The graph helps, never overrides: the best five seed the activation with
// their own scores, and a memory linked to the best match rises to 0.9 of it,
// never above it (before, the first five candidates in table order all
// scored 1.0, whatever their match).
TEST(MasRecall, AMemoryLinkedToTheBestMatchNeverOutranksIt) {
  RecallFixture f;
  f.engine->recall_leaves_records = true;  // every recall sees the same records
  std::vector<MemoryId> ids;
  // Each nearer than the next (C = max(0, cos): no two at or below 0).
  const float cosines[] = {1.0f, 0.9f, 0.8f, 0.7f, 0.6f, 0.3f, 0.1f};
  for (size_t i = 0; i < std::size(cosines); ++i) {
    ids.push_back(f.store(input("pebble number " + std::to_string(i), at_cosine(cosines[i]))));
  }
  mas_wait_pending_writes(*f.engine);
  ASSERT_TRUE((*f.engine->graph.lock())->add_edge(ids[0], ids[6], 0, 1.0f));  // the best match to the worst
  ASSERT_TRUE((*f.engine->graph.lock())->add_edge(ids[1], ids[5], 0, 0.0f));  // reached, lifts nothing

  RecallQuery q = by_embedding(axis(0));
  q.max_depth = 0;
  const std::vector<RecallHit> flat = f.recall(q);
  ASSERT_EQ(ids_of(flat), ids);  // nearest first
  for (size_t i = 1; i < flat.size(); ++i) EXPECT_LT(flat[i].score, flat[i - 1].score) << i;
  for (const RecallHit& h : flat) EXPECT_EQ(std::count(h.sources.begin(), h.sources.end(), kTierGraph), 0);

  q.max_depth = 2;
  const std::vector<RecallHit> hits = f.recall(q);
  ASSERT_EQ(hits.size(), ids.size());
  EXPECT_EQ(hits[0].id, ids[0]);
  EXPECT_EQ(hits[0].score, flat[0].score);  // a seed is never lifted
  EXPECT_LT(hits[0].score, 1.0f);
  const RecallHit* linked = find_hit(hits, ids[6]);
  ASSERT_NE(linked, nullptr);
  EXPECT_FLOAT_EQ(linked->score, 0.9f * flat[0].score);
  EXPECT_GT(linked->score, flat[5].score);  // lifted past a memory it was behind
  EXPECT_LT(linked - hits.data(), find_hit(hits, ids[5]) - hits.data());
  for (size_t i = 0; i < ids.size(); ++i) {
    const RecallHit* h = find_hit(hits, ids[i]);
    ASSERT_NE(h, nullptr);
    // The five seeds and every memory the activation reached carry the graph.
    EXPECT_EQ(h->sources.back(), kTierGraph) << i;
    if (i >= 1 && i <= 5) {
      EXPECT_EQ(h->score, flat[i].score) << i;
    }
    EXPECT_EQ(f.record(ids[i]).access_count, 0u);  // the hook left the records alone
  }
}

TEST(MasRecall, VersionsFollowEachHitNewestFirstAndOnlyOnce) {
  RecallFixture f;
  MemoryInput in = input("recipe draft one", axis(0));
  const MemoryId v1 = f.store(in);
  in.content = to_bytes("recipe draft two");
  const MemoryId v2 = f.store(in);
  in.content = to_bytes("recipe final");
  in.importance = 0.2f;
  const MemoryId v3 = f.store(in);
  link_versions(*f.engine, v1, v2);
  link_versions(*f.engine, v2, v3);
  // A live memory that names v3's chain head as its own earlier version and
  // ranks below it: its expansion meets ids already listed.
  MemoryInput later = input("recipe notes", axis(1));
  const MemoryId notes = f.store(later);
  f.engine->records.lock()->at(notes).previous_version_id = v3;

  RecallQuery q = by_text("recipe");
  q.include_versions = true;
  std::vector<RecallHit> hits = f.recall(q);
  ASSERT_EQ(ids_of(hits), (std::vector<MemoryId>{v3, v2, v1, notes}));
  EXPECT_NEAR(hits[1].score, 0.95f * hits[0].score, 1e-6);
  EXPECT_EQ(hits[2].score, hits[1].score);
  EXPECT_EQ(std::string(hits[2].content.begin(), hits[2].content.end()), "recipe draft one");
}

TEST(MasRecall, CoActivationPairsAndTheRetrievalLogRow) {
  RecallFixture f;
  std::vector<MemoryId> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(f.store(input("marble " + std::to_string(i), axis(i))));
  RecallQuery q = by_text("marble", 4);
  q.tags = std::vector<std::string>{"topic:x", "person:person:bob"};
  f.engine->config.security.audit_logging = true;
  std::vector<RecallHit> hits;
  // The tag filter needs the tags on the records.
  for (const MemoryId& id : ids) {
    f.engine->records.lock()->at(id).tags = {"topic:x", "person:person:bob"};
  }
  hits = f.recall(q);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(f.engine->co_activation.lock()->size(), 6u);  // 4 x 3 / 2 pairs

  q.k = 1;
  ASSERT_EQ(f.recall(q).size(), 1u);
  EXPECT_EQ(f.engine->co_activation.lock()->size(), 6u);  // one hit: no pair

  q.k = 0;
  EXPECT_TRUE(f.recall(q).empty());

  // Rows are written after the recall returns; recall() waited for them.
  EXPECT_EQ(query_int(brain_state_db(), "SELECT count(*) FROM mas_retrieval_log"), 3);
  EXPECT_EQ(query_int(brain_state_db(), "SELECT count(*) FROM mas_retrieval_log WHERE user_id = 'bob' AND k IN (4, 1, 0)"),
            3);
  EXPECT_EQ(query_int(brain_state_db(), "SELECT count(*) FROM mas_retrieval_log WHERE candidate_ids = '[]'"), 1);
  const std::string first = memory_ids_json(ids_of(hits));
  const std::string sql = "SELECT count(*) FROM mas_retrieval_log WHERE candidate_ids = '" + first +
                          "' AND injected_ids = candidate_ids AND query_hash = '" + retrieval_query_hash("marble") + "'";
  EXPECT_EQ(query_int(brain_state_db(), sql.c_str()), 1);

  // With auditing off no row is added.
  f.engine->config.security.audit_logging = false;
  f.recall(q);
  EXPECT_EQ(query_int(brain_state_db(), "SELECT count(*) FROM mas_retrieval_log"), 3);
  EXPECT_EQ(f.engine->pending_writes.load(), 0u);

  // Only the pairs among the first ten hits: the work under the ring's lock,
  // which every recall takes, does not grow with k.
  for (int i = 4; i < 14; ++i) {
    const MemoryId id = f.store(input("marble " + std::to_string(i), axis(i)));
    f.engine->records.lock()->at(id).tags = {"topic:x", "person:person:bob"};
  }
  q.k = 14;
  ASSERT_EQ(f.recall(q).size(), 14u);
  EXPECT_EQ(f.engine->co_activation.lock()->size(), 6u + 45u);  // 10 x 9 / 2 pairs
}

// A crowd of memories near the query that no filter matches, and a few
// farther away that the filter of each case matches: every tier's own
// nearest 3 x k are the crowd's, so a filter applied after the tiers' cut
// would leave nothing.
struct FilterCase {
  const char* name;
  std::function<void(MemoryInput&)> mark;
  std::function<void(RecallQuery&)> ask;
};

const std::vector<FilterCase>& filter_cases() {
  static const std::vector<FilterCase> cases = {
      {"user", [](MemoryInput& in) { in.user_id = "ana"; }, [](RecallQuery& q) { q.user_id = "ana"; }},
      {"category", [](MemoryInput& in) { in.category = "tea-time"; }, [](RecallQuery& q) { q.category = "tea-time"; }},
      {"session", [](MemoryInput& in) { in.session_id = "s-ana"; }, [](RecallQuery& q) { q.session_id = "s-ana"; }},
      {"tags", [](MemoryInput& in) { in.tags = {"green"}; },
       [](RecallQuery& q) { q.tags = std::vector<std::string>{"green"}; }},
      {"minimum importance", [](MemoryInput& in) { in.importance = 0.9f; },
       [](RecallQuery& q) { q.min_importance = 0.8f; }},
  };
  return cases;
}

constexpr size_t kCrowd = 70;  // past the 64 vectors that train the semantic index
constexpr size_t kMatching = 5;

std::vector<MemoryId> store_crowd_and_matching(RecallFixture& f, const FilterCase& c) {
  for (size_t i = 0; i < kCrowd; ++i) {
    std::vector<float> near = axis(0);
    near[2 + i % 6] = 0.001f * static_cast<float>(i + 1);
    MemoryInput in = input_for("crowd " + std::to_string(i), "bob", near);
    in.importance = 0.1f;
    f.store(std::move(in));
  }
  std::vector<MemoryId> matching;
  for (size_t i = 0; i < kMatching; ++i) {
    std::vector<float> far = axis(1);
    far[0] = 0.2f;
    far[2 + i] = 0.01f * static_cast<float>(i + 1);
    MemoryInput in = input("match " + std::to_string(i), far);
    in.importance = 0.5f;
    c.mark(in);
    matching.push_back(f.store(std::move(in)));
  }
  mas_wait_pending_writes(*f.engine);
  return matching;
}

TEST(MasRecallFilters, MatchingMemoriesBeyondEveryTiersTopKStillFillK) {
  for (const FilterCase& c : filter_cases()) {
    SCOPED_TRACE(c.name);
    RecallFixture f;
    const std::vector<MemoryId> matching = store_crowd_and_matching(f, c);
    auto all_matching = [&](const std::vector<MemoryId>& ids) {
      return std::all_of(ids.begin(), ids.end(),
                         [&](const MemoryId& id) { return std::find(matching.begin(), matching.end(), id) != matching.end(); });
    };
    RecallQuery q = by_embedding(axis(0), 3);
    q.max_depth = 2;
    c.ask(q);
    const std::vector<MemoryId> hits = ids_of(f.recall(q));
    EXPECT_EQ(hits.size(), 3u);
    EXPECT_TRUE(all_matching(hits));
    q.k = 100;
    EXPECT_EQ(f.recall(q).size(), kMatching);

    // Each vector tier alone fills its k from the matching memories, whether
    // it measures them one by one, scans its index for them (the semantic
    // tier of an exact filter) or walks its index with the filter.
    const struct {
      RecallRoute route;
      size_t semantic_scan_from;
    } ways[] = {{RecallRoute::kExact, kRecallSemanticScanFrom}, {RecallRoute::kExact, 0}, {RecallRoute::kWalk, 0}};
    for (const auto& [route, semantic_scan_from] : ways) {
      RecallFilter filter = make_recall_filter(matching, route, semantic_scan_from);
      const bool exact = route == RecallRoute::kExact;
      EXPECT_EQ(filter.exact, exact);
      EXPECT_EQ(filter.semantic_scan, exact && semantic_scan_from == 0);
      RecallReplies replies;
      recall_episodic_job(axis(0), 3, f.engine->episodic, replies, &filter);
      recall_semantic_job(axis(0), 3, SemanticFilters{}, f.engine->semantic, replies, &filter);
      const auto lists = replies.take();
      ASSERT_EQ(lists.size(), 2u);
      for (const auto& list : lists) {
        std::vector<MemoryId> ids;
        for (const RecallItem& item : list) ids.push_back(item.id);
        EXPECT_EQ(ids.size(), 3u) << "exact " << exact << ", scan from " << semantic_scan_from << ", tier "
                                  << (&list == &lists.front() ? "episodic" : "semantic");
        EXPECT_TRUE(all_matching(ids));
      }
    }
  }
}

// The user's and the category's id lists also name memories that no longer
// pass (deleted, superseded, expired): when those are the nearest, a filtered
// recall still returns k of the passing ones, and never a failing one.
TEST(MasRecallFilters, ListedMemoriesThatFailTheirChecksDoNotTakeTheirPlaces) {
  const struct {
    const char* name;
    std::function<void(RecallQuery&)> ask;
  } cases[] = {
      {"user", [](RecallQuery& q) { q.user_id = "ana"; }},
      {"category", [](RecallQuery& q) { q.category = "tea-time"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecallFixture f;
    auto ana = [&](const std::string& text, std::vector<float> v, std::optional<int64_t> ttl = std::nullopt) {
      MemoryInput in = input_for(text, "ana", std::move(v));
      in.category = "tea-time";
      in.ttl_days = ttl;
      return f.store(std::move(in));
    };
    // Near the query: memories that will fail their checks, and a crowd of
    // another user's; farther: the passing ones.
    std::vector<MemoryId> failing;
    for (size_t i = 0; i < 4; ++i) {
      std::vector<float> near = axis(0);
      near[2 + i] = 0.001f * static_cast<float>(i + 1);
      failing.push_back(ana("fading " + std::to_string(i), near, i % 2 == 0 ? std::optional<int64_t>(1) : std::nullopt));
    }
    for (size_t i = 0; i < kCrowd; ++i) {
      std::vector<float> near = axis(0);
      near[2 + i % 6] = 0.002f * static_cast<float>(i + 1);
      f.store(input_for("crowd " + std::to_string(i), "bob", near));
    }
    std::vector<MemoryId> passing;
    for (size_t i = 0; i < kMatching; ++i) {
      std::vector<float> far = axis(1);
      far[0] = 0.2f;
      far[2 + i] = 0.01f * static_cast<float>(i + 1);
      passing.push_back(ana("kept " + std::to_string(i), far));
    }
    mas_wait_pending_writes(*f.engine);
    add_record_flags(*f.engine->records.lock(), failing[1], kFlagDeleted);
    add_record_flags(*f.engine->records.lock(), failing[3], kFlagSuperseded);
    f.clock->advance_secs(2 * 86400);  // failing[0] and failing[2] expire

    RecallQuery q = by_embedding(axis(0), 3);
    c.ask(q);
    const std::vector<MemoryId> hits = ids_of(f.recall(q));
    EXPECT_EQ(hits.size(), 3u);
    for (const MemoryId& id : hits) {
      EXPECT_NE(std::find(passing.begin(), passing.end(), id), passing.end());
    }
    // Each vector tier fills its own k from the passing memories: with k the
    // number of them, every hit comes from both.
    q.k = kMatching;
    const std::vector<RecallHit> all = f.recall(q);
    EXPECT_EQ(all.size(), kMatching);
    for (const RecallHit& hit : all) {
      EXPECT_NE(std::find(passing.begin(), passing.end(), hit.id), passing.end());
      EXPECT_NE(std::find(hit.sources.begin(), hit.sources.end(), kTierSemantic), hit.sources.end());
    }
    q.k = 100;
    EXPECT_EQ(f.recall(q).size(), kMatching);
  }
}

TEST(MasRecallFilters, FilteredTiersKeepTheirOwnNearestFirstOrder) {
  RecallFixture f;
  const std::vector<MemoryId> matching = store_crowd_and_matching(f, filter_cases().front());
  // Without a filter the episodic tier's nearest are the crowd's; with one,
  // the matching memories come nearest first: the one with the smallest
  // offset from the query's axis first, in both ways of searching.
  std::vector<float> query = axis(1);
  query[0] = 0.2f;
  for (RecallRoute route : {RecallRoute::kExact, RecallRoute::kWalk}) {
    RecallFilter filter = make_recall_filter(matching, route);
    RecallReplies replies;
    recall_episodic_job(query, kMatching, f.engine->episodic, replies, &filter);
    const auto lists = replies.take();
    ASSERT_EQ(lists.size(), 1u);
    std::vector<MemoryId> ids;
    for (const RecallItem& item : lists[0]) ids.push_back(item.id);
    EXPECT_EQ(ids, matching) << "exact " << (route == RecallRoute::kExact);
  }
}

TEST(MasRecallFilters, AUserFilteredRecallNeverNamesAnotherUsersMemoryThroughTheGraph) {
  RecallFixture f;
  const MemoryId mine = f.store(input_for("ana's note", "ana", axis(0)));
  const MemoryId theirs = f.store(input_for("bob's note", "bob", axis(0)));
  const MemoryId also_mine = f.store(input_for("ana's other note", "ana", axis(1)));
  mas_wait_pending_writes(*f.engine);
  ASSERT_TRUE(mas_associate(*f.engine, mine, theirs, 0, 0.9f).ok());
  ASSERT_TRUE(mas_associate(*f.engine, theirs, also_mine, 0, 0.9f).ok());
  RecallQuery q = by_embedding(axis(0), 10);
  q.max_depth = 3;
  q.user_id = "ana";
  std::vector<MemoryId> hits = ids_of(f.recall(q));
  std::sort(hits.begin(), hits.end());
  std::vector<MemoryId> expected{mine, also_mine};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(hits, expected);
  q.user_id.reset();
  EXPECT_TRUE(has(f.recall(q), theirs));
}

// A recall held inside one tier's search (a search with a large k, say)
// holds up neither another user's recall nor a store's durable writes, and
// both recalls return what they return alone.
TEST(MasRecallSideBySide, ARecallHeldInsideATierHoldsUpNeitherAnotherRecallNorAStore) {
  struct Case {
    const char* name;
    MasTestPoint held_at;
    bool store_beside;  // else another user's recall
  };
  const Case cases[] = {
      {"held in the episodic walk, another recall", MasTestPoint::kRecallEpisodicWalk, false},
      {"held in the episodic walk, a store", MasTestPoint::kRecallEpisodicWalk, true},
      {"held in the semantic search, another recall", MasTestPoint::kRecallSemanticSearch, false},
  };
  // A wait that only a recall or a store stuck behind the held one exhausts.
  constexpr auto kStuck = std::chrono::seconds(60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecallFixture f;
    // Room for every memory: a full store's placement evicts, and an
    // eviction takes the graph alone, so it waits for the walk.
    f.engine.reset();
    f.config = small_config(f.dir.path() / "roomy");
    f.config.episodic_mmap_size_bytes = 1 << 24;
    f.open();
    f.engine->recall_leaves_records = true;  // the same answers alone and beside
    // Under the 64 vectors that train the semantic index: no training starts
    // a writer that the held shared side would keep waiting.
    for (size_t i = 0; i < 40; ++i) f.store(input_for("wide note " + std::to_string(i), "wide", at_cosine(0.5f + 0.01f * static_cast<float>(i))));
    for (size_t i = 0; i < 5; ++i) f.store(input_for("own note " + std::to_string(i), "ana", at_cosine(0.9f - 0.1f * static_cast<float>(i))));
    RecallQuery wide = by_embedding(axis(0), 30);
    wide.user_id = "wide";
    wide.max_depth = 2;
    RecallQuery own = by_embedding(axis(0), 3);
    own.user_id = "ana";
    own.max_depth = 2;
    const std::vector<RecallHit> wide_alone = f.recall(wide);
    const std::vector<RecallHit> own_alone = f.recall(own);
    ASSERT_EQ(wide_alone.size(), 30u);
    ASSERT_EQ(own_alone.size(), 3u);

    std::mutex mutex;
    std::condition_variable cv;
    bool held = false, released = false;
    f.engine->test_hook = [&](MasTestPoint point, const MemoryId&) {
      if (point != c.held_at) return;
      std::unique_lock<std::mutex> lock(mutex);
      if (held) return;  // only the first recall to get here
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    };
    auto held_recall = std::async(std::launch::async, [&] { return mas_recall(*f.engine, wide); });
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(cv.wait_for(lock, kStuck, [&] { return held; }));
    }
    std::future<Result<std::vector<RecallHit>>> beside_recall;
    std::future<Result<MemoryId>> beside_store;
    bool finished = false;
    if (c.store_beside) {
      beside_store = std::async(std::launch::async, [&] {
        auto id = mas_store_allow_duplicates(*f.engine, input_for("stored beside", "bob", axis(1)));
        mas_wait_pending_writes(*f.engine);
        return id;
      });
      finished = beside_store.wait_for(kStuck) == std::future_status::ready;
    } else {
      beside_recall = std::async(std::launch::async, [&] { return mas_recall(*f.engine, own); });
      finished = beside_recall.wait_for(kStuck) == std::future_status::ready;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    cv.notify_all();
    auto wide_beside = held_recall.get();
    f.engine->test_hook = nullptr;
    ASSERT_TRUE(finished) << "it waited for the held recall";
    ASSERT_TRUE(wide_beside.ok());
    EXPECT_EQ(ids_of(*wide_beside), ids_of(wide_alone));
    if (c.store_beside) {
      const auto stored = beside_store.get();
      ASSERT_TRUE(stored.ok());
      const TierCopies copies = tier_copies(*f.engine, *stored);
      EXPECT_TRUE(copies.episodic && copies.semantic) << copies;
    } else {
      const auto own_beside = beside_recall.get();
      ASSERT_TRUE(own_beside.ok());
      EXPECT_EQ(ids_of(*own_beside), ids_of(own_alone));
      for (size_t i = 0; i < own_alone.size(); ++i) EXPECT_EQ((*own_beside)[i].score, own_alone[i].score) << i;
    }
  }
}

}  // namespace
}  // namespace brain_core
