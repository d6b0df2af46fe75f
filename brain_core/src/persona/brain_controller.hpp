// The persona controller (`BrainController`): the service's one simulated
// mind. It turns chat messages into changes of its inner records (mood,
// relationships, curiosity, self model, developmental stage), answers with a
// reply worded by its stage, ages by whole days through the stages Infant,
// Toddler, Child, Adolescent and Adult, and copies its records into the
// process-wide persona records, which the state database saves as one row.
//
// Two modes, fixed when the controller is built:
//  - full mode: each message is scored by the emotion engine, and the state
//    is saved after every message;
//  - simple mode: no database, no emotion engine, mood from keywords only,
//    nothing saved.
//
// No operation reports an error: configuration, database and parse failures
// are dropped and the persona carries on with what it has.
//
// A controller has no lock of its own. It lives behind `SharedBrain`, one
// read/write lock: processing a message and ageing take the exclusive side,
// replies and saves the shared side; a waiting writer goes before new
// readers. Every exclusive hold publishes a new `PersonaView` as it ends, so
// status readers take the view and never wait for the lock. The lock blocks,
// so it is taken only off the I/O threads (the service takes the exclusive
// side on its one persona writer thread). It is the outermost lock of the
// persona: while it is held the controller takes the persona records'
// mutexes and the state database slot, one at a time, and nothing takes the
// persona lock while holding another lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/rw_mutex.hpp"
#include "database/state_db.hpp"
#include "emotion_engine/engine.hpp"
#include "persona/curiosity.hpp"
#include "persona/developmental_stages.hpp"
#include "persona/emotional_state.hpp"
#include "persona/persona_records.hpp"
#include "persona/relationships.hpp"
#include "persona/self_model.hpp"

namespace brain_core {

// The name start-up gives the persona.
inline constexpr std::string_view kPersonaName = "Velmorinth";

// The log target of the persona's warnings.
inline constexpr const char* kPersonaLogTarget = "brain_core::brain_controller";

// What a controller uses beyond its own records. Tests replace each part.
struct PersonaServices {
  std::shared_ptr<const Clock> clock;
  // The slot through which the state is saved and restored.
  BrainStateDb* state_db = nullptr;
  // The records the controller copies itself into.
  PersonaRecords* records = nullptr;
  // The engine that scores one full-mode message.
  std::function<std::shared_ptr<const EmotionEngine>()> emotion_engine;

  // The system clock, the process-wide slot and records, and the
  // process-wide emotion engine cache (emotion_engine/engine_cache.hpp).
  static PersonaServices process();
};

struct BrainController {
  EmotionalState emotional_state;
  CuriosityEngine curiosity;
  SelfModel self_model;
  RelationshipTracker relationships;
  DevelopmentalStages developmental_stages;
  uint32_t age_in_days = 0;
  uint32_t messages_processed = 0;  // reported as memories processed
  bool simple_mode = false;         // set when built, never changed
  PersonaServices services;
};

// Loads the configuration (the normalised defaults when that fails) and
// builds the persona in the configured mode. Used by start-up.
BrainController brain_controller_from_config(std::string name);

// Builds the persona in the given mode from the process's configuration.
BrainController brain_controller_new(std::string name, bool simple);

// The layer below: builds the persona from the given configuration and
// services. Outside simple mode it opens the state database (db_path,
// pool_size; this replaces the slot's pool) and, when `load_state` is set,
// restores each record from the newest saved row whose column reads; the age
// catches up through the restored birth date at the first stage update.
// Then it copies its records into the process-wide records.
BrainController brain_controller_with(std::string name, bool simple, const BrainConfig& config,
                                      PersonaServices services);

// Takes in one chat message from a person. Needs exclusive access.
void brain_process_message(BrainController& brain, std::string_view text, const std::string& person_id,
                           const std::string& person_name);

// The persona's reply to a message, worded by its stage (full mode) or an
// echo with its mood and counts (simple mode). Reads the controller only.
std::string brain_reply(const BrainController& brain, std::string_view text);

// Adds one day (saturating) and updates the stage. Needs exclusive access.
void brain_age_one_day(BrainController& brain);

// Ages by `days` days: the same age, stage and timeline events as calling
// brain_age_one_day `days` times, in time bounded by the stage thresholds
// crossed rather than by `days`. Needs exclusive access.
void brain_age_days(BrainController& brain, uint32_t days);

// The mood a full-mode message leaves: "happy" above a valence of 0.4, "sad"
// below -0.4, "neutral" otherwise (NaN included).
std::string_view brain_mood_for_valence(float valence);

// Catches the age up with the birth date, writes the stage-table row for the
// age and records a "stage_transition" event when the stage changed.
void brain_update_stage(BrainController& brain);

// Copies five records into the process-wide records (the emotional history
// is left alone), one record lock at a time.
void brain_sync_globals(const BrainController& brain);

// Outside simple mode: syncs the process-wide records and saves them as a
// new state row; a failure is dropped. Shared access is enough.
void brain_save_state(const BrainController& brain);

// What status readers show of the persona, copied at the end of every change.
struct PersonaView {
  std::string name;            // the self model's name
  uint32_t age_days = 0;
  uint32_t messages_processed = 0;
  std::string stage;           // developmental_stage_text
  std::string mood;
  std::string dominant_emotion;
  float valence = 0.0f;
  float arousal = 0.0f;
};

PersonaView persona_view_of(const BrainController& brain);

// The persona behind its read/write lock, shared by handle between the
// service state and the mind service.
class SharedBrain {
 public:
  explicit SharedBrain(BrainController controller)
      : controller_(std::move(controller)),
        view_(std::make_shared<const PersonaView>(persona_view_of(controller_))) {}
  SharedBrain(const SharedBrain&) = delete;
  SharedBrain& operator=(const SharedBrain&) = delete;

  // Runs f(const BrainController&) under the shared side and returns its result.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock<WriterFirstSharedMutex> hold(mutex_);
    return std::forward<F>(f)(std::as_const(controller_));
  }

  // Runs f(BrainController&) under the exclusive side, publishes the new
  // view before the side is released, and returns f's result.
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock<WriterFirstSharedMutex> hold(mutex_);
    struct Publish {
      SharedBrain& self;
      ~Publish() { self.view_.store(std::make_shared<const PersonaView>(persona_view_of(self.controller_))); }
    } publish{*this};
    return std::forward<F>(f)(controller_);
  }

  // The view published by the last change; never waits for the lock.
  std::shared_ptr<const PersonaView> view() const { return view_.load(); }

 private:
  // A waiting message or ageing goes before new status reads.
  mutable WriterFirstSharedMutex mutex_;
  BrainController controller_;
  std::atomic<std::shared_ptr<const PersonaView>> view_;
};

using BrainHandle = std::shared_ptr<SharedBrain>;

inline BrainHandle make_brain_handle(BrainController controller) {
  return std::make_shared<SharedBrain>(std::move(controller));
}

// One chat experience as the persona endpoint runs it: the message and the
// reply under one exclusive hold, then the save under a shared hold.
// Returns the reply.
std::string brain_experience(SharedBrain& brain, std::string_view content, const std::string& person_id,
                             const std::string& person_name);

// Ageing as the persona endpoint runs it: brain_age_days and the save under
// one exclusive hold.
void brain_age(SharedBrain& brain, uint32_t days);

}  // namespace brain_core
