/*
 * Issues, renews and lists bearer tokens over HTTP. An issue request is decoded, its capabilities
 * are normalized, and an access and a refresh token are made, encoded, measured and only then
 * recorded. A renewal spends the presented refresh token under the manager's exclusive hold before
 * a new pair is issued from its user and capabilities. The handlers share the token manager and
 * the operation counters in the application state, and count an operation only once its reply is
 * built. Listing is for admin tokens and relies on the authentication layer added when the routes
 * are registered.
 */
#include "handlers/tokens.hpp"

#include <algorithm>

#include "api/api_error.hpp"
#include "api/body.hpp"
#include "api/replies_record.hpp"
#include "api/replies_tokens.hpp"
#include "api/requests_persona.hpp"
#include "auth/auth_layer.hpp"
#include "core/text/utf8.hpp"
#include "handlers/replies.hpp"
#include "security/token_manager.hpp"

namespace velmorinth_service::handlers {

using brain_core::SecurityToken;
using brain_core::TokenManager;

namespace {

// The reference is used after the shared hold ends, so it stays valid only while the manager
// behind the pointer is not replaced. The handlers take only the signing key through it and go
// back through the lock for other calls.
const TokenManager& manager_of(const AppState& state) {
  return *state.token_manager->read([](const std::unique_ptr<TokenManager>& m) { return m.get(); });
}

// All names are counted under one exclusive hold, so a reader never sees a renewal's "refresh"
// without its "revoke".
void count_ops(const AppState& state, std::initializer_list<const char*> ops) {
  state.token_op_counts->write([&](auto& counts) {
    for (const char* op : ops) ++counts[op];
  });
}

// The longest bearer text handed out. A longer one could never be presented
// (clients, proxies and the header limit refuse it), while its rows would
// cost the token database its size.
constexpr size_t kMaxBearerBytes = 8192;

// Shared by the early estimate and the exact check after encoding, so a client gets the same 422
// from both.
http::Response token_too_large() { return error_reply(422, "BAD_REQUEST", "token too large"); }

// False when the bearer text is certainly too long: its payload is the
// base64 (4 bytes for every 3) of a text that holds the user id and every
// capability at least verbatim. Refusing these before making the pair keeps
// a refused request's cost near its body, not many copies of it.
bool bearer_may_fit(std::string_view user_id, const std::vector<std::string>& capabilities) {
  // Only the user id and capability texts are summed, which makes this a lower bound on the
  // payload.
  size_t claimed = user_id.size();
  for (const std::string& c : capabilities) claimed += c.size();
  // 8192 / 4 * 3 is 6144, the raw bytes that fill 8192 base64 characters. A claim of exactly 6144
  // passes although the payload's other content can still push it over, so the caller must measure
  // the encoded texts too.
  return claimed <= kMaxBearerBytes / 4 * 3;
}

// Keeps each token beside its encoded text: the texts are measured and sent, while the tokens
// supply the expirations, the user id and the rows to record.
struct BearerPair {
  SecurityToken access, refresh;
  std::string access_text, refresh_text;
};

// The parameters are moved into the pair first, so the encoding must read pair.access and
// pair.refresh, not the emptied parameters.
BearerPair encode_pair(SecurityToken access, SecurityToken refresh, const brain_core::HmacSha256Key& key) {
  BearerPair pair{std::move(access), std::move(refresh), {}, {}};
  pair.access_text = brain_core::encode_bearer(pair.access, key);
  pair.refresh_text = brain_core::encode_bearer(pair.refresh, key);
  return pair;
}

// Takes the pair by value and moves its strings out, so whatever still needs the tokens, such as
// recording them, must happen before this call.
http::Response token_pair_reply(BearerPair pair) {
  api::TokenResponse reply;
  reply.token = std::move(pair.access_text);
  reply.expires_at = pair.access.expiration;
  reply.user_id = std::move(pair.access.user_id);
  reply.refresh_token = std::move(pair.refresh_text);
  reply.refresh_expires_at = pair.refresh.expiration;
  return http::Response::json(200, api::reply_json(reply));
}

http::Response issue_token_handler(const AppState& state, http::Request& req) {
  auto decoded = api::decode_json_body<api::IssueTokenRequest>(req.header("Content-Type"), req.body());
  if (!decoded.ok()) return rejection_reply(decoded.error());
  api::IssueTokenRequest body = std::move(decoded).value();

  // The estimate below must see the final list, since normalizing can shorten an entry and the
  // rate limit can add one.
  const std::vector<std::string> caps =
      issued_capabilities(body.capabilities, body.max_rps, state.config.security.token_max_rps);
  if (!bearer_may_fit(body.user_id, caps)) return token_too_large();
  const TokenManager& tokens = manager_of(state);
  // The manager is safe on many threads; the shared hold only keeps a
  // refresh's exclusive section out, as every issue does. The pair is made
  // and encoded first: a pair too large to hand out leaves no row behind.
  BearerPair pair = state.token_manager->read([&](const auto& m) {
    return encode_pair(m->make_token(body.user_id, caps, state.config.security.access_token_ttl_secs),
                       m->make_refresh_token(body.user_id, caps, state.config.security.refresh_token_ttl_secs),
                       tokens.signing_key());
  });
  // Measures the real encoded length, and either text alone is enough to refuse. Nothing has been
  // recorded at this point.
  if (pair.access_text.size() > kMaxBearerBytes || pair.refresh_text.size() > kMaxBearerBytes) {
    return token_too_large();
  }
  state.token_manager->read([&](const auto& m) {
    m->record_issued(pair.access);
    m->record_issued(pair.refresh);
  });
  http::Response reply = token_pair_reply(std::move(pair));
  count_ops(state, {"issue"});
  return reply;
}

http::Response refresh_token_handler(const AppState& state, http::Request& req) {
  auto decoded = api::decode_json_body<api::RefreshTokenRequest>(req.header("Content-Type"), req.body());
  if (!decoded.ok()) return rejection_reply(decoded.error());
  api::RefreshTokenRequest body = std::move(decoded).value();

  const TokenManager& tokens = manager_of(state);
  // Checks the text against the signing key before the manager is asked anything; the token may be
  // dereferenced only after ok().
  auto presented = brain_core::validate_bearer(body.refresh_token, tokens.signing_key());
  if (!presented.ok()) {
    return error_reply(401, "INVALID_TOKEN", "invalid refresh token: " + presented.error().display());
  }

  // The whole decision, with the presented token revoked in memory, under
  // one exclusive hold that touches no file: the loser of a race finds the
  // token revoked.
  enum class Verdict { kGo, kExpired, kNoRefresh };
  // The order decides the answer: a dead token gets 401 even if it also lacks the refresh
  // capability, and a live token without that capability gets 403 and is not revoked. Checking and
  // revoking must stay in one hold, or two requests could both pass the check and each receive a
  // new pair.
  const Verdict verdict = state.token_manager->write([&](std::unique_ptr<TokenManager>& m) {
    auto live = m->check_token(*presented);
    if (!live.ok() || !*live) return Verdict::kExpired;
    if (!brain_core::has_capability(*presented, "refresh")) return Verdict::kNoRefresh;
    // A failed revocation is answered like an expired token, so no new pair comes from a token
    // that could not be spent.
    if (!m->revoke_in_memory(presented->id)) return Verdict::kExpired;
    return Verdict::kGo;
  });
  if (verdict == Verdict::kExpired) return error_reply(401, "TOKEN_EXPIRED", "token expired or revoked");
  if (verdict == Verdict::kNoRefresh) return error_reply(403, "MISSING_REFRESH", "missing refresh capability");

  // The new rights come from the presented token, not the request body, so a renewal cannot add
  // capabilities.
  const std::vector<std::string> caps = capabilities_without_refresh(presented->capabilities);
  // Also the cap for an asked access life: with a refresh life of 3600 seconds, asking for 7200
  // gives 3600 and asking for 600 gives 600.
  const uint64_t refresh_ttl = state.config.security.refresh_token_ttl_secs;
  // An access token never outlives the refresh token issued beside it: a
  // longer asked life would make a token that never expires.
  const uint64_t access_ttl = body.ttl_seconds.has_value() ? std::min(*body.ttl_seconds, refresh_ttl)
                                                           : state.config.security.access_token_ttl_secs;
  const SecurityToken access = state.token_manager->read(
      [&](const auto& m) { return m->issue_token(presented->user_id, caps, access_ttl); });
  const SecurityToken refresh = state.token_manager->read(
      [&](const auto& m) { return m->issue_refresh_token(presented->user_id, caps, refresh_ttl); });
  // The outcome of the record is ignored: the revocation holds in memory.
  (void)state.token_manager->read([&](const auto& m) { return m->record_revocation(presented->id); });

  http::Response reply = token_pair_reply(encode_pair(access, refresh, tokens.signing_key()));
  // A renewal counts as two operations, because it also revokes the token it was given.
  count_ops(state, {"refresh", "revoke"});
  return reply;
}

http::Response list_tokens_handler(const AppState& state, http::Request& req) {
  const SecurityToken* token = request_token(req);
  // A request without a token and one without the admin capability get the same 403, before the
  // manager is touched.
  if (token == nullptr || !brain_core::has_capability(*token, "admin")) {
    ErrorReply e = api_error_response(403, "ADMIN_REQUIRED", "admin capability required");
    e.body.hint = "issue a token with admin capability";
    return to_response(e);
  }
  return state.token_manager->read([&](const std::unique_ptr<TokenManager>& m) {
    auto rows = m->list_tokens();
    if (!rows.ok()) return error_reply(500, "TOKEN_LIST_FAILED", "token listing failed: " + rows.error());
    api::TokenList list;
    list.tokens.reserve(rows->size());
    for (brain_core::ActiveTokenRow& row : *rows) {
      api::TokenInfo info;
      // The role must be worked out before the row's capabilities are moved into the reply further
      // down.
      info.role = std::string(token_role(row.capabilities));
      info.token_id = std::move(row.token_id);
      info.user_id = std::move(row.user_id);
      info.token_kind = std::move(row.token_kind);
      info.expires_at = static_cast<uint64_t>(row.expires_at);
      info.issued_at = static_cast<uint64_t>(row.issued_at);
      info.last_used = static_cast<uint64_t>(row.last_used);
      info.capabilities = std::move(row.capabilities);
      list.tokens.push_back(std::move(info));
    }
    list.count = list.tokens.size();
    return http::Response::json(200, api::reply_json(list));
  });
}

// Adapts a handler that takes the state to the router's handler type. The lambda copies the state
// handle because it outlives this call.
template <class F>
http::Handler with_state(const AppStateHandle& state, F f) {
  return http::sync_handler([state, f](http::Request& req) { return f(*state, req); });
}

}  // namespace

// Trims, lower-cases ASCII letters only, then folds the known spellings, so " Capability::Read "
// becomes "read". Any other name is returned trimmed and lower-cased, not rejected.
std::string normalize_capability(std::string_view capability) {
  std::string text(brain_core::trim_unicode_whitespace(capability));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text == "r" || text == "read" || text == "cap_read" || text == "capability::read") return "read";
  if (text == "w" || text == "write" || text == "cap_write" || text == "capability::write") return "write";
  return text;
}

// Matches the exact text "refresh" and keeps the order and duplicates of the rest.
std::vector<std::string> capabilities_without_refresh(const std::vector<std::string>& capabilities) {
  std::vector<std::string> out;
  out.reserve(capabilities.size());
  for (const std::string& c : capabilities) {
    if (c != "refresh") out.push_back(c);
  }
  return out;
}

// The strongest match wins, so a list with both "admin" and "write" is "admin". A list with
// neither, even an empty one, is "read_only". The comparison is exact and expects normalized
// names.
std::string_view token_role(const std::vector<std::string>& capabilities) {
  auto has = [&](std::string_view c) { return std::find(capabilities.begin(), capabilities.end(), c) != capabilities.end(); };
  if (has("admin")) return "admin";
  if (has("write")) return "read_write";
  return "read_only";
}

std::vector<std::string> issued_capabilities(const std::vector<std::string>& requested,
                                             std::optional<uint32_t> requested_max_rps,
                                             std::optional<uint32_t> configured_max_rps) {
  std::vector<std::string> caps;
  caps.reserve(requested.size() + 1);
  for (const std::string& c : requested) caps.push_back(normalize_capability(c));
  // A requested limit takes precedence over the configured one.
  const std::optional<uint32_t> limit = requested_max_rps ? requested_max_rps : configured_max_rps;
  // The limit travels inside the token as a capability: 5 becomes "max_rps:5". It is not added
  // twice when the request already lists the same text.
  if (limit && *limit > 0) {
    std::string rate = "max_rps:" + std::to_string(*limit);
    if (std::find(caps.begin(), caps.end(), rate) == caps.end()) caps.push_back(std::move(rate));
  }
  return caps;
}

void add_token_routes(http::Router& api, http::Router& root_service, const AppStateHandle& state) {
  http::RouteOptions body_route;
  body_route.exec = http::Exec::short_pool;
  // Both POST handlers decode their input from the request body.
  body_route.reads_body = true;
  root_service.add(http::Method::Post, "/auth/token", with_state(state, issue_token_handler), body_route);
  root_service.add(http::Method::Post, "/auth/refresh", with_state(state, refresh_token_handler), body_route);

  http::RouteOptions listing;
  listing.exec = http::Exec::short_pool;
  // The layer is attached to this route itself, since the listing handler looks for the request's
  // token. The two POST routes get no layer here; renewal checks the token carried in its body.
  listing.layers.push_back(authentication_layer(state));
  api.add(http::Method::Get, "/auth/tokens", with_state(state, list_tokens_handler), listing);
}

}  // namespace velmorinth_service::handlers
