// The persona's developmental stages.
//
// `DevelopmentalStage` is one of five stages (Infant, Toddler, Child,
// Adolescent, Adult) with the persona's age in days when it was set.
// `DevelopmentalStages` bundles the current stage with what the persona can do
// and how it learns at that stage. Both are plain values; nothing here checks
// or clamps them. This file also holds the stage table by age and the JSON and
// plain-text forms.
//
// JSON: a stage is an object with one key, the stage name, whose value holds
// the day count: {"Toddler":{"days":12}}. `DevelopmentalStages` is a compact
// object with its five fields in declaration order, each nested record an
// object with its fields in declaration order. The reader follows the strict
// record rules of core/text/json_text.hpp; a stage must be an object with exactly
// one key naming a stage (case counts), whose value is {"days":n} (other keys
// skipped) or [n].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/text/json_text.hpp"

namespace brain_core {

// The stages in order; the value is the stage's index.
enum class StageVariant : uint8_t { kInfant = 0, kToddler = 1, kChild = 2, kAdolescent = 3, kAdult = 4 };

struct DevelopmentalStage {
  StageVariant variant = StageVariant::kInfant;
  uint32_t days = 0;  // the persona's age in days when the stage was set
  bool operator==(const DevelopmentalStage&) const = default;
};

struct StageCapabilities {
  bool can_use_language = false;
  bool can_reason_causally = false;
  bool can_abstract_think = false;
  bool can_empathize = false;
  bool can_create = false;
  bool can_teach = false;
  bool operator==(const StageCapabilities&) const = default;
};

struct ReasoningDepth {
  bool can_do_if_then = false;
  bool can_do_causal_chains = false;
  bool can_do_logical_deduction = false;
  bool can_do_probabilistic_reasoning = false;
  bool operator==(const ReasoningDepth&) const = default;
};

struct LanguageLevel {
  uint64_t max_sentence_length = 0;
  uint64_t vocabulary_size = 0;
  bool can_use_metaphors = false;
  bool can_debate = false;
  bool operator==(const LanguageLevel&) const = default;
};

struct LearningParameters {
  float learning_rate = 0;
  float curiosity_level = 0;
  uint64_t consolidation_frequency_secs = 0;
  float memory_promotion_threshold = 0;
  bool operator==(const LearningParameters&) const = default;
};

struct DevelopmentalStages {
  DevelopmentalStage current_stage;
  StageCapabilities capabilities;
  LearningParameters learning_parameters;
  LanguageLevel language_level;
  ReasoningDepth reasoning_depth;
  bool operator==(const DevelopmentalStages&) const = default;
};

// "Infant", "Toddler", "Child", "Adolescent", "Adult".
const char* developmental_stage_name(StageVariant variant);

// The name and the day count: "Adolescent { days: 120 }".
std::string developmental_stage_text(const DevelopmentalStage& stage);

// The stage for an age: Infant 0-7 days, Toddler 8-30, Child 31-90,
// Adolescent 91-365, Adult from 366.
StageVariant developmental_stage_for_age(uint32_t age_days);

// The whole stage-table row for an age, with `current_stage.days` = age_days.
DevelopmentalStages developmental_stages_for_age(uint32_t age_days);

// The Infant row with 0 days: how every persona starts.
DevelopmentalStages developmental_stages_initial();

std::string developmental_stage_to_json(const DevelopmentalStage& stage);
Result<DevelopmentalStage> developmental_stage_from_json(std::string_view text);
std::string developmental_stages_to_json(const DevelopmentalStages& stages);
Result<DevelopmentalStages> developmental_stages_from_json(std::string_view text);

// The JSON forms, for records that nest these values.
void json_write(JsonWriter& w, const DevelopmentalStage& v);
void json_write(JsonWriter& w, const StageCapabilities& v);
void json_write(JsonWriter& w, const ReasoningDepth& v);
void json_write(JsonWriter& w, const LanguageLevel& v);
void json_write(JsonWriter& w, const LearningParameters& v);
void json_write(JsonWriter& w, const DevelopmentalStages& v);
Status json_read(const JsonValue& v, const JsonPath& p, DevelopmentalStage& out);
Status json_read(const JsonValue& v, const JsonPath& p, StageCapabilities& out);
Status json_read(const JsonValue& v, const JsonPath& p, ReasoningDepth& out);
Status json_read(const JsonValue& v, const JsonPath& p, LanguageLevel& out);
Status json_read(const JsonValue& v, const JsonPath& p, LearningParameters& out);
Status json_read(const JsonValue& v, const JsonPath& p, DevelopmentalStages& out);

}  // namespace brain_core
