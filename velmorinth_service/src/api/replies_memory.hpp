// The reply records of the memory endpoints and the memory event, with the
// small helpers the memory handlers use while building replies.
//
// Each record is declared once (api/replies_record.hpp) and written in either
// form: `reply_json(record)` gives the direct form, `reply_json(record,
// JsonForm::kValue)` the generic value's text. Ids are UUIDs, written as
// hyphenated lower-case text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/replies_record.hpp"
#include "core/memory_id.hpp"

namespace brain_core {
struct JsonValue;
}

namespace velmorinth_service::api {

using brain_core::MemoryId;

// Reply of a single memory store (201). Its id is written twice, as "id" and
// as "memory_id".
struct StoreMemoryResponse {
  MemoryId id;
  uint8_t layer = 0;
  std::string primary_emotion;
  float valence = 0.0F;
  float arousal = 0.0F;
  float importance = 0.0F;
};

// One memory as a read returns it; its id is written as "id" and "memory_id".
struct MemoryView {
  MemoryId id;
  uint32_t version = 1;
  std::optional<MemoryId> previous_version_id;  // null when none
  std::string content_text;
  std::string content;
  float score = 0.0F;
  float relevance_score = 0.0F;
  std::string primary_emotion;
  float importance = 0.0F;
  float salience = 0.0F;
  float valence = 0.0F;
  float arousal = 0.0F;
  float doubt_score = 0.0F;
  bool low_confidence = false;
  std::optional<std::string> category;  // null when none
  int64_t created_at = 0;
  std::vector<std::string> tags;
  std::vector<uint8_t> sources;  // tier codes
};

// The scoring of one candidate memory.
struct ExplainEntry {
  MemoryId memory_id;
  std::string content;
  float semantic_similarity = 0.0F;
  float importance = 0.0F;
  float emotion_relevance = 0.0F;
  float recency = 0.0F;
  float final_score = 0.0F;
};

struct SearchResponse {
  std::vector<MemoryView> results;
  uint64_t count = 0;
  unsigned __int128 query_ms = 0;
  std::optional<std::vector<ExplainEntry>> explain;  // key left out when not asked for
};

struct ContextFact {
  std::string content;
  std::string entity_key;
  float relevance_score = 0.0F;
  std::string layer;
  float doubt_score = 0.0F;
  uint64_t token_cost = 0;
};

struct ContextWindowResponse {
  std::string context;
  uint64_t tokens_used = 0;
  uint64_t facts_count = 0;
  float compression_ratio = 0.0F;
  std::string profile_used;
  float max_doubt_score = 0.0F;
  bool low_confidence = false;
  uint64_t omitted_facts_count = 0;
  std::vector<ContextFact> facts;
};

struct ImportSummary {
  uint64_t imported = 0;
  uint64_t skipped = 0;
  uint64_t total = 0;
  std::string user_id;
};

struct UpdateResult {
  std::string status = "ok";
  MemoryId memory_id;
  MemoryId previous_memory_id;
};

// Reply of the text store with the personal-data policy (201).
struct MemoryIdResponse {
  MemoryId memory_id;
};

// One event of the memory event broadcast; always written in direct form.
struct MemoryEvent {
  std::string event_type;  // "stored", "updated", "deleted" or "associated"
  MemoryId memory_id;
  std::optional<std::string> session_id;  // key left out when none
  std::optional<std::string> user_id;     // key left out when none
  int64_t ts = 0;                         // microseconds since the Unix epoch
};

template <>
struct RecordSchema<StoreMemoryResponse> {
  static constexpr std::string_view name = "StoreMemoryResponse";
  using T = StoreMemoryResponse;
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("memory_id", &T::id), field("layer", &T::layer),
                      field("primary_emotion", &T::primary_emotion), field("valence", &T::valence),
                      field("arousal", &T::arousal), field("importance", &T::importance));
};

template <>
struct RecordSchema<MemoryView> {
  static constexpr std::string_view name = "MemoryView";
  using T = MemoryView;
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("memory_id", &T::id), field("version", &T::version),
      field("previous_version_id", &T::previous_version_id), field("content_text", &T::content_text),
      field("content", &T::content), field("score", &T::score), field("relevance_score", &T::relevance_score),
      field("primary_emotion", &T::primary_emotion), field("importance", &T::importance),
      field("salience", &T::salience), field("valence", &T::valence), field("arousal", &T::arousal),
      field("doubt_score", &T::doubt_score), field("low_confidence", &T::low_confidence),
      field("category", &T::category), field("created_at", &T::created_at), field("tags", &T::tags),
      field("sources", &T::sources));
};

template <>
struct RecordSchema<ExplainEntry> {
  static constexpr std::string_view name = "ExplainEntry";
  using T = ExplainEntry;
  static constexpr auto fields =
      std::make_tuple(field("memory_id", &T::memory_id), field("content", &T::content),
                      field("semantic_similarity", &T::semantic_similarity), field("importance", &T::importance),
                      field("emotion_relevance", &T::emotion_relevance), field("recency", &T::recency),
                      field("final_score", &T::final_score));
};

template <>
struct RecordSchema<SearchResponse> {
  static constexpr std::string_view name = "SearchResponse";
  using T = SearchResponse;
  static constexpr auto fields =
      std::make_tuple(field("results", &T::results), field("count", &T::count), field("query_ms", &T::query_ms),
                      field("explain", &T::explain, Presence::optional, WhenAbsent::omit));
};

template <>
struct RecordSchema<ContextFact> {
  static constexpr std::string_view name = "ContextFact";
  using T = ContextFact;
  static constexpr auto fields = std::make_tuple(
      field("content", &T::content), field("entity_key", &T::entity_key), field("relevance_score", &T::relevance_score),
      field("layer", &T::layer), field("doubt_score", &T::doubt_score), field("token_cost", &T::token_cost));
};

template <>
struct RecordSchema<ContextWindowResponse> {
  static constexpr std::string_view name = "ContextWindowResponse";
  using T = ContextWindowResponse;
  static constexpr auto fields = std::make_tuple(
      field("context", &T::context), field("tokens_used", &T::tokens_used), field("facts_count", &T::facts_count),
      field("compression_ratio", &T::compression_ratio), field("profile_used", &T::profile_used),
      field("max_doubt_score", &T::max_doubt_score), field("low_confidence", &T::low_confidence),
      field("omitted_facts_count", &T::omitted_facts_count), field("facts", &T::facts));
};

template <>
struct RecordSchema<ImportSummary> {
  static constexpr std::string_view name = "ImportSummary";
  using T = ImportSummary;
  static constexpr auto fields = std::make_tuple(field("imported", &T::imported), field("skipped", &T::skipped),
                                                 field("total", &T::total), field("user_id", &T::user_id));
};

template <>
struct RecordSchema<UpdateResult> {
  static constexpr std::string_view name = "UpdateResult";
  using T = UpdateResult;
  static constexpr auto fields = std::make_tuple(field("status", &T::status), field("memory_id", &T::memory_id),
                                                 field("previous_memory_id", &T::previous_memory_id));
};

template <>
struct RecordSchema<MemoryIdResponse> {
  static constexpr std::string_view name = "MemoryIdResponse";
  static constexpr auto fields = std::make_tuple(field("memory_id", &MemoryIdResponse::memory_id));
};

template <>
struct RecordSchema<MemoryEvent> {
  static constexpr std::string_view name = "MemoryEvent";
  using T = MemoryEvent;
  static constexpr auto fields =
      std::make_tuple(field("event_type", &T::event_type), field("memory_id", &T::memory_id),
                      field("session_id", &T::session_id, Presence::optional, WhenAbsent::omit),
                      field("user_id", &T::user_id, Presence::optional, WhenAbsent::omit), field("ts", &T::ts));
};

// The data of one server-sent event: the event's direct form.
std::string serialize_memory_event(const MemoryEvent& event);

// True when some tag equals `tag` byte for byte.
bool tags_contain(const std::vector<std::string>& tags, std::string_view tag);

// The first n Unicode scalar values of `text` (all of it when shorter); never
// cuts inside a character. An invalid byte counts as one character.
std::string truncate_chars(std::string_view text, size_t n);

// Inserts the text "created" under `key` unless the object already has the
// key; returns the value now under it. `object` must be an object.
const brain_core::JsonValue& json_set_created(brain_core::JsonValue& object, std::string_view key);

// The ASCII letters and digits of `text`, in order.
std::string keep_ascii_alnum(std::string_view text);

// The smart store's reply: the single store's reply text read back as a
// generic value, "action":"created" added unless present, and written in the
// value form. Numbers keep their source text. A body that is not a JSON
// object comes back unchanged.
std::string smart_store_reply(std::string_view store_reply);

}  // namespace velmorinth_service::api
