/*
 * Answers requests that read memories: search, explanation, context window, single reads by id and
 * per-user views; the review route is the only one that changes a memory. A handler decodes its
 * input, tests what the token may see, reads from the engine through the narrow calls of
 * memory_engine.hpp, and copies the result into reply records that are then serialized. Search,
 * context and get also have a fast development branch that reads the in-process store under its
 * lock. Search is split further: decode_search turns body or query string into one SearchParams,
 * answer_search picks the thread, and search_core does the work.
 */
#include "handlers/memory_read.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <utility>

#include "api/body.hpp"
#include "api/query.hpp"
#include "api/uuid_text.hpp"
#include "auth/auth_layer.hpp"
#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"
#include "handlers/memory_engine.hpp"
#include "handlers/memory_request.hpp"
#include "handlers/replies.hpp"
#include "mas/context/context.hpp"
#include "mas/read/exact_scan.hpp"
#include "mas/read/retrieve.hpp"
#include "mas/read/views.hpp"
#include "process/metrics_registry.hpp"
#include "process/switches.hpp"

namespace velmorinth_service::api {

// The replies of the read routes that are not shared records. Each is written
// in the value form (keys in byte order, 32-bit floats widened).
struct ExplainReply {
  std::vector<ExplainEntry> results;
};
struct HistoryReply {
  std::vector<MemoryView> history;
};
struct RelatedEntry {
  // Filled by position in handle_related, so the order of the members matters.
  float activation = 0.0F;
  MemoryId id;
};
struct RelatedReply {
  std::vector<RelatedEntry> related;
};
struct ReviewReply {
  MemoryId memory_id;
  int64_t next_review_at = 0;
};
struct HighlightItem {
  // Filled by position in handle_highlights. Three of the members are floats, so a changed order
  // would still compile and put values under the wrong keys.
  float arousal = 0.0F;
  std::string content;
  MemoryId id;
  float importance = 0.0F;
  std::vector<std::string> tags;
  float valence = 0.0F;
};
struct HighlightsReply {
  std::vector<HighlightItem> highlights;
  std::string user_id;
};
struct SummaryReply {
  int64_t days = 0;
  std::string summary;
  std::string user_id;
};
struct StrongEventReply {
  // Also filled by position, in handle_strong_event; keep the order of the floats and strings in
  // step with it.
  float arousal = 0.0F;
  std::string content;
  MemoryId id;
  float importance = 0.0F;
  uint64_t memory_count = 0;
  std::vector<std::string> tags;
  std::string user_id;
  float valence = 0.0F;
};
struct NoStrongEventReply {
  // Sent with status 200 in place of StrongEventReply when the user has no event. A client can
  // tell the two apart by the "message" key, which the other reply lacks.
  uint64_t memory_count = 0;
  std::string message;
  std::string user_id;
};

template <>
struct RecordSchema<ExplainReply> {
  // Each schema pairs the JSON keys of a reply with its members, listed in byte order of the keys.
  // A member added to one of the structs needs an entry here as well to reach the reply.
  static constexpr std::string_view name = "ExplainReply";
  static constexpr auto fields = std::make_tuple(field("results", &ExplainReply::results));
};
template <>
struct RecordSchema<HistoryReply> {
  static constexpr std::string_view name = "HistoryReply";
  static constexpr auto fields = std::make_tuple(field("history", &HistoryReply::history));
};
template <>
struct RecordSchema<RelatedEntry> {
  static constexpr std::string_view name = "RelatedEntry";
  static constexpr auto fields =
      std::make_tuple(field("activation", &RelatedEntry::activation), field("id", &RelatedEntry::id));
};
template <>
struct RecordSchema<RelatedReply> {
  static constexpr std::string_view name = "RelatedReply";
  static constexpr auto fields = std::make_tuple(field("related", &RelatedReply::related));
};
template <>
struct RecordSchema<ReviewReply> {
  static constexpr std::string_view name = "ReviewReply";
  static constexpr auto fields = std::make_tuple(field("memory_id", &ReviewReply::memory_id),
                                                 field("next_review_at", &ReviewReply::next_review_at));
};
template <>
struct RecordSchema<HighlightItem> {
  using T = HighlightItem;
  static constexpr std::string_view name = "HighlightItem";
  static constexpr auto fields =
      std::make_tuple(field("arousal", &T::arousal), field("content", &T::content), field("id", &T::id),
                      field("importance", &T::importance), field("tags", &T::tags), field("valence", &T::valence));
};
template <>
struct RecordSchema<HighlightsReply> {
  static constexpr std::string_view name = "HighlightsReply";
  static constexpr auto fields = std::make_tuple(field("highlights", &HighlightsReply::highlights),
                                                 field("user_id", &HighlightsReply::user_id));
};
template <>
struct RecordSchema<SummaryReply> {
  static constexpr std::string_view name = "SummaryReply";
  static constexpr auto fields = std::make_tuple(
      field("days", &SummaryReply::days), field("summary", &SummaryReply::summary), field("user_id", &SummaryReply::user_id));
};
template <>
struct RecordSchema<StrongEventReply> {
  using T = StrongEventReply;
  static constexpr std::string_view name = "StrongEventReply";
  static constexpr auto fields = std::make_tuple(
      field("arousal", &T::arousal), field("content", &T::content), field("id", &T::id),
      field("importance", &T::importance), field("memory_count", &T::memory_count), field("tags", &T::tags),
      field("user_id", &T::user_id), field("valence", &T::valence));
};
template <>
struct RecordSchema<NoStrongEventReply> {
  using T = NoStrongEventReply;
  static constexpr std::string_view name = "NoStrongEventReply";
  static constexpr auto fields = std::make_tuple(field("memory_count", &T::memory_count),
                                                 field("message", &T::message), field("user_id", &T::user_id));
};

}  // namespace velmorinth_service::api

namespace velmorinth_service::handlers {

namespace {

using brain_core::MemoryId;
using brain_core::SecurityToken;

constexpr std::string_view kSearchErrorLabel = "/mas/search";
// Stands in for a missing k in searches and explanations, and is also the least number of entries
// a debug explanation asks for.
constexpr uint64_t kDefaultK = 5;
// Used by search, explanation and related memories alike when the client gives no depth, or cannot
// give one.
constexpr uint64_t kDefaultDepth = 2;
constexpr uint64_t kHighlightCount = 10;

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

http::Response missing_token() {
  return http::Response::text(500, "Missing request extension: the authenticated token was not attached");
}

template <class Record>
brain_core::Result<Record, http::Response> decode_body(const http::Request& request) {
  // On failure the error is a complete reply, so a handler returns it without looking at the
  // cause.
  auto decoded = api::decode_json_body<Record>(request.header("Content-Type"), request.body());
  if (!decoded.ok()) return brain_core::fail(rejection_reply(decoded.error()));
  return std::move(decoded).value();
}

template <class Record>
brain_core::Result<Record, http::Response> decode_query(const http::Request& request) {
  // A request without a query string passes none, not an empty text, so the reader can tell the
  // two apart.
  auto decoded = api::read_query<Record>(request.has_query() ? std::optional<std::string_view>(request.query())
                                                             : std::nullopt);
  if (!decoded.ok()) return brain_core::fail(rejection_reply(decoded.error()));
  return std::move(decoded).value();
}

// The user a scoped token is limited to; none for an unrestricted token.
std::optional<std::string> scope_user(const SecurityToken& token) {
  // None means "no limit" and not "no user": it is the answer for an admin token, even one that
  // names a user, and for a token without a user id. Callers pass it on as the absence of a
  // filter.
  if (token_has_capability(token, "admin") || token.user_id.empty()) return std::nullopt;
  return token.user_id;
}

// A scoped token may read a memory whose newest version is its own user's or
// has no user.
bool may_read_owner(const SecurityToken& token, const std::optional<std::string>& owner) {
  // For a token limited to "u1", a memory of "u1" or of nobody is readable and one of "u2" is not.
  // Changing is stricter than reading: check_owner_scope, used by the review route, leaves
  // ownerless memories to unrestricted tokens.
  const std::optional<std::string> scope = scope_user(token);
  return !scope.has_value() || !owner.has_value() || *owner == *scope;
}

std::string text_of(const brain_core::Bytes& bytes) {
  // Content is stored as bytes and need not be valid UTF-8, but a JSON reply has to be, so the
  // text is made valid first.
  return brain_core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

api::MemoryView view_of_hit(const brain_core::RecallHit& hit) {
  const brain_core::MemoryRecord& r = hit.record;
  api::MemoryView v;
  v.id = hit.id;
  v.version = r.version;
  v.previous_version_id = r.previous_version_id;
  v.content_text = text_of(hit.content);
  // The text, the score and the importance each go out under two keys. Set both members of a pair
  // from the same source, or clients reading different keys would see different values.
  v.content = v.content_text;
  v.score = hit.score;
  v.relevance_score = hit.score;
  v.primary_emotion = std::string(brain_core::primary_emotion_label(r.primary_emotion));
  v.importance = r.importance;
  v.salience = r.importance;
  v.valence = r.valence;
  v.arousal = r.arousal;
  v.doubt_score = hit.doubt_score;
  v.low_confidence = hit.low_confidence;
  v.category = r.category;
  v.created_at = r.created_at;
  v.tags = r.tags;
  v.sources = hit.sources;
  return v;
}

api::MemoryView view_of_dev_record(const FastDevRecord& r, int64_t now_s) {
  api::MemoryView v;
  v.id = r.id;
  // A development record has no versions, scores or emotions, so fixed values fill these members;
  // valence and arousal keep the defaults of the view.
  v.version = 1;
  v.content_text = r.content;
  v.content = r.content;
  v.score = 1.0F;
  v.relevance_score = 1.0F;
  v.primary_emotion = "None";
  v.importance = r.importance;
  v.salience = r.importance;
  v.category = r.category;
  // The time of the reply, not of the store: the same record shows a later value on each read.
  v.created_at = now_s;
  v.tags = r.tags;
  v.sources = {0};
  return v;
}

api::ExplainEntry api_entry(const brain_core::ExplainEntry& e) {
  // Filled by position, so the order must follow the declaration of api::ExplainEntry.
  return api::ExplainEntry{e.memory_id,  e.content, e.semantic_similarity, e.importance, e.emotion_relevance,
                           e.recency, e.final_score};
}

// The query vector of a search or explanation: the hash embedding without a
// client vector, else the client's, fitted to the dimension.
PreparedEmbedding query_vector(std::optional<std::vector<float>> embedding, std::string_view text) {
  // A hash embedding counts as not fitted, so a client that sent no vector is not told that its
  // vector was changed.
  if (!embedding.has_value()) return PreparedEmbedding{hash_embedding(text), false};
  return prepare_embedding(std::move(*embedding), text);
}

// ---------------------------------------------------------------------------
// Search

bool dev_record_in_search(const FastDevRecord& r, const SearchParams& p, const std::optional<std::string>& scope) {
  const api::SearchFilters& f = p.filters;
  // A session opens every user's records of it, except to a scoped token.
  if (scope.has_value() && r.user_id != scope) return false;
  // A session filter replaces the person filter: when both are given, the person is not looked at.
  if (f.session_id.has_value()) {
    if (r.session_id != f.session_id) return false;
  } else if (f.person.has_value() && r.user_id != f.person) {
    return false;
  }
  // A category matches either the record's own field or a "category:" tag, so records stored in
  // either way are found.
  if (f.category.has_value() && r.category != f.category &&
      !api::tags_contain(r.tags, "category:" + *f.category)) {
    return false;
  }
  // Asks whether the limit is above the importance, so a comparison with NaN, which is false,
  // drops no record.
  if (f.min_importance.has_value() && *f.min_importance > r.importance) return false;
  if (f.tags.has_value()) {
    // All the given tags must be present; an empty list drops nothing.
    for (const std::string& t : *f.tags) {
      if (!api::tags_contain(r.tags, t)) return false;
    }
  }
  return dev_record_matches_filter(r, p.query, p.exact_match);
}

http::Response search_fast(const AppState& state, const SearchParams& p, const std::optional<std::string>& scope) {
  api::SearchResponse reply;
  const uint64_t k = p.k.value_or(kDefaultK);
  const int64_t now_s = now_seconds();
  std::string body;
  {
    auto data = fast_dev_store().lock();
    data->scan([&](const FastDevRecord& r) {
      // Takes the first k matches in the order of the scan, without ranking. The size test stands
      // first, so once the reply is full the remaining records are passed over without being
      // matched.
      if (reply.results.size() < k && dev_record_in_search(r, p, scope)) reply.results.push_back(view_of_dev_record(r, now_s));
    });
    reply.count = reply.results.size();
    if (state.metrics) {
      state.metrics->increment_counter("brain_search_performed");
      state.metrics->set_gauge("brain_search_result_count", static_cast<double>(reply.count));
    }
    startup_debug_event("search:fast-dev-return");
    // `body` is declared outside the block so that the text outlives the lock while the reply is
    // sent after it is released.
    body = api::reply_json(reply);
  }
  return http::Response::json(200, std::move(body));
}

http::Response search_core(const AppState& state, const SecurityToken& token, SearchParams p) {
  // The scope, the size k and the vector are tested before the modes part, so both modes refuse
  // the same requests.
  if (auto scope = enforce_user_scope(p.filters.person, token); !scope.ok()) return error_reply(scope.error());
  if (auto refused = k_refusal(p.k)) return error_reply(*refused);
  // Only a vector that was sent can be refused; a missing one is replaced by the hash embedding
  // further down.
  if (auto refused = p.embedding ? embedding_refusal(*p.embedding) : std::nullopt) return error_reply(*refused);
  startup_debug_event("search:enter");
  if (fast_dev_enabled()) return search_fast(state, p, scope_user(token));

  // The clock starts after the checks. The reported time covers embedding, recall and building the
  // views, but neither the explanation nor the serialization.
  const auto started = std::chrono::steady_clock::now();
  PreparedEmbedding vector = query_vector(std::move(p.embedding), p.query);
  // The vector is copied and not moved here, because the debug explanation below still needs it.
  brain_core::RecallQuery query = search_recall_query(p, vector.vector);
  auto hits = recall(*state.mas, std::move(query));
  if (!hits.ok()) {
    record_engine_error(*state.mas, "retrieve", kSearchErrorLabel);
    return error_reply(400, "UNKNOWN", hits.error());
  }
  api::SearchResponse reply;
  reply.results.reserve(hits.value().size());
  for (const brain_core::RecallHit& hit : hits.value()) {
    api::MemoryView view = view_of_hit(hit);
    // Runs after the recall has already cut to k, so an exact search can return fewer: if 5 hits
    // come back and 2 contain the text, the count is 2.
    if (p.exact_match && !contains_ignoring_case(view.content_text, p.query)) continue;
    reply.results.push_back(std::move(view));
  }
  // A steady clock does not run backwards, so the difference is never negative and the cast to an
  // unsigned type keeps its value.
  reply.query_ms = static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  reply.count = reply.results.size();
  // Stays none for an empty reply, which also avoids dividing by zero. Valences of 0.5 and -0.1
  // give a mean of 0.2; hits dropped by the exact match do not count.
  std::optional<float> mean_valence;
  if (reply.count > 0) {
    float sum = 0.0F;
    for (const api::MemoryView& v : reply.results) sum += v.valence;
    mean_valence = sum / static_cast<float>(reply.count);
  }
  if (p.debug) {
    // The explanation shows every user's memories to an unrestricted token,
    // and only its own user's to a scoped one.
    brain_core::RecallQuery explain;
    explain.text = p.query;
    explain.embedding = std::move(vector.vector);
    // Two results still ask for 5 explained entries, eight ask for 8. The search filters are not
    // handed over, so the explanation can name memories that the results leave out.
    explain.k = std::max<uint64_t>(reply.count, kDefaultK);
    explain.max_depth = kDefaultDepth;
    explain.user_id = scope_user(token);
    std::vector<api::ExplainEntry> entries;
    for (const brain_core::ExplainEntry& e : exact_search(*state.mas, explain)) entries.push_back(api_entry(e));
    reply.explain = std::move(entries);
  }
  http::Response r = http::Response::json(200, api::reply_json(reply));
  if (state.metrics) {
    state.metrics->increment_counter("brain_search_performed");
    state.metrics->set_gauge("brain_search_result_count", static_cast<double>(reply.count));
  }
  set_store_headers(r, vector.fitted, p.filters.session_id, mean_valence);
  return r;
}

// A search's parameters from its body (POST) or its query string (GET), or
// the reply to a request that does not decode.
brain_core::Result<SearchParams, http::Response> decode_search(const http::Request& request) {
  // The query-string branch serves GET, the only other method the search routes are registered
  // for.
  if (request.method() == http::Method::Post) {
    auto body = decode_body<api::SearchMemoryRequest>(request);
    if (!body.ok()) return brain_core::fail(std::move(body).error());
    return search_params_from_body(std::move(body).value());
  }
  auto query = decode_query<api::SearchQueryParams>(request);
  if (!query.ok()) return brain_core::fail(std::move(query).error());
  return search_params_from_query(std::move(query).value());
}

// Answers a search: at once, or, when it asks for more results than the
// engine's long recalls start at, from the long-job pool behind the long
// jobs already waiting there (here when that pool is stopping, so it is
// still answered): its cost grows with k, and a few such searches on the
// short pool would take every thread that gets, searches and probes need.
// A refused k is answered at once. The queued search owns copies of all it
// reads (the token, the parameters): an orderly stop whose grace period ends
// frees the request while the search still waits or runs.
void answer_search(const AppStateHandle& state, const SecurityToken& token, SearchParams params,
                   http::Responder respond) {
  // A refused k goes straight on because search_core makes the refusal itself, before any recall.
  if (params.k.value_or(kDefaultK) <= brain_core::kLongRecallK || k_refusal(params.k)) {
    return respond(search_core(*state, token, std::move(params)));
  }
  // std::function needs a copyable closure, so the responder, which is moved in, sits behind a
  // shared pointer. The function is shared as well, because either the pool or the line below runs
  // it.
  auto search = std::make_shared<std::function<void()>>(
      [state, token, params = std::move(params), respond = std::make_shared<http::Responder>(std::move(respond))] {
        (*respond)(search_core(*state, token, params));
      });
  // A false return means that the pool did not take the job, so it runs on this thread. Exactly
  // one of the two runs it, and the request is answered once.
  if (!state->run_next_step([search] { (*search)(); })) (*search)();
}

// ---------------------------------------------------------------------------
// Explain and context window

http::Response handle_explain(const AppState& state, const SecurityToken& token, const http::Request& request) {
  auto decoded = decode_body<api::ExplainRequest>(request);
  if (!decoded.ok()) return std::move(decoded).error();
  api::ExplainRequest body = std::move(decoded).value();
  // Tested after decoding, so a malformed body gets its decoding error even when the token may not
  // read. This route has no fast development branch and always asks the engine.
  if (!token_has_capability(token, "read")) return error_reply(403, "NO_READ", "missing read capability");
  if (auto refused = k_refusal(body.k)) return error_reply(*refused);
  if (auto refused = body.embedding ? embedding_refusal(*body.embedding) : std::nullopt) return error_reply(*refused);
  PreparedEmbedding vector = query_vector(std::move(body.embedding), body.query);
  brain_core::RecallQuery query;
  query.text = body.query;
  query.embedding = std::move(vector.vector);
  query.k = body.k.value_or(kDefaultK);
  query.max_depth = kDefaultDepth;
  // None for an unrestricted token, whose explanation then covers every user's memories.
  query.user_id = scope_user(token);
  api::ExplainReply reply;
  for (const brain_core::ExplainEntry& e : exact_search(*state.mas, query)) reply.results.push_back(api_entry(e));
  http::Response r = http::Response::json(200, api::reply_json(reply, api::JsonForm::kValue));
  // Set only when the client's vector had to be changed to fit; its absence means the vector was
  // used as sent or none was given.
  if (vector.fitted) r.set_header("X-Embedding-Fitted", "true");
  return r;
}

api::ContextWindowResponse api_window(brain_core::ContextWindowResponse w) {
  api::ContextWindowResponse out;
  out.context = std::move(w.context);
  out.tokens_used = w.tokens_used;
  out.facts_count = w.facts_count;
  out.compression_ratio = w.compression_ratio;
  out.profile_used = std::move(w.profile_used);
  out.max_doubt_score = w.max_doubt_score;
  out.low_confidence = w.low_confidence;
  out.omitted_facts_count = w.omitted_facts_count;
  out.facts.reserve(w.facts.size());
  // Iterates by non-const reference over the by-value parameter, so the texts can be moved out and
  // only the numbers are copied.
  for (brain_core::ContextFact& f : w.facts) {
    out.facts.push_back(api::ContextFact{std::move(f.content), std::move(f.entity_key), f.relevance_score,
                                         std::move(f.layer), f.doubt_score, f.token_cost});
  }
  return out;
}

http::Response handle_context(const AppState& state, const SecurityToken& token, const http::Request& request) {
  auto decoded = decode_body<api::ContextWindowRequest>(request);
  if (!decoded.ok()) return std::move(decoded).error();
  api::ContextWindowRequest body = std::move(decoded).value();
  if (auto scope = check_user_scope(body.user_id, token); !scope.ok()) return error_reply(scope.error());
  // The vector is not optional on this route, and it is tested in both modes although the fast
  // development window does not use it.
  if (auto refused = embedding_refusal(body.embedding)) return error_reply(*refused);
  if (fast_dev_enabled()) {
    api::ContextWindowResponse reply;
    {
      auto data = fast_dev_store().lock();
      // The reply owns its text, so it can be filled under the lock and serialized after the lock
      // is released.
      reply = fast_context_window(body, *data, scope_user(token));
    }
    return http::Response::json(200, api::reply_json(reply));
  }
  // Reads body.query, so it must stay above the line that moves the query into the engine's
  // request.
  PreparedEmbedding vector = prepare_embedding(std::move(body.embedding), body.query);
  brain_core::ContextWindowRequest request_for_engine;
  request_for_engine.user_id = std::move(body.user_id);
  request_for_engine.query = std::move(body.query);
  request_for_engine.max_tokens = body.max_tokens;
  request_for_engine.embedding = std::move(vector.vector);
  request_for_engine.session_id = std::move(body.session_id);
  request_for_engine.profile = std::move(body.profile);
  return http::Response::json(
      200, api::reply_json(api_window(context_window(*state.mas, std::move(request_for_engine)))));
}

// ---------------------------------------------------------------------------
// Reads by id

std::string_view path_text(const http::Request& request, std::string_view name) {
  // A view into the request, valid only as long as the request lives; code that keeps the text
  // must copy it, as view_user does.
  return request.param(name).value_or(std::string_view());
}

http::Response fast_not_found() { return error_reply(404, "UNKNOWN", "not found"); }

http::Response handle_get(const AppState& state, const SecurityToken& token, const http::Request& request,
                          bool history) {
  const std::string_view text = path_text(request, "id");
  if (fast_dev_enabled()) {
    auto id = api::parse_uuid_text(text);
    // In fast development mode an id that does not parse is simply not found (404); the engine
    // path below answers 400 with the parser's reason.
    if (!id.ok()) return fast_not_found();
    std::string body;
    {
      auto data = fast_dev_store().lock();
      // `r` points into the locked store, so the owner test and the view are finished before the
      // lock ends; only the text in `body` leaves the block.
      const FastDevRecord* r = data->find_first(id.value());
      if (r == nullptr) return fast_not_found();
      if (!may_read_owner(token, r->user_id)) return error_reply(user_id_mismatch());
      api::MemoryView view = view_of_dev_record(*r, now_seconds());
      // Development records have no earlier versions, so their history is a list of one.
      body = history ? api::reply_json(api::HistoryReply{{std::move(view)}}, api::JsonForm::kValue)
                     : api::reply_json(view);
    }
    return http::Response::json(200, std::move(body));
  }
  auto id = api::parse_uuid_text(text);
  if (!id.ok()) return error_reply(400, "UNKNOWN", "invalid uuid: " + id.error());
  if (!history) {
    auto hit = get_memory(*state.mas, id.value());
    if (!hit.ok()) return error_reply(404, "UNKNOWN", hit.error());
    // The owner is tested on the hit itself, after the read. An unknown id therefore gives 404,
    // and a memory of another user gives the mismatch error.
    if (!may_read_owner(token, hit.value().record.user_id)) return error_reply(user_id_mismatch());
    return http::Response::json(200, api::reply_json(view_of_hit(hit.value())));
  }
  auto versions = memory_history(*state.mas, id.value());
  if (!versions.ok()) return error_reply(404, "UNKNOWN", versions.error());
  // The newest version (the last) decides who may read the chain.
  if (!versions.value().empty() && !may_read_owner(token, versions.value().back().record.user_id)) {
    return error_reply(user_id_mismatch());
  }
  api::HistoryReply reply;
  reply.history.reserve(versions.value().size());
  for (const brain_core::RecallHit& hit : versions.value()) reply.history.push_back(view_of_hit(hit));
  return http::Response::json(200, api::reply_json(reply, api::JsonForm::kValue));
}

http::Response handle_related(const AppState& state, const SecurityToken& token, const http::Request& request) {
  auto query = decode_query<api::RelatedQueryParams>(request);
  if (!query.ok()) return std::move(query).error();
  auto id = api::parse_uuid_text(path_text(request, "id"));
  if (!id.ok()) return error_reply(400, "UNKNOWN", "invalid uuid");
  const std::optional<std::string> scope = scope_user(token);
  // An unrestricted token may read everything, so the owner lookup is spared. For a scoped one an
  // unknown id passes on to the engine.
  if (scope.has_value()) {
    const auto owner = memory_owner(*state.mas, id.value());
    if (owner.has_value() && !may_read_owner(token, *owner)) return error_reply(user_id_mismatch());
  }
  api::RelatedReply reply;
  // The scope is applied twice: above to the starting memory, here to its neighbours, so a link
  // into another user's memories shows a scoped token nothing.
  for (const auto& [other, activation] :
       related_memories(*state.mas, id.value(), query.value().depth.value_or(kDefaultDepth), scope)) {
    // The starting memory may appear among its own neighbours and is left out.
    if (other == id.value()) continue;
    reply.related.push_back(api::RelatedEntry{activation, other});
  }
  return http::Response::json(200, api::reply_json(reply, api::JsonForm::kValue));
}

http::Response handle_review(const AppState& state, const SecurityToken& token, const http::Request& request) {
  const std::string_view text = path_text(request, "id");
  auto id = api::parse_uuid_text(text);
  // The id is tested before the capability, and a bad one is answered as a URL error, in another
  // form than on the other routes by id.
  if (!id.ok()) return rejection_reply(api::Rejection{400, "Invalid URL: UUID parsing failed: " + id.error()});
  if (!token_has_capability(token, "write")) return error_reply(403, "UNKNOWN", "missing write capability");
  // A review changes the memory, so the change rule holds: a memory without
  // a user only unrestricted tokens review.
  if (const auto owner = memory_owner(*state.mas, id.value()); owner.has_value()) {
    if (auto scope = check_owner_scope(*owner, token); !scope.ok()) return error_reply(scope.error());
  }
  // Reviews exactly the version named in the path, although the owner was judged by the newest
  // version.
  auto next = review_memory(*state.mas, id.value());
  if (!next.ok()) return error_reply(404, "UNKNOWN", next.error());
  return http::Response::json(200, api::reply_json(api::ReviewReply{id.value(), next.value()}));
}

// ---------------------------------------------------------------------------
// Per-user views

// The path user of a view, after the scope and the "read" capability; an
// error reply when either refuses.
brain_core::Result<std::string, http::Response> view_user(const SecurityToken& token, const http::Request& request) {
  std::string user(path_text(request, "user_id"));
  // The scope comes first, so a token asking for another user gets the scope error even when it
  // also lacks "read".
  if (auto scope = check_user_scope(user, token); !scope.ok()) return brain_core::fail(error_reply(scope.error()));
  if (!token_has_capability(token, "read")) {
    return brain_core::fail(error_reply(403, "UNKNOWN", "missing read capability"));
  }
  return user;
}

http::Response handle_highlights(const AppState& state, const SecurityToken& token, const http::Request& request) {
  auto user = view_user(token, request);
  if (!user.ok()) return std::move(user).error();
  api::HighlightsReply reply;
  // The vector is a temporary that lives for the whole loop, so the texts and tags can be moved
  // out of it.
  for (brain_core::MemoryHighlight& h : user_highlights(*state.mas, user.value(), kHighlightCount)) {
    reply.highlights.push_back(
        api::HighlightItem{h.arousal, std::move(h.content), h.id, h.importance, std::move(h.tags), h.valence});
  }
  // Moved only now, because the call above still reads the name.
  reply.user_id = std::move(user).value();
  return http::Response::json(200, api::reply_json(reply, api::JsonForm::kValue));
}

http::Response handle_summary(const AppState& state, const SecurityToken& token, const http::Request& request) {
  auto query = decode_query<api::SummaryQueryParams>(request);
  if (!query.ok()) return std::move(query).error();
  auto user = view_user(token, request);
  if (!user.ok()) return std::move(user).error();
  // Without parameters the summary covers the last 7 days and at most 10 memories.
  const int64_t days = query.value().days.value_or(7);
  const uint64_t k = query.value().k.value_or(10);
  api::SummaryReply reply;
  reply.days = days;
  // A window of no days, or of negative days, holds no memory; a huge one
  // saturates in the engine and holds them all.
  reply.summary = days <= 0 ? std::string("No recent memories.")
                            : recent_summary(*state.mas, user.value(), static_cast<uint64_t>(days), k);
  reply.user_id = std::move(user).value();
  return http::Response::json(200, api::reply_json(reply, api::JsonForm::kValue));
}

http::Response handle_strong_event(const AppState& state, const SecurityToken& token, const http::Request& request) {
  auto query = decode_query<api::StrongEventQueryParams>(request);
  if (!query.ok()) return std::move(query).error();
  auto user = view_user(token, request);
  if (!user.ok()) return std::move(user).error();
  std::optional<brain_core::MemoryHighlight> event =
      last_strong_event(*state.mas, user.value(), query.value().min_arousal.value_or(0.1F));
  // A second try without a threshold, made even when the client gave one. If it asks for 0.8 and
  // the user's only event has an arousal of 0.3, the first call finds nothing and this one can
  // return it.
  if (!event.has_value()) event = last_strong_event(*state.mas, user.value(), 0.0F);
  // Counted before the replies part, because both carry it.
  const uint64_t count = user_memory_count(*state.mas, user.value());
  if (!event.has_value()) {
    return http::Response::json(
        200, api::reply_json(api::NoStrongEventReply{count, "no events found for user; returning empty result",
                                                     std::move(user).value()},
                             api::JsonForm::kValue));
  }
  // Filled by position. The user name is moved here, so nothing after this statement may use it.
  api::StrongEventReply reply{event->arousal,    std::move(event->content), event->id,
                              event->importance, count,
                              std::move(event->tags), std::move(user).value(), event->valence};
  return http::Response::json(200, api::reply_json(reply, api::JsonForm::kValue));
}

// Entries must be lower case, since terms are lowered before the comparison, and the number in the
// type must keep up with the list: too small a number does not compile.
constexpr std::array<std::string_view, 25> kStopWords = {
    "a",   "i",   "an",  "do",  "in",  "is",   "it",   "me",   "of",   "on",   "or",   "to",  "us",
    "we",  "and", "are", "for", "how", "the",  "who",  "does", "know", "tell", "what", "with"};

}  // namespace

// ---------------------------------------------------------------------------
// Parameters

std::vector<std::string> split_query_tags(std::string_view text) {
  // Pieces are trimmed and empty ones dropped: " a, ,b," gives "a" and "b", and an empty text
  // gives an empty list.
  std::vector<std::string> tags;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view piece = brain_core::trim_unicode_whitespace(text.substr(0, comma));
    if (!piece.empty()) tags.emplace_back(piece);
    // Must come before the cut below. Without a comma the position is npos, and npos + 1 wraps to
    // 0, so the text would never get shorter and the loop would not end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return tags;
}

SearchParams search_params_from_body(api::SearchMemoryRequest body) {
  SearchParams p;
  p.query = std::move(body.query);
  p.embedding = std::move(body.embedding);
  p.k = body.k;
  p.max_depth = body.max_depth;
  p.include_versions = body.include_versions;
  p.debug = body.debug;
  p.exact_match = body.exact_match;
  // Without filters in the body the default ones stay, which restrict nothing.
  if (body.filters.has_value()) p.filters = std::move(*body.filters);
  return p;
}

SearchParams search_params_from_query(api::SearchQueryParams q) {
  SearchParams p;
  // A missing query becomes an empty text. The query string has no way to send a vector, so
  // p.embedding stays unset and such a search uses the hash embedding.
  p.query = std::move(q.query).value_or(std::string());
  p.k = q.k;
  p.max_depth = q.max_depth;
  p.include_versions = q.include_versions.value_or(false);
  p.debug = q.debug.value_or(false);
  p.exact_match = q.exact_match.value_or(false);
  api::SearchFilters& f = p.filters;
  f.person = std::move(q.person);
  f.min_importance = q.min_importance;
  // An absent parameter leaves the filter unset, while an empty one sets an empty list; neither
  // drops a result.
  if (q.tags.has_value()) f.tags = split_query_tags(*q.tags);
  f.valence_bias = std::move(q.valence_bias);
  f.category = std::move(q.category);
  f.min_valence = q.min_valence;
  f.max_valence = q.max_valence;
  f.min_arousal = q.min_arousal;
  f.max_arousal = q.max_arousal;
  f.emotion_boost = q.emotion_boost;
  f.session_id = std::move(q.session_id);
  return p;
}

brain_core::RecallQuery search_recall_query(const SearchParams& params, std::vector<float> embedding) {
  const api::SearchFilters& f = params.filters;
  brain_core::RecallQuery q;
  q.user_id = f.person;
  std::vector<std::string> tags;
  // The category goes to the engine both as a tag and as a field, the two forms that the
  // development search also accepts.
  if (f.category.has_value()) tags.push_back("category:" + *f.category);
  if (f.tags.has_value()) tags.insert(tags.end(), f.tags->begin(), f.tags->end());
  // An empty list is not passed on, so the engine gets either at least one tag or no tag filter.
  if (!tags.empty()) q.tags = std::move(tags);
  q.category = f.category;
  q.session_id = f.session_id;
  // The bias only sets a starting bound, which an explicit limit below overwrites: "positive"
  // alone gives a minimum of 0.1, and together with min_valence 0.5 the minimum is 0.5. Any other
  // bias text sets nothing, so the order of these lines matters.
  if (f.valence_bias == "positive") q.min_valence = 0.1F;
  if (f.valence_bias == "negative") q.max_valence = -0.1F;
  if (f.min_valence.has_value()) q.min_valence = f.min_valence;
  if (f.max_valence.has_value()) q.max_valence = f.max_valence;
  q.min_arousal = f.min_arousal;
  q.max_arousal = f.max_arousal;
  q.min_importance = f.min_importance;
  q.emotion_weight = f.emotion_boost;
  q.text = params.query;
  q.embedding = std::move(embedding);
  q.k = params.k.value_or(kDefaultK);
  q.max_depth = params.max_depth.value_or(kDefaultDepth);
  q.include_versions = params.include_versions;
  return q;
}

bool contains_ignoring_case(std::string_view text, std::string_view query) {
  // An empty query is contained in every text, so an exact search without words keeps all its
  // hits.
  if (query.empty()) return true;
  return brain_core::unicode_to_lower(text).find(brain_core::unicode_to_lower(query)) != std::string::npos;
}

// A quarter of the length in bytes, rounded up: 0 bytes cost 0, 1 to 4 cost 1, and 5 cost 2. Bytes
// are counted and not characters, so non-ASCII text costs more per letter.
uint64_t context_token_cost(std::string_view text) { return (static_cast<uint64_t>(text.size()) + 3) / 4; }

std::vector<std::string> fast_context_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (std::string_view piece : brain_core::unicode_split_white_space(query)) {
    std::string term = brain_core::ascii_to_lower(api::keep_ascii_alnum(piece));
    // A piece without an ASCII letter or digit, such as a lone dash or a word in another script,
    // leaves nothing to match and is skipped.
    if (term.empty()) continue;
    // Tested after cleaning and lowering, so "The," is recognised as "the". Repeated words are not
    // removed.
    if (std::find(kStopWords.begin(), kStopWords.end(), term) != kStopWords.end()) continue;
    terms.push_back(std::move(term));
  }
  return terms;
}

api::ContextWindowResponse fast_context_window(const api::ContextWindowRequest& request, const FastDevData& data,
                                               const std::optional<std::string>& scope_user) {
  const brain_core::ContextProfile profile = brain_core::parse_context_profile(request.profile);
  // The profile text is parsed once and the parsed value decides both the number of facts and the
  // name reported at the end.
  const size_t max_facts = profile == brain_core::ContextProfile::kEdge      ? 3
                           : profile == brain_core::ContextProfile::kQuality ? 8
                                                                              : 5;
  const std::vector<std::string> terms = fast_context_terms(request.query);
  std::vector<DevQueryMatch> candidates;
  data.scan([&](const FastDevRecord& r) {
    // A session in the request replaces the user as the filter and so can bring in records of
    // several users; the scope test on the next line then limits a scoped token to its own.
    const bool in_scope =
        request.session_id.has_value() ? r.session_id == request.session_id : r.user_id == request.user_id;
    if (!in_scope || (scope_user.has_value() && r.user_id != scope_user)) return;
    if (auto match = dev_record_matches_query(r, terms)) candidates.push_back(std::move(*match));
  });
  // Count first, then importance (NaN after every number); equal ones keep
  // list order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const DevQueryMatch& a, const DevQueryMatch& b) {
    if (a.count != b.count) return a.count > b.count;
    // NaN compares false with everything, which without these two tests would make it equal to
    // every number and break the ordering that std::stable_sort requires. Two NaNs count as equal,
    // since the first test answers false both ways.
    if (std::isnan(a.importance)) return false;
    if (std::isnan(b.importance)) return true;
    return a.importance > b.importance;
  });
  api::ContextWindowResponse out;
  uint64_t used = 0;
  uint64_t considered = 0;
  std::vector<std::string> kept;
  for (DevQueryMatch& c : candidates) {
    const uint64_t cost = context_token_cost(c.content);
    // Counted before the budget test, so the fact that ends the loop is included. With 10 tokens
    // and costs of 6, 5 and 1, the first is kept, the second stops the loop at 11 considered, and
    // the third is never tried although it would fit. The ratio is then 1 - 6/11, about 0.45.
    considered += cost;
    if (used + cost > request.max_tokens) break;
    used += cost;
    // Copies the content, which the next line moves away; the two must stay in this order.
    out.facts.push_back(api::ContextFact{c.content, "fast_context", 1.0F, "dev", 0.0F, cost});
    kept.push_back(std::move(c.content));
    // When the loop ends here, only kept facts were considered, so the ratio comes out as 0.
    if (kept.size() >= max_facts) break;
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    // A line break goes between facts and none after the last. These breaks are not part of the
    // token count.
    if (i > 0) out.context += '\n';
    out.context += kept[i];
  }
  out.tokens_used = used;
  out.facts_count = kept.size();
  out.compression_ratio =
      considered == 0 ? 0.0F
                      : std::clamp(1.0F - static_cast<float>(used) / static_cast<float>(considered), 0.0F, 1.0F);
  out.profile_used = std::string(brain_core::context_profile_limits(profile).name);
  return out;
}

void add_memory_read_routes(http::Router& api, const AppStateHandle& state) {
  using Handler = http::Response (*)(const AppState&, const SecurityToken&, const http::Request&);
  auto route = [&](http::Method method, std::string_view path, Handler handler, bool reads_body) {
    api.add(
        method, path,
        [state, handler](http::Request& request, http::Responder respond) {
          const SecurityToken* token = request_token(request);
          // The token is tested in this one place, so the handlers can take it by reference and
          // need no test of their own.
          if (token == nullptr) return respond(missing_token());
          respond(handler(*state, *token, request));
        },
        http::RouteOptions{http::Exec::short_pool, reads_body, api::kDefaultBodyLimit, {authentication_layer(state)}});
  };
  // Both paths and both methods share one closure, which makes four routes; only the POST ones
  // read a body.
  for (std::string_view path : {"/memory/search", "/mas/search"}) {
    for (const http::Method method : {http::Method::Get, http::Method::Post}) {
      api.add(
          method, path,
          [state](http::Request& request, http::Responder respond) {
            const SecurityToken* token = request_token(request);
            if (token == nullptr) return respond(missing_token());
            auto params = decode_search(request);
            if (!params.ok()) return respond(std::move(params).error());
            // May return before the reply is sent, since a large search is queued. The state
            // handle, the token and the parameters are copied or moved along for that reason.
            answer_search(state, *token, std::move(params).value(), std::move(respond));
          },
          http::RouteOptions{http::Exec::short_pool, method == http::Method::Post, api::kDefaultBodyLimit,
                             {authentication_layer(state)}});
    }
  }
  route(http::Method::Post, "/memory/explain", handle_explain, true);
  route(http::Method::Post, "/memory/context", handle_context, true);
  route(http::Method::Get, "/memory/highlights/:user_id", handle_highlights, false);
  route(http::Method::Get, "/memory/summary/:user_id", handle_summary, false);
  route(http::Method::Get, "/memory/last_strong_event/:user_id", handle_strong_event, false);
  route(
      http::Method::Get, "/memory/:id",
      [](const AppState& s, const SecurityToken& t, const http::Request& r) { return handle_get(s, t, r, false); },
      false);
  route(
      http::Method::Get, "/memory/:id/history",
      [](const AppState& s, const SecurityToken& t, const http::Request& r) { return handle_get(s, t, r, true); },
      false);
  route(http::Method::Get, "/memory/:id/related", handle_related, false);
  // A POST that reads no body: the id in the path says everything.
  route(http::Method::Post, "/memory/:id/review", handle_review, false);
}

}  // namespace velmorinth_service::handlers
