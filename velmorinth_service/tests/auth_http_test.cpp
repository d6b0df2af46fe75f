// Authentication, the token endpoints and the service endpoints over real
// HTTP against the built service on a free port of 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "../../brain_core/tests/test_support.hpp"
#include "core/digest.hpp"
#include "core/text/text_codec.hpp"
#include "service_process.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using brain_core::TempDir;
using velmorinth_service::http::testing::RawClient;
using velmorinth_service::http::testing::RawReply;
using namespace velmorinth_service::testing;
// Declared here too: another test file's own call() may share the translation unit.
using velmorinth_service::testing::call;

using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kJson = {{"Content-Type", "application/json"}};

// Posts the body as given and returns the parsed reply by value. It uses EXPECT because gtest's
// ASSERT macros need a void function, so after a bad status the caller still gets whatever JSON
// came back.
json::object issue(uint16_t port, const std::string& body) {
  RawReply r = call(port, "POST", "/auth/token", kJson, body);
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body).as_object();
}

Headers token_bearer(const json::value& token) { return {{"Authorization", "Bearer " + std::string(token.as_string())}}; }

// Waits until the wall clock has just entered a new second, so that a few
// quick requests share one calendar second.
void wait_for_second_start() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // Cuts the time down to its second and adds one: called at 12.400 s, the wait ends at 13.020 s.
  // The extra 20 ms keep the wake-up off the boundary itself. The wait can take about a second
  // even when the call comes just after a boundary.
  const auto next = time_point_cast<seconds>(now) + seconds(1);
  std::this_thread::sleep_until(next + milliseconds(20));
}

// One service process and one folder serve the whole suite, so tokens and files left by one test
// are there for the next. Tests therefore filter the listing by user or compare counts before and
// after. The exact counters expected from the health and metrics routes hold only while no test
// here stores or searches anything.
class ServiceHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::vector<std::string> env = base_env(dir_->path());
    // The health test expects this number back as embedding_dim.
    env.push_back("VELMORINTH_EMBEDDING_DIM=8");
    // Puts the audit log in the test's own folder, at the path AuditView deletes and rewrites.
    env.push_back("VELMORINTH_ARCHIVE_PATH=" + (dir_->path() / "audit" / "audit.log").string());
    service_ = new RunningService(start_service(kService, dir_->path(), env));
    // Port 0 means the service did not start, and the process's own error text, if there is a
    // process, is printed as the reason.
    ASSERT_NE(service_->port, 0) << (service_->process ? service_->process->err() : "");
  }
  static void TearDownTestSuite() {
    // The service goes before the folder, because it works on files in there until it ends.
    delete service_;
    delete dir_;
  }
  static uint16_t port() { return service_->port; }

  static TempDir* dir_;
  static RunningService* service_;
};
TempDir* ServiceHttp::dir_ = nullptr;
RunningService* ServiceHttp::service_ = nullptr;

// Each header goes to both copies of the listing route. They must agree on status and code but
// differ in form: the /v1 reply carries a request id, the root reply does not. A header that does
// not follow the "Bearer " form counts as a missing token; one that does, but whose token fails
// the check, counts as an invalid one.
TEST_F(ServiceHttp, RefusalTable) {
  json::object pair = issue(port(), R"({"user_id":"t","capabilities":["read","admin"]})");
  const std::string good(pair["token"].as_string());
  std::string high = "Bearer " + good;
  // "Bearer " takes 7 bytes, so index 12 is the sixth byte of the token. The rest is a valid
  // token, which makes the one non-ASCII byte the sole cause of the refusal.
  high[12] = static_cast<char>(0x80);
  struct Case {
    const char* name;
    // Empty means no Authorization header is sent at all, which is not the same as sending one
    // with an empty value.
    std::optional<std::string> header;
    int status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"no header", std::nullopt, 401, "MISSING_TOKEN"},
      {"lower-case scheme", "bearer " + good, 401, "MISSING_TOKEN"},
      {"no space", "Bearer" + good, 401, "MISSING_TOKEN"},
      {"byte 0x80", high, 401, "MISSING_TOKEN"},
      {"prefix alone (trailing space trimmed on the wire)", "Bearer ", 401, "MISSING_TOKEN"},
      {"10 KiB garbage", "Bearer " + std::string(10 * 1024, 'g'), 401, "INVALID_TOKEN"},
      {"not signed by us", R"(Bearer {"payload":"e30","sig":"00"})", 401, "INVALID_TOKEN"},
      {"write and admin without read", std::nullopt, 403, "NO_READ"},
  };
  json::object no_read = issue(port(), R"({"user_id":"t","capabilities":["write","admin"]})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    if (c.header) h.emplace_back("Authorization", *c.header);
    // The last row has no header in the table, as its token is issued after the table is built. It
    // is signed and current but lacks "read", and neither "write" nor "admin" makes up for that:
    // 403, not 401.
    if (std::string_view(c.code) == "NO_READ") h = token_bearer(no_read["token"]);
    RawReply r = call(port(), "GET", "/v1/auth/tokens", h);
    EXPECT_EQ(r.status, c.status) << r.body;
    json::object body = json::parse(r.body).as_object();
    EXPECT_EQ(body["error_code"].as_string(), c.code);
    // The id in the body must equal the one in the header. If the header is missing, the "?" makes
    // the comparison fail.
    EXPECT_EQ(body["request_id"].as_string(), r.header("X-Request-ID").value_or("?"));
    // The root copy has no request context: no id, keys in declared order.
    RawReply legacy = call(port(), "GET", "/auth/tokens", h);
    EXPECT_EQ(legacy.status, c.status);
    EXPECT_FALSE(legacy.header("X-Request-ID"));
    // Compares the raw text, so it also pins that error_code comes first and message second.
    EXPECT_TRUE(legacy.body.starts_with("{\"error_code\":\"" + std::string(c.code) + "\",\"message\":"));
  }
  // The token most of the bad headers were built from is itself accepted, so those refusals come
  // from the header's form.
  EXPECT_EQ(call(port(), "GET", "/v1/auth/tokens", {{"Authorization", "Bearer " + good}}).status, 200);
  // The service keeps serving after the flood of bad headers.
  EXPECT_EQ(call(port(), "GET", "/health").status, 200);
}

// The limit counts requests per calendar second, so all three must land in the same one for the
// third to be refused. The test starts just after a second begins and tries again if the machine
// was too slow.
TEST_F(ServiceHttp, RateWindowOfATokenWithMaxRps2) {
  json::object pair = issue(port(), R"({"user_id":"rate","capabilities":["read","admin"],"max_rps":2})");
  const Headers h = token_bearer(pair["token"]);
  for (int attempt = 0; attempt < 3; ++attempt) {
    wait_for_second_start();
    const auto start = std::chrono::system_clock::now();
    std::vector<RawReply> replies;
    for (int i = 0; i < 3; ++i) replies.push_back(call(port(), "GET", "/v1/auth/tokens", h));
    // The first request starts about 20 ms into the second, so 900 ms of requests end at about 920
    // ms, still inside it. Beyond that the third may fall into the next second and rightly get
    // 200, so the replies prove nothing. The next attempt begins in a new second with a full
    // allowance.
    if (std::chrono::system_clock::now() - start > std::chrono::milliseconds(900)) continue;  // a slow machine: again
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[1].status, 200);
    EXPECT_EQ(replies[2].status, 429);
    EXPECT_EQ(replies[2].header("Retry-After"), "1");
    json::object body = json::parse(replies[2].body).as_object();
    EXPECT_EQ(body["error_code"].as_string(), "RATE_LIMITED");
    EXPECT_EQ(body["hint"].as_string(), "retry after 1 second(s)");
    // The next calendar second brings a new allowance, and the refused request must not count
    // against it.
    wait_for_second_start();
    EXPECT_EQ(call(port(), "GET", "/v1/auth/tokens", h).status, 200);
    return;
  }
  // A machine too busy to fit three requests in one calendar second: the
  // window itself is checked against an injected clock in the layer's tests.
  GTEST_SKIP() << "three requests never fitted in one second";
}

// Follows one user's tokens: issuing gives an access and a refresh token, and refreshing gives a
// new pair and uses up the old refresh token. The capabilities are sent as "Read" and "w" on
// purpose, as the listing must show the first of them as "read".
TEST_F(ServiceHttp, IssueRefreshRotationAndListing) {
  json::object pair = issue(port(), R"({"user_id":"ann","capabilities":["Read","w","admin"]})");
  json::object refresh_body;
  refresh_body["refresh_token"] = pair["refresh_token"];
  refresh_body["ttl_seconds"] = 60;
  RawReply rotated = call(port(), "POST", "/auth/refresh", kJson, json::serialize(refresh_body));
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  json::object next = json::parse(rotated.body).as_object();
  EXPECT_EQ(next["user_id"].as_string(), "ann");

  // Sends the identical body a second time. A refresh token works once, and a used one is reported
  // as TOKEN_EXPIRED.
  RawReply again = call(port(), "POST", "/auth/refresh", kJson, json::serialize(refresh_body));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(json::parse(again.body).at("error_code").as_string(), "TOKEN_EXPIRED");
  // Unlike the root copy of the listing, this root endpoint does put a request id on its refusals.
  EXPECT_TRUE(again.header("X-Request-ID"));

  // The old access token still works; the listing shows the rotation.
  RawReply listed = call(port(), "GET", "/v1/auth/tokens", token_bearer(next["token"]));
  ASSERT_EQ(listed.status, 200) << listed.body;
  json::object list = json::parse(listed.body).as_object();
  int ann_access = 0, ann_refresh = 0;
  for (const auto& t : list["tokens"].as_array()) {
    // The listing covers all users, and other tests in the suite leave their tokens in it, so only
    // this test's user is counted.
    if (t.at("user_id").as_string() != "ann") continue;
    EXPECT_EQ(t.at("role").as_string(), "admin");
    EXPECT_EQ(t.at("capabilities").as_array().at(0).as_string(), "read");
    (t.at("token_kind").as_string() == "refresh" ? ann_refresh : ann_access) += 1;
  }
  // Two access tokens, one from the issue and one from the refresh: rotation replaces the refresh
  // token but does not withdraw the first access token.
  EXPECT_EQ(ann_access, 2);
  EXPECT_EQ(ann_refresh, 1) << "the rotated refresh token left the listing";
  EXPECT_EQ(list["count"].to_number<uint64_t>(), list["tokens"].as_array().size());

  // Issue and refresh exist at the root only; the listing is an API route.
  EXPECT_EQ(call(port(), "POST", "/v1/auth/token", kJson, "{}").status, 404);
  EXPECT_EQ(call(port(), "POST", "/v1/auth/refresh", kJson, "{}").status, 404);
  // The path exists for POST alone, so another method gets 405 with the permitted one in Allow,
  // not 404.
  RawReply wrong_method = call(port(), "GET", "/auth/token");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.header("Allow"), "POST");
  EXPECT_EQ(call(port(), "POST", "/v1/auth/tokens").status, 405) << "a 405 comes before the layer";
}

// A pair whose bearer texts could never be presented is refused before any
// row is written; one that fits is handed out and works.
TEST_F(ServiceHttp, TokensTooLargeToPresentAreRefusedWithoutARow) {
  const json::object admin = issue(port(), R"({"user_id":"","capabilities":["read","admin"]})");
  // Counts the rows through the listing itself. Looking at the list adds no row, so two readings
  // around a request show exactly what that request wrote.
  auto listed_count = [&] {
    RawReply r = call(port(), "GET", "/v1/auth/tokens", token_bearer(admin.at("token")));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).at("count").to_number<uint64_t>();
  };
  struct Case {
    size_t user_bytes, capability_bytes;
    // Base64 turns 3 bytes into 4. A name of 5'000 bytes becomes about 6'667 characters, which
    // leaves room under 8,192 for the rest. One of 6'000 bytes becomes 8'000, and the other claims
    // and the envelope no longer fit into the last 192.
    bool fits;  // both bearer texts within 8,192 bytes
  };
  const Case cases[] = {
      {5'000, 4, true},
      {6'000, 4, false},  // the claims alone would fit; their base64 and envelope do not
      {10, 7'000, false},
      {1'500'000, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.user_bytes) + " " + std::to_string(c.capability_bytes));
    json::object body;
    body["user_id"] = std::string(c.user_bytes, 'u');
    // A long capability swells the token just as a long name does. "read" is added so that the
    // token of the fitting case passes the status request below.
    body["capabilities"] = json::array{json::string(std::string(c.capability_bytes, 'c')), "read"};
    const uint64_t rows_before = listed_count();
    RawReply r = call(port(), "POST", "/auth/token", kJson, json::serialize(body));
    if (c.fits) {
      // The reply can be very large, so a failure prints just its first 200 bytes.
      ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
      const json::object pair = json::parse(r.body).as_object();
      EXPECT_LE(pair.at("token").as_string().size(), 8192u);
      EXPECT_LE(pair.at("refresh_token").as_string().size(), 8192u);
      EXPECT_EQ(call(port(), "GET", "/v1/brain/status", token_bearer(pair.at("token"))).status, 200);
      // An issued pair is two rows, one for access and one for refresh.
      EXPECT_EQ(listed_count(), rows_before + 2);
    } else {
      EXPECT_EQ(r.status, 422) << r.body.substr(0, 200);
      const json::value v = json::parse(r.body);
      EXPECT_EQ(v.at("error_code").as_string(), "BAD_REQUEST");
      EXPECT_EQ(v.at("message").as_string(), "token too large");
      EXPECT_EQ(listed_count(), rows_before);
    }
  }
}

// An access token asked of a refresh never outlives the refresh token beside
// it: a longer life is capped (the largest number included), a shorter one
// is kept.
TEST_F(ServiceHttp, RefreshCapsTheAccessLifeAtTheRefreshLife) {
  constexpr uint64_t kRefreshLife = 2'592'000;  // the default refresh_token_ttl_secs
  struct Case {
    // Kept as text and placed in the body as bare digits, so that the largest 64-bit unsigned
    // number, 18446744073709551615, reaches the service exactly as written.
    std::string ttl;
    uint64_t life;
  };
  const Case cases[] = {
      {"18446744073709551615", kRefreshLife},
      {std::to_string(kRefreshLife + 1), kRefreshLife},
      {std::to_string(kRefreshLife), kRefreshLife},
      {"60", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl);
    // Each case needs its own pair, because a refresh token can be used only once.
    json::object pair = issue(port(), R"({"user_id":"cap","capabilities":["read"]})");
    // The token's text is itself JSON with quotes in it, so it has to go through serialize, which
    // escapes them. Pasting it in directly would break the body.
    const std::string body = R"({"refresh_token":)" + json::serialize(pair["refresh_token"]) +
                             R"(,"ttl_seconds":)" + c.ttl + "}";
    const auto unix_now = [] {
      using namespace std::chrono;
      return static_cast<uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
    };
    // The service reads its clock at some point between these two readings. The expiry must
    // therefore lie between before + life and after + life, which holds however slow the request
    // is and needs no fixed tolerance.
    const uint64_t before = unix_now();
    RawReply r = call(port(), "POST", "/auth/refresh", kJson, body);
    const uint64_t after = unix_now();
    ASSERT_EQ(r.status, 200) << r.body;
    const json::object next = json::parse(r.body).as_object();
    const uint64_t expires = next.at("expires_at").to_number<uint64_t>();
    EXPECT_GE(expires, before + c.life);
    EXPECT_LE(expires, after + c.life);
    EXPECT_LE(expires, next.at("refresh_expires_at").to_number<uint64_t>());
    EXPECT_EQ(call(port(), "GET", "/v1/brain/status", token_bearer(next.at("token"))).status, 200);
  }
}

// Replaces the one number that changes from run to run, so the rest of the health body can be
// compared as exact text. The result is no longer JSON, as N stands without quotes.
std::string without_uptime(std::string body) {
  return std::regex_replace(body, std::regex("\"uptime_seconds\":[0-9]+"), "\"uptime_seconds\":N");
}

// Returns the first .wal file found at any depth below the data folder, or an empty path if there
// is none. Directory order is unspecified, so the result is definite only while a single such file
// exists.
fs::path live_wal(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(data_folder(dir))) {
    if (e.path().extension() == ".wal") return e.path();
  }
  return {};
}

// Compares whole bodies as text, so a new, renamed or reordered key shows up here. The routes are
// then called without a token, which makes the status tell how far a request came: 404 for an
// unknown path, 405 for a known path with the wrong method, 401 for a route that exists but wants
// a token, and 200 for an open one.
TEST_F(ServiceHttp, HealthReadyAndRouting) {
  RawReply health = call(port(), "GET", "/health");
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(health.header("Content-Type"), "application/json");
  EXPECT_EQ(without_uptime(health.body),
            R"({"current_memory_count":0,"db_ok":true,"embedding_dim":8,"git_sha":"unknown","last_compaction_ts":0,)"
            R"("queue_depth":0,"queue_limit":10000,"status":"ok","total_stores_ever":0,"uptime_seconds":N,)"
            R"("version":"0.3.3","wal_ok":true})");
  RawReply ready = call(port(), "GET", "/v1/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body,
            R"({"checks":{"db":true,"episodic":true,"graph":true,"semantic":true,"wal":true},"encrypt_at_rest":false,)"
            R"("queue_depth":0,"queue_limit":10000,"status":"ready"})");

  struct Route {
    const char* method;
    const char* target;
    int status;
  };
  // Most routes are tried both with and without /v1, but the two sets differ: /health exists at
  // the root alone and /ready under /v1 alone. The 405 rows also show that the method is checked
  // before the token, since none of these requests carries one.
  for (const Route& r : std::vector<Route>{{"GET", "/v1/health", 404},
                                           {"GET", "/ready", 404},
                                           {"GET", "/v1/debug", 404},
                                           {"GET", "/v1/debug/audit", 404},
                                           {"GET", "/metrics", 200},
                                           {"GET", "/v1/metrics", 200},
                                           {"GET", "/debug", 200},
                                           {"HEAD", "/health", 200},
                                           {"POST", "/health", 405},
                                           {"DELETE", "/v1/ready", 405},
                                           {"POST", "/v1/events", 405},
                                           {"GET", "/v1/events", 401},
                                           {"GET", "/events", 401},
                                           {"GET", "/v1/memory/search", 401},
                                           {"POST", "/mas/search", 401},
                                           {"DELETE", "/v1/mas/search", 405},
                                           {"POST", "/v1/memory/explain", 401},
                                           {"GET", "/v1/memory/explain", 405},  // the static segment wins
                                           {"POST", "/memory/context", 401},
                                           {"GET", "/v1/memory/abc", 401},
                                           {"GET", "/v1/memory/abc/history", 401},
                                           {"GET", "/v1/memory/abc/related", 401},
                                           {"POST", "/v1/memory/abc/review", 401},
                                           {"GET", "/v1/memory/abc/review", 405},
                                           {"PUT", "/v1/memory/abc", 405},
                                           {"GET", "/v1/memory/highlights/u1", 401},
                                           {"GET", "/memory/summary/u1", 401},
                                           {"GET", "/v1/memory/last_strong_event/u1", 401},
                                           {"GET", "/v1/memory/summary", 401},  // an id "summary"
                                           {"POST", "/v1/agents", 401},
                                           {"GET", "/agents", 401},
                                           {"PUT", "/v1/agents", 405},
                                           {"GET", "/v1/agents/abc", 401},
                                           {"DELETE", "/agents/abc", 401},
                                           {"POST", "/v1/agents/abc", 405},
                                           {"POST", "/v1/agents/abc/dream", 401},
                                           {"POST", "/agents/abc/protocol", 401},
                                           {"GET", "/v1/agents/abc/protocol", 405},
                                           {"POST", "/v1/maintenance/compact/episodic", 401},
                                           {"POST", "/maintenance/compact/semantic", 401},
                                           {"POST", "/v1/maintenance/compact/graph", 401},
                                           {"POST", "/maintenance/recover_from_wal", 401},
                                           {"GET", "/v1/maintenance/recover_from_wal", 405},
                                           {"POST", "/v1/maintenance/compact", 404}}) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    EXPECT_EQ(call(port(), r.method, r.target).status, r.status);
  }
}

// The view reads the files anew for each request, so the test rewrites them under the running
// service and expects the next reply to follow. The steps build on each other: first no folder,
// then an empty log without a chain file, then a short log with one, then a long log with a
// damaged one.
TEST_F(ServiceHttp, AuditView) {
  const fs::path log = dir_->path() / "audit" / "audit.log";
  // Removes the folder as well as the log, so that opening the file fails and the error path is
  // reached. The folder is created again before the first write.
  fs::remove_all(log.parent_path());
  RawReply missing = call(port(), "GET", "/debug/audit");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.header("Content-Type"), "text/plain");
  EXPECT_TRUE(missing.body.starts_with("failed to read audit log: No such file or directory")) << missing.body;

  fs::create_directories(log.parent_path());
  // Opening truncates the file, so each write replaces the earlier content. The stream is a
  // temporary and closes at the end of the statement, which puts the bytes in the file before the
  // next request reads it.
  auto write = [](const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; };
  auto digest = [](const std::string& s) {
    auto d = brain_core::sha256(brain_core::as_bytes(s));
    return brain_core::hex_encode(brain_core::ByteView(d.data(), d.size()));
  };
  // An empty log is not an error: the view shows 0 of 0 bytes and the digest of empty input. The
  // chain file does not exist yet, so the chain is unavailable.
  write(log, "");
  EXPECT_EQ(call(port(), "GET", "/debug/audit").body,
            "-- AUDIT TAIL (0 bytes of 0 total) --\n\n-- SHA256 " + digest("") + " --\n-- CHAIN unavailable --");

  const std::string short_log = "AUDT store 0123456789";
  write(log, short_log);
  // The chain file holds 32 raw bytes, which the view prints as 64 hex digits.
  write(log.parent_path() / "audit.chain", std::string(32, '\xab'));
  std::string chain_hex;
  for (int i = 0; i < 32; ++i) chain_hex += "ab";
  EXPECT_EQ(call(port(), "GET", "/debug/audit").body, "-- AUDIT TAIL (21 bytes of 21 total) --\n" + short_log +
                                                          "\n-- SHA256 " + digest(short_log) + " --\n-- CHAIN " +
                                                          chain_hex + " --");

  std::string long_log(10000, 'x');
  // Leaves 5'904 bytes of x followed by 4'096 of y. The view must show the y's alone, while the
  // digest still covers all 10'000 bytes.
  long_log.replace(10000 - 4096, 4096, std::string(4096, 'y'));
  write(log, long_log);
  // One byte short of 32. A chain of the wrong length is reported as unavailable, not printed in
  // part.
  write(log.parent_path() / "audit.chain", std::string(31, '\xab'));
  RawReply long_view = call(port(), "GET", "/debug/audit");
  EXPECT_EQ(long_view.status, 200);
  EXPECT_EQ(long_view.body, "-- AUDIT TAIL (4096 bytes of 10000 total) --\n" + std::string(4096, 'y') + "\n-- SHA256 " +
                                digest(long_log) + " --\n-- CHAIN unavailable --");
}

TEST_F(ServiceHttp, MetricsAcceptTable) {
  struct Case {
    std::optional<std::string> accept;
    bool json;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, false},
                                         {"application/json", true},
                                         {"text/html, Application/JSON;q=0.5", true},
                                         {"application/jso", false},
                                         {"*/*", false}}) {
    SCOPED_TRACE(c.accept.value_or("<none>"));
    Headers h;
    if (c.accept) h.emplace_back("Accept", *c.accept);
    // Both copies of the route must choose the form by the same rule.
    for (const char* path : {"/metrics", "/v1/metrics"}) {
      RawReply r = call(port(), "GET", path, h);
      EXPECT_EQ(r.status, 200);
      if (c.json) {
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        json::object o = json::parse(r.body).as_object();
        EXPECT_EQ(o["queue_limit"].to_number<uint64_t>(), 50000u) << "the engine's label, not the ingest queue's";
        EXPECT_EQ(o.size(), 19u);  // the fourteen engine counters and the five backlog figures
      } else {
        EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4");
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        // The search figures are absent, not zero, before the first search. The search routes
        // called in the routing test were refused for want of a token, so they do not count.
        EXPECT_EQ(r.body.find("brain_search"), std::string::npos) << "nothing searched yet";
      }
    }
  }
}

// The token is issued for an empty user_id, which ties it to no single user, so asking for alice's
// events is allowed. A token issued for a named user gets 403 when it asks for another one, as
// FilterTableAndScope shows.
TEST_F(ServiceHttp, EventStreamOpensWithAHeadAndSendsNothingWhileIdle) {
  json::object pair = issue(port(), R"({"user_id":"","capabilities":["read"]})");
  RawClient c(port());
  // Written by hand and read piece by piece, because an event stream stays open and has no
  // complete reply to wait for.
  ASSERT_TRUE(c.send("GET /v1/events?user_id=alice HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                     std::string(pair["token"].as_string()) + "\r\n\r\n"));
  auto head = c.read_stream_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->header("Cache-Control"), "no-cache");
  EXPECT_FALSE(c.read_chunk(std::chrono::steady_clock::now() + std::chrono::milliseconds(300)))
      << "no keep-alive or comment while no event passes";
  // Many streams opened and dropped leave the service serving.
  for (int i = 0; i < 200; ++i) {
    RawClient s(port());
    s.send("GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(pair["token"].as_string()) +
           "\r\n\r\n");
  }
  EXPECT_EQ(call(port(), "GET", "/health").status, 200);
}

// gtest runs the tests of a suite in the order they are written. With shuffling turned on, the
// damaged log would break the tests that expect wal_ok or readiness to be true.
TEST_F(ServiceHttp, AFailingLogProbeMakesReadiness503AndIsNeverRepaired) {
  // Last in this suite: it leaves the log damaged on purpose.
  const fs::path wal = live_wal(dir_->path());
  ASSERT_FALSE(wal.empty());
  // Taken before the 64 zero bytes are appended, so that the last check can tell whether a probe
  // cut them off again.
  const auto size = fs::file_size(wal);
  { std::ofstream(wal, std::ios::binary | std::ios::app) << std::string(64, '\0'); }
  RawReply ready = call(port(), "GET", "/v1/ready");
  EXPECT_EQ(ready.status, 503);
  json::object body = json::parse(ready.body).as_object();
  EXPECT_EQ(body["failing"], json::parse(R"(["wal"])"));
  EXPECT_EQ(body["status"].as_string(), "not_ready");
  EXPECT_EQ(body["details"].at("status").as_string(), "not_ready");
  EXPECT_EQ(body["details"].at("checks").at("wal").as_bool(), false);
  EXPECT_EQ(body["request_id"].as_string(), ready.header("X-Request-ID").value_or("?"));
  // Collects the keys in the order the reply has them, so both the set and its order are pinned.
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"details", "failing", "request_id", "status"}));

  // The two routes answer differently to the same damage: readiness turns to 503, while health
  // stays 200 with status "ok" and shows the damage in wal_ok alone.
  RawReply health = call(port(), "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find("\"wal_ok\":false"), std::string::npos) << health.body;
  EXPECT_NE(health.body.find("\"status\":\"ok\""), std::string::npos);
  EXPECT_EQ(fs::file_size(wal), size + 64) << "a probe never cuts the log";
}

// The mode comes from the environment at start, so the test needs its own process. The two metrics
// routes differ here: /v1/metrics gives JSON even without an Accept header, and its keys are not
// the same as those of /metrics. The health body shows queue_limit 0 where the normal mode has
// 10000.
TEST(ServiceHttpFastDev, HealthAndMetricsStubs) {
  TempDir dir;
  std::vector<std::string> env = base_env(dir.path());
  env.push_back("VELMORINTH_FAST_DEV=1");
  env.push_back("VELMORINTH_EMBEDDING_DIM=8");
  RunningService s = start_service(kService, dir.path(), env);
  ASSERT_NE(s.port, 0);
  EXPECT_EQ(without_uptime(call(s.port, "GET", "/health").body),
            R"({"current_memory_count":0,"db_ok":true,"embedding_dim":8,"git_sha":"unknown","last_compaction_ts":0,)"
            R"("queue_depth":0,"queue_limit":0,"status":"ok","total_stores_ever":0,"uptime_seconds":N,)"
            R"("version":"0.3.3","wal_ok":true})");
  RawReply plain = call(s.port, "GET", "/v1/metrics");
  EXPECT_EQ(plain.header("Content-Type"), "application/json");
  EXPECT_EQ(plain.body,
            R"({"errors_total":0,"memory_total":0,"p95_store_ms":0.0,"queue_depth":0,"queue_limit":0,)"
            R"("retrieve_p50_ms":0.0,"retrieve_p95_ms":0.0,"store_p50_ms":0.0,"store_p95_ms":0.0,"total_stores":0,)"
            R"("wal_entries":0})");
  EXPECT_EQ(call(s.port, "GET", "/metrics", {{"Accept", "application/json"}}).body,
            R"({"compaction_reclaimed":0,"error_counts":{},"errors_total":0,"hot_buffer_evictions":0,)"
            R"("layer_access_counts":[0,0,0,0,0],"memory_total":0,"queue_depth":0,"queue_limit":0,)"
            R"("retrieve_avg_ms":0.0,"retrieve_p95_ms":0.0,"store_avg_ms":0.0,"store_p95_ms":0.0,"total_stores":0})");
  // Readiness still runs the real probes.
  EXPECT_EQ(call(s.port, "GET", "/v1/ready").status, 200);
}

struct BypassCase {
  const char* value;
  int status;
};

TEST(ServiceHttpBypass, DevelopmentBypassValues) {
  // "TRUE" in capitals turns the bypass on, and the listing opens without a token. " 1" does not,
  // because the leading space is not trimmed away, so the request is refused as usual.
  for (const BypassCase& c : {BypassCase{"TRUE", 200}, BypassCase{" 1", 401}}) {
    SCOPED_TRACE(c.value);
    // Each value needs a new process, as the environment is fixed at start. The service is
    // declared after the folder and so is destroyed before it.
    TempDir dir;
    std::vector<std::string> env = base_env(dir.path());
    env.push_back(std::string("VELMORINTH_DEV_NOAUTH=") + c.value);
    RunningService s = start_service(kService, dir.path(), env);
    ASSERT_NE(s.port, 0);
    RawReply r = call(s.port, "GET", "/v1/auth/tokens");
    EXPECT_EQ(r.status, c.status) << r.body;
  }
}

}  // namespace

namespace {

// Event streams against the test build, which can publish events and count
// the hub's subscribers.
class EventsHttp : public ::testing::Test {
 protected:
  // Runs kTestService, which also answers /test/publish and /test/subscribers. The process is
  // shared by the whole suite, so the tests that count subscribers have to reckon with streams
  // opened by others.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::vector<std::string> env = base_env(dir_->path());
    env.push_back("VELMORINTH_EMBEDDING_DIM=8");
    service_ = new RunningService(start_service(kTestService, dir_->path(), env));
    ASSERT_NE(service_->port, 0);
  }
  static void TearDownTestSuite() {
    delete service_;
    delete dir_;
  }
  static uint16_t port() { return service_->port; }

  // Returns once the 200 head has been read. Callers publish or count subscribers straight
  // afterwards, so they depend on the stream being subscribed by the time its head arrives.
  static std::unique_ptr<RawClient> open_stream(const std::string& target, const std::string& token) {
    auto c = std::make_unique<RawClient>(port());
    EXPECT_TRUE(c->send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n"));
    auto head = c->read_stream_head();
    EXPECT_TRUE(head && head->status == 200) << target;
    return c;
  }
  // The body becomes the event's data. The query sets what the filters look at: user_id,
  // session_id or owner. Leaving user_id out and sending it empty make two different events.
  static void publish(const std::string& body, const std::string& query = "") {
    EXPECT_EQ(call(port(), "POST", "/test/publish" + query, {}, body).status, 204);
  }
  // The data of the stream's events, read until `last` says the one
  // awaited has come (however long the machine takes to deliver it).
  static std::vector<std::string> events_until(RawClient& c, const std::function<bool(const std::string&)>& last) {
    // A chunk need not match an event: it may hold part of one or several. Text is gathered in
    // pending and cut at each blank line, so the chunks "data: a" and "1\n\ndata: a2\n\n" give
    // "a1" and "a2".
    std::vector<std::string> out;
    std::string pending;
    // The condition is tested after a whole chunk has been taken apart. Events that arrive in one
    // chunk with the awaited one are therefore returned too, and an unwanted one shows up in the
    // caller's comparison.
    while (out.empty() || !last(out.back())) {
      auto chunk = c.read_chunk();
      // No chunk or an empty one ends the reading. The caller gets what has come so far and sees
      // the shortfall in its own check.
      if (!chunk || chunk->empty()) break;
      pending += *chunk;
      size_t end;
      while ((end = pending.find("\n\n")) != std::string::npos) {
        std::string event = pending.substr(0, end);
        pending.erase(0, end + 2);
        EXPECT_TRUE(event.starts_with("data: ")) << event;
        // Drops the 6 bytes of "data: ".
        out.push_back(event.substr(6));
      }
    }
    return out;
  }
  static size_t subscribers() { return std::stoul(call(port(), "GET", "/test/subscribers").body); }
  // The service learns of a closed client some time after the fact, so the count is polled every
  // 10 ms until it is exactly n or kServiceWait has passed.
  static bool subscribers_drop_to(size_t n) {
    const auto limit = std::chrono::steady_clock::now() + kServiceWait;
    while (subscribers() != n) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  static TempDir* dir_;
  static RunningService* service_;
};
TempDir* EventsHttp::dir_ = nullptr;
RunningService* EventsHttp::service_ = nullptr;

TEST_F(EventsHttp, FilterTableAndScope) {
  const std::string admin(issue(port(), R"({"user_id":"root","capabilities":["read","admin"]})")["token"].as_string());
  const std::string alice(issue(port(), R"({"user_id":"alice","capabilities":["read"]})")["token"].as_string());
  struct Case {
    std::string target;
    // Points at one of the two tokens above, which outlive the table.
    const std::string* token;
    std::vector<std::string> expected;
  };
  // An empty user_id in the query is a filter of its own: it matches the event published with an
  // empty user, not "none", which has no user. The unfiltered stream of alice's token is the
  // reverse case: it gets "none" but neither "empty" nor bob's events.
  const std::vector<Case> cases = {
      {"/v1/events", &admin, {"a1", "a2", "b1", "none", "empty", "bob-update"}},
      {"/events", &admin, {"a1", "a2", "b1", "none", "empty", "bob-update"}},
      {"/v1/events?user_id=alice", &admin, {"a1", "a2"}},
      {"/v1/events?user_id=alice&session_id=s1", &admin, {"a1"}},
      {"/v1/events?session_id=s1", &admin, {"a1", "b1"}},
      {"/v1/events?user_id=", &admin, {"empty"}},
      {"/v1/events", &alice, {"a1", "a2", "none"}},  // scoped: its own user's memories and ownerless ones
  };
  std::vector<std::unique_ptr<RawClient>> streams;
  // All streams are opened before the first event goes out, so each one is offered the full
  // sequence and differs only in what its filter lets through.
  for (const Case& c : cases) streams.push_back(open_stream(c.target, *c.token));
  publish("a1", "?user_id=alice&session_id=s1");
  publish("a2", "?user_id=alice");
  publish("b1", "?user_id=bob&session_id=s1");
  publish("none");
  publish("empty", "?user_id=");
  publish("bob-update", "?owner=bob");
  // Each stream's events up to the last it should see, then nothing more.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].target);
    const std::string& last = cases[i].expected.back();
    EXPECT_EQ(events_until(*streams[i], [&](const std::string& e) { return e == last; }), cases[i].expected);
    // Events published after the last expected one would arrive now. For the stream with
    // session_id=s1 those are "none", "empty" and "bob-update".
    EXPECT_FALSE(streams[i]->read_chunk(std::chrono::milliseconds(300))) << "an event the filter should drop";
  }
  RawReply mismatch = call(port(), "GET", "/v1/events?user_id=bob", {{"Authorization", "Bearer " + alice}});
  EXPECT_EQ(mismatch.status, 403);
  EXPECT_EQ(json::parse(mismatch.body).at("error_code").as_string(), "USER_ID_MISMATCH");
  // A user_id given twice is refused with 400; neither value is picked.
  EXPECT_EQ(call(port(), "GET", "/v1/events?user_id=a&user_id=b", {{"Authorization", "Bearer " + admin}}).status, 400);
  // Destroying the clients closes their connections, and the hub must then let go of every
  // subscriber.
  streams.clear();
  EXPECT_TRUE(subscribers_drop_to(0));
}

// The slow stream is opened first and not read until all 1'500 events, about 6 MB, have been
// published. It may lose older events but must still get the newest ones in order. For example, 0
// to 200 followed by 476 to 1499 is a valid result: one gap, and the last 1'024 events complete.
TEST_F(EventsHttp, ASlowClientSeesAnInOrderTailWhileOthersAreServed) {
  const std::string admin(issue(port(), R"({"user_id":"root","capabilities":["read","admin"]})")["token"].as_string());
  auto slow = open_stream("/v1/events", admin);
  const std::string pad(4000, 'p');  // big events, so the socket buffers fill and the reader lags
  for (int i = 0; i < 1500; ++i) {
    publish("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}");
    // True for events 0, 500 and 1000: other requests must be answered while the unread stream is
    // falling behind.
    if (i % 500 == 0) {
      EXPECT_EQ(call(port(), "GET", "/health").status, 200);
    }
  }
  std::vector<std::string> got =
      events_until(*slow, [](const std::string& e) { return json::parse(e).at("n").to_number<int64_t>() == 1499; });
  ASSERT_GE(got.size(), 1024u);
  std::vector<int> numbers;
  for (const auto& e : got) numbers.push_back(static_cast<int>(json::parse(e).at("n").to_number<int64_t>()));
  EXPECT_EQ(numbers.back(), 1499);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  // is_sorted accepts equal neighbours, so repeats need this separate check.
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << "no event twice";
  // At most one gap: the skip to the oldest kept event.
  int gaps = 0;
  // Counts the places where a number is not its predecessor plus one.
  for (size_t i = 1; i < numbers.size(); ++i) gaps += numbers[i] != numbers[i - 1] + 1 ? 1 : 0;
  EXPECT_LE(gaps, 1);
}

TEST_F(EventsHttp, AThousandStreamsClosedLeaveNoSubscriber) {
  const std::string token(issue(port(), R"({"user_id":"","capabilities":["read"]})")["token"].as_string());
  // Later counts are compared with this figure, not with zero, as the service is shared with the
  // other tests.
  const size_t before = subscribers();
  {
    std::vector<std::unique_ptr<RawClient>> streams;
    for (int i = 0; i < 1000; ++i) streams.push_back(open_stream("/v1/events", token));
    // Each open_stream has already read its head, so all thousand are expected in the count at
    // once, without polling. The clients are destroyed at the end of this block, which closes
    // their connections together.
    EXPECT_EQ(subscribers(), before + 1000);
  }
  // Nothing is published: the service notices the closed clients by itself.
  EXPECT_TRUE(subscribers_drop_to(before));
  EXPECT_EQ(call(port(), "GET", "/health").status, 200);
}

}  // namespace
