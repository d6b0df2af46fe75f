// Requests that ask questions of the memories: the JSON bodies of search,
// explain and context window, the query-string form of search, the small
// query records of the summary, related-memory and strongest-event routes,
// and the filter of the event streams.
//
// Body records follow api/json_decode.hpp; query records api/query.hpp
// (every field optional, values as text). In the array form of a body record
// the declaration says where the array may end: `k` and `max_depth` of a
// search are optional but have no default, so a search array needs at least
// four elements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/body.hpp"
#include "api/record.hpp"

namespace velmorinth_service::api {

// {} decodes to a value with nothing set, which is still different from a request whose `filters`
// is unset. Readers must test whether a field is set rather than compare it with zero: a sent
// `min_valence` of 0 is a given value.
struct SearchFilters {
  std::optional<std::string> person;
  std::optional<float> min_importance;
  // Has three states: unset, an empty list, and a list with entries.
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> valence_bias;
  std::optional<std::string> category;
  // The lower and upper values are read independently. A minimum of 0.5 with a maximum of -0.5
  // decodes, so the order of a pair is for the reader to check.
  std::optional<float> min_valence;
  std::optional<float> max_valence;
  std::optional<float> min_arousal;
  std::optional<float> max_arousal;
  std::optional<float> emotion_boost;
  std::optional<std::string> session_id;
};

// In the object form only `query` must be sent. An absent `k` or `max_depth` stays unset, so the
// code that runs the search has to supply a number, whereas the three flags come out as false.
struct SearchMemoryRequest {
  std::string query;
  // Unset means that the body brought no vector; [] is a set vector of length 0. The length is not
  // checked here.
  std::optional<std::vector<float>> embedding;
  std::optional<uint64_t> k;
  std::optional<uint64_t> max_depth;
  bool include_versions = false;
  std::optional<SearchFilters> filters;  // null leaves the filters unset
  bool debug = false;
  bool exact_match = false;
};

struct ExplainRequest {
  std::string query;
  std::optional<uint64_t> k;
  std::optional<std::vector<float>> embedding;
};

// Unlike in the search and explain bodies, `embedding` is a plain vector here: an absent one and
// [] both arrive empty, so emptiness is the only sign that no vector was sent.
struct ContextWindowRequest {
  std::string user_id;
  std::string query;
  // 500 applies only when the key is absent; a sent 0 stays 0.
  uint64_t max_tokens = 500;
  std::vector<float> embedding;
  std::optional<std::string> session_id;
  std::optional<std::string> profile;
};

// Query string of GET search; `tags` is one text, the handler splits it at ",".
struct SearchQueryParams {
  // Optional here although the JSON body requires it, so a request without any query text decodes
  // and the handler must deal with it.
  std::optional<std::string> query;
  std::optional<uint64_t> k;
  std::optional<uint64_t> max_depth;
  // An absent flag stays unset here, while the body form gives false. To treat both forms alike,
  // the reader has to turn unset into false for this field, `exact_match` and `debug`.
  std::optional<bool> include_versions;
  std::optional<std::string> person;
  std::optional<float> min_importance;
  std::optional<std::string> tags;
  std::optional<std::string> valence_bias;
  std::optional<std::string> category;
  std::optional<float> min_valence;
  std::optional<float> max_valence;
  std::optional<float> min_arousal;
  std::optional<float> max_arousal;
  std::optional<float> emotion_boost;
  std::optional<std::string> session_id;
  std::optional<bool> exact_match;
  std::optional<bool> debug;
};

// `days` is signed, so its type admits negative numbers; the record sets no range for it.
struct SummaryQueryParams {
  std::optional<int64_t> days;
  std::optional<uint64_t> k;
};

// A missing `depth` stays unset, distinct from a sent 0, so the default depth is the reader's to
// choose.
struct RelatedQueryParams {
  std::optional<uint64_t> depth;
};

struct StrongEventQueryParams {
  std::optional<float> min_arousal;
};

// A given key (even with the empty value) restricts a stream to that value.
struct StreamFilter {
  std::optional<std::string> session_id;
  std::optional<std::string> user_id;
};

template <>
struct RecordSchema<SearchFilters> {
  using R = SearchFilters;
  static constexpr std::string_view name = "SearchFilters";
  // All eleven fields are `optional` and none has a default. An object may name any subset, but
  // the array form must spell out all eleven elements in this order.
  static constexpr auto fields = std::make_tuple(
      field("person", &R::person, Presence::optional),
      field("min_importance", &R::min_importance, Presence::optional),
      field("tags", &R::tags, Presence::optional), field("valence_bias", &R::valence_bias, Presence::optional),
      field("category", &R::category, Presence::optional),
      field("min_valence", &R::min_valence, Presence::optional),
      field("max_valence", &R::max_valence, Presence::optional),
      field("min_arousal", &R::min_arousal, Presence::optional),
      field("max_arousal", &R::max_arousal, Presence::optional),
      field("emotion_boost", &R::emotion_boost, Presence::optional),
      field("session_id", &R::session_id, Presence::optional));
};

template <>
struct RecordSchema<SearchMemoryRequest> {
  using R = SearchMemoryRequest;
  static constexpr std::string_view name = "SearchMemoryRequest";
  // By position, ["tea", null, 5, 2] gives `k` 5 and `max_depth` 2, with the embedding and filters
  // unset and the flags false. `embedding` has a default, yet it cannot be dropped from an array,
  // because the two elements after it are needed.
  static constexpr auto fields = std::make_tuple(
      field("query", &R::query), field("embedding", &R::embedding, Presence::optional_defaulted),
      field("k", &R::k, Presence::optional, kUsize), field("max_depth", &R::max_depth, Presence::optional, kUsize),
      field("include_versions", &R::include_versions, Presence::defaulted),
      field("filters", &R::filters, Presence::optional_defaulted), field("debug", &R::debug, Presence::defaulted),
      field("exact_match", &R::exact_match, Presence::defaulted));
};

template <>
struct RecordSchema<ExplainRequest> {
  using R = ExplainRequest;
  static constexpr std::string_view name = "ExplainRequest";
  // The positions differ from a search array: here `k` is second and `embedding` third, while a
  // search has the embedding second and `k` third. The shortest array is ["tea", 5].
  static constexpr auto fields =
      std::make_tuple(field("query", &R::query), field("k", &R::k, Presence::optional, kUsize),
                      field("embedding", &R::embedding, Presence::optional_defaulted));
};

template <>
struct RecordSchema<ContextWindowRequest> {
  using R = ContextWindowRequest;
  static constexpr std::string_view name = "ContextWindowRequest";
  // Everything after `query` has a default, so ["u1", "tea"] is enough: `max_tokens` becomes 500,
  // the vector is empty and the last two texts are unset.
  static constexpr auto fields = std::make_tuple(
      field("user_id", &R::user_id), field("query", &R::query),
      field("max_tokens", &R::max_tokens, Presence::defaulted, kUsize),
      field("embedding", &R::embedding, Presence::defaulted),
      field("session_id", &R::session_id, Presence::optional_defaulted),
      field("profile", &R::profile, Presence::optional_defaulted));
};

template <>
struct RecordSchema<SearchQueryParams> {
  using R = SearchQueryParams;
  static constexpr std::string_view name = "SearchQueryParams";
  // The filter keys of `SearchFilters` are repeated here side by side with the search's own, as a
  // query string has no nested object. A filter added to one record must be added to the other to
  // work in both forms.
  static constexpr auto fields = std::make_tuple(
      field("query", &R::query, Presence::optional), field("k", &R::k, Presence::optional, kUsize),
      field("max_depth", &R::max_depth, Presence::optional, kUsize),
      field("include_versions", &R::include_versions, Presence::optional),
      field("person", &R::person, Presence::optional),
      field("min_importance", &R::min_importance, Presence::optional),
      field("tags", &R::tags, Presence::optional), field("valence_bias", &R::valence_bias, Presence::optional),
      field("category", &R::category, Presence::optional),
      field("min_valence", &R::min_valence, Presence::optional),
      field("max_valence", &R::max_valence, Presence::optional),
      field("min_arousal", &R::min_arousal, Presence::optional),
      field("max_arousal", &R::max_arousal, Presence::optional),
      field("emotion_boost", &R::emotion_boost, Presence::optional),
      field("session_id", &R::session_id, Presence::optional),
      field("exact_match", &R::exact_match, Presence::optional), field("debug", &R::debug, Presence::optional));
};

template <>
struct RecordSchema<SummaryQueryParams> {
  using R = SummaryQueryParams;
  static constexpr std::string_view name = "SummaryQueryParams";
  // `k` carries `kUsize` like the other uint64_t fields of this header; the signed `days` does
  // not.
  static constexpr auto fields =
      std::make_tuple(field("days", &R::days, Presence::optional), field("k", &R::k, Presence::optional, kUsize));
};

template <>
struct RecordSchema<RelatedQueryParams> {
  using R = RelatedQueryParams;
  static constexpr std::string_view name = "RelatedQueryParams";
  static constexpr auto fields = std::make_tuple(field("depth", &R::depth, Presence::optional, kUsize));
};

template <>
struct RecordSchema<StrongEventQueryParams> {
  using R = StrongEventQueryParams;
  static constexpr std::string_view name = "StrongEventQueryParams";
  static constexpr auto fields = std::make_tuple(field("min_arousal", &R::min_arousal, Presence::optional));
};

template <>
struct RecordSchema<StreamFilter> {
  using R = StreamFilter;
  static constexpr std::string_view name = "StreamFilter";
  // The two keys are independent: session_id=s1 alone sets the first field and leaves `user_id`
  // unset, so the stream is restricted by session only.
  static constexpr auto fields = std::make_tuple(field("session_id", &R::session_id, Presence::optional),
                                                 field("user_id", &R::user_id, Presence::optional));
};

// Instantiated once, in requests_query.cpp: a file that also sees the decoder's
// definition (its tests) uses that copy instead of compiling its own.
extern template brain_core::Result<SearchFilters, DecodeError> decode_json<SearchFilters>(std::string_view);
extern template brain_core::Result<SearchMemoryRequest, DecodeError> decode_json<SearchMemoryRequest>(std::string_view);
extern template brain_core::Result<ExplainRequest, DecodeError> decode_json<ExplainRequest>(std::string_view);
// This list covers the body records alone; the query records are instantiated in
// requests_query.cpp through `decode_query`. A new body record needs a line both here and there.
extern template brain_core::Result<ContextWindowRequest, DecodeError> decode_json<ContextWindowRequest>(std::string_view);

}  // namespace velmorinth_service::api
