/*
 * Decides for each request whether its bearer token admits it, and attaches the token to the
 * request when it does. `decide` reads the header, takes the verified token from a sharded LRU
 * cache or verifies it afresh, then checks that it is live, can read and is within its rate.
 * Verification results are cached, while liveness and rate are judged on every request.
 * `authentication_layer` builds one such layer for each application state and hands it to the
 * routes as a callable.
 */
#include "auth/auth_layer.hpp"

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/api_error.hpp"
#include "core/env_switch.hpp"
#include "core/lock_order.hpp"
#include "handlers/replies.hpp"
#include "security/token_manager.hpp"

namespace velmorinth_service {

using brain_core::SecurityToken;

namespace {

constexpr size_t kCacheShards = 16;
constexpr size_t kWindowShards = 64;

size_t shard_index(std::string_view key, size_t shards) {
  // Built from the upper bits of the hash. If the shard were chosen by the bits the inner map
  // uses, the keys inside one shard would share them and crowd into the same buckets.
  const size_t h = std::hash<std::string_view>{}(key);
  // The maps inside a shard use the low bits of the same hash.
  return ((h >> 32) ^ (h * 0x9E3779B97F4A7C15ULL >> 40)) % shards;
}

// A small LRU map from text keys; the caller holds the shard's mutex.
template <class V>
class LruMap {
 public:
  // At least 1, because `put` returns a reference to the entry it has just added; with a capacity
  // of 0 the trimming loop would drop that entry first.
  void set_capacity(size_t capacity) { capacity_ = capacity == 0 ? 1 : capacity; }

  // The value under `key`, now the most recently used; null when absent.
  V* find(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // Splicing relinks the node without moving it, so the iterator and the key view held in the
    // index stay valid.
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Inserts (or replaces) `key`; drops the least recently used beyond capacity.
  V& put(std::string_view key, V value) {
    // A replacement also counts as a use, since `find` moves the entry to the front.
    if (V* existing = find(key)) {
      *existing = std::move(value);
      return *existing;
    }
    order_.emplace_front(std::string(key), std::move(value));
    // The key text lives in the list node, which never moves.
    index_.emplace(std::string_view(order_.front().first), order_.begin());
    while (order_.size() > capacity_) {
      // The index entry goes first: its key is a view into the list node that `pop_back` destroys.
      index_.erase(std::string_view(order_.back().first));
      order_.pop_back();
    }
    return order_.front().second;
  }

  size_t size() const { return order_.size(); }

 private:
  size_t capacity_ = 1;
  std::list<std::pair<std::string, V>> order_;
  std::unordered_map<std::string_view, typename std::list<std::pair<std::string, V>>::iterator> index_;
};

// The token cache and the rate windows are sharded the same way: each shard's
// map holds its share of the capacity, rounded up, and a size is the sum of
// the shards' counted each under its own mutex.
template <class Shard>
void share_capacity(Shard* shards, size_t count, size_t capacity) {
  // Rounding up means the total can exceed the request: 100 over 16 shards gives 7 each, 112 in
  // all. Shard mutexes are not taken here, so this belongs in a constructor, before the shards are
  // shared.
  for (size_t i = 0; i < count; ++i) shards[i].map.set_capacity((capacity + count - 1) / count);
}

template <class Shard>
size_t total_size(Shard* shards, size_t count) {
  // Shards are locked one after another, so under concurrent use the sum is not a snapshot of a
  // single moment.
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    std::lock_guard lock(shards[i].mu);
    n += shards[i].map.size();
  }
  return n;
}

// Accepts a tab and the printable ASCII characters from space to tilde; other control bytes and
// bytes above 0x7E are refused.
bool header_bytes_allowed(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != 0x09 && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

constexpr std::string_view kBearerPrefix = "Bearer ";

}  // namespace

// ---------------------------------------------------------------------------
// Cache and windows

struct VerifiedTokenCache::Shard {
  brain_core::RankedMutex<brain_core::LockRank::kServiceLeaf> mu;  // nothing is taken while it is held
  LruMap<std::shared_ptr<const VerifiedToken>> map;
};

VerifiedTokenCache::VerifiedTokenCache(size_t capacity) : shards_(new Shard[kCacheShards]) {
  share_capacity(shards_.get(), kCacheShards, capacity);
}

VerifiedTokenCache::~VerifiedTokenCache() = default;

VerifiedTokenCache::Shard& VerifiedTokenCache::shard_of(std::string_view bearer) const {
  return shards_[shard_index(bearer, kCacheShards)];
}

std::shared_ptr<const VerifiedToken> VerifiedTokenCache::find(std::string_view bearer) {
  // Longer bearers are left out both here and in `insert`, so they are verified on each request
  // and cannot fill the cache with large keys.
  if (bearer.size() > kMaxCachedBearer) return nullptr;
  Shard& s = shard_of(bearer);
  std::lock_guard lock(s.mu);
  auto* hit = s.map.find(bearer);
  // The shared pointer is copied while the lock is held, so the token outlives an eviction that
  // follows at once.
  return hit == nullptr ? nullptr : *hit;
}

void VerifiedTokenCache::insert(std::string_view bearer, std::shared_ptr<const VerifiedToken> token) {
  if (bearer.size() > kMaxCachedBearer) return;
  Shard& s = shard_of(bearer);
  std::lock_guard lock(s.mu);
  s.map.put(bearer, std::move(token));
}

size_t VerifiedTokenCache::size() const { return total_size(shards_.get(), kCacheShards); }

struct RateWindows::Shard {
  struct Window {
    uint64_t second = 0;
    uint32_t count = 0;
  };
  brain_core::RankedMutex<brain_core::LockRank::kServiceLeaf> mu;  // nothing is taken while it is held
  LruMap<Window> map;
};

RateWindows::RateWindows(size_t capacity) : shards_(new Shard[kWindowShards]) {
  share_capacity(shards_.get(), kWindowShards, capacity);
}

RateWindows::~RateWindows() = default;

RateWindows::Shard& RateWindows::shard_of(std::string_view token_id) const {
  return shards_[shard_index(token_id, kWindowShards)];
}

// Counts admissions in fixed one-second windows. With a limit of 3, the first three calls in a
// second pass and the fourth is refused without being counted. A call with any other second,
// earlier or later, starts again from 0.
bool RateWindows::admit(std::string_view token_id, uint32_t limit, uint64_t second) {
  Shard& s = shard_of(token_id);
  std::lock_guard lock(s.mu);
  Shard::Window* w = s.map.find(token_id);
  // The pointer stays usable after `put`, because the new entry is at the front of the list,
  // trimming takes from the back, and the shard stays locked.
  if (w == nullptr) w = &s.map.put(token_id, Shard::Window{});
  if (w->second != second) {
    w->second = second;
    w->count = 0;
  }
  if (w->count >= limit) return false;
  ++w->count;
  return true;
}

size_t RateWindows::size() const { return total_size(shards_.get(), kWindowShards); }

// ---------------------------------------------------------------------------
// Replies and the attached token

http::Response rate_limited_response(uint64_t retry_after_secs, std::string_view message) {
  // One text feeds both the hint and the Retry-After header, so the two cannot disagree.
  const std::string secs = std::to_string(retry_after_secs);
  ErrorReply e = api_error_response(429, "RATE_LIMITED", message);
  e.body.hint = "retry after " + secs + " second(s)";
  e.headers.emplace_back("Retry-After", secs);
  return to_response(e);
}

http::Response auth_refusal_response(AuthRefusal refusal) {
  switch (refusal) {
    case AuthRefusal::kMissingToken:
      return handlers::error_reply(401, "MISSING_TOKEN", "missing bearer token");
    case AuthRefusal::kInvalidToken:
      return handlers::error_reply(401, "INVALID_TOKEN", "invalid bearer token");
    case AuthRefusal::kTokenExpired:
      return handlers::error_reply(401, "TOKEN_EXPIRED", "token expired or revoked");
    case AuthRefusal::kNoRead:
      return handlers::error_reply(403, "NO_READ", "missing read capability");
    case AuthRefusal::kRateLimited:
      // Leaves the switch for the rate-limit reply below. Its one-second wait matches the length
      // of a window in `RateWindows`.
      break;
  }
  return rate_limited_response(1, "token rate limit exceeded");
}

SecurityToken development_token(uint64_t now_secs) {
  SecurityToken t;
  t.id = "dev-token";
  t.user_id = "dev";
  t.capabilities = {"read", "write", "admin"};
  t.expiration = now_secs + 86400;
  t.issued_at = now_secs;
  t.macaroon = "dev";
  return t;
}

const SecurityToken* request_token(const http::Request& request) {
  return request.extensions().get<SecurityToken>();
}

// ---------------------------------------------------------------------------
// The layer

AuthLayer::AuthLayer(AuthLayerOptions options)
    : options_(std::move(options)), cache_(std::make_unique<VerifiedTokenCache>(options_.cache_capacity)) {
  // Unset options are filled in here so that `decide` can use them without null checks. `tokens`
  // has no default and must come from the caller. Passing in `windows` lets several layers count
  // against the same limits.
  if (!options_.windows) options_.windows = std::make_shared<RateWindows>();
  if (!options_.clock) options_.clock = brain_core::system_clock();
  if (!options_.dev_bypass) options_.dev_bypass = [] { return brain_core::env_switch_on("VELMORINTH_DEV_NOAUTH"); };
  // A configured rate of 0 means no limit. Left in place it would reach `admit` as a limit of 0
  // and refuse every call.
  if (options_.configured_max_rps == 0U) options_.configured_max_rps.reset();
}

// `refusal` is written only when the result is null. A failed verification is not cached, so the
// same bearer is checked in full the next time.
std::shared_ptr<const VerifiedToken> AuthLayer::verify(std::string_view bearer, AuthRefusal& refusal) const {
  // A hit skips decoding and the macaroon check, which is why `decide` still asks `check_live`
  // afterwards.
  if (auto hit = cache_->find(bearer)) return hit;
  auto decoded = brain_core::validate_bearer(bearer, options_.tokens->signing_key());
  if (!decoded.ok()) {
    refusal = AuthRefusal::kInvalidToken;
    return nullptr;
  }
  auto macaroon = options_.tokens->verify_macaroon(*decoded);
  // An error from the check and a plain "no" are answered alike, as an expired or revoked token.
  if (!macaroon.ok() || !*macaroon) {
    refusal = AuthRefusal::kTokenExpired;
    return nullptr;
  }
  auto verified = std::make_shared<VerifiedToken>();
  verified->token = std::move(decoded).value();
  // Worked out once and kept beside the token, so later requests that hit the cache do not search
  // the capabilities again.
  verified->has_read = brain_core::has_capability(verified->token, "read");
  verified->own_limit = brain_core::token_rate_limit(verified->token);
  cache_->insert(bearer, verified);
  return verified;
}

AuthLayer::Decision AuthLayer::decide(std::optional<std::string_view> authorization) const {
  // Asked on each request, before the header is looked at, so a change in what the callable
  // returns takes effect without rebuilding the layer.
  if (options_.dev_bypass()) {
    const int64_t now = options_.clock->now_secs();
    // A clock before 1970 counts as 0; a plain cast of a negative value would wrap to an enormous
    // time.
    return std::make_shared<const SecurityToken>(development_token(now < 0 ? 0 : static_cast<uint64_t>(now)));
  }
  if (!authorization || authorization->empty() || !header_bytes_allowed(*authorization) ||
      !authorization->starts_with(kBearerPrefix)) {
    return AuthRefusal::kMissingToken;
  }
  const std::string_view bearer = authorization->substr(kBearerPrefix.size());

  AuthRefusal refusal = AuthRefusal::kInvalidToken;
  std::shared_ptr<const VerifiedToken> verified = verify(bearer, refusal);
  if (!verified) return refusal;
  // The order settles which refusal is seen: liveness, then the read capability, then the rate. A
  // token refused by the first two uses up none of its rate.
  if (!options_.tokens->check_live(verified->token)) return AuthRefusal::kTokenExpired;
  if (!verified->has_read) return AuthRefusal::kNoRead;

  // The token's own limit replaces the configured one, whether higher or lower. When neither is
  // set, no window is touched.
  const std::optional<uint32_t> limit = verified->own_limit ? verified->own_limit : options_.configured_max_rps;
  if (limit) {
    const int64_t now = options_.clock->now_secs();
    // Keyed by token id rather than bearer text, so different bearers that carry one id share a
    // count.
    if (!options_.windows->admit(verified->token.id, *limit, now < 0 ? 0 : static_cast<uint64_t>(now))) {
      return AuthRefusal::kRateLimited;
    }
  }
  // Shares the cache entry: no copy of the token per request.
  return std::shared_ptr<const SecurityToken>(verified, &verified->token);
}

std::optional<http::Response> AuthLayer::operator()(http::Request& request) const {
  Decision d = decide(request.header("Authorization"));
  // A refusal becomes the response and nothing is attached. Otherwise the token is stored under
  // the type `SecurityToken`, which is the type `request_token` looks up, and no response is
  // returned.
  if (auto* refusal = std::get_if<AuthRefusal>(&d)) return auth_refusal_response(*refusal);
  request.extensions().insert_shared(std::get<std::shared_ptr<const SecurityToken>>(std::move(d)));
  return std::nullopt;
}

http::RouteLayer auth_route_layer(std::shared_ptr<const AuthLayer> layer) {
  return [layer = std::move(layer)](http::Request& request) { return (*layer)(request); };
}

http::RouteLayer authentication_layer(const AppStateHandle& state) {
  // Asked once per API route while the router is built, never per request.
  static std::mutex mu;
  // Weak on both sides, so this list keeps neither a state nor a layer alive. The callables
  // returned to the routes own the layer.
  static std::vector<std::pair<std::weak_ptr<const AppState>, std::weak_ptr<const AuthLayer>>> layers;
  std::lock_guard lock(mu);
  // Clears out entries whose state or layer is gone, so the list does not grow as states come and
  // go.
  std::erase_if(layers, [](const auto& e) { return e.first.expired() || e.second.expired(); });
  for (const auto& [owner, layer] : layers) {
    // Routes of one state get the same layer, and so share one cache of verified tokens.
    if (owner.lock() == state) return auth_route_layer(layer.lock());
  }
  AuthLayerOptions o;
  const brain_core::TokenManager* manager =
      state->token_manager->read([](const std::unique_ptr<brain_core::TokenManager>& m) { return m.get(); });
  // The manager lives as long as the state's handle to it.
  o.tokens = std::shared_ptr<const brain_core::TokenManager>(state->token_manager, manager);
  o.configured_max_rps = state->config.security.token_max_rps;
  // The windows come from the state, so their counts do not depend on the lifetime of this layer.
  o.windows = state->rate_limits;
  auto layer = std::make_shared<const AuthLayer>(std::move(o));
  layers.emplace_back(state, layer);
  return auth_route_layer(layer);
}

}  // namespace velmorinth_service
