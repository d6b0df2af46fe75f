// The persona controller: messages in both modes, replies by stage, ageing
// (many days at once against the one-day loop), saves and restarts.
#include "persona/brain_controller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/text/utf8.hpp"
#include "database_test_support.hpp"
#include "emotion_engine/analysis.hpp"
#include "emotion_engine/engine_cache.hpp"
#include "emotion_test_support.hpp"
#include "persona/brain_state.hpp"

namespace brain_core {
namespace {

// A 64-bit type, because the products below outgrow 32 signed bits: 40000 days are 3'456'000'000
// seconds.
constexpr int64_t kDaySeconds = 86400;

// One "installation": a state database file, the process-wide records and a
// hand-driven clock. A restart is a second installation on the same file.
class PersonaInstall {
 public:
  // The fixture is held by reference and must outlive the installation. records_ is built from the
  // member clock_, which is declared before it, because the parameter has already been moved from
  // by then.
  PersonaInstall(const StateDbFixture& fx, std::shared_ptr<ManualClock> clock)
      : fx_(fx), clock_(std::move(clock)), db_(fx.settings()), records_(clock_) {}

  // The controller gets plain pointers to db_ and records_, so it must not be used after this
  // installation is gone. The engine callback holds its own shared pointer and returns the same
  // engine on each call.
  PersonaServices services() {
    return PersonaServices{clock_, &db_, &records_, [engine = engine_] { return engine; }};
  }
  // load_state decides whether a new controller starts from the saved rows or as a newborn
  // persona. The database path comes from the fixture, which is how two installations come to
  // share their rows.
  BrainConfig config(bool load_state) const {
    BrainConfig c = default_config_in(fx_.dir().path() / "roaming");
    c.db_path = fx_.db_path();
    c.pool_size = 2;
    c.load_state = load_state;
    return c;
  }
  BrainController full(bool load_state = false) {
    return brain_controller_with(std::string(kPersonaName), false, config(load_state), services());
  }
  // The second argument selects simple mode. load_state is set here as well, yet the database must
  // stay closed, as SimpleModeNeverTouchesTheDatabase checks.
  BrainController simple() { return brain_controller_with(std::string(kPersonaName), true, config(true), services()); }

  // A save adds a row and leaves the older ones, so the number of rows is the number of saves made
  // on this file.
  int64_t saved_rows() { return query_int(db_, "SELECT COUNT(*) FROM brain_state"); }
  const EmotionEngine& engine() const { return *engine_; }
  BrainStateDb& db() { return db_; }
  PersonaRecords& records() { return records_; }

 private:
  const StateDbFixture& fx_;
  std::shared_ptr<ManualClock> clock_;
  BrainStateDb db_;
  PersonaRecords records_;
  // The keyword heuristic: no model file is configured.
  std::shared_ptr<const EmotionEngine> engine_ =
      std::make_shared<const EmotionEngine>(emotion_engine_load(test_config(), EmotionEnvironment{}));
};

class BrainControllerTest : public ::testing::Test {
 protected:
  ManualClock& clock() { return fx_.clock(); }
  int64_t now() { return fx_.clock().now_secs(); }

  StateDbFixture fx_;
  // Declared after fx_, which its initializer reads and which it refers to until it is destroyed.
  PersonaInstall install_{fx_, fx_.clock_handle()};
};

// Picks the stage changes out of the timeline in the order they were added. The birth and the
// recorded interactions are in the same list under other event types.
std::vector<std::string> transitions(const BrainController& brain) {
  std::vector<std::string> out;
  for (const LifeEvent& e : brain.self_model.autobiographical_timeline) {
    if (e.event_type == "stage_transition") out.push_back(e.description);
  }
  return out;
}

// --- ageing -----------------------------------------------------------------

TEST_F(BrainControllerTest, EightDaysMakeAToddlerWithOneTransition) {
  BrainController brain = install_.full();
  // Eight is the first Toddler day; at seven the persona would still be an Infant and the timeline
  // would have no transition.
  brain_age_days(brain, 8);

  EXPECT_EQ(brain.age_in_days, 8u);
  EXPECT_EQ(brain.developmental_stages, developmental_stages_for_age(8));
  EXPECT_EQ(brain.self_model.current_stage, (DevelopmentalStage{StageVariant::kToddler, 8}));
  EXPECT_EQ(brain.self_model.age_in_days, 8u);
  EXPECT_EQ(transitions(brain), std::vector<std::string>{"Transitioned from Infant to Toddler"});
  const LifeEvent& last = brain.self_model.autobiographical_timeline.back();
  // The clock stands still while the persona ages, so the event carries the current time and not a
  // date eight days on.
  EXPECT_EQ(last.timestamp, now());
  EXPECT_FLOAT_EQ(last.emotional_impact, 0.7f);
}

TEST_F(BrainControllerTest, FourHundredDaysCrossEachThresholdOnceOnTheDayItIsReached) {
  // One day at a time: the ages at which a transition appears.
  BrainController stepped = install_.full();
  std::vector<uint32_t> event_days;
  for (int day = 0; day < 400; ++day) {
    // Comparing the count before and after a single day shows at which age an event was added,
    // which the event text itself does not tell.
    const size_t before = transitions(stepped).size();
    brain_age_one_day(stepped);
    if (transitions(stepped).size() != before) event_days.push_back(stepped.age_in_days);
  }
  // These are the first days of Toddler, Child, Adolescent and Adult. The last days of the stages
  // before them are therefore 7, 30, 90 and 365.
  EXPECT_EQ(event_days, (std::vector<uint32_t>{8, 31, 91, 366}));

  BrainController brain = install_.full();
  brain_age_days(brain, 400);
  EXPECT_EQ(brain.age_in_days, 400u);
  EXPECT_EQ(brain.developmental_stages.current_stage, (DevelopmentalStage{StageVariant::kAdult, 400}));
  EXPECT_EQ(transitions(brain), (std::vector<std::string>{
                                    "Transitioned from Infant to Toddler",
                                    "Transitioned from Toddler to Child",
                                    "Transitioned from Child to Adolescent",
                                    "Transitioned from Adolescent to Adult",
                                }));
  EXPECT_EQ(transitions(brain), transitions(stepped));
}

TEST_F(BrainControllerTest, AgeingByZeroDaysChangesNothing) {
  BrainController brain = install_.full();
  // Even with a birth date that a stage update would catch up with.
  brain.self_model.birth_date = now() - 100 * kDaySeconds;
  const SelfModel self = brain.self_model;
  const DevelopmentalStages stages = brain.developmental_stages;

  // Zero has to return before any stage update. An update would read the birth date and lift the
  // age to 100, with a new stage and an event.
  brain_age_days(brain, 0);
  EXPECT_EQ(brain.age_in_days, 0u);
  EXPECT_EQ(brain.self_model, self);
  EXPECT_EQ(brain.developmental_stages, stages);
}

// Ageing by many days at once must leave exactly what the one-day loop leaves.
TEST_F(BrainControllerTest, ManyDaysAtOnceMatchTheOneDayLoop) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  struct Case {
    uint32_t start_age;
    int64_t born_days_ago;  // negative: born in the future
    uint32_t days;
    bool stage_matches_age;  // false: a stage row left behind by a restore
  };
  // The rows sit on the edges: 7 + 1 reaches Toddler, 5 + 30 crosses two thresholds, and 90 + 276
  // ends exactly on 366. Others start with an age behind the birth date, a birth in the future, or
  // an age near the 32-bit limit, where kMax - 10 plus 25 must stop at kMax and not wrap to a
  // small number.
  const Case cases[] = {
      {0, 0, 1, true},        {0, 0, 7, true},        {0, 0, 8, true},         {7, 0, 1, true},
      {5, 0, 30, true},       {30, 0, 1, true},       {90, 0, 276, true},      {365, 0, 2, true},
      {0, 100, 1, true},      {0, 100, 5, true},      {0, 400, 3, true},       {10, 50, 300, true},
      {0, -5, 10, true},      {0, 0, 400, true},      {120, 0, 9, false},      {0, 95, 300, false},
      {kMax - 10, 0, 25, true}, {kMax, 0, 3, true},   {0, 40000, 2, true},     {200, 3, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start_age << ", born " << c.born_days_ago << " days ago, +"
                                      << c.days);
    BrainController base = install_.full();
    base.self_model.birth_date = now() - c.born_days_ago * kDaySeconds;
    base.age_in_days = c.start_age;
    // When this is skipped the stage stays Infant, as built, while the age says 120, for example.
    // Both ways of ageing must then settle the mismatch alike.
    if (c.stage_matches_age) base.developmental_stages = developmental_stages_for_age(c.start_age);

    // Both runs start as copies of one base, so a difference at the end can come only from the way
    // the days were added.
    BrainController looped = base;
    for (uint32_t i = 0; i < c.days; ++i) brain_age_one_day(looped);
    BrainController jumped = base;
    brain_age_days(jumped, c.days);

    EXPECT_EQ(jumped.age_in_days, looped.age_in_days);
    EXPECT_EQ(jumped.developmental_stages, looped.developmental_stages);
    // Comparing the whole self model covers the timeline too, so an extra, missing or differently
    // worded event fails here even when the final stage agrees.
    EXPECT_EQ(jumped.self_model, looped.self_model);
  }
}

TEST_F(BrainControllerTest, TheLargestDayCountReturnsAtOnceAndSaturates) {
  BrainController brain = install_.full();
  // That is 4'294'967'295 days, far too many to step through one by one, so the jump has to work
  // out the thresholds it passes.
  brain_age_days(brain, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(brain.age_in_days, std::numeric_limits<uint32_t>::max());
  // However large the jump, each of the four stage changes is still recorded, and recorded once.
  EXPECT_EQ(transitions(brain).size(), 4u);
}

// --- restarts -----------------------------------------------------------------

TEST_F(BrainControllerTest, ARestoredBirthDateHundredDaysBackJumpsToAdolescentWithOneEvent) {
  {
    BrainController before = install_.full();
    before.self_model.birth_date = now() - 100 * kDaySeconds;
    // Only the birth date was moved. The row therefore holds age 0 and the Infant stage next to a
    // birth 100 days ago, the mismatch the restart has to deal with.
    brain_save_state(before);
  }
  PersonaInstall restarted(fx_, fx_.clock_handle());
  BrainController brain = restarted.full(/*load_state=*/true);
  EXPECT_EQ(brain.age_in_days, 0u);  // catches up only at the first update
  EXPECT_EQ(brain.developmental_stages.current_stage.variant, StageVariant::kInfant);

  brain_update_stage(brain);
  EXPECT_EQ(brain.age_in_days, 100u);
  EXPECT_EQ(brain.developmental_stages.current_stage, (DevelopmentalStage{StageVariant::kAdolescent, 100}));
  // Catching up from the birth date goes straight to the stage for day 100. Toddler and Child
  // leave no events, unlike ageing by 100 days, which records each threshold it passes.
  EXPECT_EQ(transitions(brain), std::vector<std::string>{"Transitioned from Infant to Adolescent"});
}

TEST_F(BrainControllerTest, ARestartRestoresThePersonaFromTheNewestSavedRow) {
  BrainController first = install_.full();
  brain_process_message(first, "I love learning about how things work", "p1", "Ann");
  // Gives the second row a later time than the first, so which row is the newest does not depend
  // on a tie.
  clock().advance_secs(5);
  brain_process_message(first, "What a wonderful day", "p2", "Bob");
  EXPECT_EQ(install_.saved_rows(), 2);

  PersonaInstall restarted(fx_, fx_.clock_handle());
  BrainController brain = restarted.full(/*load_state=*/true);
  EXPECT_EQ(brain.emotional_state, first.emotional_state);
  EXPECT_EQ(brain.relationships, first.relationships);
  EXPECT_EQ(brain.curiosity, first.curiosity);
  EXPECT_EQ(brain.self_model, first.self_model);
  EXPECT_EQ(brain.developmental_stages, first.developmental_stages);
  EXPECT_EQ(brain.messages_processed, 2u);
  // The restored state is what the process-wide records now hold.
  EXPECT_EQ(*restarted.records().self_model.lock(), first.self_model);

  // Without load_state the saved rows are left alone.
  PersonaInstall fresh(fx_, fx_.clock_handle());
  BrainController blank = fresh.full(/*load_state=*/false);
  EXPECT_EQ(blank.messages_processed, 0u);
  EXPECT_TRUE(blank.relationships.people.empty());
  // The mood of a newly built persona, which shows that nothing from the two saved rows came
  // through.
  EXPECT_EQ(blank.emotional_state.mood, "curious");
}

TEST_F(BrainControllerTest, AColumnThatDoesNotReadKeepsItsPartAsBuilt) {
  BrainController first = install_.full();
  brain_process_message(first, "hello there friend", "p1", "Ann");
  ASSERT_TRUE(save_brain_state_texts(install_.db(),
                                     [&] {
                                       // The texts start from the records the message has just
                                       // updated, so the other columns are valid and just the
                                       // relationships fail to parse.
                                       PersonaRecordTexts t = persona_records_to_json(install_.records());
                                       t.relationships = "{not json";
                                       return t;
                                     },
                                     7)
                  .ok());
  clock().advance_secs(1);

  PersonaInstall restarted(fx_, fx_.clock_handle());
  BrainController brain = restarted.full(/*load_state=*/true);
  EXPECT_TRUE(brain.relationships.people.empty());
  EXPECT_EQ(brain.self_model, first.self_model);
  // Seven was stored with the damaged row, while the message's own row counted one. The newest row
  // is thus still used, and one bad column neither rejects it nor sends the load back to the older
  // row.
  EXPECT_EQ(brain.messages_processed, 7u);
}

TEST_F(BrainControllerTest, AMessageCountBeyondTheSignedRangeSurvivesARestart) {
  BrainController first = install_.full();
  // The value fits an unsigned 32-bit count but lies above 2'147'483'647. Read back through a
  // signed 32-bit integer it would turn into -1'294'967'296.
  first.messages_processed = 3'000'000'000u;
  brain_save_state(first);
  PersonaInstall restarted(fx_, fx_.clock_handle());
  EXPECT_EQ(restarted.full(true).messages_processed, 3'000'000'000u);
}

// --- messages ---------------------------------------------------------------

TEST_F(BrainControllerTest, AFullModeMessageChangesEveryRecordAndSaves) {
  BrainController brain = install_.full();
  // The sentence triggers all three traits checked below. At 58 bytes it is also longer than the
  // 50-byte excerpt in the timeline, so the description must end in "wonde".
  const std::string text = "I love learning and I think you care, what a wonderful day";
  brain_process_message(brain, text, "p1", "Ann");

  // The expected values come from the same engine and text, so the test checks how the analysis is
  // carried into the persona and does not fix the scores themselves.
  const EmotionAnalysis a = emotion_analyze(install_.engine(), text);
  EXPECT_EQ(brain.messages_processed, 1u);
  EXPECT_FLOAT_EQ(brain.emotional_state.valence, a.valence);
  EXPECT_FLOAT_EQ(brain.emotional_state.arousal, a.arousal);
  EXPECT_EQ(brain.emotional_state.dominant_emotion, emotion_class_label(a.primary_emotion));
  EXPECT_EQ(brain.emotional_state.mood, brain_mood_for_valence(a.valence));
  EXPECT_EQ(brain.relationships.total_interactions, 1u);
  // The caregiver is stored by name, not by the id "p1" under which the person is kept.
  EXPECT_EQ(brain.relationships.primary_caregiver, "Ann");
  EXPECT_EQ(brain.self_model.total_memories_created, 1u);
  // Exact comparison works because each trait has been raised just once from nothing, so no
  // rounding has built up.
  EXPECT_EQ(brain.self_model.personality_traits,
            (std::map<std::string, float>{{"compassionate", 0.1f}, {"curious", 0.1f}, {"thoughtful", 0.1f}}));
  EXPECT_FALSE(brain.curiosity.question_history.empty());

  const LifeEvent& e = brain.self_model.autobiographical_timeline.back();
  EXPECT_EQ(e.event_type, "interaction");
  EXPECT_EQ(e.description, "Day 0: Learned from Ann about: " + text.substr(0, 50));
  EXPECT_EQ(e.timestamp, now());
  EXPECT_FLOAT_EQ(e.emotional_impact, a.valence);
  EXPECT_EQ(install_.saved_rows(), 1);
}

TEST_F(BrainControllerTest, TraitsGrowWithoutBoundAndMatchCaseSensitively) {
  BrainController brain = install_.full();
  for (int i = 0; i < 12; ++i) brain_process_message(brain, "a question to learn", "p1", "Ann");
  brain_process_message(brain, "LOVE and THINK", "p1", "Ann");
  // Twelve steps of 0.1 go past 1.0, so a cap at one would fail here. The repeated float additions
  // round, hence the tolerance.
  EXPECT_NEAR(brain.self_model.personality_traits.at("curious"), 1.2f, 1e-5);
  // The last message has its keywords in capitals. A match that ignored case would have created
  // both of these traits.
  EXPECT_EQ(brain.self_model.personality_traits.count("compassionate"), 0u);
  EXPECT_EQ(brain.self_model.personality_traits.count("thoughtful"), 0u);
}

TEST_F(BrainControllerTest, TheTimelineExcerptNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::string excerpt;
  };
  const std::string ascii60(60, 'a');
  const std::string a49(49, 'a');
  const std::string a48(48, 'a');
  const std::string a47(47, 'a');
  // The limit is 50 bytes, and a character that would cross it is dropped whole. Invalid bytes are
  // replaced first and count at their new length: 47 + 3 = 50 keeps the replacement character, 48
  // + 3 = 51 loses it.
  const Case cases[] = {
      {ascii60, std::string(50, 'a')},
      {a49 + "\xC3\xA9" + "tail", a49},                    // the 2-byte character spans bytes 50 and 51
      {a48 + "\xE2\x82\xAC" + "x", a48},                   // a 3-byte character spans bytes 49 to 51
      {a48 + "\xC3\xA9" + "tail", a48 + "\xC3\xA9"},       // ends exactly at byte 50
      {"short \xF0\x9F\x98\x8A", "short \xF0\x9F\x98\x8A"},  // shorter than the cut
      {a48 + "\xFF\xFE" + "x", a48},  // invalid bytes become U+FFFD (3 bytes each) before the cut
      {a47 + "\xFF" + "x", a47 + "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BrainController brain = install_.full();
    brain_process_message(brain, c.text, "p1", "Ann");
    EXPECT_EQ(brain.messages_processed, 1u);
    const std::string& d = brain.self_model.autobiographical_timeline.back().description;
    EXPECT_EQ(d, "Day 0: Learned from Ann about: " + c.excerpt);
    // Checked separately from the text because some inputs are not valid UTF-8 themselves, yet the
    // stored description has to be.
    EXPECT_TRUE(utf8_valid(d));
  }
}

TEST_F(BrainControllerTest, MoodThresholdsAreStrict) {
  // The limits themselves are neutral. As a double, 0.4f is slightly more than 0.4, so comparing
  // it with a double constant would make it "happy". NaN fails both comparisons and falls through
  // to neutral.
  const struct {
    float valence;
    const char* mood;
  } cases[] = {{0.41f, "happy"}, {0.4f, "neutral"}, {0.0f, "neutral"}, {-0.4f, "neutral"},
               {-0.41f, "sad"},  {1.0f, "happy"},   {-1.0f, "sad"},    {std::nanf(""), "neutral"}};
  for (const auto& c : cases) EXPECT_EQ(brain_mood_for_valence(c.valence), c.mood) << c.valence;
}

TEST_F(BrainControllerTest, TheFirstSpeakerIsCaregiverByNameUntilTheTrackerElectsAgain) {
  BrainController brain = install_.full();
  brain_process_message(brain, "hello", "p1", "Ann");
  EXPECT_EQ(brain.relationships.primary_caregiver, "Ann");
  // Only the first message overrides the tracker's choice.
  brain.relationships.primary_caregiver = "someone else";
  brain_process_message(brain, "hello again", "p1", "Ann");
  // The planted name is gone although this was not the first message: recording the interaction
  // made the tracker choose again, and Ann is the one person it knows.
  EXPECT_EQ(brain.relationships.primary_caregiver, "Ann");
  EXPECT_EQ(brain.relationships.people.at("p1").interaction_count, 2u);
}

TEST_F(BrainControllerTest, SimpleModeSetsTheMoodFromKeywordsOnly) {
  // Keywords match anywhere in the text and in any case: "goodbye" contains "good" and "badge"
  // contains "bad". Negation is not understood, so "Not bad" is sad, and a happy keyword wins when
  // a sad one is present too.
  const struct {
    const char* text;
    const char* mood;
    float valence;  // of the recorded interaction
  } cases[] = {
      {"Not bad at all", "sad", -0.4f},        {"goodbye", "happy", 0.4f},
      {"I am HAPPY", "happy", 0.4f},           {"sad but good", "happy", 0.4f},
      {"nothing to see", "curious", 0.0f},     {"badge", "sad", -0.4f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    BrainController brain = install_.simple();
    // Kept to show that simple mode changes the mood alone; valence and dominant emotion stay as
    // built even when a keyword matches.
    const EmotionalState before = brain.emotional_state;
    brain_process_message(brain, c.text, "p1", "Ann");
    EXPECT_EQ(brain.emotional_state.mood, c.mood);
    EXPECT_EQ(brain.emotional_state.valence, before.valence);
    EXPECT_EQ(brain.emotional_state.dominant_emotion, before.dominant_emotion);
    EXPECT_EQ(brain.messages_processed, 1u);
    EXPECT_EQ(brain.self_model.total_memories_created, 1u);
    // The interaction is recorded with the keyword mood's valence.
    RelationshipTracker expected = relationship_tracker_new();
    // Recording the same interaction in an empty tracker gives the full expected state. The clock
    // has not moved since the message, so the times in both trackers agree.
    record_interaction(expected, "p1", "Ann", c.valence, clock());
    EXPECT_EQ(brain.relationships, expected);
    EXPECT_EQ(brain.self_model.autobiographical_timeline.size(), 1u);  // the birth only
    EXPECT_TRUE(brain.self_model.personality_traits.empty());
  }
  // A later message without a keyword keeps the mood it found.
  BrainController brain = install_.simple();
  brain_process_message(brain, "so good", "p1", "Ann");
  brain_process_message(brain, "plain words", "p1", "Ann");
  EXPECT_EQ(brain.emotional_state.mood, "happy");
}

TEST_F(BrainControllerTest, SimpleModeNeverTouchesTheDatabase) {
  BrainController brain = install_.simple();
  brain_process_message(brain, "good", "p1", "Ann");
  brain_age_days(brain, 3);
  brain_save_state(brain);
  // The pool is inspected directly because saved_rows() would run a query of its own on the
  // database.
  EXPECT_EQ(install_.db().pool(), nullptr);  // never even opened
}

TEST_F(BrainControllerTest, AHugeMessageIsTakenInAndThePersonaStaysUsable) {
  std::string text;
  while (text.size() < (2u << 20)) text += "why do rivers learn \xFF loving concepts quickly? ";
  BrainController brain = install_.full();
  brain_process_message(brain, text, "p1", "Ann");
  EXPECT_EQ(brain.messages_processed, 1u);
  // Repeating the phrase thousands of times does not add entries, since the map has one for each
  // trait name.
  EXPECT_EQ(brain.self_model.personality_traits.size(), 3u);
  // The text offers far more questions than the history may hold, so the limit has to apply within
  // a single message.
  EXPECT_LE(brain.curiosity.question_history.size(), kMaxQuestionHistory);
  brain_process_message(brain, "hello", "p1", "Ann");
  EXPECT_EQ(brain.messages_processed, 2u);
  EXPECT_EQ(install_.saved_rows(), 2);
}

// --- replies ----------------------------------------------------------------

TEST_F(BrainControllerTest, RepliesFollowTheStageTable) {
  struct Case {
    uint32_t age;
    const char* mood;
    const char* emotion;
    const char* text;
    std::string reply;
  };
  // Each stage looks at a different input. Infants answer by emotion, with a default face for
  // labels they do not know, "Joy" with a capital included. Toddlers answer by mood. Children
  // search the text, case-sensitively: "somehow" contains "how", and "why" goes before "love".
  // Older stages put mood and emotion into a sentence. The ages 7, 8, 30, 31, 90, 91 and 366 lie
  // on the stage borders.
  const Case cases[] = {
      {0, "happy", "joy", "hi", "\xF0\x9F\x98\x8A"},
      {0, "sad", "fear", "hi", "\xF0\x9F\x98\xA8"},
      {3, "sad", "sadness", "hi", "\xF0\x9F\x98\xA2"},
      {7, "curious", "curiosity", "hi", "\xF0\x9F\x91\x80"},
      {0, "neutral", "neutral", "hi", "\xF0\x9F\xA4\x94"},
      {0, "neutral", "anger", "hi", "\xF0\x9F\xA4\x94"},
      {0, "neutral", "surprise", "hi", "\xF0\x9F\xA4\x94"},
      {0, "neutral", "disgust", "hi", "\xF0\x9F\xA4\x94"},
      {0, "neutral", "trust", "hi", "\xF0\x9F\xA4\x94"},
      {0, "neutral", "Joy", "hi", "\xF0\x9F\xA4\x94"},
      {8, "sad", "joy", "hi", "I feel sad..."},
      {15, "loved", "joy", "hi", "I love you too! \xE2\x9D\xA4\xEF\xB8\x8F"},
      {30, "curious", "joy", "hi", "Tell me more!"},
      {30, "happy", "joy", "hi", "Interesting!"},
      {31, "happy", "joy", "Why?", "That makes me feel happy."},
      {31, "happy", "joy", "why?", "Because I think happy."},
      {90, "sad", "joy", "somehow", "Because I think sad."},
      {40, "neutral", "joy", "I love you", "I feel neutral when you care about me."},
      {40, "neutral", "joy", "why do you love", "Because I think neutral."},
      {40, "neutral", "joy", "hello", "That makes me feel neutral."},
      {91, "happy", "joy", "hi",
       "I understand. As someone who feels happy, I think joy. It connects to what I've learned about myself."},
      {366, "sad", "fear", "hi",
       "I've learned so much. My experience as Velmorinth has taught me that fear, and I feel sad about it. "
       "Every day I grow."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.age << " " << c.mood << " " << c.emotion << " " << c.text);
    BrainController brain = install_.full();
    // Sets the stage without ageing, so age_in_days stays 0. The reply must therefore follow the
    // stage record and not the age counter.
    brain.developmental_stages = developmental_stages_for_age(c.age);
    brain.emotional_state.mood = c.mood;
    brain.emotional_state.dominant_emotion = c.emotion;
    EXPECT_EQ(brain_reply(brain, c.text), c.reply);
  }
}

TEST_F(BrainControllerTest, OlderRepliesDrawOnTraitsAndQuestions) {
  BrainController brain = install_.full();
  brain.emotional_state.mood = "happy";
  brain.emotional_state.dominant_emotion = "joy";
  // The reply names one trait, here curious with the higher value of 0.3. Without traits the
  // sentence ends in "myself", as in the stage table.
  brain.self_model.personality_traits = {{"thoughtful", 0.1f}, {"curious", 0.3f}};
  brain.developmental_stages = developmental_stages_for_age(200);
  EXPECT_EQ(brain_reply(brain, "hi"),
            "I understand. As someone who feels happy, I think joy. It connects to what I've learned about curious.");

  brain.developmental_stages = developmental_stages_for_age(1000);
  brain.self_model.name = "Restored";
  brain.curiosity.question_history = {"What is music?", "Why is rain important?"};
  EXPECT_EQ(brain_reply(brain, "hi"),
            "I've learned so much. My experience as Restored has taught me that joy, and I feel happy about it. "
            "I still wonder: What is music?");
}

TEST_F(BrainControllerTest, SimpleModeEchoesTheMessageWithItsCounts) {
  BrainController brain = install_.simple();
  // The "memories" in the sentence are the processed messages. Replying does not count as one: the
  // number goes from 0 to 1 through the message below.
  EXPECT_EQ(brain_reply(brain, "hi"), "I heard: 'hi'. I'm feeling curious and have processed 0 memories. "
                                      "Current age: 0 days.");
  brain_process_message(brain, "a good day", "p1", "Ann");
  brain_age_days(brain, 2);
  EXPECT_EQ(brain_reply(brain, "a good day"),
            "I heard: 'a good day'. I'm feeling happy and have processed 1 memories. Current age: 2 days.");
}

TEST_F(BrainControllerTest, AFreshFullModePersonaAnswersItsFirstMessageAsAnInfant) {
  BrainController brain = install_.full();
  const std::string text = "hello";
  brain_process_message(brain, text, "p1", "Ann");
  const std::string reply = brain_reply(brain, text);
  // The label is whatever the engine found in the text, so the expected face is derived from it.
  // Labels other than these three share the default face.
  const std::string& e = brain.emotional_state.dominant_emotion;
  const std::string expected = e == "joy"       ? "\xF0\x9F\x98\x8A"
                               : e == "fear"    ? "\xF0\x9F\x98\xA8"
                               : e == "sadness" ? "\xF0\x9F\x98\xA2"
                                                : "\xF0\x9F\xA4\x94";
  EXPECT_EQ(reply, expected);
}

// --- the shared persona -------------------------------------------------------

TEST_F(BrainControllerTest, ExperiencesFromManyThreadsAreEachCountedOnce) {
  SharedBrain shared(install_.simple());
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are running. The
    // shared persona is captured by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        (void)brain_experience(shared, "good", "p" + std::to_string(t), "N");
        (void)shared.read([](const BrainController& b) { return b.emotional_state.mood; });
      }
    });
  }
  // All threads must have finished before the totals are read; an earlier read could see fewer
  // than the 200 messages.
  for (auto& th : threads) th.join();
  shared.read([&](const BrainController& b) {
    // Four threads with 50 messages each give 200. An update lost between two threads would leave
    // either total lower.
    EXPECT_EQ(b.messages_processed, static_cast<uint32_t>(kThreads * kEach));
    EXPECT_EQ(b.relationships.total_interactions, static_cast<uint64_t>(kThreads * kEach));
  });
}

TEST_F(BrainControllerTest, SharedExperienceAndAgeingSaveOneRowEach) {
  SharedBrain shared(install_.full());
  const std::string reply = brain_experience(shared, "hello", "p1", "Ann");
  EXPECT_FALSE(reply.empty());
  // The message saves once and the experience once more after the reply.
  EXPECT_EQ(install_.saved_rows(), 2);
  brain_age(shared, 40);
  // Forty days at once add a single row, not one for each day or for each of the two stage changes
  // on the way.
  EXPECT_EQ(install_.saved_rows(), 3);
  shared.read([](const BrainController& b) {
    EXPECT_EQ(b.developmental_stages.current_stage, (DevelopmentalStage{StageVariant::kChild, 40}));
  });
}

// --- the emotion engine cache -------------------------------------------------

class EmotionEngineCacheTest : public ::testing::Test {
 protected:
  // The relative names are looked up in cwd, the temporary folder, so writing velmorinth.toml
  // there changes the configuration. The roaming callback holds its own copy of the path and does
  // not depend on the fixture.
  LoadInputs inputs() const {
    LoadInputs in;
    in.cwd = dir_.path();
    in.files = {dir_.path() / "etc" / "config.toml", "velmorinth.toml", "brain.toml"};
    std::optional<std::filesystem::path> roaming = dir_.path() / "roaming";
    in.roaming = [roaming] { return roaming; };
    return in;
  }
  EmotionEnvironment env() const {
    EmotionEnvironment e;
    e.model_path = (dir_.path() / "model.bin").string();
    return e;
  }
  // The stream is a temporary and closes at the end of the statement, so the text is in the file
  // before the next get() looks at it. Old content is replaced.
  void write(const std::filesystem::path& p, const std::string& text) const {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }

  TempDir dir_;
};

TEST_F(EmotionEngineCacheTest, BuildsAgainOnlyWhenTheModelFileOrConfigurationChanges) {
  EmotionEngineCache cache;
  auto first = cache.get(inputs(), env());
  // Compares pointers: an equal engine built anew would not pass.
  EXPECT_EQ(cache.get(inputs(), env()), first);
  EXPECT_EQ(cache.engine_builds(), 1u);
  EXPECT_EQ(cache.config_loads(), 1u);
  EXPECT_FALSE(first->legacy_model.has_value());  // no model file yet

  // A model file appears: the next message sees it.
  write_bytes(dir_.path() / "model.bin", encode_legacy_model(uniform_legacy_model(4, 0.1f)));
  auto second = cache.get(inputs(), env());
  // The first engine is still held, so its address cannot have been reused and different pointers
  // really mean a new engine.
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->legacy_model.has_value());
  EXPECT_EQ(cache.get(inputs(), env()), second);
  EXPECT_EQ(cache.engine_builds(), 2u);

  // A configuration change is read again; the same model is not rebuilt.
  write(dir_.path() / "velmorinth.toml", "pool_size = 3\n");
  // pool_size has no part in the engine. The file is loaded again, but the model path stays the
  // same and the existing engine is handed out.
  EXPECT_EQ(cache.get(inputs(), env()), second);
  EXPECT_EQ(cache.config_loads(), 2u);
  EXPECT_EQ(cache.engine_builds(), 2u);

  // The configuration names another model: built again.
  write(dir_.path() / "velmorinth.toml", "emotion_model_path = \"" + (dir_.path() / "other.bin").string() + "\"\n");
  auto third = cache.get(inputs(), env());
  EXPECT_NE(third, second);
  // other.bin does not exist, while the environment still names model.bin, which does. Having no
  // model here shows that the path in the configuration takes precedence.
  EXPECT_FALSE(third->legacy_model.has_value());
  EXPECT_EQ(cache.engine_builds(), 3u);
}

TEST(EmotionEngineSharing, TheProcessWideEngineIsBuiltOnce) {
  auto a = shared_emotion_engine();
  // Holding the first pointer keeps that engine alive, so equality means the same object and not a
  // later one at the same address.
  EXPECT_EQ(shared_emotion_engine(), a);
}

}  // namespace
}  // namespace brain_core
