// The persona's six process-wide records and how they are saved and loaded.
//
// The persona controller keeps working copies of its records and copies them
// here; the state database writes the six records as the JSON columns of one
// `brain_state` row and reads the newest row back into them. Each record is
// built by its own initialiser the first time it is locked (exactly once, even
// when several threads arrive together), sits behind its own mutex, and then
// lives until the process ends:
//
//   record               initial value                              column
//   emotional_state      emotional_state_default (now)              emotional_state
//   emotional_history    emotional_history_new(100)                 emotional_history
//   relationships        relationship_tracker_new                   relationships
//   curiosity            curiosity_engine_new                       curiosity
//   self_model           self_model_new without a name (born now)   self_model
//   developmental_stages the Infant row with 0 days                 developmental_stage
//
// No caller holds two of these locks at once, so there is no order among
// them; the locks are not re-entrant. Deep copies are made before a lock is
// taken; a replaced value is released while the lock is held.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "persona/curiosity.hpp"
#include "persona/developmental_stages.hpp"
#include "persona/emotional_state.hpp"
#include "persona/relationships.hpp"
#include "persona/self_model.hpp"

namespace brain_core {

// One record: a value built on first use, behind its own mutex.
template <class T>
class PersonaRecord {
 public:
  // Exclusive access to the value until destroyed.
  class Locked {
   public:
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    friend class PersonaRecord;
    Locked(std::unique_lock<std::mutex> lock, T* value) : lock_(std::move(lock)), value_(value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  explicit PersonaRecord(std::function<T()> init) : init_(std::move(init)) {}
  PersonaRecord(const PersonaRecord&) = delete;
  PersonaRecord& operator=(const PersonaRecord&) = delete;

  // Blocks until the caller has the value to itself, building it first on the
  // first use. The same thread must not lock a record it already holds.
  Locked lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    // Built under the mutex: a second first user waits here and then sees the built value.
    if (!value_.has_value()) value_.emplace(init_());
    return Locked(std::move(guard), &*value_);
  }

  // Whether the first lock has happened; builds nothing.
  bool built() {
    std::lock_guard<std::mutex> guard(mutex_);
    return value_.has_value();
  }

 private:
  std::function<T()> init_;
  std::mutex mutex_;
  std::optional<T> value_;
};

// The six records. The initial values read `clock` when they are built.
class PersonaRecords {
 public:
  explicit PersonaRecords(std::shared_ptr<const Clock> clock);
  PersonaRecords(const PersonaRecords&) = delete;
  PersonaRecords& operator=(const PersonaRecords&) = delete;

  PersonaRecord<EmotionalState> emotional_state;
  PersonaRecord<EmotionalHistory> emotional_history;
  PersonaRecord<RelationshipTracker> relationships;
  PersonaRecord<CuriosityEngine> curiosity;
  PersonaRecord<SelfModel> self_model;
  PersonaRecord<DevelopmentalStages> developmental_stages;

 private:
  std::shared_ptr<const Clock> clock_;
};

// The process-wide records, on the system clock; built on first use.
PersonaRecords& persona_records();

// The window of the emotional history a record starts with.
inline constexpr uint64_t kPersonaHistoryWindow = 100;

// The JSON columns of one `brain_state` row, in the order they are written and read.
struct PersonaRecordTexts {
  std::string emotional_state;
  std::string emotional_history;
  std::string relationships;
  std::string curiosity;
  std::string self_model;
  std::string developmental_stage;
  bool operator==(const PersonaRecordTexts&) const = default;
};

// Replaces five records (not the emotional history) with copies of the
// controller's working records, one at a time in this order.
void persona_records_sync(PersonaRecords& records, const EmotionalState& emotional_state,
                          const RelationshipTracker& relationships, const CuriosityEngine& curiosity,
                          const SelfModel& self_model, const DevelopmentalStages& developmental_stages);

// Writes each record's JSON text, locking one record at a time in column order.
PersonaRecordTexts persona_records_to_json(PersonaRecords& records);

// Reads each column with its record's reader; a column that reads replaces
// its record, one that does not leaves it as it was. Returns the reader's
// error for each column that did not read, in column order.
std::vector<std::string> persona_records_from_json(PersonaRecords& records, const PersonaRecordTexts& texts);

}  // namespace brain_core
