/*
 * Runs the persona: builds it from configuration and saved state, takes in messages, words replies
 * and ages it. A full-mode message passes through the emotion engine, relationships, curiosity,
 * traits and timeline, then updates the stage and saves; a simple-mode message stops after mood
 * and relationship. Age is the source of the stage: whatever changes the age must write the stage
 * row after it. Saving goes by way of the shared persona records, which are synced from the
 * controller first. Functions taking a plain controller do no locking, while the two taking a
 * SharedBrain choose the side to hold.
 */
#include "persona/brain_controller.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <limits>

#include "config/load.hpp"
#include "core/log.hpp"
#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"
#include "emotion_engine/analysis.hpp"
#include "emotion_engine/engine_cache.hpp"
#include "persona/brain_state.hpp"

namespace brain_core {

namespace {

constexpr int64_t kSecsPerDay = 86400;
constexpr uint32_t kMaxAge = std::numeric_limits<uint32_t>::max();
constexpr float kStageTransitionImpact = 0.7f;
// The timeline keeps at most this many bytes of a message.
constexpr size_t kTimelineExcerptBytes = 50;

// Keywords are matched as substrings of the message as written, without lowering its case:
// "careful" counts for "care", while "Love" does not count for "love".
struct TraitKeywords {
  const char* trait;
  std::array<const char*, 4> keywords;
};
constexpr std::array<TraitKeywords, 3> kTraitKeywords = {{
    {"curious", {"curious", "question", "learn", "learning"}},
    {"compassionate", {"loving", "care", "love", "special"}},
    {"thoughtful", {"think", "reason", "understand", "concept"}},
}};

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::shared_ptr<spdlog::logger> persona_log() { return module_logger(kPersonaLogTarget); }

void append_stage_transition(BrainController& brain, StageVariant from, StageVariant to, int64_t now) {
  brain.self_model.autobiographical_timeline.push_back(LifeEvent{
      now, "stage_transition",
      std::string("Transitioned from ") + developmental_stage_name(from) + " to " + developmental_stage_name(to),
      kStageTransitionImpact});
}

// Writes the stage-table row for the brain's age into both places that hold the stage.
void write_stage_row(BrainController& brain) {
  // The age must be final before this runs, as the row is derived from it alone. A stage restored
  // from the database is therefore replaced at the first update.
  brain.self_model.age_in_days = brain.age_in_days;
  brain.developmental_stages = developmental_stages_for_age(brain.age_in_days);
  brain.self_model.current_stage = brain.developmental_stages.current_stage;
}

// Fills only the parts left empty, so a caller can replace the clock alone and get the
// process-wide rest.
void fill_missing_services(PersonaServices& services) {
  if (services.clock == nullptr) services.clock = system_clock();
  if (services.state_db == nullptr) services.state_db = &brain_state_db();
  if (services.records == nullptr) services.records = &persona_records();
  if (!services.emotion_engine) services.emotion_engine = shared_emotion_engine;
}

void restore_from_newest_row(BrainController& brain) {
  // The callback parses each column on its own, so one bad text does not cost the others. The age
  // is not set here: it stays 0 until brain_update_stage works it out from the restored birth
  // date.
  auto row = load_brain_state_texts(*brain.services.state_db, [&](const PersonaRecordTexts& texts) {
    // A column that does not read leaves its part as built.
    if (auto v = emotional_state_from_json(texts.emotional_state); v.ok()) brain.emotional_state = std::move(*v);
    if (auto v = relationship_tracker_from_json(texts.relationships); v.ok()) brain.relationships = std::move(*v);
    if (auto v = curiosity_engine_from_json(texts.curiosity); v.ok()) brain.curiosity = std::move(*v);
    if (auto v = self_model_from_json(texts.self_model); v.ok()) brain.self_model = std::move(*v);
    if (auto v = developmental_stages_from_json(texts.developmental_stage); v.ok()) {
      brain.developmental_stages = std::move(*v);
    }
  });
  // On an error the callback has not run, so the controller stays wholly as it was built.
  if (!row.ok()) {
    persona_log()->warn("persona state not restored: {}", row.error().display());
    return;
  }
  // The count was saved as the bits of a signed 32-bit integer.
  if (row->has_value()) brain.messages_processed = static_cast<uint32_t>((*row)->memory_count);
}

}  // namespace

PersonaServices PersonaServices::process() {
  PersonaServices services;
  fill_missing_services(services);
  return services;
}

BrainController brain_controller_from_config(std::string name) {
  BrainConfig config = load_config_or_defaults();
  const bool simple = config.simple_mode;
  return brain_controller_with(std::move(name), simple, config, PersonaServices::process());
}

BrainController brain_controller_new(std::string name, bool simple) {
  return brain_controller_with(std::move(name), simple, load_config_or_defaults(), PersonaServices::process());
}

BrainController brain_controller_with(std::string name, bool simple, const BrainConfig& config,
                                      PersonaServices services) {
  // Must come before the clock is dereferenced below.
  fill_missing_services(services);
  BrainController brain;
  brain.services = std::move(services);
  const Clock& clock = *brain.services.clock;

  if (!simple) {
    // A failed open only logs a warning; the build goes on and the persona lives in memory.
    if (auto opened = database_open(*brain.services.state_db, config.db_path, config.pool_size); !opened.ok()) {
      persona_log()->warn("persona state database not opened: {}", opened.error().display());
    }
  }
  // All records get their starting values before the restore, because the restore overwrites only
  // those whose column parses.
  brain.self_model = self_model_new(std::move(name), clock);
  brain.emotional_state = emotional_state_default(clock);
  brain.curiosity = curiosity_engine_new();
  brain.relationships = relationship_tracker_new();
  brain.developmental_stages = developmental_stages_initial();
  brain.age_in_days = 0;
  brain.messages_processed = 0;
  brain.simple_mode = simple;

  if (!simple && config.load_state) restore_from_newest_row(brain);
  // Done in both modes, so the shared records show this persona before its first message.
  brain_sync_globals(brain);
  return brain;
}

void brain_process_message(BrainController& brain, std::string_view text, const std::string& person_id,
                           const std::string& person_name) {
  ++brain.messages_processed;  // wraps at 2^32
  const std::string decoded = utf8_lossy(text);
  const Clock& clock = *brain.services.clock;

  if (brain.simple_mode) {
    const std::string lowered = unicode_to_lower(decoded);
    // The happy words are tested first and win when both kinds occur: "good but sad" gives
    // "happy". Matching is by substring, so "sadly" counts as "sad".
    if (contains(lowered, "happy") || contains(lowered, "good")) {
      brain.emotional_state.mood = "happy";
    } else if (contains(lowered, "sad") || contains(lowered, "bad")) {
      brain.emotional_state.mood = "sad";
    }
    // With no keyword in the message the mood is the one left earlier, so a plain message after a
    // happy one still records a valence of 0.4.
    const std::string& mood = brain.emotional_state.mood;
    const float valence = mood == "happy" ? 0.4f : mood == "sad" ? -0.4f : 0.0f;
    record_interaction(brain.relationships, person_id, person_name, valence, clock);
    ++brain.self_model.total_memories_created;
    return;
  }

  // The engine is fetched anew for each message, and the shared pointer keeps it alive until the
  // message is done.
  const std::shared_ptr<const EmotionEngine> engine = brain.services.emotion_engine();
  const EmotionAnalysis analysis = emotion_analyze(*engine, decoded);
  EmotionalState& state = brain.emotional_state;
  state.valence = analysis.valence;
  state.arousal = analysis.arousal;
  state.dominant_emotion = std::string(emotion_class_label(analysis.primary_emotion));
  // The mood follows valence alone, apart from the emotion label: a valence of 0.3 is "neutral"
  // whatever the dominant emotion is.
  state.mood = std::string(brain_mood_for_valence(state.valence));

  // Runs before the caregiver is set, since the tracker's own election would otherwise replace the
  // first speaker at once. A count restored from the database carries on, so a restart after
  // earlier messages does not name a new first speaker.
  record_interaction(brain.relationships, person_id, person_name, state.valence, clock);
  // The first message's speaker becomes the caregiver by name; the next
  // interaction lets the tracker elect again.
  if (brain.messages_processed == 1) brain.relationships.primary_caregiver = person_name;

  process_text(brain.curiosity, text);
  ++brain.self_model.total_memories_created;

  // A trait gains 0.1 at most once per message, however many of its keywords occur: "question" and
  // "learn" together still add 0.1 to "curious".
  for (const TraitKeywords& entry : kTraitKeywords) {
    const bool matched = std::any_of(entry.keywords.begin(), entry.keywords.end(),
                                     [&](const char* k) { return contains(decoded, k); });
    if (matched) brain.self_model.personality_traits[entry.trait] += 0.1f;
  }

  // Pushed before the stage update, so a stage change found with this message follows it in the
  // timeline. The day shown is the age as of the last update.
  brain.self_model.autobiographical_timeline.push_back(
      LifeEvent{clock.now_secs(), "interaction",
                "Day " + std::to_string(brain.age_in_days) + ": Learned from " + person_name +
                    " about: " + std::string(utf8_prefix(decoded, kTimelineExcerptBytes)),
                state.valence});

  // The update precedes the save, so the saved row holds the new stage and its event.
  brain_update_stage(brain);
  brain_save_state(brain);
}

std::string brain_reply(const BrainController& brain, std::string_view text) {
  const std::string& mood = brain.emotional_state.mood;
  const std::string& emotion = brain.emotional_state.dominant_emotion;
  if (brain.simple_mode) {
    return "I heard: '" + utf8_lossy(text) + "'. I'm feeling " + mood + " and have processed " +
           std::to_string(brain.messages_processed) + " memories. Current age: " + std::to_string(brain.age_in_days) +
           " days.";
  }
  switch (brain.developmental_stages.current_stage.variant) {
    case StageVariant::kInfant:
      if (emotion == "joy") return "\xF0\x9F\x98\x8A";        // smiling face with smiling eyes
      if (emotion == "fear") return "\xF0\x9F\x98\xA8";       // fearful face
      if (emotion == "sadness") return "\xF0\x9F\x98\xA2";    // crying face
      if (emotion == "curiosity") return "\xF0\x9F\x91\x80";  // eyes
      return "\xF0\x9F\xA4\x94";                              // thinking face
    case StageVariant::kToddler:
      if (mood == "sad") return "I feel sad...";
      if (mood == "loved") return "I love you too! \xE2\x9D\xA4\xEF\xB8\x8F";
      if (mood == "curious") return "Tell me more!";
      return "Interesting!";
    case StageVariant::kChild:
      // These are substring tests in order, so "show" counts as "how", and a message with both
      // "how" and "love" gets the "Because" answer.
      if (contains(text, "why") || contains(text, "how")) return "Because I think " + mood + ".";
      if (contains(text, "love")) return "I feel " + mood + " when you care about me.";
      return "That makes me feel " + mood + ".";
    case StageVariant::kAdolescent: {
      const auto& traits = brain.self_model.personality_traits;
      // Takes the first trait in the container's order, not the one with the highest score.
      const std::string trait = traits.empty() ? std::string("myself") : traits.begin()->first;
      return "I understand. As someone who feels " + mood + ", I think " + emotion +
             ". It connects to what I've learned about " + trait + ".";
    }
    case StageVariant::kAdult: {
      const auto& questions = brain.curiosity.question_history;
      const std::string closing =
          questions.empty() ? std::string("Every day I grow.") : "I still wonder: " + questions.front();
      return "I've learned so much. My experience as " + brain.self_model.name + " has taught me that " + emotion +
             ", and I feel " + mood + " about it. " + closing;
    }
  }
  // Reached only when the variant is none of the five stages above.
  return {};
}

std::string_view brain_mood_for_valence(float valence) {
  // NaN and exactly +-0.4 fall through to "neutral".
  if (valence > 0.4f) return "happy";
  if (valence < -0.4f) return "sad";
  return "neutral";
}

void brain_age_one_day(BrainController& brain) {
  if (brain.age_in_days < kMaxAge) ++brain.age_in_days;
  brain_update_stage(brain);
}

void brain_age_days(BrainController& brain, uint32_t days) {
  // Zero days leaves even the catch-up with the birth date undone, and returning here keeps `days
  // - 1` from wrapping.
  if (days == 0) return;
  // The first day may catch the age up with the birth date, jumping several
  // stages with one event.
  brain_age_one_day(brain);
  // From here on the age is at least the elapsed days, so each further day
  // only adds one and crosses at most one stage threshold: one event per
  // stage passed, all stamped with the same now.
  const uint32_t remaining = days - 1;
  const uint32_t start = brain.age_in_days;
  // Compares by subtraction because the sum could overflow. With start at 4294967290 and 10 days
  // remaining, 10 is more than the 5 left, so the age stops at the maximum.
  const uint32_t final_age = remaining > kMaxAge - start ? kMaxAge : start + remaining;
  // The loop steps through the enum as integers, so StageVariant's values must be consecutive and
  // in order of growth. Going from Infant to Child gives two events, Infant to Toddler and Toddler
  // to Child; with no threshold crossed it gives none.
  const auto from = static_cast<int>(developmental_stage_for_age(start));
  const auto to = static_cast<int>(developmental_stage_for_age(final_age));
  const int64_t now = brain.services.clock->now_secs();
  for (int v = from + 1; v <= to; ++v) {
    append_stage_transition(brain, static_cast<StageVariant>(v - 1), static_cast<StageVariant>(v), now);
  }
  brain.age_in_days = final_age;
  write_stage_row(brain);
}

void brain_update_stage(BrainController& brain) {
  const int64_t now = brain.services.clock->now_secs();
  // Whole days only: 172799 seconds count as 1 day, 172800 as 2. A birth date ahead of the clock
  // clamps to 0, and the upper bound makes the cast to uint32_t exact.
  int64_t elapsed = sat_sub(now, brain.self_model.birth_date) / kSecsPerDay;
  elapsed = std::clamp<int64_t>(elapsed, 0, kMaxAge);
  // The age never goes down. A persona aged by hand to 40 days with only 3 elapsed stays at 40,
  // and one at 1 day with 10 elapsed jumps to 10.
  brain.age_in_days = std::max(brain.age_in_days, static_cast<uint32_t>(elapsed));

  // Read before write_stage_row overwrites it. However many stages the age jumps, one event is
  // recorded, from the old stage straight to the new.
  const StageVariant before = brain.developmental_stages.current_stage.variant;
  write_stage_row(brain);
  const StageVariant after = brain.developmental_stages.current_stage.variant;
  if (after != before) append_stage_transition(brain, before, after, now);
}

void brain_sync_globals(const BrainController& brain) {
  persona_records_sync(*brain.services.records, brain.emotional_state, brain.relationships, brain.curiosity,
                       brain.self_model, brain.developmental_stages);
}

void brain_save_state(const BrainController& brain) {
  if (brain.simple_mode) return;
  // The save below reads the shared records, not the controller, so without this sync it would
  // write an older state.
  brain_sync_globals(brain);
  // The count travels as the bits of a signed 32-bit integer and reads back unchanged.
  auto saved =
      save_brain_state(*brain.services.state_db, *brain.services.records, static_cast<int32_t>(brain.messages_processed));
  if (!saved.ok()) persona_log()->warn("persona state not saved: {}", saved.error().display());
}

PersonaView persona_view_of(const BrainController& brain) {
  PersonaView view;
  view.name = brain.self_model.name;
  view.age_days = brain.age_in_days;
  view.messages_processed = brain.messages_processed;
  view.stage = developmental_stage_text(brain.developmental_stages.current_stage);
  view.mood = brain.emotional_state.mood;
  view.dominant_emotion = brain.emotional_state.dominant_emotion;
  view.valence = brain.emotional_state.valence;
  view.arousal = brain.emotional_state.arousal;
  return view;
}

std::string brain_experience(SharedBrain& brain, std::string_view content, const std::string& person_id,
                             const std::string& person_name) {
  // The reply is worded under the same hold, so it reflects the mood this message left and not
  // that of another message.
  std::string reply = brain.write([&](BrainController& c) {
    brain_process_message(c, content, person_id, person_name);
    return brain_reply(c, content);
  });
  // Another writer may get in between the two holds; the save then stores that later state, which
  // includes this message.
  brain.read([](const BrainController& c) { brain_save_state(c); });
  return reply;
}

void brain_age(SharedBrain& brain, uint32_t days) {
  brain.write([&](BrainController& c) {
    brain_age_days(c, days);
    brain_save_state(c);
  });
}

}  // namespace brain_core
