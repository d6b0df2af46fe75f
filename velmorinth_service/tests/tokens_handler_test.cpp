// The token endpoints through the router, in process: issue, rotation with
// one winner, listing roles, and the capability rules of an issue.
#include "handlers/tokens.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <atomic>
#include <thread>

#include "../../brain_core/tests/test_support.hpp"
#include "auth/auth_layer.hpp"
#include "process/app_state.hpp"
#include "security/token_manager.hpp"
#include "token_state_support.hpp"

namespace velmorinth_service::handlers {
namespace {

namespace json = boost::json;
using brain_core::SecurityToken;

TEST(TokenCapabilities, Normalisation) {
  // Outer white space goes, including the ideographic space U+3000, letters become lower case, the
  // prefixes "cap_" and "capability::" are dropped, and the short forms r and w are spelled out.
  // So "Cap_Write" becomes "write", while "Read_L2" keeps its suffix as "read_l2".
  const std::vector<std::string> requested = {" R ", "Cap_Write", "capability::READ", "admin", "Read_L2",
                                              "\u3000w\t", "refresh", "", "MAX_RPS:5", "capability::write "};
  std::vector<std::string> got;
  // One result per input, in input order: duplicates and the empty string stay, so normalising
  // alone neither filters nor merges.
  for (const auto& r : requested) got.push_back(normalize_capability(r));
  EXPECT_EQ(got, (std::vector<std::string>{"read", "write", "read", "admin", "read_l2", "write", "refresh", "",
                                           "max_rps:5", "write"}));
}

TEST(TokenCapabilities, RateCapabilityOfAnIssue) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V requested;
    // Absent and 0 differ here. An absent request falls back to the configured limit, so 20 gives
    // "max_rps:20"; a requested 0 adds no limit even when 20 is configured.
    std::optional<uint32_t> max_rps;
    std::optional<uint32_t> configured;
    V expected;
  };
  // The limit is appended after the normalised list unless the same text is already there. Only an
  // exact match counts: with "max_rps:5" present, a request for 10 leaves both entries, the older
  // one first.
  const std::vector<Case> cases = {
      {"request wins", {"read"}, 10, 20, {"read", "max_rps:10"}},
      {"configured when absent", {"read"}, std::nullopt, 20, {"read", "max_rps:20"}},
      {"requested 0 suppresses both", {"read"}, 0, 20, {"read"}},
      {"already present", {"read", "max_rps:10"}, 10, std::nullopt, {"read", "max_rps:10"}},
      {"other limit kept first", {"read", "max_rps:5"}, 10, std::nullopt, {"read", "max_rps:5", "max_rps:10"}},
      {"no limit at all", {"W"}, std::nullopt, std::nullopt, {"write"}},
      {"configured 0", {}, std::nullopt, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(issued_capabilities(c.requested, c.max_rps, c.configured), c.expected);
  }
}

TEST(TokenCapabilities, Roles) {
  using V = std::vector<std::string>;
  EXPECT_EQ(token_role(V{"refresh"}), "read_only");
  EXPECT_EQ(token_role(V{"read", "write", "admin"}), "admin");
  // Only the exact name "write" raises the role; a level-specific "write_l1" still reports
  // read_only.
  EXPECT_EQ(token_role(V{"write_l1"}), "read_only");
  EXPECT_EQ(token_role(V{"read", "write"}), "read_write");
  // Matching is case-sensitive, so the role function expects names that are already normalised:
  // "Admin" is passed over and "write" decides.
  EXPECT_EQ(token_role(V{"Admin", "write"}), "read_write");
  // Both copies of "refresh" are removed and the remaining entries keep their order.
  EXPECT_EQ(capabilities_without_refresh(V{"refresh", "read", "refresh", "max_rps:3"}), (V{"read", "max_rps:3"}));
}

// Drives the real routes without a socket: requests go straight into the router, and the tests
// look at the same shared state that the handlers were given.
class TokenRoutesTest : public ::testing::Test {
 protected:
  // The root routes answer at their own paths, such as /auth/token, and the api routes under /v1.
  // Both sets are joined before compile, and compile comes before the first request.
  TokenRoutesTest() {
    state_ = testing::token_state(dir_.path());
    http::Router api;
    http::Router root;
    add_token_routes(api, root, state_);
    router_.merge(std::move(root));
    router_.nest("/v1", std::move(api));
    router_.compile();
  }

  http::Response post(std::string path, std::string body) {
    // The content type is part of a valid request: without it the endpoint answers 415.
    return router_.handle(http::Request(http::Method::Post, std::move(path),
                                        {{"Content-Type", "application/json"}}, std::move(body)));
  }
  json::object issue(std::string_view body) {
    http::Response r = post("/auth/token", std::string(body));
    EXPECT_EQ(r.status(), 200) << r.body();
    return json::parse(r.body()).as_object();
  }
  http::Response refresh(std::string_view refresh_token, std::string extra = "") {
    json::object o;
    o["refresh_token"] = refresh_token;
    std::string body = json::serialize(o);
    // Splices the extra member in before the closing brace: {"refresh_token":"x"} with
    // "ttl_seconds":60 becomes {"refresh_token":"x","ttl_seconds":60}. The extra text must
    // therefore be a bare member, without braces or a leading comma.
    if (!extra.empty()) body.insert(body.size() - 1, "," + extra);
    return post("/auth/refresh", body);
  }
  SecurityToken decode(std::string_view bearer) {
    // Checks the token with the signing key of the manager that issued it. A failure is recorded,
    // and a default token is returned so that the failed result is not dereferenced.
    auto t = brain_core::validate_bearer(bearer, testing::token_manager(*state_).signing_key());
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : SecurityToken{};
  }
  uint64_t op_count(const std::string& op) {
    // An operation with no entry yet reads as 0, so a test can also assert that nothing was
    // counted.
    return state_->token_op_counts->read([&](const auto& m) { return m.contains(op) ? m.at(op) : 0; });
  }

  // Declared first so that it is destroyed last: the state keeps its token database inside this
  // folder.
  brain_core::TempDir dir_;
  AppStateHandle state_;
  http::Router router_;
};

TEST_F(TokenRoutesTest, IssueCarriesTheNormalisedListAndTheRefreshTokenAddsRefresh) {
  json::object pair = issue(R"({"user_id":"alice","capabilities":[" R ","Cap_Write","admin"],"max_rps":10})");
  const SecurityToken access = decode(pair["token"].as_string());
  const SecurityToken refresh = decode(pair["refresh_token"].as_string());
  EXPECT_EQ(access.capabilities, (std::vector<std::string>{"read", "write", "admin", "max_rps:10"}));
  // The refresh token carries the access token's whole list, rate limit included, with "refresh"
  // added at the end. That copy is what a later rotation can restore the capabilities from.
  EXPECT_EQ(refresh.capabilities, (std::vector<std::string>{"read", "write", "admin", "max_rps:10", "refresh"}));
  EXPECT_EQ(pair["user_id"].as_string(), "alice");
  EXPECT_EQ(pair["expires_at"].to_number<uint64_t>(), access.expiration);
  // Default lives: 900 seconds is 15 minutes for access, and 2592000 seconds is 30 days for
  // refresh.
  EXPECT_EQ(access.expiration - access.issued_at, 900u);
  EXPECT_EQ(refresh.expiration - refresh.issued_at, 2592000u);
  EXPECT_EQ(op_count("issue"), 1u);
  // Key order of the reply record.
  std::vector<std::string> keys;
  for (const auto& kv : pair) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "expires_at", "user_id", "refresh_token", "refresh_expires_at"}));
}

TEST_F(TokenRoutesTest, BadBodiesAreRejectedBeforeAnything) {
  // Well-formed JSON that does not fit the request, through a negative limit or a missing
  // capability list, gives 422; text that is not JSON gives 400.
  EXPECT_EQ(post("/auth/token", R"({"user_id":"a","capabilities":[],"max_rps":-1})").status(), 422);
  EXPECT_EQ(post("/auth/token", R"({"user_id":"a"})").status(), 422);
  EXPECT_EQ(post("/auth/token", "{").status(), 400);
  // The body {} lacks the required fields too, so 415 rather than 422 shows that the content type
  // is judged first.
  EXPECT_EQ(router_.handle(http::Request(http::Method::Post, "/auth/token", {}, "{}")).status(), 415);
  EXPECT_EQ(op_count("issue"), 0u);
}

TEST_F(TokenRoutesTest, RefreshRotatesOnceAndKeepsCapabilities) {
  json::object pair = issue(R"({"user_id":"bob","capabilities":["read","max_rps:7"]})");
  const std::string first_refresh(pair["refresh_token"].as_string());

  // The requested 60 seconds shorten only the new access token; the new refresh token gets its
  // full 30 days again.
  http::Response rotated = refresh(first_refresh, R"("ttl_seconds":60)");
  ASSERT_EQ(rotated.status(), 200) << rotated.body();
  json::object next = json::parse(rotated.body()).as_object();
  const SecurityToken access = decode(next["token"].as_string());
  const SecurityToken again = decode(next["refresh_token"].as_string());
  EXPECT_EQ(access.user_id, "bob");
  // "refresh" is taken off for the access token and put back for the next refresh token, so
  // repeated rotation does not pile up copies of it.
  EXPECT_EQ(access.capabilities, (std::vector<std::string>{"read", "max_rps:7"}));
  EXPECT_EQ(access.expiration - access.issued_at, 60u);
  EXPECT_EQ(again.capabilities, (std::vector<std::string>{"read", "max_rps:7", "refresh"}));
  EXPECT_EQ(again.expiration - again.issued_at, 2592000u);

  // The first rotation used this token up, so presenting it again fails. The counts below stay at
  // one refresh and one revoke: the rejected attempt adds to neither.
  http::Response second = refresh(first_refresh);
  EXPECT_EQ(second.status(), 401);
  EXPECT_EQ(second.body(), R"({"error_code":"TOKEN_EXPIRED","message":"token expired or revoked"})");
  EXPECT_EQ(op_count("refresh"), 1u);
  EXPECT_EQ(op_count("revoke"), 1u);

  // The body field takes the bare token. With the "Bearer " scheme in front, the text fails as an
  // envelope, before any capability is considered.
  http::Response with_scheme = refresh("Bearer " + std::string(next["refresh_token"].as_string()));
  EXPECT_EQ(with_scheme.status(), 401);
  EXPECT_TRUE(with_scheme.body().starts_with(
      R"({"error_code":"INVALID_TOKEN","message":"invalid refresh token: security error: invalid bearer envelope: )"))
      << with_scheme.body();

  // A genuine access token passes validation but lacks "refresh", hence 403 instead of 401.
  http::Response access_only = refresh(next["token"].as_string());
  EXPECT_EQ(access_only.status(), 403);
  EXPECT_EQ(access_only.body(), R"({"error_code":"MISSING_REFRESH","message":"missing refresh capability"})");
}

// The largest life asked gives no token that never expires: it ends with
// the refresh token issued beside it.
TEST_F(TokenRoutesTest, HugeTimeToLiveIsCappedAtTheRefreshLife) {
  json::object pair = issue(R"({"user_id":"c","capabilities":["read"]})");
  // This is the largest uint64 value. Added to issued_at without a cap it would wrap to issued_at
  // - 1, a time already past.
  http::Response r = refresh(pair["refresh_token"].as_string(), R"("ttl_seconds":18446744073709551615)");
  ASSERT_EQ(r.status(), 200) << r.body();
  const json::object next = json::parse(r.body()).as_object();
  const SecurityToken access = decode(next.at("token").as_string());
  EXPECT_EQ(access.expiration, access.issued_at + state_->config.security.refresh_token_ttl_secs);
  EXPECT_EQ(next.at("expires_at").to_number<uint64_t>(), access.expiration);
  EXPECT_LE(access.expiration, next.at("refresh_expires_at").to_number<uint64_t>());
}

TEST_F(TokenRoutesTest, OfTwoConcurrentRefreshesExactlyOneWins) {
  for (int round = 0; round < 20; ++round) {
    json::object pair = issue(R"({"user_id":"d","capabilities":["read"]})");
    const std::string token(pair["refresh_token"].as_string());
    std::atomic<int> ok{0};
    std::atomic<int> expired{0};
    std::atomic<bool> go{false};
    auto racer = [&] {
      // Both threads spin here until the flag is set, so their requests start close together and
      // overlap more often; the rounds repeat the race with a fresh token each time.
      while (!go.load()) {
      }
      const int status = refresh(token).status();
      (status == 200 ? ok : expired) += 1;
    };
    std::thread a(racer);
    std::thread b(racer);
    go = true;
    a.join();
    b.join();
    // One success and one refusal per round: two successes would mean that a single refresh token
    // had produced two pairs.
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(expired.load(), 1);
  }
}

TEST_F(TokenRoutesTest, ListingNeedsAdminAndShowsRoles) {
  json::object admin = issue(R"({"user_id":"root","capabilities":["read","admin"]})");
  json::object reader = issue(R"({"user_id":"r","capabilities":["read"]})");
  issue(R"({"user_id":"w","capabilities":["write_l1"]})");
  auto list = [&](std::string_view bearer) {
    return router_.handle(
        http::Request(http::Method::Get, "/v1/auth/tokens", {{"Authorization", "Bearer " + std::string(bearer)}}));
  };
  // A valid token without admin is refused with 403, whereas a request without any token gets 401.
  http::Response refused = list(reader["token"].as_string());
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.body(),
            R"({"error_code":"ADMIN_REQUIRED","message":"admin capability required","hint":"issue a token with admin capability"})");
  http::Response no_token = router_.handle(http::Request(http::Method::Get, "/v1/auth/tokens"));
  EXPECT_EQ(no_token.status(), 401);

  http::Response listed = list(admin["token"].as_string());
  ASSERT_EQ(listed.status(), 200) << listed.body();
  json::object body = json::parse(listed.body()).as_object();
  const json::array& tokens = body["tokens"].as_array();
  // Three issues, each storing an access and a refresh token, make six records.
  EXPECT_EQ(body["count"].to_number<uint64_t>(), 6u);
  ASSERT_EQ(tokens.size(), 6u);
  // Each user is issued one pair, so user and kind together identify a record and no entry
  // overwrites another.
  std::map<std::pair<std::string, std::string>, std::string> roles;  // (user, kind) -> role
  for (const auto& t : tokens) {
    roles[{std::string(t.at("user_id").as_string()), std::string(t.at("token_kind").as_string())}] =
        std::string(t.at("role").as_string());
  }
  EXPECT_EQ((roles[{"root", "access"}]), "admin");
  // The added "refresh" does not lower the role: root's refresh token still carries "admin".
  EXPECT_EQ((roles[{"root", "refresh"}]), "admin");
  EXPECT_EQ((roles[{"r", "access"}]), "read_only");
  EXPECT_EQ((roles[{"w", "access"}]), "read_only");
  EXPECT_EQ((roles[{"w", "refresh"}]), "read_only");
}

}  // namespace
}  // namespace velmorinth_service::handlers
