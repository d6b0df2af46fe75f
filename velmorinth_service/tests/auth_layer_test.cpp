// The authentication layer's decisions, driven by a manual clock: the
// refusal table, the development bypass, the one-second windows, and the
// cache that must never outlive an expiry or a revocation.
#include "auth/auth_layer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../../brain_core/tests/test_support.hpp"
#include "core/env_switch.hpp"
#include "security/token_manager.hpp"

namespace velmorinth_service {
namespace {

using brain_core::ManualClock;
using brain_core::SecurityToken;
using brain_core::TempDir;
using brain_core::TokenManager;

// The secret the manager under test is built with. It holds 40 characters, and the tests get their
// key back through signing_key() rather than from this string.
const std::string kSecret(40, 's');

// Shares one manual clock between the token manager and every layer built from it, so advancing
// the clock moves token expiry and rate windows together. GoogleTest builds a new fixture for each
// test, so no test sees another's tokens, clock position or bypass value.
class AuthLayerTest : public ::testing::Test {
 protected:
  AuthLayerTest() {
    // Microseconds, and exactly on a second boundary: 1,700,000,000 whole seconds. The rate window
    // test relies on this, since 999,999 more microseconds stay in the same second and one more
    // starts the next.
    clock_ = std::make_shared<ManualClock>(1'700'000'000'000'000);
    brain_core::TokenManagerOptions o;
    o.auth_db_path = dir_.path() / "auth_tokens.db";
    o.clock = clock_;
    o.last_use_write_delay = std::chrono::milliseconds(0);
    manager_ = std::make_shared<TokenManager>(brain_core::as_bytes(kSecret), std::move(o));
  }

  // Builds a separate layer over the fixture's manager and clock. The bypass callback captures the
  // fixture and reads dev_value_ each time it is called, so a test can change the switch after the
  // layer exists, but the layer must not be used once the fixture is gone.
  std::shared_ptr<AuthLayer> layer(std::optional<uint32_t> configured = std::nullopt) {
    AuthLayerOptions o;
    o.tokens = manager_;
    o.configured_max_rps = configured;
    o.clock = clock_;
    o.dev_bypass = [this] { return brain_core::switch_value_on(dev_value_); };
    return std::make_shared<AuthLayer>(std::move(o));
  }

  // A bearer header value for a freshly issued token.
  std::string bearer(std::vector<std::string> caps, uint64_t ttl = 900, SecurityToken* out = nullptr) {
    SecurityToken t = manager_->issue_token("alice", std::move(caps), ttl);
    // Copied out before encoding so that a caller can still name the token, for instance to revoke
    // it by id.
    if (out) *out = t;
    return "Bearer " + brain_core::encode_bearer(t, manager_->signing_key());
  }

  // An empty result means the decision does not hold a refusal, which the tests read as admitted.
  static std::optional<AuthRefusal> refusal(const AuthLayer::Decision& d) {
    if (auto* r = std::get_if<AuthRefusal>(&d)) return *r;
    return std::nullopt;
  }
  // The pointer is borrowed from the shared pointer inside the decision, so keep the decision in a
  // local variable while using it. It is null when the decision is a refusal.
  static const SecurityToken* token(const AuthLayer::Decision& d) {
    auto* t = std::get_if<std::shared_ptr<const SecurityToken>>(&d);
    return t ? t->get() : nullptr;
  }

  // Declared before manager_ so that it is destroyed after it: members go in reverse order, and
  // the manager's database path lies inside this directory.
  TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<TokenManager> manager_;
  std::optional<std::string> dev_value_;
};

TEST_F(AuthLayerTest, RefusalTable) {
  auto auth = layer();
  const std::string good = bearer({"read"});
  // Skips the seven characters of "Bearer ", leaving the envelope alone to be joined to wrong
  // prefixes below.
  const std::string payload_part = good.substr(7);
  std::string high_byte = good;
  // Index 20 lies beyond the seven-character prefix, so the scheme stays correct and the bad byte
  // alone decides the outcome.
  high_byte[20] = static_cast<char>(0x80);
  std::string tampered = good;
  // Picks a replacement that must differ from the current character: 'a' becomes 'b', anything
  // else becomes 'a'. A fixed replacement could leave the header unchanged by chance.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'a' ? 'b' : 'a';

  const std::string garbage(10 * 1024, 'x');
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::optional<AuthRefusal> expected;  // none: admitted
  };
  // The table separates two failures. A header that lacks the exact "Bearer " prefix, or carries a
  // forbidden byte, counts as no token at all; one with the right prefix whose remainder does not
  // verify is an invalid token.
  const std::vector<Case> cases = {
      {"no header", std::nullopt, AuthRefusal::kMissingToken},
      {"empty", std::string(), AuthRefusal::kMissingToken},
      {"lower-case scheme", "bearer " + payload_part, AuthRefusal::kMissingToken},
      {"no space", "Bearer" + payload_part, AuthRefusal::kMissingToken},
      {"word only", "Bearer", AuthRefusal::kMissingToken},
      {"byte 0x80", high_byte, AuthRefusal::kMissingToken},
      {"control byte", "Bearer \x01" + payload_part, AuthRefusal::kMissingToken},
      {"other scheme", "Basic dXNlcjpwYXNz", AuthRefusal::kMissingToken},
      {"prefix with nothing after", "Bearer ", AuthRefusal::kInvalidToken},
      {"10 KiB garbage", "Bearer " + garbage, AuthRefusal::kInvalidToken},
      {"garbage without scheme", garbage, AuthRefusal::kMissingToken},
      {"a tab is an allowed byte, and white space before the envelope", "Bearer \t" + payload_part, std::nullopt},
      {"tampered signature", tampered, AuthRefusal::kInvalidToken},
      {"valid", good, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = auth->decide(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt);
    EXPECT_EQ(refusal(d), c.expected);
    if (!c.expected) {
      ASSERT_NE(token(d), nullptr);
      EXPECT_EQ(token(d)->user_id, "alice");
    }
  }
}

TEST_F(AuthLayerTest, RefusalRepliesCarryTheFixedBodies) {
  struct Case {
    AuthRefusal refusal;
    int status;
    std::string body;
  };
  // The rate limit body needs the J delimiter because "second(s)" followed by a quote contains the
  // sequence that would end a plain raw string.
  const std::vector<Case> cases = {
      {AuthRefusal::kMissingToken, 401, R"({"error_code":"MISSING_TOKEN","message":"missing bearer token"})"},
      {AuthRefusal::kInvalidToken, 401, R"({"error_code":"INVALID_TOKEN","message":"invalid bearer token"})"},
      {AuthRefusal::kTokenExpired, 401, R"({"error_code":"TOKEN_EXPIRED","message":"token expired or revoked"})"},
      {AuthRefusal::kNoRead, 403, R"({"error_code":"NO_READ","message":"missing read capability"})"},
      {AuthRefusal::kRateLimited, 429,
       R"J({"error_code":"RATE_LIMITED","message":"token rate limit exceeded","hint":"retry after 1 second(s)"})J"},
  };
  for (const Case& c : cases) {
    http::Response r = auth_refusal_response(c.refusal);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.body(), c.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Checks both directions: the header must be present on the rate limit reply and absent from
    // the other four.
    EXPECT_EQ(r.header("Retry-After").has_value(), c.refusal == AuthRefusal::kRateLimited);
  }
  EXPECT_EQ(auth_refusal_response(AuthRefusal::kRateLimited).header("Retry-After"), "1");
}

TEST_F(AuthLayerTest, ExpiredRevokedAndReadlessTokens) {
  auto auth = layer();
  SecurityToken t;
  // With a lifetime of 10 seconds the token is admitted at 0 and at 10 seconds, and refused at 11.
  const std::string short_lived = bearer({"read"}, 10, &t);
  // Cached by the first admission; expiry is still asked every time.
  EXPECT_EQ(refusal(auth->decide(short_lived)), std::nullopt);
  clock_->advance_secs(10);
  EXPECT_EQ(refusal(auth->decide(short_lived)), std::nullopt) << "expiration equal to now is still good";
  clock_->advance_secs(1);
  EXPECT_EQ(refusal(auth->decide(short_lived)), AuthRefusal::kTokenExpired);

  SecurityToken r;
  const std::string revoked = bearer({"read"}, 900, &r);
  // This admission comes first so that the refusal after the revocation shows an earlier success
  // is not reused.
  EXPECT_EQ(refusal(auth->decide(revoked)), std::nullopt);
  ASSERT_TRUE(manager_->revoke_in_memory(r.id));
  EXPECT_EQ(refusal(auth->decide(revoked)), AuthRefusal::kTokenExpired);

  // Neither write nor admin implies read, and the capability name is compared with its case, so
  // "Read" does not count.
  EXPECT_EQ(refusal(auth->decide(bearer({"write", "admin"}))), AuthRefusal::kNoRead);
  EXPECT_EQ(refusal(auth->decide(bearer({"Read"}))), AuthRefusal::kNoRead);
}

TEST_F(AuthLayerTest, ForgedMacaroonIsRefusedAsExpiredAndNeverCached) {
  auto auth = layer();
  SecurityToken t = manager_->issue_token("alice", {"read"}, 900);
  t.capabilities.push_back("admin");  // the macaroon no longer covers the claims
  // The envelope is encoded with the real signing key after the change, so it passes where the
  // tampered header of the refusal table fails. That is why the answer is kTokenExpired and not
  // kInvalidToken.
  const std::string header = "Bearer " + brain_core::encode_bearer(t, manager_->signing_key());
  EXPECT_EQ(refusal(auth->decide(header)), AuthRefusal::kTokenExpired);
  // Asked twice so that a first refusal which left an entry behind would show, either here or in
  // the cache size.
  EXPECT_EQ(refusal(auth->decide(header)), AuthRefusal::kTokenExpired);
  EXPECT_EQ(auth->cache().size(), 0u);
}

TEST_F(AuthLayerTest, RateWindowOfOneSecond) {
  auto auth = layer();
  // The limit travels as a capability string inside the token, here two requests per second.
  const std::string header = bearer({"read", "max_rps:2"});
  EXPECT_EQ(refusal(auth->decide(header)), std::nullopt);
  EXPECT_EQ(refusal(auth->decide(header)), std::nullopt);
  EXPECT_EQ(refusal(auth->decide(header)), AuthRefusal::kRateLimited);
  EXPECT_EQ(refusal(auth->decide(header)), AuthRefusal::kRateLimited) << "refused requests are not counted";
  clock_->advance_micros(999'999);
  EXPECT_EQ(refusal(auth->decide(header)), AuthRefusal::kRateLimited) << "same calendar second";
  clock_->advance_micros(1);
  EXPECT_EQ(refusal(auth->decide(header)), std::nullopt);
  EXPECT_EQ(refusal(auth->decide(header)), std::nullopt);
  EXPECT_EQ(refusal(auth->decide(header)), AuthRefusal::kRateLimited);
  // A clock that steps back opens a window too.
  clock_->advance_secs(-5);
  // The clock now stands at second 1,699,999,996, before the exhausted window and also before the
  // token was issued, and the request is still admitted.
  EXPECT_EQ(refusal(auth->decide(header)), std::nullopt);
}

TEST_F(AuthLayerTest, LimitFallsBackToTheConfiguredOneAndTokensAreCountedApart) {
  struct Case {
    const char* name;
    std::vector<std::string> caps;
    std::optional<uint32_t> configured;
    uint32_t admitted;  // of 5 requests in one second
  };
  // Unusable limits are skipped rather than ending the search: "max_rps:0" is passed over and
  // "max_rps:3" applies, even though the configured limit is lower. Only when none is usable does
  // the configured value count.
  const std::vector<Case> cases = {
      {"own limit wins over configured", {"read", "max_rps:0", "max_rps:3"}, 1, 3},
      {"invalid own limits fall back", {"read", "max_rps:0", "max_rps:abc"}, 2, 2},
      {"no limit anywhere", {"read", "max_rps:abc"}, std::nullopt, 5},
      {"configured 0 means no limit", {"read"}, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = layer(c.configured);
    const std::string a = bearer(c.caps);
    const std::string b = bearer(c.caps);  // same user, another token
    uint32_t admitted_a = 0;
    uint32_t admitted_b = 0;
    // The clock stands still, so all ten requests fall in one second. Interleaving exposes a
    // shared counter: with a limit of 3, the order a, b, a would use it up and give 2 and 1
    // instead of 3 each.
    for (int i = 0; i < 5; ++i) {
      admitted_a += refusal(auth->decide(a)) ? 0 : 1;
      admitted_b += refusal(auth->decide(b)) ? 0 : 1;
    }
    EXPECT_EQ(admitted_a, c.admitted);
    EXPECT_EQ(admitted_b, c.admitted);
  }
}

TEST_F(AuthLayerTest, DevelopmentBypass) {
  auto auth = layer();
  struct Case {
    std::optional<std::string> value;
    bool admits;
  };
  // Only "1" and "true", in the letter cases listed, switch the bypass on. The value is not
  // trimmed, so " 1" stays off.
  const std::vector<Case> cases = {
      {"1", true},   {"true", true},  {"TRUE", true}, {"True", true}, {" 1", false}, {"yes", false},
      {"on", false}, {"2", false},    {"", false},    {std::nullopt, false}, {"\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // The same layer serves every case, so this also shows that the switch is read at each
    // decision and not remembered from construction.
    dev_value_ = c.value;
    auto d = auth->decide(std::nullopt);
    if (c.admits) {
      ASSERT_NE(token(d), nullptr);
      const SecurityToken& t = *token(d);
      EXPECT_EQ(t.id, "dev-token");
      EXPECT_EQ(t.user_id, "dev");
      EXPECT_EQ(t.capabilities, (std::vector<std::string>{"read", "write", "admin"}));
      EXPECT_EQ(t.issued_at, 1'700'000'000u);
      // The made-up token gets a lifetime of one day, 86,400 seconds, counted from the manual
      // clock.
      EXPECT_EQ(t.expiration, 1'700'000'000u + 86400);
      EXPECT_EQ(t.macaroon, "dev");
    } else {
      EXPECT_EQ(refusal(d), AuthRefusal::kMissingToken);
    }
  }
}

TEST_F(AuthLayerTest, RouteLayerAttachesTheTokenForTheHandler) {
  auto auth = layer();
  http::Router router;
  router.add(http::Method::Get, "/who", http::sync_handler([](http::Request& req) {
               // A null token would produce "nobody", so the body check below tells a request
               // admitted without its token from one that carries it.
               const SecurityToken* t = request_token(req);
               return http::Response::text(200, t ? t->user_id : "nobody");
             }));
  router.route_layer(auth_route_layer(auth));
  http::Response ok = router.handle(http::Request(http::Method::Get, "/who", {{"authorization", bearer({"read"})}}));
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body(), "alice");
  // No header is sent and the bypass value is unset, so the refusal is the 401 for a missing
  // token.
  http::Response refused = router.handle(http::Request(http::Method::Get, "/who"));
  EXPECT_EQ(refused.status(), 401);
  // A wrong method is the router's 405, never a refusal of the layer.
  EXPECT_EQ(router.handle(http::Request(http::Method::Post, "/who")).status(), 405);
}

TEST(RateWindows, BoundedLeastRecentlyUsedFirst) {
  RateWindows w(64 * 2);  // two per shard
  // Each id is new, so a limit of 1 admits it whatever has been evicted; the second stays at 7, so
  // the bound cannot depend on time passing.
  for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(w.admit("t" + std::to_string(i), 1, 7));
  EXPECT_LE(w.size(), 128u);
}

TEST(RateWindows, ConcurrentRequestsOfOneTokenNeverShareTheLastSlot) {
  RateWindows w;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // 8,000 attempts compete for 100 slots in the fixed second 42. Checking and counting must be
      // one step: if two threads could both see 99 used, both would be admitted and the total
      // would pass 100.
      for (int i = 0; i < 1000; ++i) admitted += w.admit("one", 100, 42) ? 1 : 0;
    });
  }
  // The threads hold references to w and admitted, so they must finish before the total is read
  // and before those locals are destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 100);
}

TEST(VerifiedTokenCache, BoundedAndKeepsRecentlyUsed) {
  VerifiedTokenCache cache(16 * 4);
  // One default entry serves all keys, since only presence and count are checked here.
  auto entry = std::make_shared<const VerifiedToken>();
  cache.insert("keep", entry);
  for (int i = 0; i < 5000; ++i) {
    cache.insert("b" + std::to_string(i), entry);
    ASSERT_NE(cache.find("keep"), nullptr);  // touched every round, so never the oldest
  }
  EXPECT_LE(cache.size(), 64u);
  // One byte over the longest bearer the cache accepts. The insert is dropped without an error,
  // and the lookup below finds nothing.
  cache.insert(std::string(VerifiedTokenCache::kMaxCachedBearer + 1, 'x'), entry);
  EXPECT_EQ(cache.find(std::string(VerifiedTokenCache::kMaxCachedBearer + 1, 'x')), nullptr);
}

}  // namespace
}  // namespace velmorinth_service
