/*
 * Builds the starting mood and an empty history, and converts both to and from JSON. The history's
 * writer and reader rest on those of its two entry types, while the text functions at the end wrap
 * the record forms. No value is range-checked here: valence, arousal and the rest pass through as
 * given.
 */
#include "persona/emotional_state.hpp"

#include <algorithm>

namespace brain_core {

namespace {
// Room reserved up front is capped: the window is a hint, never a bound, and a
// huge window must not turn into a huge allocation.
constexpr uint64_t kMaxReserved = 1024;
// Only a starting capacity; the list can grow past it.
constexpr size_t kStateHistoryReserve = 100;
}  // namespace

EmotionalState emotional_state_default(const Clock& clock) {
  // Filled by position in the order of the struct's members. Several neighbours are floats, so a
  // swap there would compile unnoticed.
  return EmotionalState{"curious", 0.3f, 0.7f, "curiosity", 0.5f, 0.8f, clock.now_secs(), 0.7f};
}

EmotionalHistory emotional_history_new(uint64_t window) {
  EmotionalHistory history;
  // The cap is applied before the cast, so a 64-bit window cannot be cut off where `size_t` is
  // narrower. A window of 50 reserves 50 entries, one of 5000 reserves 1024.
  history.recent_memories.reserve(static_cast<size_t>(std::min(window, kMaxReserved)));
  // Stores the window as asked for, without the cap.
  history.running_average_window = window;
  history.state_history.reserve(kStateHistoryReserve);
  return history;
}

void json_write(JsonWriter& w, const EmotionalState& v) {
  w.begin_object();
  w.field("mood", v.mood);
  w.field("valence", v.valence);
  w.field("arousal", v.arousal);
  w.field("dominant_emotion", v.dominant_emotion);
  w.field("confidence", v.confidence);
  w.field("curiosity", v.curiosity);
  w.field("last_updated", v.last_updated);
  w.field("emotional_momentum", v.emotional_momentum);
  w.end_object();
}

void json_write(JsonWriter& w, const EmotionalMemory& v) {
  w.begin_object();
  w.field("valence", v.valence);
  w.field("arousal", v.arousal);
  w.field("timestamp", v.timestamp);
  w.field("emotional_impact", v.emotional_impact);
  w.end_object();
}

// A snapshot lacks the state's confidence, curiosity and momentum, so a full `EmotionalState`
// cannot be rebuilt from it.
void json_write(JsonWriter& w, const EmotionalStateSnapshot& v) {
  w.begin_object();
  w.field("timestamp", v.timestamp);
  w.field("mood", v.mood);
  w.field("valence", v.valence);
  w.field("arousal", v.arousal);
  w.field("dominant_emotion", v.dominant_emotion);
  w.end_object();
}

// The reserved room is not part of the JSON, only the window number and the entries are.
void json_write(JsonWriter& w, const EmotionalHistory& v) {
  w.begin_object();
  w.field("recent_memories", v.recent_memories);
  w.field("running_average_window", v.running_average_window);
  w.field("state_history", v.state_history);
  w.end_object();
}

// Keys must match those in the writer above, as each one is required.
Status json_read(const JsonValue& v, const JsonPath& p, EmotionalState& out) {
  return json_read_record(v, p,
                          {json_field("mood", out.mood), json_field("valence", out.valence),
                           json_field("arousal", out.arousal), json_field("dominant_emotion", out.dominant_emotion),
                           json_field("confidence", out.confidence), json_field("curiosity", out.curiosity),
                           json_field("last_updated", out.last_updated),
                           json_field("emotional_momentum", out.emotional_momentum)});
}

Status json_read(const JsonValue& v, const JsonPath& p, EmotionalMemory& out) {
  return json_read_record(v, p,
                          {json_field("valence", out.valence), json_field("arousal", out.arousal),
                           json_field("timestamp", out.timestamp),
                           json_field("emotional_impact", out.emotional_impact)});
}

Status json_read(const JsonValue& v, const JsonPath& p, EmotionalStateSnapshot& out) {
  return json_read_record(v, p,
                          {json_field("timestamp", out.timestamp), json_field("mood", out.mood),
                           json_field("valence", out.valence), json_field("arousal", out.arousal),
                           json_field("dominant_emotion", out.dominant_emotion)});
}

// Restores the window as a plain number and does not reserve room for it, unlike
// `emotional_history_new`. Equality ignores capacity, so this makes no difference when histories
// are compared.
Status json_read(const JsonValue& v, const JsonPath& p, EmotionalHistory& out) {
  return json_read_record(v, p,
                          {json_field("recent_memories", out.recent_memories),
                           json_field("running_average_window", out.running_average_window),
                           json_field("state_history", out.state_history)});
}

std::string emotional_state_to_json(const EmotionalState& state) { return json_write_text(state); }

// `last_updated` comes from the text, so loading a mood does not refresh its time.
Result<EmotionalState> emotional_state_from_json(std::string_view text) {
  return json_read_text<EmotionalState>(text, "emotional_state");
}

std::string emotional_history_to_json(const EmotionalHistory& history) { return json_write_text(history); }

Result<EmotionalHistory> emotional_history_from_json(std::string_view text) {
  return json_read_text<EmotionalHistory>(text, "emotional_history");
}

}  // namespace brain_core
