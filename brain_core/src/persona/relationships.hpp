// The persona's relationships: who it talks with and how strong each bond is.
//
// One `Person` per person id: display name (kept from the first meeting),
// when they met and last spoke, how often, the bond strength in [0, 1], the
// tone labels of the latest messages, and whether the person is the primary
// caregiver. `record_interaction` counts one message, moves the speaker's bond
// by the message's valence, records its tone and elects as primary caregiver
// the person with the largest interaction count times bond.
//
// People are kept in person-id order, which fixes both the member order of the
// JSON text and the winner among equal scores (the last in that order).
//
// JSON: a compact object with the four tracker fields in declaration order;
// `people` is an object from person id to a `Person` object with its ten
// fields in declaration order; `primary_caregiver` is a string or null. The
// reader follows the strict record rules of core/text/json_text.hpp;
// `primary_caregiver` may also be missing, and of two `people` members with
// one id the later wins.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/text/json_text.hpp"

namespace brain_core {

struct Person {
  std::string person_id;
  std::string name;  // display name from the first interaction
  int64_t first_met = 0;  // Unix seconds
  uint32_t interaction_count = 0;
  float bond_strength = 0;  // 0 .. 1
  std::vector<std::string> associated_emotions;  // "positive", "negative" or "neutral", oldest first
  int64_t last_interaction = 0;  // Unix seconds
  std::vector<std::string> preferred_topics;
  std::string communication_style;
  bool is_caregiver = false;
  bool operator==(const Person&) const = default;
};

struct RelationshipTracker {
  std::map<std::string, Person> people;  // by person id; never shrinks
  std::optional<std::string> primary_caregiver;  // the elected person's display name
  uint64_t separation_anxiety_threshold_hours = 24;
  uint64_t total_interactions = 0;
  bool operator==(const RelationshipTracker&) const = default;
};

// No people, no caregiver, threshold 24 hours, no interactions.
RelationshipTracker relationship_tracker_new();

// Counts one message from `person_id` (met first under `name`) with the given
// valence (-1 unpleasant .. 1 pleasant) and re-elects the primary caregiver.
// A non-finite valence counts as 0: the message is counted, the bond stays.
void record_interaction(RelationshipTracker& tracker, const std::string& person_id, const std::string& name,
                        float valence, const Clock& clock);

std::string relationship_tracker_to_json(const RelationshipTracker& tracker);
Result<RelationshipTracker> relationship_tracker_from_json(std::string_view text);

void json_write(JsonWriter& w, const Person& v);
void json_write(JsonWriter& w, const RelationshipTracker& v);
Status json_read(const JsonValue& v, const JsonPath& p, Person& out);
Status json_read(const JsonValue& v, const JsonPath& p, RelationshipTracker& out);

}  // namespace brain_core
