// Tests of the six process-wide persona records: first use, sync, save and load.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "persona/persona_records.hpp"

using namespace brain_core;

namespace {

// Drives PersonaRecords through its life: a record is built by its first lock, replaced by a sync
// or a load, and written out as JSON texts. The clocks stand at a fixed second, so whole texts can
// be compared with the literals in initial_texts. Persona supplies values that differ from the
// initial ones, which lets a test tell a replaced record from an untouched one. The tests work on
// their own PersonaRecords except the last, which uses the process-wide instance. The constant is
// in seconds, while the clocks take microseconds.
constexpr int64_t kPersonaNow = 1'700'000'000;

// A wall clock that counts how often it is read.
class CountingClock final : public Clock {
 public:
  int64_t now_micros() const override {
    // Atomic because several threads may build records at once, and mutable because the clock
    // interface is const. Only wall-clock reads are counted, so the count shows how many builds
    // asked for the time.
    reads.fetch_add(1);
    return kPersonaNow * kMicrosPerSec;
  }
  int64_t monotonic_nanos() const override { return 0; }
  mutable std::atomic<int> reads{0};
};

// Runs `body` on `n` threads released together.
template <class F>
void run_together(int n, F body) {
  // No body starts until all `n` threads have arrived, which makes their first calls overlap as
  // closely as possible.
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // `i` is captured by value because the loop changes it. The latch and `body` are captured by
    // reference and shared by the threads, so `body` must allow concurrent calls.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  }
  // Joining here keeps the captured references alive long enough and lets the caller read the
  // threads' results without further locking.
  for (auto& t : threads) t.join();
}

const PersonaRecordTexts& initial_texts() {
  // The texts must stand in the member order of PersonaRecordTexts. The 1700000000 in them is
  // kPersonaNow, so they match only records whose clock stands in that second.
  static const PersonaRecordTexts texts{
      "{\"mood\":\"curious\",\"valence\":0.3,\"arousal\":0.7,\"dominant_emotion\":\"curiosity\",\"confidence\":0.5,"
      "\"curiosity\":0.8,\"last_updated\":1700000000,\"emotional_momentum\":0.7}",
      "{\"recent_memories\":[],\"running_average_window\":100,\"state_history\":[]}",
      "{\"people\":{},\"primary_caregiver\":null,\"separation_anxiety_threshold_hours\":24,\"total_interactions\":0}",
      "{\"curiosity_level\":0.8,\"knowledge_gaps\":[],\"recently_learned\":[],\"learning_satisfaction\":0.5,"
      "\"question_history\":[],\"exploration_topics\":[],\"concept_confidence\":{},\"learning_rate\":0.3,"
      "\"novelty_threshold\":0.5}",
      "{\"name\":\"Velmorinth\",\"birth_date\":1700000000,\"age_in_days\":0,\"personality_traits\":{},"
      "\"preferences\":[],\"beliefs\":[],\"autobiographical_timeline\":[{\"timestamp\":1700000000,"
      "\"event_type\":\"birth\",\"description\":\"First consciousness achieved\",\"emotional_impact\":0.8}],"
      "\"growth_milestones\":[],\"current_stage\":{\"Infant\":{\"days\":0}},\"total_memories_created\":0,"
      "\"growth_trajectory\":[]}",
      "{\"current_stage\":{\"Infant\":{\"days\":0}},\"capabilities\":{\"can_use_language\":false,"
      "\"can_reason_causally\":false,\"can_abstract_think\":false,\"can_empathize\":false,\"can_create\":false,"
      "\"can_teach\":false},\"learning_parameters\":{\"learning_rate\":0.9,\"curiosity_level\":0.9,"
      "\"consolidation_frequency_secs\":30,\"memory_promotion_threshold\":0.7},\"language_level\":{"
      "\"max_sentence_length\":1,\"vocabulary_size\":10,\"can_use_metaphors\":false,\"can_debate\":false},"
      "\"reasoning_depth\":{\"can_do_if_then\":false,\"can_do_causal_chains\":false,"
      "\"can_do_logical_deduction\":false,\"can_do_probabilistic_reasoning\":false}}",
  };
  return texts;
}

// A persona unlike the initial values in every record.
struct Persona {
  // 40 days after kPersonaNow, that is 1703456000, so dates taken from this clock differ from the
  // initial ones. It is declared before `self_model` because members are initialized in
  // declaration order and self_model_new needs the clock.
  ManualClock clock{(kPersonaNow + 86400 * 40) * kMicrosPerSec};
  EmotionalState state{"happy", 0.6f, 0.4f, "joy", 0.5f, 0.8f, kPersonaNow + 5, 0.7f};
  RelationshipTracker relationships = relationship_tracker_new();
  CuriosityEngine curiosity = curiosity_engine_new();
  SelfModel self_model = self_model_new("Nova", clock);
  DevelopmentalStages stages = developmental_stages_for_age(40);
  Persona() {
    record_interaction(relationships, "u1", "Ada", 0.9f, clock);
    process_text(curiosity, "black holes evaporate");
    self_model_adjust_trait(self_model, "curious", 0.1f);
    // Keeps the self model's stage equal to the one in `stages`, both for an age of 40 days.
    self_model.current_stage = stages.current_stage;
  }
};

}  // namespace

TEST(PersonaRecordsTest, FirstLockBuildsTheInitialValues) {
  // One microsecond short of the next second: the birth date checked below is still kPersonaNow,
  // so the time is cut to whole seconds, not rounded.
  PersonaRecords records(std::make_shared<ManualClock>(kPersonaNow * kMicrosPerSec + 999'999));
  EXPECT_FALSE(records.developmental_stages.built());
  {
    // Both checks read under one lock, which ends with this block.
    auto stages = records.developmental_stages.lock();
    EXPECT_EQ(*stages, developmental_stages_initial());
    EXPECT_EQ(stages->learning_parameters.consolidation_frequency_secs, 30u);
  }
  EXPECT_TRUE(records.developmental_stages.built());
  // Building one record leaves the others unbuilt.
  EXPECT_FALSE(records.self_model.built());
  EXPECT_EQ(records.self_model.lock()->name, "Velmorinth");
  EXPECT_EQ(records.self_model.lock()->birth_date, kPersonaNow);
  EXPECT_EQ(records.emotional_history.lock()->running_average_window, 100u);
  EXPECT_EQ(records.relationships.lock()->separation_anxiety_threshold_hours, 24u);
}

TEST(PersonaRecordsTest, SaveOfUnusedRecordsWritesTheInitialValues) {
  PersonaRecords records(std::make_shared<ManualClock>(kPersonaNow * kMicrosPerSec));
  // None of the records has been locked before, so the save itself has to build all six.
  EXPECT_EQ(persona_records_to_json(records), initial_texts());
  for (bool built : {records.emotional_state.built(), records.emotional_history.built(), records.relationships.built(),
                     records.curiosity.built(), records.self_model.built(), records.developmental_stages.built()}) {
    EXPECT_TRUE(built);
  }
}

TEST(PersonaRecordsTest, SyncReplacesFiveRecordsWithCopiesAndNeverTheHistory) {
  PersonaRecords records(std::make_shared<ManualClock>(kPersonaNow * kMicrosPerSec));
  Persona p;
  persona_records_sync(records, p.state, p.relationships, p.curiosity, p.self_model, p.stages);
  // This has to come before the save further down, which builds the history as a side effect.
  EXPECT_FALSE(records.emotional_history.built());
  EXPECT_EQ(*records.emotional_state.lock(), p.state);
  EXPECT_EQ(*records.relationships.lock(), p.relationships);
  EXPECT_EQ(*records.curiosity.lock(), p.curiosity);
  EXPECT_EQ(*records.self_model.lock(), p.self_model);
  EXPECT_EQ(*records.developmental_stages.lock(), p.stages);

  // Later changes of the working copies stay out of the records until the next sync.
  p.self_model.autobiographical_timeline.push_back({1, "interaction", "hi", 0.1f});
  record_interaction(p.relationships, "u2", "Bo", 1.0f, p.clock);
  // The working copy now has two timeline entries; the record still has the single one it had at
  // the sync.
  EXPECT_EQ(records.self_model.lock()->autobiographical_timeline.size(), 1u);
  EXPECT_EQ(records.relationships.lock()->people.size(), 1u);

  const PersonaRecordTexts saved = persona_records_to_json(records);
  EXPECT_EQ(saved.emotional_history, initial_texts().emotional_history);
  // The second sync brings over the second person, yet the history text must stay the same
  // although its record is built by now.
  persona_records_sync(records, p.state, p.relationships, p.curiosity, p.self_model, p.stages);
  EXPECT_EQ(persona_records_to_json(records).emotional_history, saved.emotional_history);
  EXPECT_EQ(records.relationships.lock()->people.size(), 2u);
}

TEST(PersonaRecordsTest, LoadReplacesEveryRecordWhoseColumnReads) {
  PersonaRecords source(std::make_shared<ManualClock>(kPersonaNow * kMicrosPerSec));
  Persona p;
  persona_records_sync(source, p.state, p.relationships, p.curiosity, p.self_model, p.stages);
  // Sync does not touch the history, so the entry is added directly under the lock. Without it the
  // history column would hold just the initial value, and a load that skipped it would go
  // unnoticed.
  source.emotional_history.lock()->state_history.push_back({kPersonaNow, "happy", 0.5f, 0.5f, "joy"});
  const PersonaRecordTexts row = persona_records_to_json(source);

  PersonaRecords target(std::make_shared<ManualClock>(kPersonaNow * kMicrosPerSec));
  // The returned list holds one entry per column that could not be read; empty means all six
  // loaded, here into records never locked before.
  EXPECT_TRUE(persona_records_from_json(target, row).empty());
  EXPECT_EQ(persona_records_to_json(target), row);
  EXPECT_EQ(*target.self_model.lock(), p.self_model);
  EXPECT_EQ(target.emotional_history.lock()->state_history.size(), 1u);
}

TEST(PersonaRecordsTest, MalformedColumnLeavesItsRecordAsItWasAndTheOthersLoad) {
  PersonaRecords source(std::make_shared<ManualClock>(kPersonaNow * kMicrosPerSec));
  Persona p;
  persona_records_sync(source, p.state, p.relationships, p.curiosity, p.self_model, p.stages);
  const PersonaRecordTexts good = persona_records_to_json(source);

  using Column = std::string PersonaRecordTexts::*;
  // The member pointer lets one loop damage any column; the name beside it appears only in failure
  // messages.
  const std::pair<Column, const char*> columns[] = {
      {&PersonaRecordTexts::emotional_state, "emotional_state"},
      {&PersonaRecordTexts::emotional_history, "emotional_history"},
      {&PersonaRecordTexts::relationships, "relationships"},
      {&PersonaRecordTexts::curiosity, "curiosity"},
      {&PersonaRecordTexts::self_model, "self_model"},
      {&PersonaRecordTexts::developmental_stage, "developmental_stage"},
  };
  // Each damage turns a good column into one that must not read.
  auto rename_first_key = [](const std::string& s) {
    // The renamed key is unknown (skipped), so the real key is missing.
    const size_t end_of_name = s.find('"', 2);
    // Index 0 is the brace and 1 the opening quote, so the search from 2 finds the quote that ends
    // the name: {"mood":... becomes {"mood_renamed":...
    return s.substr(0, end_of_name) + "_renamed" + s.substr(end_of_name);
  };
  // Returns the first key with its quotes, \"mood\" without the backslashes, ready to be placed
  // before a colon.
  auto first_key = [](const std::string& s) { return s.substr(1, s.find(':') - 1); };
  // On the emotional state, "duplicate key" gives {"mood":0,"mood":"curious",... and "wrong kind
  // inside" gives {"mood":true,"mood_renamed":"curious",..., where the key occurs once but with a
  // boolean. "Too deep" hangs 127 nested arrays under an unknown key, so the depth limit has to
  // hold for skipped values too.
  struct Damage {
    const char* what;
    std::function<std::string(const std::string&)> apply;
  } damages[] = {
      {"empty", [](const std::string&) { return std::string(); }},
      {"truncated", [](const std::string& s) { return s.substr(0, s.size() / 2); }},
      {"trailing value", [](const std::string& s) { return s + "{}"; }},
      {"duplicate key", [&](const std::string& s) { return "{" + first_key(s) + ":0," + s.substr(1); }},
      {"wrong kind", [](const std::string&) { return std::string("\"a text\""); }},
      {"wrong kind inside",
       [&](const std::string& s) { return "{" + first_key(s) + ":true," + rename_first_key(s).substr(1); }},
      {"missing key", rename_first_key},
      {"too deep",
       [](const std::string& s) { return "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "," + s.substr(1); }},
  };
  for (const auto& [column, name] : columns) {
    for (const auto& damage : damages) {
      // A fresh target per damage, because a load replaces the undamaged columns and would spoil
      // the next comparison.
      PersonaRecords target(std::make_shared<ManualClock>(kPersonaNow * kMicrosPerSec));
      const PersonaRecordTexts before = persona_records_to_json(target);  // builds the initial values
      PersonaRecordTexts row = good;
      row.*column = damage.apply(good.*column);
      const std::vector<std::string> failures = persona_records_from_json(target, row);
      ASSERT_EQ(failures.size(), 1u) << name << " " << damage.what << ": " << row.*column;
      PersonaRecordTexts expected = good;
      // Five columns come from the row, and the damaged one keeps what the target held before the
      // load.
      expected.*column = before.*column;
      EXPECT_EQ(persona_records_to_json(target), expected) << name << " " << damage.what;
    }
    // An unknown key is skipped, and the column loads.
    PersonaRecords target(std::make_shared<ManualClock>(kPersonaNow * kMicrosPerSec));
    PersonaRecordTexts row = good;
    // Dropping the leading brace of the good text splices the extra member in front. Saving gives
    // the good text again, so the unknown key is not kept.
    row.*column = "{\"unknown\":[1,{\"a\":null}]," + (good.*column).substr(1);
    EXPECT_TRUE(persona_records_from_json(target, row).empty()) << name;
    EXPECT_EQ(persona_records_to_json(target), good) << name;
  }
}

TEST(PersonaRecordsTest, ConcurrentFirstUseBuildsEachRecordOnce) {
  auto clock = std::make_shared<CountingClock>();
  PersonaRecords records(clock);
  // Sized up front so that each thread writes only its own slot and needs no lock for it.
  std::vector<const SelfModel*> seen(8);
  run_together(8, [&](int i) {
    auto m = records.self_model.lock();
    // The address outlives the lock, but it is only compared afterwards, never dereferenced.
    seen[static_cast<size_t>(i)] = &*m;
  });
  EXPECT_EQ(clock->reads.load(), 1);  // self_model_new reads the clock once
  for (const SelfModel* m : seen) EXPECT_EQ(m, seen[0]);
  // The first use of a second record adds one clock read, making two. Eight additions to the
  // initial 0.3 give 8.3; a lost update or a rebuild would leave less.
  run_together(8, [&](int) { records.emotional_state.lock()->valence += 1.0f; });
  EXPECT_EQ(clock->reads.load(), 2);
  EXPECT_FLOAT_EQ(records.emotional_state.lock()->valence, 8.3f);

  std::atomic<int> builds{0};
  // A record with its own builder, so builds can be counted directly instead of through the clock.
  PersonaRecord<int> slow([&] {
    builds.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widens the window for a second build
    return 41;
  });
  // The temporary lock lasts to the end of the full expression, so the increment happens under it:
  // 41 plus 8 gives the 49 expected below.
  run_together(8, [&](int) { ++*slow.lock(); });
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(*slow.lock(), 49);
}

TEST(PersonaRecordsTest, ProcessWideRecordsAreOneInstance) {
  std::vector<PersonaRecords*> seen(4);
  // Taking the address of the returned reference shows whether the threads got the same object.
  run_together(4, [&](int i) { seen[static_cast<size_t>(i)] = &persona_records(); });
  for (PersonaRecords* r : seen) EXPECT_EQ(r, seen[0]);
  // Holds as long as nothing run earlier in this process has synced or loaded into the shared
  // instance.
  EXPECT_EQ(persona_records().developmental_stages.lock()->current_stage.variant, StageVariant::kInfant);
}
