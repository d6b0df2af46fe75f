// The context window end to end: the engine's recall, the keyword scan and
// the writing together.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mas/context/context.hpp"
#include "mas/lifecycle.hpp"
#include "mas_test_support.hpp"
#include "test_support.hpp"

namespace brain_core {
namespace {

// Gives each test an engine in its own directory with a hand-driven clock, so times do not depend
// on when the test runs.
class MasContextRecall : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = mas_new(small_config(dir.path()), clock);
    // The result is checked before it is dereferenced below; a failed assertion here also keeps
    // the test body from running.
    ASSERT_TRUE(made.ok()) << made.error();
    engine = *made;
  }

  MemoryId store(std::string text, std::string user, float importance, std::optional<std::string> category = {},
                 std::optional<std::string> session = {}) {
    return store_scoped_and_drain(*engine, std::move(text), std::move(user), importance, std::move(category),
                                  std::move(session));
  }

  ContextWindowResponse window(std::string query, std::string user = "u", std::optional<std::string> session = {},
                               size_t max_tokens = 500, std::vector<float> embedding = {1, 0, 0, 0, 0, 0, 0, 0}) {
    ContextWindowRequest r;
    r.user_id = std::move(user);
    r.query = std::move(query);
    r.max_tokens = max_tokens;
    r.session_id = std::move(session);
    r.embedding = std::move(embedding);
    ContextWindowResponse w = build_context_window(*engine, std::move(r));
    // Recall leaves writes such as access counts pending, so they are waited for here; otherwise a
    // count read right after the call could still be the old one.
    mas_wait_pending_writes(*engine);
    return w;
  }

  // at throws for an unknown id, so a wrong id fails the test rather than reading as zero.
  uint32_t access_count(const MemoryId& id) { return engine->records.lock()->at(id).access_count; }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  TempDir dir;
  std::shared_ptr<MasEngine> engine;
};

// Sorted, so the callers compare which facts are present and not how they rank.
std::vector<std::string> fact_texts(const ContextWindowResponse& w) {
  std::vector<std::string> out;
  for (const ContextFact& f : w.facts) out.push_back(f.content);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(MasContextRecall, WorkedExample) {
  const MemoryId rex = store("Rex is a golden retriever who loves the beach", "u", 0.9f);
  store("I moved to Berlin last year", "u", 0.5f, "personal/location");
  // An empty vector and one of three numbers, where the default has eight, must lead to exactly
  // the same window as the full one.
  for (std::vector<float> embedding : {std::vector<float>{1, 0, 0, 0, 0, 0, 0, 0}, std::vector<float>{},
                                       std::vector<float>{0.5f, 0.5f, 0.5f}}) {
    const ContextWindowResponse w = window("Rex Berlin", "u", std::nullopt, 500, embedding);
    EXPECT_EQ(w.context,
              "Rex (dog): Rex is a golden retriever who loves the beach\n"
              "Berlin (location): I moved to Berlin last year");
    // The numbers fit four bytes per token, rounded up: the context has 56 + 1 + 46 = 103 bytes,
    // which gives 26. The token costs below cover the fact text alone, 45 bytes for 12 and 27
    // bytes for 7, so they add up to less than the total.
    EXPECT_EQ(w.tokens_used, 26u);
    EXPECT_EQ(w.facts_count, 2u);  // found by the recall and the scan, listed once
    EXPECT_EQ(w.omitted_facts_count, 0u);
    EXPECT_EQ(w.profile_used, "standard");
    ASSERT_EQ(w.facts.size(), 2u);
    // The key joins the slugs of name and kind, so a change in kind detection changes the key as
    // well.
    EXPECT_EQ(w.facts[0].entity_key, "rex_dog");
    EXPECT_EQ(w.facts[0].content, "Rex is a golden retriever who loves the beach");
    EXPECT_EQ(w.facts[0].token_cost, 12u);
    EXPECT_EQ(w.facts[1].entity_key, "berlin_location");
    EXPECT_EQ(w.facts[1].content, "I moved to Berlin last year");
    EXPECT_EQ(w.facts[1].token_cost, 7u);
    for (const ContextFact& f : w.facts) {
      EXPECT_GT(f.relevance_score, 0.0f);
      EXPECT_LE(f.relevance_score, 1.0f);
      EXPECT_TRUE(f.layer == "hot_buffer" || f.layer == "episodic" || f.layer == "semantic") << f.layer;
    }
  }
  EXPECT_GT(access_count(rex), 0u);  // the recall marks what it finds
}

TEST_F(MasContextRecall, ZeroAllowanceMakesNoRecall) {
  const MemoryId rex = store("Rex is a golden retriever", "u", 0.9f);
  ContextWindowRequest r;
  r.user_id = "u";
  r.query = "Rex";
  r.max_tokens = 0;
  // The odd spacing and capital show that the profile name is trimmed and lower-cased even when
  // nothing is recalled.
  r.profile = " Quality ";
  const ContextWindowResponse w = build_context_window(*engine, r);
  EXPECT_EQ(w.context, "");
  EXPECT_EQ(w.profile_used, "quality");
  EXPECT_TRUE(w.facts.empty());
  // None of these counts can be negative, so one sum of zero checks all three.
  EXPECT_EQ(w.tokens_used + w.facts_count + w.omitted_facts_count, 0u);
  EXPECT_FLOAT_EQ(w.compression_ratio, 0.0f);
  EXPECT_EQ(access_count(rex), 0u);
}

// The other user's memories have the higher importance and partly the same session names, so a
// leak would show up near the top of the results.
TEST_F(MasContextRecall, AnotherUsersMemoriesNeverAppearWhateverTheSession) {
  store("Rex the dog of user u", "u", 0.5f, std::nullopt, "s1");
  store("Rex the dog of user v", "v", 0.9f, std::nullopt, "s1");
  store("Rex the other dog of user v", "v", 0.9f, std::nullopt, "s2");
  store("Rex without a session of user v", "v", 0.9f);
  store("Rex of user u in another session", "u", 0.5f, std::nullopt, "s2");

  // A session narrows the user's own memories: "s1" hides the one stored under "s2", and an
  // unknown session finds nothing.
  EXPECT_EQ(fact_texts(window("Rex", "u", "s1")), std::vector<std::string>{"Rex the dog of user u"});
  EXPECT_EQ(fact_texts(window("Rex", "u", "s2")), std::vector<std::string>{"Rex of user u in another session"});
  EXPECT_TRUE(fact_texts(window("Rex", "u", "s3")).empty());
  // Knowing a session's name gives a user without memories no access to what others stored in it.
  EXPECT_TRUE(fact_texts(window("Rex", "w", "s1")).empty());
  // Without a session: the user's own memories only, from either source.
  for (const std::string& text : fact_texts(window("Rex", "u"))) EXPECT_NE(text.find("user u"), std::string::npos) << text;
  // A query without keywords still reaches nobody else's memories through the recall.
  for (const std::string& text : fact_texts(window("tell me", "u", "s1"))) EXPECT_EQ(text, "Rex the dog of user u");
}

TEST_F(MasContextRecall, RecallAloneWhenTheQueryHasNoKeywords) {
  store("Rex is a golden retriever", "u", 0.9f);
  const ContextWindowResponse w = window("who is it", "u");  // no keywords: no scan, the vector still finds it
  EXPECT_EQ(w.context, "Rex (dog): Rex is a golden retriever");
  ASSERT_EQ(w.facts.size(), 1u);
  // A fact found through the vector alone must still name the layer it came from.
  EXPECT_NE(w.facts[0].layer, "");
}

}  // namespace
}  // namespace brain_core
