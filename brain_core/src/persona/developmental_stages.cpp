/*
 * Maps an age in days to a stage and its abilities through one constant table, and converts these
 * values to and from JSON. An age is first turned into a row index, which doubles as the
 * `StageVariant` value, and the row is then copied into a `DevelopmentalStages`. The JSON part has
 * a writer and a reader for each record, and the bundle is composed from those of its parts.
 * Reading does not consult the table, so stored values come back as they were saved. There is no
 * shared mutable state and no required call order.
 */
#include "persona/developmental_stages.hpp"

#include <array>

namespace brain_core {

namespace {

// Indexed by the `StageVariant` value and used for both writing and reading JSON, so renaming an
// entry makes stages saved under the old name unreadable.
constexpr std::array<const char*, 5> kStageNames = {"Infant", "Toddler", "Child", "Adolescent", "Adult"};

// One row of the stage table: the first day of the stage and what it sets.
struct StageRow {
  // Rows must ascend by this day and the first must be 0, since the lookup walks down until the
  // age fits.
  uint32_t from_day;
  // The table fills this and the following members by position. Reordering the flags within one of
  // these records would still compile but silently change what each stage can do.
  StageCapabilities capabilities;
  LearningParameters learning;
  LanguageLevel language;
  ReasoningDepth reasoning;
};

// Capabilities: language, causal reasoning, abstract thought, empathy, creation, teaching.
// Learning: rate, curiosity, consolidation period (s), promotion threshold.
// Language: sentence length, vocabulary, metaphors, debate.
// Reasoning: if-then, causal chains, deduction, probabilistic.
constexpr std::array<StageRow, 5> kStageTable = {{
    {0, {false, false, false, false, false, false}, {0.9f, 0.9f, 30, 0.7f}, {1, 10, false, false},
     {false, false, false, false}},
    {8, {true, false, false, true, false, false}, {0.8f, 0.8f, 60, 0.6f}, {5, 100, false, false},
     {true, false, false, false}},
    {31, {true, true, false, true, true, false}, {0.7f, 0.7f, 120, 0.5f}, {15, 1000, true, false},
     {true, true, false, false}},
    {91, {true, true, true, true, true, true}, {0.6f, 0.8f, 300, 0.4f}, {30, 5000, true, true},
     {true, true, true, false}},
    {366, {true, true, true, true, true, true}, {0.5f, 0.7f, 600, 0.3f}, {50, 20000, true, true},
     {true, true, true, true}},
}};

}  // namespace

const char* developmental_stage_name(StageVariant variant) {
  const auto i = static_cast<size_t>(variant);
  // The bound matters because an enum with a fixed underlying type can hold values beyond the five
  // named ones. "Unknown" is not a name the JSON reader accepts.
  return i < kStageNames.size() ? kStageNames[i] : "Unknown";
}

std::string developmental_stage_text(const DevelopmentalStage& stage) {
  return std::string(developmental_stage_name(stage.variant)) + " { days: " + std::to_string(stage.days) + " }";
}

StageVariant developmental_stage_for_age(uint32_t age_days) {
  // Starts at the oldest stage and steps down. For 45 days, rows 4 (366) and 3 (91) start too
  // late, and row 2 (31) fits, giving Child; at 366 days the loop does not step at all.
  size_t i = kStageTable.size() - 1;
  while (age_days < kStageTable[i].from_day) --i;  // row 0 starts at day 0, so this stops
  // Valid only while the rows stand in the same order as the enum.
  return static_cast<StageVariant>(i);
}

// For 12 days this picks row 1: Toddler, with sentences up to 5, a vocabulary of 100 and a
// learning rate of 0.8.
DevelopmentalStages developmental_stages_for_age(uint32_t age_days) {
  const StageVariant variant = developmental_stage_for_age(age_days);
  const StageRow& row = kStageTable[static_cast<size_t>(variant)];
  DevelopmentalStages out;
  // Keeps the actual age and not the row's first day, so 12 stays 12 although Toddler begins at 8.
  out.current_stage = {variant, age_days};
  out.capabilities = row.capabilities;
  out.learning_parameters = row.learning;
  out.language_level = row.language;
  out.reasoning_depth = row.reasoning;
  return out;
}

// Goes through the same lookup as any other age, so a change to row 0 also changes how a persona
// starts.
DevelopmentalStages developmental_stages_initial() { return developmental_stages_for_age(0); }

// ---------------------------------------------------------------------------
// JSON

void json_write(JsonWriter& w, const DevelopmentalStage& v) {
  w.begin_object();
  // The stage name is itself the key, so two objects are opened and both must be closed in turn.
  w.key(developmental_stage_name(v.variant));
  w.begin_object();
  w.field("days", v.days);
  w.end_object();
  w.end_object();
}

// The member names here and in the matching reader below are separate literals. A name changed in
// one place only would make the reader miss a required member in freshly written text.
void json_write(JsonWriter& w, const StageCapabilities& v) {
  w.begin_object();
  w.field("can_use_language", v.can_use_language);
  w.field("can_reason_causally", v.can_reason_causally);
  w.field("can_abstract_think", v.can_abstract_think);
  w.field("can_empathize", v.can_empathize);
  w.field("can_create", v.can_create);
  w.field("can_teach", v.can_teach);
  w.end_object();
}

void json_write(JsonWriter& w, const ReasoningDepth& v) {
  w.begin_object();
  w.field("can_do_if_then", v.can_do_if_then);
  w.field("can_do_causal_chains", v.can_do_causal_chains);
  w.field("can_do_logical_deduction", v.can_do_logical_deduction);
  w.field("can_do_probabilistic_reasoning", v.can_do_probabilistic_reasoning);
  w.end_object();
}

void json_write(JsonWriter& w, const LanguageLevel& v) {
  w.begin_object();
  w.field("max_sentence_length", v.max_sentence_length);
  w.field("vocabulary_size", v.vocabulary_size);
  w.field("can_use_metaphors", v.can_use_metaphors);
  w.field("can_debate", v.can_debate);
  w.end_object();
}

void json_write(JsonWriter& w, const LearningParameters& v) {
  w.begin_object();
  w.field("learning_rate", v.learning_rate);
  w.field("curiosity_level", v.curiosity_level);
  w.field("consolidation_frequency_secs", v.consolidation_frequency_secs);
  w.field("memory_promotion_threshold", v.memory_promotion_threshold);
  w.end_object();
}

void json_write(JsonWriter& w, const DevelopmentalStages& v) {
  w.begin_object();
  // The stage and the four records after it are nested objects, written by the overloads above.
  w.field("current_stage", v.current_stage);
  w.field("capabilities", v.capabilities);
  w.field("learning_parameters", v.learning_parameters);
  w.field("language_level", v.language_level);
  w.field("reasoning_depth", v.reasoning_depth);
  w.end_object();
}

Status json_read(const JsonValue& v, const JsonPath& p, DevelopmentalStage& out) {
  // Has to come first, since the lines below rely on the value having members.
  if (!v.is_object()) return json_type_error(v, p, "an object naming a stage");
  // Also guards the `front()` call below, which is undefined on an empty list: `{}` is reported as
  // "found 0 keys".
  if (v.members.size() != 1) {
    return p.error("expected exactly one stage name, found " + std::to_string(v.members.size()) + " keys");
  }
  const JsonMember& m = v.members.front();
  // One past the last index stands for "no match" until the loop finds a name.
  size_t index = kStageNames.size();
  for (size_t i = 0; i < kStageNames.size(); ++i) {
    // The comparison is exact, so "toddler" is refused.
    if (m.name == kStageNames[i]) index = i;
  }
  if (index == kStageNames.size()) {
    return p.error("unknown stage `" + m.name + "`, expected Infant, Toddler, Child, Adolescent or Adult");
  }
  uint32_t days = 0;
  // The days are read into a local first, so a bad day count leaves `out` as it was. The child
  // path puts the stage name into the location of an error.
  if (auto st = json_read_record(m.value, p.child(m.name), {json_field("days", days)}); !st) return st;
  // Name and days are not compared with each other: {"Infant":{"days":500}} is read as Infant with
  // 500 days.
  out = {static_cast<StageVariant>(index), days};
  return ok_status();
}

// Each `json_field` ties a key to the member that receives its value, and the error, if there is
// one, goes straight back to the caller.
Status json_read(const JsonValue& v, const JsonPath& p, StageCapabilities& out) {
  return json_read_record(v, p,
                          {json_field("can_use_language", out.can_use_language),
                           json_field("can_reason_causally", out.can_reason_causally),
                           json_field("can_abstract_think", out.can_abstract_think),
                           json_field("can_empathize", out.can_empathize), json_field("can_create", out.can_create),
                           json_field("can_teach", out.can_teach)});
}

Status json_read(const JsonValue& v, const JsonPath& p, ReasoningDepth& out) {
  return json_read_record(v, p,
                          {json_field("can_do_if_then", out.can_do_if_then),
                           json_field("can_do_causal_chains", out.can_do_causal_chains),
                           json_field("can_do_logical_deduction", out.can_do_logical_deduction),
                           json_field("can_do_probabilistic_reasoning", out.can_do_probabilistic_reasoning)});
}

Status json_read(const JsonValue& v, const JsonPath& p, LanguageLevel& out) {
  return json_read_record(v, p,
                          {json_field("max_sentence_length", out.max_sentence_length),
                           json_field("vocabulary_size", out.vocabulary_size),
                           json_field("can_use_metaphors", out.can_use_metaphors),
                           json_field("can_debate", out.can_debate)});
}

Status json_read(const JsonValue& v, const JsonPath& p, LearningParameters& out) {
  return json_read_record(v, p,
                          {json_field("learning_rate", out.learning_rate),
                           json_field("curiosity_level", out.curiosity_level),
                           json_field("consolidation_frequency_secs", out.consolidation_frequency_secs),
                           json_field("memory_promotion_threshold", out.memory_promotion_threshold)});
}

// Abilities are taken from the text and not derived from the stage, so editing the table does not
// alter bundles that were saved earlier.
Status json_read(const JsonValue& v, const JsonPath& p, DevelopmentalStages& out) {
  return json_read_record(v, p,
                          {json_field("current_stage", out.current_stage), json_field("capabilities", out.capabilities),
                           json_field("learning_parameters", out.learning_parameters),
                           json_field("language_level", out.language_level),
                           json_field("reasoning_depth", out.reasoning_depth)});
}

std::string developmental_stage_to_json(const DevelopmentalStage& stage) { return json_write_text(stage); }

// Expects the one-key stage form. The text of a whole bundle has five keys and fails here; it
// belongs to `developmental_stages_from_json`.
Result<DevelopmentalStage> developmental_stage_from_json(std::string_view text) {
  return json_read_text<DevelopmentalStage>(text, "developmental_stage");
}

std::string developmental_stages_to_json(const DevelopmentalStages& stages) { return json_write_text(stages); }

Result<DevelopmentalStages> developmental_stages_from_json(std::string_view text) {
  return json_read_text<DevelopmentalStages>(text, "developmental_stages");
}

}  // namespace brain_core
