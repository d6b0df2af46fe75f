// The persona's self model: its autobiography.
//
// A `SelfModel` holds the persona's name and birth time, its age, named
// personality traits with strengths, preferences and beliefs, a timeline of
// life events, milestones, its developmental stage, the number of memories it
// has taken in, and growth snapshots. Its operations: create it, integrate a
// stored memory (count it, nudge traits by the memory's emotion and tags,
// record an event), adjust a trait within [0, 1], and compact the timeline so
// that integrating memories keeps it at 1000 events or fewer.
//
// The holder grants exclusive access; a self model has no lock of its own.
// All times are whole Unix seconds (UTC).
//
// JSON: a compact object with the eleven fields in declaration order (traits
// as an object in key order; events, milestones and snapshots as objects with
// their fields in declaration order; the stage in its own form). The reader
// follows the strict record rules of core/text/json_text.hpp: every key required,
// no null, repeated keys refused, unknown keys skipped, the array form of any
// record accepted, at most 127 levels of nesting.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/text/json_text.hpp"
#include "emotion_engine/analysis.hpp"
#include "persona/developmental_stages.hpp"

namespace brain_core {

struct LifeEvent {
  int64_t timestamp = 0;  // Unix seconds
  std::string event_type;  // "birth", "memory_recorded", "summary", or a holder's own type
  std::string description;
  float emotional_impact = 0;
  bool operator==(const LifeEvent&) const = default;
};

struct Milestone {
  std::string name;
  int64_t achieved_date = 0;
  std::string significance;
  bool operator==(const Milestone&) const = default;
};

struct GrowthSnapshot {
  uint32_t age_days = 0;
  std::string stage;
  uint64_t memory_count = 0;
  uint64_t personality_traits_count = 0;
  int64_t timestamp = 0;
  bool operator==(const GrowthSnapshot&) const = default;
};

struct SelfModel {
  std::string name;
  int64_t birth_date = 0;  // Unix seconds
  uint32_t age_in_days = 0;
  std::map<std::string, float> personality_traits;
  std::vector<std::string> preferences;
  std::vector<std::string> beliefs;
  std::vector<LifeEvent> autobiographical_timeline;  // oldest first
  std::vector<Milestone> growth_milestones;
  DevelopmentalStage current_stage;
  uint64_t total_memories_created = 0;
  std::vector<GrowthSnapshot> growth_trajectory;
  bool operator==(const SelfModel&) const = default;
};

// The name of a self model created without one.
inline constexpr std::string_view kDefaultSelfName = "Velmorinth";

// A timeline longer than this is compacted by folding its oldest
// kTimelineFoldCount events into one summary event.
inline constexpr size_t kTimelineMaxEvents = 1000;
inline constexpr size_t kTimelineFoldCount = 500;

// A new self model, born now, with one "birth" event. Without a name it is
// called "Velmorinth"; an empty name stays empty.
SelfModel self_model_new(std::optional<std::string> name, const Clock& clock);

// Takes in one newly stored memory: counts it, raises "enthusiasm" for a
// strong pleasant memory, "resilience" for a strong unpleasant one, "openness"
// once when a tag mentions learning or curiosity, appends a "memory_recorded"
// event and compacts the timeline. Reads the memory's emotion analysis values.
void self_model_integrate_memory(SelfModel& model, float valence, float arousal, float intensity,
                                 std::span<const std::string> tags, const Clock& clock);
// The same, reading the three values from the memory's emotion analysis.
inline void self_model_integrate_memory(SelfModel& model, const EmotionAnalysis& analysis,
                                        std::span<const std::string> tags, const Clock& clock) {
  self_model_integrate_memory(model, analysis.valence, analysis.arousal, analysis.intensity, tags, clock);
}

// Creates the trait at 0 when absent, adds delta and keeps the result within
// [0, 1]. A NaN delta changes nothing (a NaN strength could never be saved and
// read back).
void self_model_adjust_trait(SelfModel& model, const std::string& trait, float delta);

// Folds the oldest 500 events into one "summary" event at the front when the
// timeline holds more than 1000 events; one fold per call.
void self_model_compact_timeline(SelfModel& model);

std::string self_model_to_json(const SelfModel& model);
Result<SelfModel> self_model_from_json(std::string_view text);

void json_write(JsonWriter& w, const LifeEvent& v);
void json_write(JsonWriter& w, const Milestone& v);
void json_write(JsonWriter& w, const GrowthSnapshot& v);
void json_write(JsonWriter& w, const SelfModel& v);
Status json_read(const JsonValue& v, const JsonPath& p, LifeEvent& out);
Status json_read(const JsonValue& v, const JsonPath& p, Milestone& out);
Status json_read(const JsonValue& v, const JsonPath& p, GrowthSnapshot& out);
Status json_read(const JsonValue& v, const JsonPath& p, SelfModel& out);

}  // namespace brain_core
