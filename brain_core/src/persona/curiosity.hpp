// The persona's curiosity: what it does not know and what it asks.
//
// `process_text` breaks a message into words (split at Unicode white space,
// each word reduced to its letters, digits and apostrophes and lower-cased;
// words shorter than three UTF-8 bytes and stop words dropped), forms concepts
// from adjacent word pairs (or the single word), records each concept the
// persona has no confidence in as a knowledge gap (at most 100) and asks one
// question per new gap, keeping the newest 500 distinct questions.
//
// JSON: a compact object with the nine stored members in declaration order
// (the stop words are not stored); the gap set is written as an array and the
// confidence map as an object, both in key order. The reader follows the
// strict record rules of core/text/json_text.hpp and refills the stop words with
// the defaults.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/result.hpp"
#include "core/text/json_text.hpp"

namespace brain_core {

struct CuriosityEngine {
  float curiosity_level = 0.8f;
  std::unordered_set<std::string> knowledge_gaps;
  std::vector<std::string> recently_learned;
  float learning_satisfaction = 0.5f;
  std::vector<std::string> question_history;  // oldest first
  std::vector<std::string> exploration_topics;
  std::unordered_map<std::string, float> concept_confidence;
  float learning_rate = 0.3f;
  float novelty_threshold = 0.5f;
  std::unordered_set<std::string> stop_words;  // always the defaults; not stored
  bool operator==(const CuriosityEngine&) const = default;
};

// Gaps stop growing at this many entries; the question history keeps the newest this-many.
inline constexpr size_t kMaxKnowledgeGaps = 100;
inline constexpr size_t kMaxQuestionHistory = 500;
// A concept with a confidence below this is a gap.
inline constexpr float kGapConfidence = 0.3f;

// The 123 default stop words.
std::unordered_set<std::string> default_stop_words();

// Level 0.8, satisfaction 0.5, learning rate 0.3, novelty threshold 0.5,
// empty collections, the default stop words.
CuriosityEngine curiosity_engine_new();

// Keeps ASCII letters and digits, the apostrophe and non-ASCII alphabetic or
// numeric characters, lower-cased; nothing when no character is left.
std::optional<std::string> curiosity_normalize_word(std::string_view word);

// "How does <phrase> work?", "Why is <phrase> important?" or "What is <phrase>?",
// where the phrase is the topic with "_" read as a blank.
std::string generate_question(std::string_view topic);

// Records the gaps and questions of one message. Bytes that are not UTF-8
// count as U+FFFD.
void process_text(CuriosityEngine& engine, std::string_view text);

std::string curiosity_engine_to_json(const CuriosityEngine& engine);
Result<CuriosityEngine> curiosity_engine_from_json(std::string_view text);

void json_write(JsonWriter& w, const CuriosityEngine& v);
Status json_read(const JsonValue& v, const JsonPath& p, CuriosityEngine& out);

}  // namespace brain_core
