/*
 * Moves values between the six shared records and their JSON texts. A store copies or parses its
 * value first and only then locks the record to move it in, while a save serialises each record
 * under that record's own lock. Since one record is locked and released before the next, a sync,
 * save or load is not one atomic step: another thread can change a later record meanwhile.
 */
#include "persona/persona_records.hpp"

namespace brain_core {

// clock_ is declared after the records and so is still unset while they are constructed. The
// lambdas only keep `this` and read clock_ at a record's first lock; calling one during
// construction would dereference an empty pointer.
PersonaRecords::PersonaRecords(std::shared_ptr<const Clock> clock)
    : emotional_state([this] { return emotional_state_default(*clock_); }),
      emotional_history([] { return emotional_history_new(kPersonaHistoryWindow); }),
      relationships([] { return relationship_tracker_new(); }),
      curiosity([] { return curiosity_engine_new(); }),
      self_model([this] { return self_model_new(std::nullopt, *clock_); }),
      developmental_stages([] { return developmental_stages_initial(); }),
      clock_(std::move(clock)) {}

PersonaRecords& persona_records() {
  // Never destroyed: the records live until the process ends, and a thread
  // still using them at exit must not meet a destroyed mutex.
  static PersonaRecords* const records = new PersonaRecords(system_clock());
  return *records;
}

namespace {

// Stores a copy made before the lock is taken.
template <class T>
void replace_with_copy(PersonaRecord<T>& record, const T& value) {
  T copy = value;
  // On a record never used before, lock() first builds the initial value, which is then
  // overwritten.
  auto locked = record.lock();
  *locked = std::move(copy);
}

template <class T>
std::string write_locked(PersonaRecord<T>& record) {
  auto locked = record.lock();
  // The text is complete before `locked` releases the mutex, so it never mixes two states of one
  // record.
  return json_write_text(*locked);
}

// Reads `text` outside the lock; stores the value only when it read.
template <class T, class Reader>
void load_column(PersonaRecord<T>& record, const std::string& text, Reader reader,
                 std::vector<std::string>& failures) {
  Result<T> value = reader(text);
  if (!value.ok()) {
    failures.push_back(std::move(value).error());
    // Returning before lock() also leaves a record that was not yet built unbuilt.
    return;
  }
  auto locked = record.lock();
  *locked = std::move(value).value();
}

}  // namespace

void persona_records_sync(PersonaRecords& records, const EmotionalState& emotional_state,
                          const RelationshipTracker& relationships, const CuriosityEngine& curiosity,
                          const SelfModel& self_model, const DevelopmentalStages& developmental_stages) {
  replace_with_copy(records.emotional_state, emotional_state);
  replace_with_copy(records.relationships, relationships);
  replace_with_copy(records.curiosity, curiosity);
  replace_with_copy(records.self_model, self_model);
  replace_with_copy(records.developmental_stages, developmental_stages);
}

PersonaRecordTexts persona_records_to_json(PersonaRecords& records) {
  PersonaRecordTexts texts;
  texts.emotional_state = write_locked(records.emotional_state);
  texts.emotional_history = write_locked(records.emotional_history);
  texts.relationships = write_locked(records.relationships);
  texts.curiosity = write_locked(records.curiosity);
  texts.self_model = write_locked(records.self_model);
  texts.developmental_stage = write_locked(records.developmental_stages);
  return texts;
}

// A failed column does not stop the later ones, so the records may end up part loaded, part old;
// an empty result means that all six were read.
std::vector<std::string> persona_records_from_json(PersonaRecords& records, const PersonaRecordTexts& texts) {
  std::vector<std::string> failures;
  load_column(records.emotional_state, texts.emotional_state, emotional_state_from_json, failures);
  load_column(records.emotional_history, texts.emotional_history, emotional_history_from_json, failures);
  load_column(records.relationships, texts.relationships, relationship_tracker_from_json, failures);
  load_column(records.curiosity, texts.curiosity, curiosity_engine_from_json, failures);
  load_column(records.self_model, texts.self_model, self_model_from_json, failures);
  load_column(records.developmental_stages, texts.developmental_stage, developmental_stages_from_json, failures);
  return failures;
}

}  // namespace brain_core
