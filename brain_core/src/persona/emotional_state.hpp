// The persona's mood and its emotional history.
//
// `EmotionalState` is the present mood: a word, valence, arousal, the
// dominant emotion's label, confidence, curiosity, when it was last updated
// (Unix seconds) and momentum. `EmotionalHistory` holds past emotional
// moments and past states; no operation adds to it or trims it, it is saved
// and read back as it is. Both are plain values.
//
// JSON: compact objects with the fields in declaration order, entries of the
// two history lists as objects with their fields in declaration order. The
// reader follows the strict record rules of core/text/json_text.hpp: every key
// required, no null, repeated keys refused, unknown keys skipped, the array
// form of any record accepted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/text/json_text.hpp"

namespace brain_core {

struct EmotionalState {
  std::string mood;
  float valence = 0;  // -1 unpleasant .. 1 pleasant
  float arousal = 0;  // 0 calm .. 1 excited
  std::string dominant_emotion;
  float confidence = 0;
  float curiosity = 0;
  int64_t last_updated = 0;  // Unix seconds
  float emotional_momentum = 0;
  bool operator==(const EmotionalState&) const = default;
};

struct EmotionalMemory {
  float valence = 0;
  float arousal = 0;
  int64_t timestamp = 0;
  float emotional_impact = 0;
  bool operator==(const EmotionalMemory&) const = default;
};

struct EmotionalStateSnapshot {
  int64_t timestamp = 0;
  std::string mood;
  float valence = 0;
  float arousal = 0;
  std::string dominant_emotion;
  bool operator==(const EmotionalStateSnapshot&) const = default;
};

struct EmotionalHistory {
  std::vector<EmotionalMemory> recent_memories;
  uint64_t running_average_window = 0;  // sizes the storage of an empty history, nothing more
  std::vector<EmotionalStateSnapshot> state_history;
  bool operator==(const EmotionalHistory&) const = default;
};

// The mood every persona starts with: "curious", valence 0.3, arousal 0.7,
// "curiosity", confidence 0.5, curiosity 0.8, updated now, momentum 0.7.
EmotionalState emotional_state_default(const Clock& clock);

// An empty history sized for `window` recent memories.
EmotionalHistory emotional_history_new(uint64_t window);

std::string emotional_state_to_json(const EmotionalState& state);
Result<EmotionalState> emotional_state_from_json(std::string_view text);
std::string emotional_history_to_json(const EmotionalHistory& history);
Result<EmotionalHistory> emotional_history_from_json(std::string_view text);

void json_write(JsonWriter& w, const EmotionalState& v);
void json_write(JsonWriter& w, const EmotionalMemory& v);
void json_write(JsonWriter& w, const EmotionalStateSnapshot& v);
void json_write(JsonWriter& w, const EmotionalHistory& v);
Status json_read(const JsonValue& v, const JsonPath& p, EmotionalState& out);
Status json_read(const JsonValue& v, const JsonPath& p, EmotionalMemory& out);
Status json_read(const JsonValue& v, const JsonPath& p, EmotionalStateSnapshot& out);
Status json_read(const JsonValue& v, const JsonPath& p, EmotionalHistory& out);

}  // namespace brain_core
