/*
 * Creates a self model, folds new memories into it, keeps its timeline bounded and converts it to
 * and from JSON. Integrating a memory runs in a fixed order: count it, adjust traits, append an
 * event that quotes the new count, then compact. Trait changes all pass through
 * self_model_adjust_trait, which holds the strengths within range. Only the integrating call
 * triggers compaction here, so a holder that appends its own events must call it or wait for the
 * next memory.
 */
#include "persona/self_model.hpp"

#include <cmath>
#include <limits>

#include "core/text/unicode_text.hpp"

namespace brain_core {

namespace {

// Strong emotion: arousal or intensity above this (strictly, in 32-bit floats).
constexpr float kHighThreshold = 0.7f;
// Valence beyond +-this makes a strong memory pleasant or unpleasant.
constexpr float kValenceThreshold = 0.2f;

// Starting from 0, a trait needs about 100 steps of 0.01 to reach 1, and about 200 steps of 0.005.
constexpr float kEnthusiasmStep = 0.01f;
constexpr float kResilienceStep = 0.005f;
constexpr float kOpennessStep = 0.01f;

// Clamps to [0, 1]; a NaN becomes 0 so that no event carries one.
float unit_interval(float v) {
  // The negated test is what catches NaN; `v < 0.0f` would be false for it and let it through.
  if (!(v >= 0.0f)) return 0.0f;
  return v > 1.0f ? 1.0f : v;
}

}  // namespace

SelfModel self_model_new(std::optional<std::string> name, const Clock& clock) {
  // Read once, so that birth_date and the birth event carry the same second.
  const int64_t now = clock.now_secs();
  SelfModel model;
  model.name = name.has_value() ? std::move(*name) : std::string(kDefaultSelfName);
  model.birth_date = now;
  model.autobiographical_timeline.push_back({now, "birth", "First consciousness achieved", 0.8f});
  // The remaining fields keep their defaults: age 0, no traits and no memories. The birth event
  // does not count as a memory.
  return model;
}

void self_model_integrate_memory(SelfModel& model, float valence, float arousal, float intensity,
                                 std::span<const std::string> tags, const Clock& clock) {
  // Counted before the event is written, so the first memory reads "Integrated memory 1". At the
  // maximum the count stays put instead of wrapping to 0.
  if (model.total_memories_created < std::numeric_limits<uint64_t>::max()) ++model.total_memories_created;

  // Comparisons with NaN are false, so a NaN value never counts as strong.
  const bool high = arousal > kHighThreshold || intensity > kHighThreshold;
  // With arousal 0.8, a valence of 0.5 raises enthusiasm and -0.5 raises resilience, while 0.1
  // changes neither. The two valence ranges do not overlap, so at most one of these traits moves
  // per memory.
  if (high && valence > kValenceThreshold) self_model_adjust_trait(model, "enthusiasm", kEnthusiasmStep);
  if (high && valence < -kValenceThreshold) self_model_adjust_trait(model, "resilience", kResilienceStep);

  for (const std::string& tag : tags) {
    // Lowering the tag first makes the search ignore case, and it matches inside longer words:
    // "Machine-Learning" counts.
    const std::string lowered = unicode_to_lower(tag);
    if (lowered.find("learning") != std::string::npos || lowered.find("curiosity") != std::string::npos) {
      self_model_adjust_trait(model, "openness", kOpennessStep);
      // One match is enough; several matching tags still raise openness by a single step.
      break;
    }
  }

  // The impact is clamped here because compaction later averages it, and one NaN would spoil the
  // sum of 500 events.
  model.autobiographical_timeline.push_back(
      {clock.now_secs(), "memory_recorded",
       "Integrated memory " + std::to_string(model.total_memories_created) + " into self-model",
       unit_interval(intensity)});
  self_model_compact_timeline(model);
}

void self_model_adjust_trait(SelfModel& model, const std::string& trait, float delta) {
  // The entry is made before the NaN check, so a NaN delta still leaves a new trait behind at 0.
  float& value = model.personality_traits.try_emplace(trait, 0.0f).first->second;
  if (std::isnan(delta)) return;
  float next = value + delta;
  // A NaN strength (set by a holder) stays NaN: both comparisons are false.
  if (next < 0.0f) next = 0.0f;
  // For example, 0.995 plus 0.01 is stored as 1.
  if (next > 1.0f) next = 1.0f;
  value = next;
}

void self_model_compact_timeline(SelfModel& model) {
  auto& timeline = model.autobiographical_timeline;
  // Past this check there are more than 1000 events, so the 500 indexed below exist.
  if (timeline.size() <= kTimelineMaxEvents) return;
  float sum = 0.0f;
  // A summary from an earlier fold sits at the front and is folded again, weighing no more in the
  // mean than a single event.
  for (size_t i = 0; i < kTimelineFoldCount; ++i) sum += timeline[i].emotional_impact;
  float mean = sum / static_cast<float>(kTimelineFoldCount);
  if (mean < 0.0f) mean = 0.0f;
  if (mean > 1.0f) mean = 1.0f;
  // Taking the time of the newest folded event keeps the timeline oldest first, since the events
  // that stay come after it.
  LifeEvent summary{timeline[kTimelineFoldCount - 1].timestamp, "summary",
                    "Summarized " + std::to_string(kTimelineFoldCount) + " early events", mean};
  // Overwrite the newest folded event with the summary and drop the 499 before it.
  timeline[kTimelineFoldCount - 1] = std::move(summary);
  // A timeline of 1001 events shrinks to 502: the summary and the 501 newest. Erasing once per
  // fold spares shifting the whole vector on each new memory.
  timeline.erase(timeline.begin(), timeline.begin() + (kTimelineFoldCount - 1));
}

// ---------------------------------------------------------------------------
// JSON

void json_write(JsonWriter& w, const LifeEvent& v) {
  w.begin_object();
  w.field("timestamp", v.timestamp);
  w.field("event_type", v.event_type);
  w.field("description", v.description);
  w.field("emotional_impact", v.emotional_impact);
  w.end_object();
}

void json_write(JsonWriter& w, const Milestone& v) {
  w.begin_object();
  w.field("name", v.name);
  w.field("achieved_date", v.achieved_date);
  w.field("significance", v.significance);
  w.end_object();
}

void json_write(JsonWriter& w, const GrowthSnapshot& v) {
  w.begin_object();
  w.field("age_days", v.age_days);
  w.field("stage", v.stage);
  w.field("memory_count", v.memory_count);
  w.field("personality_traits_count", v.personality_traits_count);
  w.field("timestamp", v.timestamp);
  w.end_object();
}

// The key names must match those in json_read below, or a saved model can no longer be read.
void json_write(JsonWriter& w, const SelfModel& v) {
  w.begin_object();
  w.field("name", v.name);
  w.field("birth_date", v.birth_date);
  w.field("age_in_days", v.age_in_days);
  w.field("personality_traits", v.personality_traits);
  w.field("preferences", v.preferences);
  w.field("beliefs", v.beliefs);
  w.field("autobiographical_timeline", v.autobiographical_timeline);
  w.field("growth_milestones", v.growth_milestones);
  w.field("current_stage", v.current_stage);
  w.field("total_memories_created", v.total_memories_created);
  w.field("growth_trajectory", v.growth_trajectory);
  w.end_object();
}

Status json_read(const JsonValue& v, const JsonPath& p, LifeEvent& out) {
  return json_read_record(v, p,
                          {json_field("timestamp", out.timestamp), json_field("event_type", out.event_type),
                           json_field("description", out.description),
                           json_field("emotional_impact", out.emotional_impact)});
}

Status json_read(const JsonValue& v, const JsonPath& p, Milestone& out) {
  return json_read_record(v, p,
                          {json_field("name", out.name), json_field("achieved_date", out.achieved_date),
                           json_field("significance", out.significance)});
}

Status json_read(const JsonValue& v, const JsonPath& p, GrowthSnapshot& out) {
  return json_read_record(v, p,
                          {json_field("age_days", out.age_days), json_field("stage", out.stage),
                           json_field("memory_count", out.memory_count),
                           json_field("personality_traits_count", out.personality_traits_count),
                           json_field("timestamp", out.timestamp)});
}

// These keys are all required, so adding one here makes texts saved without it fail to read;
// json_field_may_be_missing, as used for the primary caregiver, is the form that tolerates
// absence.
Status json_read(const JsonValue& v, const JsonPath& p, SelfModel& out) {
  return json_read_record(v, p,
                          {json_field("name", out.name), json_field("birth_date", out.birth_date),
                           json_field("age_in_days", out.age_in_days),
                           json_field("personality_traits", out.personality_traits),
                           json_field("preferences", out.preferences), json_field("beliefs", out.beliefs),
                           json_field("autobiographical_timeline", out.autobiographical_timeline),
                           json_field("growth_milestones", out.growth_milestones),
                           json_field("current_stage", out.current_stage),
                           json_field("total_memories_created", out.total_memories_created),
                           json_field("growth_trajectory", out.growth_trajectory)});
}

std::string self_model_to_json(const SelfModel& model) { return json_write_text(model); }

// Yields a whole model or an error, which lets load_column keep the old record when the text does
// not read.
Result<SelfModel> self_model_from_json(std::string_view text) { return json_read_text<SelfModel>(text, "self_model"); }

}  // namespace brain_core
