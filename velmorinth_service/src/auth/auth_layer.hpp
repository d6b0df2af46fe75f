// The authentication layer of every API route: it admits a request with a
// valid bearer token that holds "read" and is within its requests-per-second
// window, attaches the token to the request, and refuses everything else
// with a JSON error before the handler (or the body) is touched.
//
// Per request, in this order; the first refusal ends it:
//  1. VELMORINTH_DEV_NOAUTH on ("1", or "true" in any case; read afresh every
//     request): the development token is attached and nothing else is looked at;
//  2. the first Authorization header: missing, empty, holding a byte that is
//     neither visible ASCII nor a tab, or not beginning with exactly "Bearer "
//     -> 401 MISSING_TOKEN;
//  3. the bearer text's envelope and signature -> 401 INVALID_TOKEN;
//  4. expiry, revocation and the macaroon -> 401 TOKEN_EXPIRED;
//  5. the exact capability "read" -> 403 NO_READ;
//  6. the token's own "max_rps:N", else the configured `token_max_rps` (0
//     means no limit), counted in fixed calendar seconds per token id ->
//     429 RATE_LIMITED with Retry-After 1; a refused request is not counted.
// No refusal shows an underlying error text, and steps 2 and 3 change no state.
//
// The fast path: a verified token is kept in a bounded cache keyed by its
// bearer text, so a repeated bearer costs one lookup instead of a JSON parse
// and two HMACs. Only the envelope, the signature and the macaroon are cached
// (their verdict never changes for one text under one secret); expiry and
// revocation are asked of the token manager on every request, which also
// notes the use for its write-behind last-use writer. No file is touched and
// nothing blocks here, so the layer may run on an I/O thread.
//
// Locks: the cache and the rate windows are sharded, each shard behind its
// own leaf mutex held for one lookup or update; the two are never held
// together and nothing is taken inside either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "core/clock.hpp"
#include "http/router.hpp"
#include "process/app_state.hpp"
#include "security/token.hpp"

namespace brain_core {
class TokenManager;
}

namespace velmorinth_service {

// A verified token and what the layer asks of it on every request.
struct VerifiedToken {
  brain_core::SecurityToken token;
  bool has_read = false;
  std::optional<uint32_t> own_limit;  // token_rate_limit
};

// Bearer text -> verified token; least recently used entries leave first.
// Texts longer than kMaxCachedBearer bytes are never kept.
class VerifiedTokenCache {
 public:
  static constexpr size_t kMaxCachedBearer = 4096;
  explicit VerifiedTokenCache(size_t capacity);
  ~VerifiedTokenCache();
  VerifiedTokenCache(const VerifiedTokenCache&) = delete;
  VerifiedTokenCache& operator=(const VerifiedTokenCache&) = delete;

  std::shared_ptr<const VerifiedToken> find(std::string_view bearer);
  void insert(std::string_view bearer, std::shared_ptr<const VerifiedToken> token);
  size_t size() const;

 private:
  struct Shard;
  Shard& shard_of(std::string_view bearer) const;
  std::unique_ptr<Shard[]> shards_;
};

// Token id -> (Unix second, requests admitted in it). Bounded: the least
// recently used ids leave first (anyone can mint tokens); an id that comes
// back starts a new window, as it would a second later anyway.
class RateWindows {
 public:
  static constexpr size_t kDefaultCapacity = 65536;
  explicit RateWindows(size_t capacity = kDefaultCapacity);
  ~RateWindows();
  RateWindows(const RateWindows&) = delete;
  RateWindows& operator=(const RateWindows&) = delete;

  // Counts the request and returns true when fewer than `limit` requests of
  // `token_id` were admitted in `second`; false (not counted) otherwise. A
  // window of another second, later or earlier, starts over.
  bool admit(std::string_view token_id, uint32_t limit, uint64_t second);
  size_t size() const;

 private:
  struct Shard;
  Shard& shard_of(std::string_view token_id) const;
  std::unique_ptr<Shard[]> shards_;
};

enum class AuthRefusal { kMissingToken, kInvalidToken, kTokenExpired, kNoRead, kRateLimited };

// The JSON error reply of a refusal (the 429 with its hint and Retry-After).
http::Response auth_refusal_response(AuthRefusal refusal);
// 429 RATE_LIMITED with the message, hint "retry after <n> second(s)" and
// Retry-After <n>.
http::Response rate_limited_response(uint64_t retry_after_secs, std::string_view message);

// The token attached for requests while VELMORINTH_DEV_NOAUTH is on.
brain_core::SecurityToken development_token(uint64_t now_secs);

// The token the layer attached to the request, or null (routes outside it).
const brain_core::SecurityToken* request_token(const http::Request& request);

struct AuthLayerOptions {
  // The token manager; it must outlive the layer (share ownership through
  // the aliasing constructor when it lives inside another object).
  std::shared_ptr<const brain_core::TokenManager> tokens;
  // The configured `security.token_max_rps`; 0 and none mean no limit.
  std::optional<uint32_t> configured_max_rps;
  std::shared_ptr<RateWindows> windows;  // null: the layer makes its own
  std::shared_ptr<brain_core::Clock> clock = brain_core::system_clock();
  // Whether the development bypass is on; null reads VELMORINTH_DEV_NOAUTH.
  std::function<bool()> dev_bypass;
  size_t cache_capacity = 16384;
};

class AuthLayer {
 public:
  explicit AuthLayer(AuthLayerOptions options);

  using Decision = std::variant<std::shared_ptr<const brain_core::SecurityToken>, AuthRefusal>;
  // Steps 1 to 6 for the value of the request's first Authorization header.
  Decision decide(std::optional<std::string_view> authorization) const;

  // The route layer: attaches the token, or answers the refusal.
  std::optional<http::Response> operator()(http::Request& request) const;

  const VerifiedTokenCache& cache() const { return *cache_; }

 private:
  std::shared_ptr<const VerifiedToken> verify(std::string_view bearer, AuthRefusal& refusal) const;

  AuthLayerOptions options_;
  std::unique_ptr<VerifiedTokenCache> cache_;
};

// The layer as a router route layer (shares `layer`).
http::RouteLayer auth_route_layer(std::shared_ptr<const AuthLayer> layer);

// The authentication layer of the service's state: one layer per state, so
// every API route shares its cache and the state's rate windows; the
// configured limit is the state's `security.token_max_rps`.
http::RouteLayer authentication_layer(const AppStateHandle& state);

}  // namespace velmorinth_service
