/*
 * Keeps the tracker of people up to date and turns it into JSON and back. One call to
 * record_interaction finds or creates the speaker, updates counts, times, bond and tone labels,
 * and then scans all people to choose the primary caregiver, so the election sees the new bond.
 * The tracker has no lock here; callers need exclusive access to it.
 */
#include "persona/relationships.hpp"

#include <cmath>
#include <limits>

namespace brain_core {

namespace {

constexpr float kBondPerValence = 0.2f;
// Applies to positive valence only: 0.3 would give 0.06 and is raised to 0.08, so the minimum
// matters below a valence of 0.4. A negative valence of -0.1 moves the bond by just -0.02.
constexpr float kMinPositiveBondStep = 0.08f;
// A person keeps at most this many labels before the next is appended.
constexpr size_t kMaxToneLabelsBeforeAppend = 20;
constexpr float kToneThreshold = 0.5f;

// Both comparisons are strict, so a valence of exactly 0.5 or -0.5 is neutral.
const char* tone_label(float valence) {
  if (valence > kToneThreshold) return "positive";
  if (valence < -kToneThreshold) return "negative";
  return "neutral";
}

}  // namespace

RelationshipTracker relationship_tracker_new() { return RelationshipTracker{}; }

void record_interaction(RelationshipTracker& tracker, const std::string& person_id, const std::string& name,
                        float valence, const Clock& clock) {
  // A NaN or infinite valence would leave a bond that can never be saved and read back.
  if (!std::isfinite(valence)) valence = 0.0f;
  const int64_t now = clock.now_secs();
  // Stops at the largest value, because an unsigned counter would otherwise wrap to 0.
  if (tracker.total_interactions < std::numeric_limits<uint64_t>::max()) ++tracker.total_interactions;

  // try_emplace leaves a known person untouched, so a different `name` in a later call is ignored.
  auto [it, inserted] = tracker.people.try_emplace(person_id);
  Person& person = it->second;
  if (inserted) {
    person.person_id = person_id;
    person.name = name;
    person.first_met = now;
    person.communication_style = "casual";
  }
  if (person.interaction_count < std::numeric_limits<uint32_t>::max()) ++person.interaction_count;
  person.last_interaction = now;

  float delta = kBondPerValence * valence;
  if (valence > 0.0f && delta < kMinPositiveBondStep) delta = kMinPositiveBondStep;
  float bond = person.bond_strength + delta;
  // Keeps the bond in range: 0.95 plus 0.2 ends at 1, and 0.1 minus 0.2 ends at 0.
  if (bond < 0.0f) bond = 0.0f;
  if (bond > 1.0f) bond = 1.0f;
  person.bond_strength = bond;

  auto& labels = person.associated_emotions;
  // The list settles at 21 labels: with 21 stored, one is erased and one appended. A longer list
  // read from JSON loses only one label per call and so keeps its length.
  if (labels.size() > kMaxToneLabelsBeforeAppend) labels.erase(labels.begin());
  labels.emplace_back(tone_label(valence));

  // Election: the highest count x bond; among equal scores the last visited.
  Person* best = nullptr;
  float best_score = 0.0f;
  // Clearing every flag on the way leaves exactly one caregiver. For example, 10 messages at bond
  // 0.3 score 3 and lose to 4 messages at bond 0.8, which score 3.2.
  for (auto& [id, p] : tracker.people) {
    p.is_caregiver = false;
    const float score = static_cast<float>(p.interaction_count) * p.bond_strength;
    if (best == nullptr || !(best_score > score)) {
      best = &p;
      best_score = score;
    }
  }
  // people holds at least the speaker, so there is a winner.
  best->is_caregiver = true;
  // This is a display name and may be shared by two people; is_caregiver tells which entry won.
  tracker.primary_caregiver = best->name;
}

void json_write(JsonWriter& w, const Person& v) {
  w.begin_object();
  w.field("person_id", v.person_id);
  w.field("name", v.name);
  w.field("first_met", v.first_met);
  w.field("interaction_count", v.interaction_count);
  w.field("bond_strength", v.bond_strength);
  w.field("associated_emotions", v.associated_emotions);
  w.field("last_interaction", v.last_interaction);
  w.field("preferred_topics", v.preferred_topics);
  w.field("communication_style", v.communication_style);
  w.field("is_caregiver", v.is_caregiver);
  w.end_object();
}

void json_write(JsonWriter& w, const RelationshipTracker& v) {
  w.begin_object();
  w.field("people", v.people);
  w.field("primary_caregiver", v.primary_caregiver);
  w.field("separation_anxiety_threshold_hours", v.separation_anxiety_threshold_hours);
  w.field("total_interactions", v.total_interactions);
  w.end_object();
}

Status json_read(const JsonValue& v, const JsonPath& p, Person& out) {
  return json_read_record(v, p,
                          {json_field("person_id", out.person_id), json_field("name", out.name),
                           json_field("first_met", out.first_met),
                           json_field("interaction_count", out.interaction_count),
                           json_field("bond_strength", out.bond_strength),
                           json_field("associated_emotions", out.associated_emotions),
                           json_field("last_interaction", out.last_interaction),
                           json_field("preferred_topics", out.preferred_topics),
                           json_field("communication_style", out.communication_style),
                           json_field("is_caregiver", out.is_caregiver)});
}

Status json_read(const JsonValue& v, const JsonPath& p, RelationshipTracker& out) {
  // The key may be missing, so a caregiver left in a reused `out` must be cleared first.
  out.primary_caregiver.reset();
  return json_read_record(v, p,
                          {json_field("people", out.people),
                           json_field_may_be_missing("primary_caregiver", out.primary_caregiver),
                           json_field("separation_anxiety_threshold_hours", out.separation_anxiety_threshold_hours),
                           json_field("total_interactions", out.total_interactions)});
}

std::string relationship_tracker_to_json(const RelationshipTracker& tracker) { return json_write_text(tracker); }

Result<RelationshipTracker> relationship_tracker_from_json(std::string_view text) {
  return json_read_text<RelationshipTracker>(text, "relationships");
}

}  // namespace brain_core

