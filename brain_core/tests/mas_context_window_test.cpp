/*
 * Checks how a context window is assembled for a query: memories found by a keyword scan are
 * merged with the hits a recall hands over, grouped by entity, ranked, and written as one line per
 * group within a token budget. The fixture opens an engine on a temporary directory with a manual
 * clock, and its tests store memories and then build windows or run the scan directly. The merge
 * and writer tests need no engine and work on hand-made hits and groups. Expected figures follow
 * one token estimate, four bytes to a token rounded up, applied both to the raw memories and to
 * the written lines.
 */
#include "mas/context/context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "mas/change/forget.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

// Microseconds, like the clock it starts; the writer tests also pass it as the current time.
constexpr int64_t kStart = 1'700'000'000'000'000;

const char* const kRexText = "Rex is a golden retriever who loves the beach";
const char* const kBerlinText = "I moved to Berlin last year";
// One line per entity group, joined by a line feed: 56 bytes (14 tokens) and 46 bytes (12 tokens).
const char* const kExampleWindow =
    "Rex (dog): Rex is a golden retriever who loves the beach\n"
    "Berlin (location): I moved to Berlin last year";

// Two hits made with the same n carry the same id and so stand for the same memory, which the
// merge test relies on. The default user matches the one window() asks for.
RecallHit plain_hit(std::string_view text, float score, uint8_t n, std::string user = "u") {
  RecallHit h;
  h.content = Bytes(text.begin(), text.end());
  h.score = score;
  h.record.user_id = std::move(user);
  h.id.bytes[0] = 0x40;
  h.id.bytes[15] = n;
  h.sources = {kTierHotBuffer};
  return h;
}

// The key serves as the display name too, and with the last field empty the written line has no
// parenthesised kind: "alpha: alpha text".
ContextEntityGroup group(std::string key, std::vector<RecallHit> memories) {
  return ContextEntityGroup{key, key, std::move(memories), std::nullopt};
}

// One entry per fact rather than per group, so a group with two written memories repeats its key.
std::vector<std::string> keys(const std::vector<ContextFact>& facts) {
  std::vector<std::string> out;
  for (const ContextFact& f : facts) out.push_back(f.entity_key);
  return out;
}

class MasContextWindow : public ::testing::Test {
 protected:
  void SetUp() override { engine = open_engine_with(small_config(dir.path())); }

  // Uses EXPECT because a fatal ASSERT needs a function returning void; a failed open is recorded
  // with its error and gives null.
  std::shared_ptr<MasEngine> open_engine_with(const BrainConfig& c) {
    auto made = mas_new(c, clock);
    EXPECT_TRUE(made.ok()) << (made ? "" : made.error());
    return made ? *made : nullptr;
  }

  MemoryId store(std::string text, std::string user, float importance, std::optional<std::string> category = {},
                 std::optional<std::string> session = {}) {
    return store_scoped_and_drain(*engine, std::move(text), std::move(user), importance, std::move(category),
                                  std::move(session));
  }

  // With recalled left empty, whatever the window holds was found by the keyword scan alone. The
  // profile is passed as raw text and also parsed, so tests can name it as a caller would.
  ContextWindowResponse window(std::string query, size_t max_tokens = 500, std::optional<std::string> profile = {},
                               std::optional<std::string> session = {}, std::string user = "u",
                               std::vector<RecallHit> recalled = {}) {
    ContextWindowRequest r;
    r.user_id = std::move(user);
    r.query = std::move(query);
    r.max_tokens = max_tokens;
    r.session_id = std::move(session);
    r.profile = std::move(profile);
    return context_window_from_recall(*engine, r, parse_context_profile(r.profile), std::move(recalled));
  }

  // Only the Berlin memory has a category; the "dog" in Rex's line has to come from the text
  // itself.
  void store_example() {
    store(kRexText, "u", 0.9f);
    store(kBerlinText, "u", 0.5f, "personal/location");
  }

  // Shared with the engine, so advancing it here moves the engine's time as well. Members are
  // destroyed in reverse order, so the fixture lets go of the engine before the directory and the
  // clock; keep the engine declared last.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
  TempDir dir;
  std::shared_ptr<MasEngine> engine;
};

// Case and surrounding white space are ignored, including the non-ASCII spaces U+00A0 and U+3000.
// The rest must match in full, so "qualityx" falls back to standard just as absent or empty text
// does.
TEST(MasContextProfile, Parse) {
  struct Case {
    std::optional<std::string> text;
    ContextProfile profile;
  };
  const Case cases[] = {
      {" Quality ", ContextProfile::kQuality},     {"EDGE", ContextProfile::kEdge},
      {"fast", ContextProfile::kStandard},         {std::nullopt, ContextProfile::kStandard},
      {"", ContextProfile::kStandard},             {"\u00A0edge\u3000", ContextProfile::kEdge},
      {"standard", ContextProfile::kStandard},     {"qualityx", ContextProfile::kStandard},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_context_profile(c.text), c.profile) << c.text.value_or("<none>");
  EXPECT_EQ(context_profile_limits(ContextProfile::kStandard).name, "standard");
  EXPECT_EQ(context_profile_limits(ContextProfile::kEdge).k, 16u);
  EXPECT_EQ(context_profile_limits(ContextProfile::kQuality).max_groups_preference, 8u);
}

TEST_F(MasContextWindow, WorkedExample) {
  store_example();
  const ContextWindowResponse w = window("Rex Berlin");
  EXPECT_EQ(w.context, kExampleWindow);
  EXPECT_EQ(w.tokens_used, 14u + 12u);
  EXPECT_EQ(w.facts_count, 2u);
  EXPECT_EQ(w.omitted_facts_count, 0u);
  EXPECT_EQ(w.profile_used, "standard");
  // 26 written tokens against 19 raw ones would give a negative saving, 1 - 26/19, so the ratio
  // stops at 0.
  EXPECT_FLOAT_EQ(w.compression_ratio, 0.0f);  // the lines cost more than the 12 + 7 raw tokens
  EXPECT_FALSE(w.low_confidence);
  EXPECT_FLOAT_EQ(w.max_doubt_score, 0.0f);
  // Scan scores: recency 1 x 0.1, overlap 0.5 x 0.55, importance x 0.2.
  const std::vector<ContextFact> expected = {
      {kRexText, "rex_dog", 0.1f + 0.275f + 0.9f * 0.2f, "semantic", 0.0f, 12},
      {kBerlinText, "berlin_location", 0.1f + 0.275f + 0.5f * 0.2f, "semantic", 0.0f, 7},
  };
  // Fatal, because the loop below indexes both entries.
  ASSERT_EQ(w.facts.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(w.facts[i].content, expected[i].content);
    EXPECT_EQ(w.facts[i].entity_key, expected[i].entity_key);
    // The sums are 0.555 and 0.475. Each text holds one of the two query words, so the gap is
    // importance alone, (0.9 - 0.5) x 0.2, and it puts Rex first.
    EXPECT_NEAR(w.facts[i].relevance_score, expected[i].relevance_score, 1e-6);
    EXPECT_EQ(w.facts[i].layer, expected[i].layer);
    EXPECT_EQ(w.facts[i].token_cost, expected[i].token_cost);
  }
}

TEST_F(MasContextWindow, FirstLineCutToTheBudgetAndLaterLinesNever) {
  store_example();
  ContextWindowResponse w = window("Rex Berlin", 1, "edge");  // budget ceil(0.55) = 1 token
  // One token is four bytes, and the dots take three of them.
  EXPECT_EQ(w.context, "R...");
  EXPECT_EQ(w.tokens_used, 1u);
  EXPECT_EQ(w.facts_count, 1u);
  EXPECT_EQ(w.omitted_facts_count, 1u);
  EXPECT_EQ(keys(w.facts), std::vector<std::string>{"rex_dog"});
  EXPECT_EQ(w.profile_used, "edge");

  w = window("Rex Berlin", 20);  // budget 16: the first line (14) fits, the second (12) does not
  EXPECT_EQ(w.context, "Rex (dog): Rex is a golden retriever who loves the beach");
  EXPECT_EQ(w.tokens_used, 14u);
  EXPECT_EQ(w.facts_count, 1u);
  EXPECT_EQ(w.omitted_facts_count, 1u);
  // The 19 raw tokens include the omitted Berlin memory, so leaving a fact out counts as
  // compression.
  EXPECT_FLOAT_EQ(w.compression_ratio, 1.0f - 14.0f / 19.0f);

  w = window("Rex Berlin", 10, "quality");  // budget 10: first line cut to 40 bytes
  // Of the 40 bytes the dots take 3, leaving 37 for the line. The 37th is the space after
  // "retriever", which does not appear before the dots, so the result is 39 bytes and still 10
  // tokens.
  EXPECT_EQ(w.context, "Rex (dog): Rex is a golden retriever...");
  EXPECT_EQ(w.tokens_used, 10u);
  EXPECT_EQ(w.omitted_facts_count, 1u);
}

// Sweeps small budgets under each profile, so that cut first lines, dropped later lines and full
// windows all come up.
TEST_F(MasContextWindow, TokenBoundNeverExceeded) {
  store_example();
  store("Anna is my sister and she lives in Rome with Rex", "u", 0.3f);
  store("Berlin office deadline is Friday for Rex", "u", 0.4f);
  for (const char* profile : {"edge", "standard", "quality"}) {
    for (size_t max_tokens = 1; max_tokens <= 80; ++max_tokens) {
      const ContextWindowResponse w = window("Rex Berlin Anna deadline", max_tokens, profile);
      const float share = context_profile_limits(parse_context_profile(std::string(profile))).budget_share;
      // The budget is the profile's share of the request, rounded up and at least 1. It is
      // computed in float here, since another precision could round up differently at a whole
      // number.
      EXPECT_LE(w.tokens_used, std::max<size_t>(1, std::ceil(static_cast<float>(max_tokens) * share)));
      EXPECT_LE(w.tokens_used, max_tokens) << profile << " " << max_tokens;
      // The budget counts the lines; the line feeds that join them are not charged.
      size_t line_tokens = 0;
      // Splits the context at line feeds. find() gives npos on the last line, which min() clamps
      // to the size; start then becomes size + 1 and ends the loop.
      for (size_t start = 0; start <= w.context.size();) {
        size_t end = std::min(w.context.find('\n', start), w.context.size());
        line_tokens += estimate_tokens(std::string_view(w.context).substr(start, end - start));
        start = end + 1;
      }
      EXPECT_EQ(line_tokens, w.tokens_used) << profile << " " << max_tokens;
      // The first line is shortened rather than dropped, so even a budget of 1 yields text here.
      EXPECT_GE(w.tokens_used, 1u);
      // Each of the four memories shares a word with the query and is counted exactly once, as
      // written or as omitted, whether the budget or the group cap left it out.
      EXPECT_EQ(w.facts_count + w.omitted_facts_count, 4u) << profile << " " << max_tokens;
    }
  }
}

TEST_F(MasContextWindow, NothingFound) {
  store_example();
  const ContextWindowResponse none = window("Zanzibar");
  EXPECT_EQ(none.context, "");
  EXPECT_TRUE(none.facts.empty());
  // With no raw tokens to divide by, the ratio is 0.
  EXPECT_FLOAT_EQ(none.compression_ratio, 0.0f);
  EXPECT_EQ(none.omitted_facts_count, 0u);
  EXPECT_FALSE(none.low_confidence);

  // Only stop words and short words: no keywords, so no scan.
  EXPECT_EQ(window("tell me what it is").context, "");
}

TEST_F(MasContextWindow, OtherUsersNeverAppearWhateverTheSession) {
  store("Rex the dog of user u", "u", 0.5f, std::nullopt, "s1");
  store("Rex the dog of user v", "v", 0.5f, std::nullopt, "s1");
  store("Rex the dog of user u elsewhere", "u", 0.5f, std::nullopt, "s2");
  store("Rex without a session", "u", 0.5f);

  // Sorted because the memories have equal importance and age, and the order among them is not
  // what this test checks.
  auto contents = [](const ContextWindowResponse& w) {
    std::vector<std::string> out;
    for (const ContextFact& f : w.facts) out.push_back(f.content);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Without a session in the request, the user's memories from every session count, as do those
  // stored without one.
  EXPECT_EQ(contents(window("Rex", 500, "quality")),
            (std::vector<std::string>{"Rex the dog of user u", "Rex the dog of user u elsewhere",
                                      "Rex without a session"}));
  // A session in the request is strict: it leaves out both the s2 memory and the one that has no
  // session.
  EXPECT_EQ(contents(window("Rex", 500, "quality", "s1")), std::vector<std::string>{"Rex the dog of user u"});
  EXPECT_EQ(contents(window("Rex", 500, "quality", "s1", "v")), std::vector<std::string>{"Rex the dog of user v"});
  EXPECT_TRUE(contents(window("Rex", 500, "quality", "s1", "w")).empty());

  // Hits the recall hands over are held to the same scope.
  std::vector<RecallHit> recalled = {plain_hit("Rex belongs to v", 0.9f, 1, "v")};
  // Given the requested session so that only the user sets this hit apart; otherwise the session
  // rule alone could reject it and hide a missing user check.
  recalled[0].record.session_id = "s1";
  EXPECT_EQ(contents(window("Rex", 500, "quality", "s1", "u", recalled)),
            std::vector<std::string>{"Rex the dog of user u"});
}

TEST_F(MasContextWindow, ScanSkipsDeletedExpiredAndTextlessMemories) {
  const MemoryId gone = store("Rex was forgotten", "u", 0.5f);
  const MemoryId old = store("Rex expired long ago", "u", 0.5f);
  const MemoryId textless = store("Rex has no text", "u", 0.5f);
  store("Rex stays", "u", 0.5f);
  {
    // Held only for this block, so the lock is released before window() has to read the records.
    auto records = engine->records.lock();
    add_record_flags(*records, gone, kFlagDeleted);
    (*records)[old].ttl_days = 1;
  }
  // Drops the text but leaves the record in place, so the scan meets a live record with nothing to
  // show.
  engine->contents.lock()->erase(textless);
  // Two days pass the one-day lifetime set on the old memory.
  clock->advance_micros(2 * kMicrosPerDay);
  const ContextWindowResponse w = window("Rex");
  ASSERT_EQ(w.facts.size(), 1u);
  EXPECT_EQ(w.facts[0].content, "Rex stays");
}

TEST_F(MasContextWindow, ScanScoresIntentWholeQueryAndRecency) {
  const MemoryId home = store("Flat in Kreuzberg", "u", 0.0f, "personal/location");
  const KeywordSet q = extract_query_keywords("where do I live");
  ContextWindowRequest r;
  r.user_id = "u";
  r.query = "where do I live";
  std::vector<RecallHit> hits = context_keyword_scan(*engine, r, q, 30, clock->now_micros());
  ASSERT_EQ(hits.size(), 1u);  // no shared word: the location intent alone admits it
  EXPECT_EQ(hits[0].id, home);
  EXPECT_EQ(hits[0].sources, std::vector<uint8_t>{kTierSemantic});
  EXPECT_EQ(hits[0].embedding.size(), kDim);
  // Importance is 0 and no word is shared, so neither adds anything and the score is 0.3.
  EXPECT_NEAR(hits[0].score, 0.2f + 0.1f, 1e-6);  // intent + recency 1 x 0.1

  store("my cat sleeps now", "u", 0.0f);
  r.query = "cat sleeps now";  // a recency marker: the other weights, and the whole query occurs
  hits = context_keyword_scan(*engine, r, extract_query_keywords(r.query), 30, clock->now_micros());
  // The Kreuzberg memory drops out: this query shares no word with it and does not ask about a
  // place.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NEAR(hits[0].score, 0.1f + 0.35f + 1.0f * 0.4f, 1e-6);
}

// The keyword scan copies the user's records and texts in batches: a forget
// made at the gate between two batches takes effect for the batches after
// it, and a store there completes (no map is held across the gate).
TEST_F(MasContextWindow, ScanHoldsNoMapBetweenBatches) {
  std::vector<MemoryId> ids;
  // Enough memories for the scan to need several batches; the check on gate_ids below confirms
  // that the gate was reached at least twice.
  for (int i = 0; i < 300; ++i) ids.push_back(store("Rex note " + std::to_string(i), "u", 0.5f));
  std::vector<MemoryId> gate_ids;
  engine->test_hook = [&](MasTestPoint point, const MemoryId& next) {
    // The hook is called at other test points too; only the gate between batches matters here.
    if (point != MasTestPoint::kBetweenReadBatches) return;
    gate_ids.push_back(next);
    // Acts at the first gate only; later gates just record their id. The forgotten memory is the
    // one handed to the gate, which the scan has yet to copy.
    if (gate_ids.size() == 1) {
      ASSERT_TRUE(mas_store_allow_duplicates(*engine, input_for("Rex stored between", "u")).ok());
      ASSERT_TRUE(mas_forget_default(*engine, next, "between batches"));
    }
  };
  ContextWindowRequest r;
  r.user_id = "u";
  r.query = "Rex";
  // The limit of 1000 is well above the 300 memories, so a missing hit cannot be put down to the
  // limit.
  const std::vector<RecallHit> hits = context_keyword_scan(*engine, r, extract_query_keywords(r.query), 1000,
                                                           clock->now_micros());
  // The hook refers to locals of this test, so it is removed before the pending writes are waited
  // for.
  engine->test_hook = nullptr;
  mas_wait_pending_writes(*engine);
  ASSERT_GE(gate_ids.size(), 2u);
  // 299 hits: the forgotten memory is missing, and the one stored at the gate is not picked up by
  // the scan already under way.
  EXPECT_EQ(hits.size(), ids.size() - 1);
  EXPECT_TRUE(std::none_of(hits.begin(), hits.end(), [&](const RecallHit& h) { return h.id == gate_ids[0]; }));
}

// Hits are matched by id. The recall's hits come first in their own order and scan-only hits
// follow, so c ends up last although the scan lists it first.
TEST(MasContextMerge, KeepsRecallHitWithGreaterScoreAndSemanticSource) {
  RecallHit a = plain_hit("a", 0.4f, 1);
  RecallHit b = plain_hit("b", 0.9f, 2);
  RecallHit a_scan = plain_hit("a scanned", 0.6f, 1);
  a_scan.sources = {kTierSemantic};
  RecallHit b_scan = plain_hit("b scanned", 0.5f, 2);
  b_scan.sources = {kTierSemantic};
  RecallHit c_scan = plain_hit("c", 0.3f, 3);
  c_scan.sources = {kTierSemantic};
  b.sources = {kTierSemantic, kTierGraph};
  const std::vector<RecallHit> merged = merge_context_hits({a, b}, {c_scan, a_scan, b_scan});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].content, a.content);  // the recall's hit stays
  // The greater of 0.4 from the recall and 0.6 from the scan.
  EXPECT_FLOAT_EQ(merged[0].score, 0.6f);
  EXPECT_EQ(merged[0].sources, (std::vector<uint8_t>{kTierHotBuffer, kTierSemantic}));
  EXPECT_FLOAT_EQ(merged[1].score, 0.9f);
  // Already marked semantic by the recall, so the source is not added a second time.
  EXPECT_EQ(merged[1].sources, (std::vector<uint8_t>{kTierSemantic, kTierGraph}));
  EXPECT_EQ(merged[2].content, c_scan.content);
}

TEST(MasContextWrite, RankingCapsDoubtAndLayers) {
  RecallHit doubtful = plain_hit("gamma text", 0.5f, 3);
  doubtful.doubt_score = 0.7f;
  // A source code outside the known tiers, to exercise the layer fallback.
  doubtful.sources = {7};
  std::vector<ContextEntityGroup> groups = {group("beta", {plain_hit("beta text", 0.5f, 2)}),
                                            group("alpha", {plain_hit("alpha text", 0.5f, 1)}),
                                            group("gamma", {doubtful}),
                                            group("delta", {plain_hit("delta one", 0.2f, 4), plain_hit("delta two", 0.1f, 5)})};
  // Edge: two groups at most; equal scores in key order.
  ContextWindowResponse w = write_context_window(groups, "", ContextProfile::kEdge, 500, kStart);
  EXPECT_EQ(w.context, "alpha: alpha text\nbeta: beta text");
  // Counted in memories, not groups: one of gamma and two of delta.
  EXPECT_EQ(w.omitted_facts_count, 3u);
  EXPECT_EQ(w.facts[0].layer, "hot_buffer");

  // A preference question raises the cap to three.
  w = write_context_window(groups, "what do I like", ContextProfile::kEdge, 500, kStart);
  EXPECT_EQ(keys(w.facts), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(w.facts[2].layer, "semantic");  // a code above 3
  EXPECT_FLOAT_EQ(w.max_doubt_score, 0.7f);
  EXPECT_FALSE(w.low_confidence);  // exactly 0.7 is not above it

  // Just above the 0.7 limit, where the previous window sat exactly on it.
  groups[2].memories[0].doubt_score = 0.71f;
  w = write_context_window(groups, "", ContextProfile::kQuality, 500, kStart);
  EXPECT_TRUE(w.low_confidence);
  EXPECT_EQ(w.omitted_facts_count, 0u);
  EXPECT_EQ(w.facts_count, 5u);
  // Memories of one group share a line, joined by "; ", so four lines carry five facts. Delta
  // comes last because its best score is 0.2 against 0.5 for the others.
  EXPECT_EQ(w.context, "alpha: alpha text\nbeta: beta text\ngamma: gamma text\ndelta: delta one; delta two");
  EXPECT_EQ(w.facts.size(), 5u);
}

// The dots leave one byte of the four, and the key starts with a three-byte character. A character
// is not split and bare dots are not written, so the window stays empty and the memory counts as
// omitted.
TEST(MasContextWrite, EmptyFirstCutOmitsEverything) {
  // A first line whose first character does not fit the 4 bytes of a 1-token budget.
  std::vector<ContextEntityGroup> groups = {group("\xe2\x82\xac\xe2\x82\xac", {plain_hit("x", 0.5f, 1)})};
  const ContextWindowResponse w = write_context_window(groups, "", ContextProfile::kEdge, 1, kStart);
  EXPECT_EQ(w.context, "");
  EXPECT_EQ(w.tokens_used, 0u);
  EXPECT_EQ(w.facts_count, 0u);
  EXPECT_EQ(w.omitted_facts_count, 1u);
  EXPECT_TRUE(w.facts.empty());
}

}  // namespace
}  // namespace brain_core
