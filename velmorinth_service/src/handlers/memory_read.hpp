// The routes that read memories back: search (POST and GET "/memory/search"
// and "/mas/search"), POST "/memory/explain", POST "/memory/context", GET
// "/memory/:id", "/memory/:id/history" and "/memory/:id/related", POST
// "/memory/:id/review", and the per-user views GET "/memory/highlights/:user_id",
// "/memory/summary/:user_id" and "/memory/last_strong_event/:user_id".
//
// Who sees what: a scoped token (no "admin", a non-empty user) reads only its
// own user's memories. Searches, explanations, context windows and related
// memories pass the user to the engine, which filters before it cuts to k, so
// a scoped query still gets up to k results; reads by id refuse a memory
// whose newest version belongs to another user (403 USER_ID_MISMATCH); the
// per-user views refuse another user's path. Unrestricted tokens see every
// user's memories.
//
// Every route runs on the short pool (the engine calls block) behind the
// authentication layer. Unbounded numbers (k, max_depth, depth, days) cost no
// more than the data holds: the engine never sizes anything by them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/replies_memory.hpp"
#include "api/requests_query.hpp"
#include "http/router.hpp"
#include "ingest/fast_dev_store.hpp"
#include "process/app_state.hpp"

namespace brain_core {
struct RecallQuery;
}

namespace velmorinth_service::handlers {

// Adds the read routes to `api`, the router of API routes that the service
// serves under "/v1" and (unless legacy routes are off) at the root.
void add_memory_read_routes(http::Router& api, const AppStateHandle& state);

// The parameters of a search, from a body or a query string.
struct SearchParams {
  std::string query;
  std::optional<std::vector<float>> embedding;
  std::optional<uint64_t> k;
  std::optional<uint64_t> max_depth;
  bool include_versions = false;
  bool debug = false;
  bool exact_match = false;
  api::SearchFilters filters;
};

SearchParams search_params_from_body(api::SearchMemoryRequest body);
SearchParams search_params_from_query(api::SearchQueryParams query);

// A query string's tags: split at ",", each piece trimmed of white space,
// empty pieces dropped.
std::vector<std::string> split_query_tags(std::string_view text);

// The engine's question for a search with the given query vector: tags
// "category:<c>" first then the request's (no tag filter when none), the
// valence bias ("positive" min 0.1, "negative" max -0.1) under explicit
// bounds, k 5 and depth 2 by default.
brain_core::RecallQuery search_recall_query(const SearchParams& params, std::vector<float> embedding);

// True when `query`, lower-cased by the full Unicode mapping, occurs in
// `text` lower-cased the same way; an empty query is found everywhere.
bool contains_ignoring_case(std::string_view text, std::string_view query);

// A text's token cost: its bytes divided by 4, rounded up.
uint64_t context_token_cost(std::string_view text);

// The terms of a fast context query: pieces between Unicode white space, only
// their ASCII letters and digits, lower-cased, without stop words; order and
// repeats kept.
std::vector<std::string> fast_context_terms(std::string_view query);

// The keyword ranking of fast development mode over the dev records. A
// session takes that session's records of every user, unless `scope_user`
// (a scoped token's user) limits them to that user's.
api::ContextWindowResponse fast_context_window(const api::ContextWindowRequest& request, const FastDevData& data,
                                               const std::optional<std::string>& scope_user = std::nullopt);

}  // namespace velmorinth_service::handlers
