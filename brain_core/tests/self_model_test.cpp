// Tests of the self model: creation, memory integration, traits, timeline compaction, JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "persona/self_model.hpp"

using namespace brain_core;

namespace {

constexpr int64_t kStartSecs = 1'700'000'000;

// GoogleTest builds a new fixture for each test, so advancing the clock in one test does not shift
// the times expected in another.
class SelfModelTest : public ::testing::Test {
 protected:
  // Starts a quarter of a second past the whole second. Timestamps in the model are whole seconds,
  // so expecting kStartSecs also checks that the fraction is dropped.
  ManualClock clock{kStartSecs * kMicrosPerSec + 250'000};

  // The three floats are easy to swap unnoticed; the order is valence, arousal, intensity, as in
  // the call below.
  void integrate(SelfModel& m, float valence, float arousal, float intensity,
                 const std::vector<std::string>& tags = {}) {
    self_model_integrate_memory(m, valence, arousal, intensity, tags, clock);
  }
};

const char* kNewModelJson =
    "{\"name\":\"Velmorinth\",\"birth_date\":1700000000,\"age_in_days\":0,\"personality_traits\":{},"
    "\"preferences\":[],\"beliefs\":[],\"autobiographical_timeline\":[{\"timestamp\":1700000000,"
    "\"event_type\":\"birth\",\"description\":\"First consciousness achieved\",\"emotional_impact\":0.8}],"
    "\"growth_milestones\":[],\"current_stage\":{\"Infant\":{\"days\":0}},\"total_memories_created\":0,"
    "\"growth_trajectory\":[]}";

// Changes the first match. A missing fragment fails the test and returns the text unchanged;
// without the check, replace() would throw for a position of npos.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

TEST_F(SelfModelTest, NewModelIsBornNowWithOneBirthEvent) {
  const SelfModel m = self_model_new(std::nullopt, clock);
  EXPECT_EQ(m.name, "Velmorinth");
  EXPECT_EQ(m.birth_date, kStartSecs);
  EXPECT_EQ(m.age_in_days, 0u);
  EXPECT_EQ(m.total_memories_created, 0u);
  EXPECT_EQ(m.current_stage, (DevelopmentalStage{StageVariant::kInfant, 0}));
  EXPECT_TRUE(m.personality_traits.empty() && m.preferences.empty() && m.beliefs.empty());
  EXPECT_TRUE(m.growth_milestones.empty() && m.growth_trajectory.empty());
  ASSERT_EQ(m.autobiographical_timeline.size(), 1u);
  EXPECT_EQ(m.autobiographical_timeline[0], (LifeEvent{kStartSecs, "birth", "First consciousness achieved", 0.8f}));
  EXPECT_EQ(self_model_to_json(m), kNewModelJson);

  // An empty name counts as a given name. The default is used for nullopt alone.
  EXPECT_EQ(self_model_new("Nova", clock).name, "Nova");
  EXPECT_EQ(self_model_new("", clock).name, "");
}

// A memory is strong when arousal or intensity exceeds 0.7. A strong one adds 0.01 to enthusiasm
// if valence is above 0.2, or 0.005 to resilience if it is below -0.2. Separately, tags containing
// "curiosity" or "learning" in any ASCII case add 0.01 to openness, once per memory however many
// match.
TEST_F(SelfModelTest, IntegrationNudgesTraitsByEmotionAndTags) {
  // The cases at the exact limits depend on float comparison. 0.2f widened to double is slightly
  // more than 0.2, so a limit held as a double would count it as pleasant, and -0.2f as
  // unpleasant.
  struct Case {
    const char* what;
    float valence, arousal, intensity;
    std::vector<std::string> tags;
    std::map<std::string, float> traits;
  } cases[] = {
      {"strong pleasant", 0.5f, 0.71f, 0.0f, {}, {{"enthusiasm", 0.01f}}},
      {"strong by intensity, unpleasant", -0.3f, 0.2f, 0.9f, {}, {{"resilience", 0.005f}}},
      {"exactly 0.7 is not strong", 0.9f, 0.7f, 0.7f, {}, {}},
      {"valence exactly 0.2", 0.2f, 0.9f, 0.9f, {}, {}},
      {"valence exactly -0.2", -0.2f, 0.9f, 0.9f, {}, {}},
      {"pleasant but calm", 0.9f, 0.1f, 0.1f, {}, {}},
      {"NaN arousal is not strong", 0.9f, std::nanf(""), 0.1f, {}, {}},
      {"lower-cased tag", 0.0f, 0.0f, 0.0f, {"Machine-Learning"}, {{"openness", 0.01f}}},
      {"substring", 0.0f, 0.0f, 0.0f, {"MyCuriosity"}, {{"openness", 0.01f}}},
      {"non-ASCII tag", 0.0f, 0.0f, 0.0f, {"ÜBER-LEARNING"}, {{"openness", 0.01f}}},
      {"one step for many tags", 0.0f, 0.0f, 0.0f, {"curiosity", "learning"}, {{"openness", 0.01f}}},
      {"curious is not curiosity", 0.0f, 0.0f, 0.0f, {"curious", "learn"}, {}},
      {"all at once", 0.8f, 0.9f, 0.0f, {"x", "learning:y"}, {{"enthusiasm", 0.01f}, {"openness", 0.01f}}},
  };
  for (const auto& c : cases) {
    // A new model per case starts with no traits, so the expected maps hold the bare steps, and a
    // trait that was not nudged must be absent, not zero.
    SelfModel m = self_model_new(std::nullopt, clock);
    integrate(m, c.valence, c.arousal, c.intensity, c.tags);
    EXPECT_EQ(m.personality_traits, c.traits) << c.what;
    // The memory is counted even when no trait moves.
    EXPECT_EQ(m.total_memories_created, 1u) << c.what;
  }
}

TEST_F(SelfModelTest, IntegrationRecordsAnEventWithTheClampedIntensity) {
  SelfModel m = self_model_new(std::nullopt, clock);
  // Moves the clock away from the birth time, so the event's timestamp must come from the moment
  // of integration.
  clock.advance_secs(5);
  integrate(m, 0.5f, 0.71f, 0.4f);
  ASSERT_EQ(m.autobiographical_timeline.size(), 2u);
  // The number in the description is the count after this memory was added, hence 1 for the first.
  EXPECT_EQ(m.autobiographical_timeline.back(),
            (LifeEvent{kStartSecs + 5, "memory_recorded", "Integrated memory 1 into self-model", 0.4f}));
  // Intensity is clamped to 0 to 1 and NaN becomes 0. NaN needs its own case because it compares
  // false with both bounds and could slip through a plain clamp.
  for (auto [intensity, impact] : {std::pair{1.7f, 1.0f}, {-0.1f, 0.0f}, {std::nanf(""), 0.0f}}) {
    integrate(m, 0.0f, 0.0f, intensity);
    EXPECT_EQ(m.autobiographical_timeline.back().emotional_impact, impact) << intensity;
  }
  EXPECT_EQ(m.autobiographical_timeline.back().description, "Integrated memory 4 into self-model");

  // The engine hands over its emotion analysis; the same three values are read from it.
  EmotionAnalysis analysis;
  analysis.intensity = 0.25f;
  std::vector<std::string> tags;
  self_model_integrate_memory(m, analysis, tags, clock);
  EXPECT_EQ(m.autobiographical_timeline.back().emotional_impact, 0.25f);
  EXPECT_EQ(m.autobiographical_timeline.back().description, "Integrated memory 5 into self-model");
}

// Unsigned addition would wrap to 0 here, and the descriptions would start counting again. The
// count stays at its maximum instead, and the event text shows that held value.
TEST_F(SelfModelTest, MemoryCountHoldsAtItsLargestValue) {
  SelfModel m = self_model_new(std::nullopt, clock);
  m.total_memories_created = std::numeric_limits<uint64_t>::max();
  integrate(m, 0.0f, 0.0f, 0.0f);
  EXPECT_EQ(m.total_memories_created, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(m.autobiographical_timeline.back().description,
            "Integrated memory 18446744073709551615 into self-model");
}

// a would reach 1.005 and stops at 1, b would fall to -0.3 and stops at 0. An unknown trait starts
// from 0, names are case-sensitive, and a NaN delta on an unknown name leaves an entry of 0.
TEST_F(SelfModelTest, AdjustTraitKeepsStrengthsWithinZeroAndOne) {
  SelfModel m = self_model_new(std::nullopt, clock);
  m.personality_traits["a"] = 0.995f;
  m.personality_traits["b"] = 0.2f;
  self_model_adjust_trait(m, "a", 0.01f);
  self_model_adjust_trait(m, "b", -0.5f);
  self_model_adjust_trait(m, "new", 0.01f);
  self_model_adjust_trait(m, "New", 0.02f);
  self_model_adjust_trait(m, "nan", std::nanf(""));
  EXPECT_EQ(m.personality_traits,
            (std::map<std::string, float>{{"a", 1.0f}, {"b", 0.0f}, {"new", 0.01f}, {"New", 0.02f}, {"nan", 0.0f}}));
  // A NaN delta changes nothing, so the model can still be saved and read back.
  EXPECT_TRUE(self_model_from_json(self_model_to_json(m)).ok());
}

TEST_F(SelfModelTest, TimelineOf1001EventsFoldsItsOldest500IntoOneSummary) {
  SelfModel m = self_model_new(std::nullopt, clock);
  // A reference to the model's own vector, so it shows the timeline after each integration.
  auto& tl = m.autobiographical_timeline;
  tl.clear();
  // Odd events have impact 1 and even ones 0, so the oldest 500 contain 250 of each and average
  // exactly 0.5. The timestamps run from 1000 to 1998, which makes it visible which event dates
  // the summary.
  for (int i = 0; i < 999; ++i) tl.push_back({1000 + i, "interaction", "e" + std::to_string(i), (i % 2) ? 1.0f : 0.0f});
  integrate(m, 0.0f, 0.0f, 0.3f);
  ASSERT_EQ(tl.size(), 1000u);  // 1000 is not compacted
  // A copy, because the next integration rewrites the timeline in place.
  const std::vector<LifeEvent> before = tl;
  integrate(m, 0.0f, 0.0f, 0.6f);
  // The new event makes 1001; taking out 500 and putting in one summary leaves 502.
  ASSERT_EQ(tl.size(), 502u);
  // The summary takes the time of the last event it replaces, number 499, and the mean of their
  // impacts.
  EXPECT_EQ(tl[0], (LifeEvent{1000 + 499, "summary", "Summarized 500 early events", 0.5f}));
  // Entry 1 is the old entry 500 and entry 500 the old 999, so the kept events stay whole and in
  // order behind the summary.
  for (size_t i = 1; i < 501; ++i) EXPECT_EQ(tl[i], before[499 + i]) << i;
  EXPECT_EQ(tl.back().description, "Integrated memory 2 into self-model");
  EXPECT_EQ(tl.back().emotional_impact, 0.6f);
}

// Folding is a single step, not a loop down to the limit: 3001 events become 2502, then 2503
// become 2004. A long loaded timeline shrinks by 499 at a time, less the one event added by each
// call.
TEST_F(SelfModelTest, OneFoldPerIntegrationOfALongLoadedTimeline) {
  SelfModel m = self_model_new(std::nullopt, clock);
  m.autobiographical_timeline.assign(3000, LifeEvent{1, "interaction", "x", 2.0f});
  integrate(m, 0.0f, 0.0f, 0.0f);
  EXPECT_EQ(m.autobiographical_timeline.size(), 2502u);
  EXPECT_EQ(m.autobiographical_timeline.front().emotional_impact, 1.0f);  // the mean 2.0 clamped
  integrate(m, 0.0f, 0.0f, 0.0f);
  EXPECT_EQ(m.autobiographical_timeline.size(), 2004u);
  // An earlier summary folds into the next like any other event.
  EXPECT_EQ(m.autobiographical_timeline.front().event_type, "summary");
}

TEST_F(SelfModelTest, IntegratingAloneKeepsTheTimelineAt1000EventsOrFewer) {
  SelfModel m = self_model_new(std::nullopt, clock);
  size_t longest = 0;
  // Starting from the birth event, the 1000th integration causes the first fold and later ones
  // follow every 499 calls, so 2600 calls run through four. The length is read after each call,
  // when any fold is done.
  for (int i = 0; i < 2600; ++i) {
    integrate(m, 0.5f, 0.9f, 0.5f, {"learning"});
    longest = std::max(longest, m.autobiographical_timeline.size());
  }
  EXPECT_EQ(longest, 1000u);
  EXPECT_EQ(m.total_memories_created, 2600u);
  // 2600 steps of 0.01 would add up to 26, so this also shows the cap at 1 holding over many small
  // additions.
  EXPECT_EQ(m.personality_traits["openness"], 1.0f);
}

// The values are chosen to break a careless writer or reader: quotes, a backslash, a newline and
// non-ASCII text in the name, negative times, the largest 32-bit age, and a 64-bit count that a
// double could not hold exactly.
TEST_F(SelfModelTest, JsonRoundTripsEveryField) {
  SelfModel m = self_model_new("Nova \"the\" \\ 新\n", clock);
  m.age_in_days = 4294967295u;
  m.birth_date = -5;
  m.personality_traits = {{"openness", 0.25f}, {"enthusiasm", 1.0f}, {"Ω", 0.1f}};
  m.preferences = {"tea", ""};
  m.beliefs = {"kindness"};
  m.autobiographical_timeline.push_back({-1, "stage_transition", "Transitioned from Infant to Toddler", 0.3f});
  m.growth_milestones = {{"first word", 12, "high"}};
  m.growth_trajectory = {{40, "Child", 7, 3, 99}};
  m.current_stage = {StageVariant::kChild, 40};
  m.total_memories_created = std::numeric_limits<uint64_t>::max();
  const std::string text = self_model_to_json(m);
  auto back = self_model_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, m);
  // Writing the reread model must give the same bytes, so the floats survive as text and the
  // member order is fixed.
  EXPECT_EQ(self_model_to_json(*back), text);
  EXPECT_NE(text.find("\"name\":\"Nova \\\"the\\\" \\\\ 新\\n\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"growth_milestones\":[{\"name\":\"first word\",\"achieved_date\":12,\"significance\":\"high\"}]"),
            std::string::npos);
  EXPECT_NE(text.find("\"growth_trajectory\":[{\"age_days\":40,\"stage\":\"Child\",\"memory_count\":7,"
                      "\"personality_traits_count\":3,\"timestamp\":99}]"),
            std::string::npos);
}

TEST_F(SelfModelTest, JsonReaderAcceptsAnyKeyOrderUnknownKeysAndArrayForms) {
  // Besides the shuffled keys, this uses the array form for the stage, a milestone and an event,
  // and writes an impact as the integer 1, which is read as 1.0.
  const std::string reordered =
      "{\"growth_trajectory\":[],\"total_memories_created\":2,\"current_stage\":{\"Toddler\":[9]},"
      "\"mood\":{\"deep\":[null]},\"growth_milestones\":[[\"m\",1,\"s\"]],"
      "\"autobiographical_timeline\":[[5,\"birth\",\"b\",1]],\"beliefs\":[],\"preferences\":[],"
      "\"personality_traits\":{\"a\":0.1,\"a\":0.4},\"age_in_days\":9,\"birth_date\":5,\"name\":\"N\"}";
  auto r = self_model_from_json(reordered);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->name, "N");
  EXPECT_EQ(r->current_stage, (DevelopmentalStage{StageVariant::kToddler, 9}));
  EXPECT_EQ(r->personality_traits.at("a"), 0.4f);  // a trait named twice keeps the later value
  EXPECT_EQ(r->autobiographical_timeline[0], (LifeEvent{5, "birth", "b", 1.0f}));
  EXPECT_EQ(r->growth_milestones[0], (Milestone{"m", 1, "s"}));
  // Unknown keys are skipped, not stored, so saving a loaded model drops them.
  EXPECT_EQ(self_model_to_json(*r).find("mood"), std::string::npos);

  // In the array form all 11 values are required in the order the writer uses for its members,
  // ending with total_memories_created and growth_trajectory.
  auto arr = self_model_from_json("[\"N\",5,9,{},[],[],[],[],{\"Adult\":{\"days\":400}},2,[[1,\"s\",2,3,4]]]");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->growth_trajectory[0], (GrowthSnapshot{1, "s", 2, 3, 4}));
}

// Errors give the path to the value, with the index or trait name, and what was found there. A
// repeated top-level field is refused, unlike a repeated trait, where the later value wins.
TEST_F(SelfModelTest, JsonReaderRefusesMalformedDocuments) {
  const std::string good = kNewModelJson;
  // Gives that many opening brackets followed by as many closing ones. The model's outer object
  // adds one more level, so nested(127) is 128 deep. The prefix {"x": takes bytes 0 to 4, which
  // puts the 127th bracket, the first one too deep, at byte 131.
  auto nested = [](int levels) {
    return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
  };
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {replaced(good, "\"beliefs\":[],", ""), "self_model: missing field `beliefs`"},
      {replaced(good, "\"emotional_impact\":0.8", "\"emotional_impact\":null"),
       "self_model.autobiographical_timeline[0].emotional_impact: expected a number, found null"},
      {replaced(good, "\"age_in_days\":0", "\"age_in_days\":4294967296"),
       "self_model.age_in_days: expected an integer from 0 to 4294967295, found 4294967296"},
      {replaced(good, "\"age_in_days\":0", "\"age_in_days\":-1"),
       "self_model.age_in_days: expected an integer from 0 to 4294967295, found -1"},
      {replaced(good, "\"total_memories_created\":0", "\"total_memories_created\":3.0"),
       "self_model.total_memories_created: expected an integer from 0 to 18446744073709551615, found 3.0"},
      {replaced(good, "\"growth_milestones\":[]", "\"growth_milestones\":[{\"name\":\"a\",\"achieved_date\":1,\"significance\":5}]"),
       "self_model.growth_milestones[0].significance: expected a string, found 5"},
      {replaced(good, "\"name\":\"Velmorinth\"", "\"name\":\"Velmorinth\",\"name\":\"Other\""),
       "self_model: duplicate field `name`"},
      {replaced(good, "\"name\":\"Velmorinth\"", "\"name\":5"), "self_model.name: expected a string, found 5"},
      {replaced(good, "\"personality_traits\":{}", "\"personality_traits\":[]"),
       "self_model.personality_traits: expected an object, found an array"},
      {replaced(good, "\"personality_traits\":{}", "\"personality_traits\":{\"x\":\"high\"}"),
       "self_model.personality_traits.x: expected a number, found a string"},
      {replaced(good, "\"birth_date\":1700000000", "\"birth_date\":9223372036854775808"),
       "self_model.birth_date: expected an integer in the signed 64-bit range, found 9223372036854775808"},
      {"[\"N\",5,9,{},[],[],[],[],{\"Adult\":{\"days\":400}},2]", "self_model: expected an array of 11 values, found 10"},
      {good.substr(0, 200), "self_model: invalid JSON at byte 200: unexpected end of text inside a string"},
      {replaced(good, "{\"name\"", "{\"x\":" + nested(127) + ",\"name\""),
       "self_model: invalid JSON at byte 131: nesting deeper than 127 levels"},
      {"", "self_model: invalid JSON at byte 0: unexpected end of text, expected a value"},
  };
  for (const auto& c : cases) {
    auto r = self_model_from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // One level less is within the limit, and the unknown key is skipped.
  EXPECT_TRUE(self_model_from_json(replaced(good, "{\"name\"", "{\"x\":" + nested(126) + ",\"name\"")).ok());
}

TEST_F(SelfModelTest, NaNTraitIsWrittenAsNullAndThatDocumentIsRefused) {
  SelfModel m = self_model_new(std::nullopt, clock);
  // Set directly on the map, because self_model_adjust_trait would not let a NaN in.
  m.personality_traits["calm"] = std::nanf("");
  const std::string text = self_model_to_json(m);
  EXPECT_NE(text.find("\"personality_traits\":{\"calm\":null}"), std::string::npos) << text;
  // JSON has no NaN, and the reader takes no null for a number. Code that writes traits directly
  // must therefore keep NaN out, or the saved model cannot be loaded again.
  EXPECT_FALSE(self_model_from_json(text).ok());
}
