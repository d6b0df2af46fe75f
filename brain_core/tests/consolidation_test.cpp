// The consolidation pass: its arithmetic, and whole passes over a small engine
// driven by a manual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "co_activation_log.hpp"
#include "mas/consolidation/engine_access.hpp"
#include "mas/consolidation/pass.hpp"
#include "mas/consolidation/similarity.hpp"
#include "mas/lifecycle.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {


// Gives the raw memory image of the floats, four bytes each, which is the form the hash fallback
// reads back.
Bytes floats_as_bytes(const std::vector<float>& v) {
  Bytes out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());  // little-endian host
  return out;
}

TEST(ConsolidationArithmetic, HashFallbackReadsLittleEndianFloatsOrGivesZeros) {
  // The bytes 00 00 80 3f are 0x3f800000 in little-endian order, which is 1.0f. The two bytes left
  // over do not fill a float and are dropped.
  EXPECT_EQ(bytes_as_f32(Bytes{0, 0, 0x80, 0x3f, 1, 2}), (std::vector<float>{1.0f}));
  // Dimension 4: 15 bytes are too few, 16 are read as four floats.
  EXPECT_EQ(hash_fallback_embedding(Bytes(15, 0x41), 4), std::vector<float>(4, 0.0f));
  const std::vector<float> four = {1.5f, -2.0f, 0.25f, 8.0f};
  Bytes content = floats_as_bytes(four);
  // A 17th byte: content longer than the dimension needs is read from the front and the rest is
  // ignored.
  content.push_back(0x7f);
  EXPECT_EQ(hash_fallback_embedding(content, 4), four);
  // A NaN or an infinity read from text bytes never reaches a tier.
  const std::vector<float> odd = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                  3.0f, 4.0f};
  // The replacement is per element: the two odd values become zero while 3 and 4 keep their
  // places.
  EXPECT_EQ(hash_fallback_embedding(floats_as_bytes(odd), 4), (std::vector<float>{0.0f, 0.0f, 3.0f, 4.0f}));
}

TEST(ConsolidationArithmetic, CosineOverCommonPrefixAndNoSimilarityCases) {
  const std::vector<float> a = {1, 0, 0};
  // Vectors of different lengths are compared over the shorter one's length, here {1, 0} against
  // {1, 0}.
  EXPECT_FLOAT_EQ(*consolidation_cosine(a, std::vector<float>{1, 0}), 1.0f);
  // An empty vector leaves no common prefix, and an all-zero one has no direction. Both give no
  // value rather than 0, so callers must check before dereferencing.
  EXPECT_FALSE(consolidation_cosine(a, std::vector<float>{}).has_value());
  EXPECT_FALSE(consolidation_cosine(a, std::vector<float>{0, 0, 0}).has_value());
  // Not a finite number: no similarity (a NaN would otherwise pass "not below 0.92").
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(consolidation_cosine(std::vector<float>{inf, 1}, std::vector<float>{inf, 1}).has_value());
  // These inputs are finite, but their squares, near 9e76, overflow a float to infinity, so
  // checking the inputs alone would not catch this.
  EXPECT_FALSE(consolidation_cosine(std::vector<float>{3e38f, 3e38f}, std::vector<float>{3e38f, 3e38f}).has_value());
  // The precomputed-norm form agrees with the plain one.
  std::vector<float> x(100), y(100);
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = std::sin(static_cast<float>(i));
    y[i] = std::cos(static_cast<float>(i) * 0.7f);
  }
  // The comparison is exact, with no tolerance, so both forms must round in the same way. A pair
  // near a threshold is then judged the same whichever form is used.
  EXPECT_EQ(consolidation_cosine(similarity_vector(x), similarity_vector(y)), consolidation_cosine(x, y));
}

TEST(ConsolidationArithmetic, DotOfShortVectorsIsTheSequentialSum) {
  const std::vector<float> a = {0.1f, 0.7f, 1e8f, -1e8f, 0.3f};
  float sequential = 0.0f;
  for (float v : a) sequential += v * v;
  // Exact equality is intended: for a vector this short, dot_f32 has to end on the same rounded
  // result as the plain loop.
  EXPECT_EQ(dot_f32(a, a), sequential);
}

TEST(ConsolidationArithmetic, RecentImportantFilterBounds) {
  const int64_t now = 1'700'000'000'000'000;
  // Each entry gets its own random id, so no two of them can be taken for the same memory.
  auto entry = [](float importance, int64_t created) {
    HotEntry e;
    e.header.importance = importance;
    e.header.created_at = created;
    e.header.memory_id = MemoryId::random_v4();
    return e;
  };
  // Both bounds are strict. Importance 0.5 is out and 0.51 is in; an entry exactly one window old
  // is out and one a microsecond younger is in. A creation time in the future counts as recent,
  // and a NaN importance fails the comparison. The three that stay keep their input order.
  const std::vector<HotEntry> kept = recent_important_filter(
      {entry(0.5f, now), entry(0.51f, now), entry(0.9f, now - kRecentWindowMicros),
       entry(0.9f, now - kRecentWindowMicros + 1), entry(0.9f, now + 1'000'000),
       entry(std::numeric_limits<float>::quiet_NaN(), now)},
      now);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].header.importance, 0.51f);
  EXPECT_EQ(kept[1].header.created_at, now - kRecentWindowMicros + 1);
  EXPECT_EQ(kept[2].header.created_at, now + 1'000'000);
}

TEST(ConsolidationArithmetic, SharedKeywordsIgnoreShortWordsCaseAndPunctuation) {
  // The last argument caps the number of words. "tea" is shared too but has three letters, too
  // short to count, while four-letter words such as "beta" below do. The result is in alphabetical
  // order, not in text order.
  EXPECT_EQ(shared_keywords(bytes_of("Alice loves green tea in the morning"), bytes_of("alice LOVES green tea!"), 6),
            (std::vector<std::string>{"alice", "green", "loves"}));
  // Four words are shared and the cap is 2. The cap applies after sorting, so the order of words
  // in either text does not change which ones are kept.
  EXPECT_EQ(shared_keywords(bytes_of("alpha beta gamma delta"), bytes_of("delta gamma beta alpha"), 2),
            (std::vector<std::string>{"alpha", "beta"}));
  // Identical texts still share nothing when all their words are too short.
  EXPECT_TRUE(shared_keywords(bytes_of("tea cup"), bytes_of("tea cup"), 6).empty());
}

TEST(ConsolidationArithmetic, MergeEmbeddingsMeansThePrefixAndFitsTheDimension) {
  // The third element, 5, has no partner and is left out of the mean: (1 + 0) / 2 and (0 + 1) / 2.
  EXPECT_EQ(merge_embeddings(std::vector<float>{1, 0}, std::vector<float>{0, 1, 5}, 2),
            (std::vector<float>{0.5f, 0.5f}));
  // With no common prefix there is nothing to average, and the result is zeros at the requested
  // dimension. It is never shorter than asked, as the next check shows for a prefix of two and
  // dimension 4.
  EXPECT_EQ(merge_embeddings(std::vector<float>{}, std::vector<float>{1}, 3), std::vector<float>(3, 0.0f));
  EXPECT_EQ(merge_embeddings(std::vector<float>{1, 0}, std::vector<float>{1, 0}, 4).size(), 4u);
}

TEST(ConsolidationArithmetic, ReviewProximityDeltas) {
  const int64_t now = 1'700'000'000'000'000;
  const int64_t s = 1'000'000;
  RecordMap records;
  struct Case {
    int64_t next_review_at;
    std::optional<float> delta;
  };
  // Within 60 s of the review time, on either side and including exactly 60 s past, the delta is
  // +0.1. A review overdue by 61 s gives -0.05, and one still 61 s away gives nothing.
  const Case cases[] = {{now - 30 * s, 0.1f}, {now + 30 * s, 0.1f}, {now - 60 * s, 0.1f},
                        {now - 61 * s, -0.05f}, {now + 61 * s, std::nullopt}};
  // Kept in step with the cases by index, because the ids are random and the map cannot lead back
  // to a case.
  std::vector<MemoryId> ids;
  for (const Case& c : cases) {
    MemoryRecord r;
    r.next_review_at = c.next_review_at;
    ids.push_back(MemoryId::random_v4());
    records.emplace(ids.back(), r);
  }
  const ImportanceDeltas deltas = review_proximity_deltas(records, now, kReviewWindowMicros);
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = deltas.find(ids[i]);
    if (cases[i].delta) {
      ASSERT_NE(it, deltas.end()) << i;
      EXPECT_EQ(it->second, *cases[i].delta) << i;
    } else {
      // No change means no entry at all, not an entry of zero.
      EXPECT_EQ(it, deltas.end()) << i;
    }
  }
}

// Every test gets its own directory, a clock that moves only when told to, and an engine built
// over both. Tests may reach past the public calls into the engine's locked maps and tiers to set
// up states that normal use would not leave, and then run one pass directly.
class ConsolidationPassTest : public ::testing::Test {
 protected:
  void SetUp() override { open(small_config(dir_.path())); }

  // Also used to reopen: the directory comes from the config, so a second call with the same path
  // finds what the earlier engine wrote. The config is taken by value, which lets a test pass
  // config_ itself.
  void open(BrainConfig config) {
    // The old engine is released before the new one is made, so the fixture does not hold two
    // engines on one directory.
    engine_.reset();
    config_ = std::move(config);
    auto made = mas_new(config_, clock_);
    // A fatal assertion in a helper leaves only the helper. After a failure here engine_ stays
    // null, while the calling test goes on.
    ASSERT_TRUE(made.ok()) << made.error();
    engine_ = *made;
  }

  // Stores one memory and returns its id once the durable writes are done. Without that wait, a
  // later drop_from_tiers could run before the write it is meant to undo.
  MemoryId store(std::string text, float importance, std::vector<float> embedding,
                 std::optional<std::string> user = std::nullopt, float valence = 0.0f,
                 std::vector<std::string> tags = {}) {
    MemoryInput in = input(std::move(text), std::move(embedding));
    in.importance = importance;
    in.valence = valence;
    in.user_id = std::move(user);
    in.tags = std::move(tags);
    // Duplicates are allowed because the generalization tests need several memories with the same
    // text and embedding.
    auto id = mas_store_allow_duplicates(*engine_, std::move(in));
    EXPECT_TRUE(id.ok()) << (id ? "" : id.error());
    mas_wait_pending_writes(*engine_);
    return id ? *id : MemoryId{};
  }

  // What a lost durable write leaves: the memory in the maps and the hot
  // buffer only.
  void drop_from_tiers(const MemoryId& id) {
    (void)episodic_remove(*engine_->episodic.lock(), id);
    (void)(*engine_->semantic.lock())->semantic_delete(id);
    (void)(*engine_->archive.lock())->archive_delete(id);
  }

  bool in_episodic(const MemoryId& id) { return engine_->episodic.lock()->contains(id); }
  bool in_semantic(const MemoryId& id) { return (*engine_->semantic.lock())->contains(id); }
  // A lookup that fails counts as not held.
  bool in_archive(const MemoryId& id) {
    auto held = (*engine_->archive.lock())->archive_contains(id);
    return held.ok() && *held;
  }
  // Returns a copy, so the lock is released before the caller looks at the record. A forgotten
  // memory can still have a record, marked as a tombstone, so a value here does not mean the
  // memory is live.
  std::optional<MemoryRecord> record(const MemoryId& id) {
    auto records = engine_->records.lock();
    auto it = records->find(id);
    if (it == records->end()) return std::nullopt;
    return it->second;
  }
  // Edges are looked up by direction, which is why many tests ask for both a to b and b to a.
  std::optional<float> edge(const MemoryId& a, const MemoryId& b, EdgeType type) {
    return (*engine_->graph.lock())->edge_strength(a, b, type);
  }
  // The memories whose content is `text`.
  std::vector<MemoryId> with_content(std::string_view text) {
    std::vector<MemoryId> ids;
    for (const auto& [id, content] : *engine_->contents.lock()) {
      if (content == bytes_of(text)) ids.push_back(id);
    }
    return ids;
  }

  // Declared first and so destroyed last: engine_ is let go before the directory object.
  TempDir dir_;
  // Shared with the engine, so advancing it here moves the time the engine sees.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  BrainConfig config_;
  std::shared_ptr<MasEngine> engine_;
};

TEST_F(ConsolidationPassTest, EmptyHotBufferStillAppliesReviewProximity) {
  // A record due for review 30 s from now, outside the hot buffer.
  const MemoryId id = MemoryId::random_v4();
  MemoryRecord r;
  r.importance = 0.5f;
  // 30 s lies inside the review window, so the delta is +0.1 and 0.5 becomes 0.6.
  r.next_review_at = clock_->now_micros() + 30'000'000;
  engine_->records.lock()->emplace(id, r);
  const ConsolidationReport report = consolidation_run(*engine_);
  EXPECT_EQ(report.entries, 0u);
  EXPECT_EQ(report.edges_written, 0u);
  EXPECT_EQ(report.facts, 0u);
  EXPECT_FLOAT_EQ(record(id)->importance, 0.6f);
}

TEST_F(ConsolidationPassTest, PromotionThresholdAndNoGrowthOnASecondPass) {
  // The bar is strict: 0.7 itself stays below it and 0.70001 passes.
  const MemoryId low = store("exactly at the bar", 0.7f, axis(0));
  const MemoryId high = store("just above the bar", 0.70001f, axis(1));
  // Takes both out of the tiers, so whatever is found there later was put there by the pass.
  drop_from_tiers(low);
  drop_from_tiers(high);
  ConsolidationReport first = consolidation_run(*engine_);
  // Importance does not matter for the episodic tier, so both return to it. Only the one above the
  // bar also reaches the semantic tier and the archive.
  EXPECT_EQ(first.episodic_inserts, 2u);
  EXPECT_TRUE(in_episodic(low));
  EXPECT_FALSE(in_semantic(low));
  EXPECT_FALSE(in_archive(low));
  EXPECT_TRUE(in_episodic(high));
  EXPECT_TRUE(in_semantic(high));
  EXPECT_TRUE(in_archive(high));

  const size_t semantic_size = (*engine_->semantic.lock())->size();
  const size_t episodic_size = engine_->episodic.lock()->entry_count();
  const auto archive_log = (*engine_->archive.lock())->root() / ARCHIVE_LOG_FILE;
  const auto graph_edges = (*engine_->graph.lock())->paths().edges;
  // File sizes are compared as well as entry counts, since writing the same memory again could
  // lengthen a log without changing any count.
  const auto archive_bytes = std::filesystem::file_size(archive_log);
  const auto edge_bytes = std::filesystem::file_size(graph_edges);
  const ConsolidationReport second = consolidation_run(*engine_);
  // The counts are unsigned, so a sum of zero means each of them is zero.
  EXPECT_EQ(second.episodic_inserts + second.semantic_inserts + second.archive_stores, 0u);
  EXPECT_EQ((*engine_->semantic.lock())->size(), semantic_size);
  EXPECT_EQ(engine_->episodic.lock()->entry_count(), episodic_size);
  EXPECT_EQ(std::filesystem::file_size(archive_log), archive_bytes);
  EXPECT_EQ(std::filesystem::file_size(graph_edges), edge_bytes);
}

TEST_F(ConsolidationPassTest, ForgottenAndSupersededMemoriesAreNotPromoted) {
  const MemoryId gone = store("forgotten memory text", 0.9f, axis(0));
  const MemoryId old = store("older version text", 0.9f, axis(1));
  const MemoryId no_record = store("expired memory text", 0.9f, axis(2));
  for (const MemoryId& id : {gone, old, no_record}) drop_from_tiers(id);
  {
    // The inner block releases the records lock before the pass runs.
    auto records = engine_->records.lock();
    add_record_flags(*records, gone, kFlagDeleted);
    add_record_flags(*records, old, kFlagSuperseded);
    // Erases only the record. The content and the hot buffer entry remain, so the pass still meets
    // this memory and has to skip it for lack of a record.
    records->erase(no_record);
  }
  const ConsolidationReport report = consolidation_run(*engine_);
  EXPECT_EQ(report.episodic_inserts + report.semantic_inserts + report.archive_stores, 0u);
  for (const MemoryId& id : {gone, old, no_record}) {
    EXPECT_FALSE(in_episodic(id));
    EXPECT_FALSE(in_semantic(id));
    EXPECT_FALSE(in_archive(id));
  }
}

TEST_F(ConsolidationPassTest, PromotionAppliesThePersonalDataRule) {
  BrainConfig config = small_config(dir_.path());
  config.archive_key = std::string(64, 'a');
  config.pii_strip_l1 = true;
  config.pii_strip_l2 = true;
  open(config);
  // The "pii" tag is what marks this memory as personal; its importance of 0.9 takes it over the
  // promotion bar.
  const MemoryId id = store("my card number is 4111", 0.9f, axis(0), "u1", 0.0f, {"pii"});
  drop_from_tiers(id);
  const ConsolidationReport report = consolidation_run(*engine_);
  EXPECT_EQ(report.semantic_inserts, 1u);
  EXPECT_EQ(report.archive_stores, 1u);
  auto payload = (*engine_->semantic.lock())->semantic_read_payload(id);
  ASSERT_TRUE(payload.ok());
  // A missing payload and an empty one are both accepted: what counts is that the text is not in
  // the semantic tier, although the memory itself was inserted there.
  EXPECT_TRUE(!payload->has_value() || (*payload)->empty());
  auto archived = (*engine_->archive.lock())->archive_read(id);
  ASSERT_TRUE(archived.ok()) << archived.error();
  ASSERT_TRUE(archived->has_value());
  EXPECT_TRUE((*archived)->metadata.pii);
  // The archive keeps the full text, along with the personal-data mark.
  EXPECT_EQ((*archived)->content, "my card number is 4111");
}

TEST_F(ConsolidationPassTest, SimilarImportantMemoriesAreLinkedAboveTheBarOnly) {
  const MemoryId a = store("apples", 0.9f, axis(0));
  // The two cosines to axis(0) lie on either side of the bar: 0.86 is linked and 0.84 is not.
  const MemoryId b = store("bridges", 0.9f, at_cosine(0.86f));
  const MemoryId c = store("castles", 0.9f, at_cosine(0.84f));
  consolidation_run(*engine_);
  ASSERT_TRUE(edge(a, b, 0).has_value());
  // The edge's strength is the cosine itself, and it is written in both directions.
  EXPECT_NEAR(*edge(a, b, 0), 0.86f, 1e-5);
  EXPECT_NEAR(*edge(b, a, 0), 0.86f, 1e-5);
  EXPECT_FALSE(edge(a, c, 0).has_value());
  EXPECT_FALSE(edge(c, a, 0).has_value());
  EXPECT_TRUE(edge(b, c, 0).has_value());  // cosine about 0.9998
}

TEST_F(ConsolidationPassTest, GeneralizationMakesAFactAndForgetsTheLaterEqualSource) {
  const MemoryId a = store("Alice loves green tea in the morning", 0.8f, axis(0), "alice");
  // Same user, cosine 0.95, and three shared words long enough to count. Both have importance 0.8,
  // so order decides which source goes.
  const MemoryId b = store("alice LOVES green tea!", 0.8f, at_cosine(0.95f), "alice");
  const ConsolidationReport report = consolidation_run(*engine_);
  EXPECT_EQ(report.facts, 1u);
  EXPECT_EQ(report.merged, 1u);
  // The fact's text is a fixed opening followed by the shared keywords in alphabetical order.
  // "tea" is missing because of its length.
  const std::vector<MemoryId> facts = with_content("Generalized fact: alice green loves");
  ASSERT_EQ(facts.size(), 1u);
  const MemoryRecord fact = *record(facts[0]);
  EXPECT_EQ(fact.tags, (std::vector<std::string>{"system", "generalized", "category:dream/generalization"}));
  EXPECT_EQ(fact.category, "dream/generalization");
  EXPECT_EQ(fact.memory_type, kMemoryTypeGeneralized);
  EXPECT_EQ(fact.layer, kTierSemantic);
  EXPECT_FLOAT_EQ(fact.importance, 0.8f);
  EXPECT_FLOAT_EQ(fact.retention, 0.9f);
  EXPECT_EQ(engine_->embeddings.lock()->at(facts[0]).size(), kDim);
  EXPECT_TRUE(in_semantic(facts[0]));
  EXPECT_TRUE(in_archive(facts[0]));
  EXPECT_TRUE(edge(facts[0], a, 0).has_value());
  EXPECT_TRUE(edge(a, facts[0], 0).has_value());
  // b is the later of two equals: gone from the maps and the tiers.
  EXPECT_TRUE(is_live(*record(a)));
  // The record stays behind as a tombstone, while the content and the tier entries are removed.
  EXPECT_TRUE(is_tombstone(*record(b)));
  EXPECT_FALSE(engine_->contents.lock()->contains(b));
  EXPECT_FALSE(in_semantic(b));
  EXPECT_FALSE(in_episodic(b));
  // The fact's text now exists: a second pass makes none.
  EXPECT_EQ(consolidation_run(*engine_).facts, 0u);
}

TEST_F(ConsolidationPassTest, AFactAndAMergeSurviveARestart) {
  const MemoryId a = store("Dana walks her dog along the river", 0.8f, axis(0), "dana");
  const MemoryId b = store("dana walks her DOG by the river", 0.8f, at_cosine(0.95f), "dana");
  const ConsolidationReport report = consolidation_run(*engine_);
  ASSERT_EQ(report.facts, 1u);
  ASSERT_EQ(report.merged, 1u);
  const std::vector<MemoryId> facts = with_content("Generalized fact: dana river walks");
  // "her", "dog" and "the" are shared but too short, and "along" occurs in only one text, which
  // leaves dana, river and walks.
  ASSERT_EQ(facts.size(), 1u);
  // Record and embedding are copied out now, because reopening replaces the engine that holds
  // them.
  const MemoryRecord before = *record(facts[0]);
  const std::vector<float> embedding = engine_->embeddings.lock()->at(facts[0]);
  // The fact and the merge must be on disk before the engine is closed, or the reopened one could
  // miss them.
  mas_wait_pending_writes(*engine_);

  open(config_);
  const std::optional<MemoryRecord> fact = record(facts[0]);
  ASSERT_TRUE(fact.has_value());
  EXPECT_TRUE(is_live(*fact));
  EXPECT_EQ(fact->tags, before.tags);
  EXPECT_EQ(fact->category, "dream/generalization");
  EXPECT_EQ(fact->memory_type, kMemoryTypeGeneralized);
  EXPECT_EQ(fact->aux_code, kAuxCodeGeneralized);
  EXPECT_EQ(fact->layer, kTierSemantic);
  EXPECT_FLOAT_EQ(fact->importance, before.importance);
  // The embedding has to come back exactly, not approximately.
  EXPECT_EQ(engine_->embeddings.lock()->at(facts[0]), embedding);
  EXPECT_TRUE(in_semantic(facts[0]));
  EXPECT_TRUE(edge(facts[0], a, 0).has_value());
  EXPECT_TRUE(edge(a, facts[0], 0).has_value());
  // The merged-away source stays forgotten in the maps and every tier.
  EXPECT_TRUE(is_live(*record(a)));
  ASSERT_TRUE(record(b).has_value());
  EXPECT_TRUE(is_tombstone(*record(b)));
  EXPECT_FALSE(engine_->contents.lock()->contains(b));
  EXPECT_FALSE(in_semantic(b));
  EXPECT_FALSE(in_episodic(b));
  EXPECT_FALSE(in_archive(b));
}

TEST_F(ConsolidationPassTest, FourNearIdenticalMemoriesGiveThreeFactsAndKeepTheFirst) {
  std::vector<MemoryId> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(store("Bob plays chess every sunday", 0.8f, axis(0), "bob"));
  const ConsolidationReport report = consolidation_run(*engine_);
  // Four memories form six pairs, yet only three facts appear. This fits each later memory pairing
  // once with the first and then being gone. The rule that stops a second pass from repeating a
  // text does not join equal facts made within one pass.
  EXPECT_EQ(report.facts, 3u);
  EXPECT_EQ(report.merged, 3u);
  EXPECT_EQ(with_content("Generalized fact: chess every plays sunday").size(), 3u);
  EXPECT_TRUE(is_live(*record(ids[0])));
  for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(is_tombstone(*record(ids[i]))) << i;
}

TEST_F(ConsolidationPassTest, PinnedSourceKeepsBothButTheFactIsMade) {
  const MemoryId a = store("Carol collects vintage stamps", 0.8f, axis(0), "carol");
  const MemoryId b = store("Carol collects vintage stamps", 0.9f, axis(0), "carol");
  // Sets the pin beside whatever flags the record already has. One pinned source is enough to stop
  // the merge, though not the making of the fact.
  engine_->records.lock()->at(b).flags |= kFlagPinned;
  const ConsolidationReport report = consolidation_run(*engine_);
  EXPECT_EQ(report.facts, 1u);
  EXPECT_EQ(report.merged, 0u);
  EXPECT_TRUE(record(a).has_value());
  EXPECT_TRUE(record(b).has_value());
}

TEST_F(ConsolidationPassTest, NoGeneralizationAcrossUsersOrWithoutSimilarity) {
  const MemoryId a = store("Dana enjoys mountain hiking trips", 0.8f, axis(0), "dana");
  // Text and embedding equal those of a, so only the different user keeps the two apart.
  const MemoryId b = store("Dana enjoys mountain hiking trips", 0.8f, axis(0), "eve");
  // Two of one user whose embeddings hold infinities: the cosine is not a
  // number, which is no similarity (and no merge).
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> odd(kDim, 1.0f);
  odd[0] = inf;
  const MemoryId c = store("Frank enjoys mountain hiking trips", 0.8f, odd, "frank");
  const MemoryId d = store("Frank enjoys mountain hiking trips", 0.8f, odd, "frank");
  {
    // Written straight into the cache, so the pass meets the infinities whatever the store call
    // did with them. The block releases the lock before the pass.
    auto embeddings = engine_->embeddings.lock();
    embeddings->at(c) = odd;
    embeddings->at(d) = odd;
  }
  const ConsolidationReport report = consolidation_run(*engine_);
  EXPECT_EQ(report.facts, 0u);
  EXPECT_EQ(report.merged, 0u);
  for (const MemoryId& id : {a, b, c, d}) EXPECT_TRUE(record(id).has_value());
}

TEST_F(ConsolidationPassTest, ModelEmbeddingMissingFromTheCacheTakesNoPart) {
  const MemoryId a = store("Gina paints watercolor landscapes", 0.8f, axis(0), "gina");
  const MemoryId b = store("Gina paints watercolor landscapes", 0.8f, axis(0), "gina");
  // Text, user and original embedding all match those of a, so the pair would generalize if b
  // still had a usable vector.
  engine_->embeddings.lock()->erase(b);
  engine_->records.lock()->at(b).embedding_provider = "model-x";
  // With a model named as provider, the hash fallback is not used in place of the lost vector. The
  // result is empty, and an empty vector has no similarity to anything.
  EXPECT_TRUE(consolidation_embedding(*engine_, b, bytes_of("Gina paints watercolor landscapes")).empty());
  const ConsolidationReport report = consolidation_run(*engine_);
  EXPECT_EQ(report.facts, 0u);
  EXPECT_FALSE(edge(a, b, 0).has_value());
}

TEST_F(ConsolidationPassTest, CoActivatedPairIsStrengthenedAndBoosted) {
  const MemoryId a = store("co activated one", 0.3f, axis(0));
  const MemoryId b = store("co activated two", 0.3f, axis(1));
  const MemoryId c = store("co activated three", 0.3f, axis(2));
  // The pair starts with an edge of 0.5, so the test sees it being strengthened and not created.
  ASSERT_TRUE((*engine_->graph.lock())->add_edge(a, b, 0, 0.5f));
  {
    auto log = engine_->co_activation.lock();
    // Three joint activations are enough for a and b to count as a pair; the single one for a and
    // c is not.
    for (int i = 0; i < 3; ++i) co_activation_record(*log, a, b, clock_->now_micros());
    co_activation_record(*log, a, c, clock_->now_micros());
  }
  consolidation_run(*engine_);
  // The edge rises from 0.5 to 0.65 in both directions, and each member's importance rises from
  // 0.3 to 0.33. c took part in one counted activation only and keeps its 0.3.
  EXPECT_NEAR(*edge(a, b, 0), 0.65f, 1e-6);
  EXPECT_NEAR(*edge(b, a, 0), 0.65f, 1e-6);
  EXPECT_FALSE(edge(a, c, 0).has_value());  // counted once
  EXPECT_NEAR(record(a)->importance, 0.33f, 1e-6);
  EXPECT_NEAR(record(b)->importance, 0.33f, 1e-6);
  EXPECT_FLOAT_EQ(record(c)->importance, 0.3f);
}

TEST_F(ConsolidationPassTest, EmotionalContrastLinksNeighboursInCreationOrder) {
  const MemoryId a = store("calm morning walk", 0.6f, axis(0), std::nullopt, 0.1f);
  // The clock moves between stores so that the creation times differ and the order of neighbours
  // is certain.
  clock_->advance_secs(1);
  const MemoryId b = store("exciting news arrived", 0.6f, axis(1), std::nullopt, 0.5f);
  clock_->advance_secs(1);
  const MemoryId c = store("pleasant dinner out", 0.6f, axis(2), std::nullopt, 0.45f);
  consolidation_run(*engine_);
  ASSERT_TRUE(edge(a, b, 3).has_value());
  // The strength is the difference in valence, 0.5 - 0.1 = 0.4. Between b and c it is only 0.05,
  // too small for a link.
  EXPECT_NEAR(*edge(a, b, 3), 0.4f, 1e-6);
  EXPECT_NEAR(*edge(b, a, 3), 0.4f, 1e-6);
  EXPECT_FALSE(edge(b, c, 3).has_value());
  EXPECT_FALSE(edge(c, b, 3).has_value());
}

TEST_F(ConsolidationPassTest, PressureNotifiesTheTriggerAboveEightyPercent) {
  BrainConfig config = small_config(dir_.path());
  config.max_hot_buffer_size = 10;
  open(config);
  // Eight of ten places is exactly 80 percent, which is not yet above the limit. The ninth entry
  // makes it 90 percent, and the next pass raises the trigger.
  for (int i = 0; i < 8; ++i) store("entry " + std::to_string(i), 0.2f, axis(static_cast<size_t>(i)));
  EXPECT_FALSE(consolidation_run(*engine_).triggered);
  EXPECT_FALSE(engine_->consolidation_trigger.pending());
  store("entry 8", 0.2f, axis(0));
  EXPECT_TRUE(consolidation_run(*engine_).triggered);
  EXPECT_TRUE(engine_->consolidation_trigger.pending());
}

}  // namespace
}  // namespace brain_core
