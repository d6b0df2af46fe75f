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
  int64_t ts = 0;                          // microseconds since the Unix epoch
};

template <>
struct ReplyRecord<StoreMemoryResponse> {
  using T = StoreMemoryResponse;
  static constexpr auto fields = std::make_tuple(
      reply_field("id", &T::id), reply_field("memory_id", &T::id), reply_field("layer", &T::layer),
      reply_field("primary_emotion", &T::primary_emotion), reply_field("valence", &T::valence),
      reply_field("arousal", &T::arousal), reply_field("importance", &T::importance));
};

template <>
struct ReplyRecord<MemoryView> {
  using T = MemoryView;
  static constexpr auto fields = std::make_tuple(
      reply_field("id", &T::id), reply_field("memory_id", &T::id), reply_field("version", &T::version),
      reply_field("previous_version_id", &T::previous_version_id), reply_field("content_text", &T::content_text),
      reply_field("content", &T::content), reply_field("score", &T::score),
      reply_field("relevance_score", &T::relevance_score), reply_field("primary_emotion", &T::primary_emotion),
      reply_field("importance", &T::importance), reply_field("salience", &T::salience),
      reply_field("valence", &T::valence), reply_field("arousal", &T::arousal),
      reply_field("doubt_score", &T::doubt_score), reply_field("low_confidence", &T::low_confidence),
      reply_field("category", &T::category), reply_field("created_at", &T::created_at),
      reply_field("tags", &T::tags), reply_field("sources", &T::sources));
};

template <>
struct ReplyRecord<ExplainEntry> {
  using T = ExplainEntry;
  static constexpr auto fields = std::make_tuple(
      reply_field("memory_id", &T::memory_id), reply_field("content", &T::content),
      reply_field("semantic_similarity", &T::semantic_similarity), reply_field("importance", &T::importance),
      reply_field("emotion_relevance", &T::emotion_relevance), reply_field("recency", &T::recency),
      reply_field("final_score", &T::final_score));
};

template <>
struct ReplyRecord<SearchResponse> {
  using T = SearchResponse;
  static constexpr auto fields =
      std::make_tuple(reply_field("results", &T::results), reply_field("count", &T::count),
                      reply_field("query_ms", &T::query_ms), reply_field("explain", &T::explain, Absent::kOmit));
};

template <>
struct ReplyRecord<ContextFact> {
  using T = ContextFact;
  static constexpr auto fields = std::make_tuple(
      reply_field("content", &T::content), reply_field("entity_key", &T::entity_key),
      reply_field("relevance_score", &T::relevance_score), reply_field("layer", &T::layer),
      reply_field("doubt_score", &T::doubt_score), reply_field("token_cost", &T::token_cost));
};

template <>
struct ReplyRecord<ContextWindowResponse> {
  using T = ContextWindowResponse;
  static constexpr auto fields = std::make_tuple(
      reply_field("context", &T::context), reply_field("tokens_used", &T::tokens_used),
      reply_field("facts_count", &T::facts_count), reply_field("compression_ratio", &T::compression_ratio),
      reply_field("profile_used", &T::profile_used), reply_field("max_doubt_score", &T::max_doubt_score),
      reply_field("low_confidence", &T::low_confidence),
      reply_field("omitted_facts_count", &T::omitted_facts_count), reply_field("facts", &T::facts));
};

template <>
struct ReplyRecord<ImportSummary> {
  using T = ImportSummary;
  static constexpr auto fields =
      std::make_tuple(reply_field("imported", &T::imported), reply_field("skipped", &T::skipped),
                      reply_field("total", &T::total), reply_field("user_id", &T::user_id));
};

template <>
struct ReplyRecord<UpdateResult> {
  using T = UpdateResult;
  static constexpr auto fields =
      std::make_tuple(reply_field("status", &T::status), reply_field("memory_id", &T::memory_id),
                      reply_field("previous_memory_id", &T::previous_memory_id));
};

template <>
struct ReplyRecord<MemoryIdResponse> {
  static constexpr auto fields = std::make_tuple(reply_field("memory_id", &MemoryIdResponse::memory_id));
};

template <>
struct ReplyRecord<MemoryEvent> {
  using T = MemoryEvent;
  static constexpr auto fields = std::make_tuple(
      reply_field("event_type", &T::event_type), reply_field("memory_id", &T::memory_id),
      reply_field("session_id", &T::session_id, Absent::kOmit), reply_field("user_id", &T::user_id, Absent::kOmit),
      reply_field("ts", &T::ts));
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
