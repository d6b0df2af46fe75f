// What the service refuses from a request's head alone, over real HTTP
// against the executable: a body of another type than JSON (before the body
// is invited or read), a path parameter that is not UTF-8, on a loopback
// listener a Host that does not name the loopback, and on a connection
// beyond the connection limit anything but the health probe.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "process/host_guard.hpp"
#include "store_service.hpp"

namespace {

namespace json = boost::json;
using velmorinth_service::testing::bearer;
using velmorinth_service::testing::Headers;
using velmorinth_service::testing::RawClient;
using velmorinth_service::testing::RawReply;
using velmorinth_service::testing::StoreService;

constexpr std::string_view kUnsupportedType = "Expected request with `Content-Type: application/json`";

// Sends `head` (the request line and headers, without the blank line) and
// then `body`; returns the first reply.
std::optional<RawReply> first_reply(RawClient& c, const std::string& head, const std::string& body = {}) {
  if (!c.send(head + "\r\n" + body)) return std::nullopt;
  return c.read_reply();
}

std::string body_text_at(const std::string& body, std::string_view key) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return "<not an object>";
  const json::value* m = v.as_object().if_contains(key);
  if (m == nullptr) return "<absent>";
  return m->is_string() ? std::string(m->as_string()) : json::serialize(*m);
}

// ---------------------------------------------------------------------------
// Content type

TEST(RequestScreeningHttp, ABodyOfAnotherTypeIsRefusedBeforeItIsRead) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string token = service.token("u1", {"read", "write"});
  const std::string big(3 * 1024 * 1024, 'x');  // over the 2 MiB limit of both routes
  struct Case {
    std::string name;
    std::string path;
    bool with_token;
  } cases[] = {
      {"an API route", "/v1/memory", true},
      {"an API route at the root", "/memory", true},
      {"an open route", "/auth/token", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(service.port());
    std::string head = "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n" +
                       (c.with_token ? "Authorization: Bearer " + token + "\r\n" : std::string()) +
                       "Content-Length: " + std::to_string(big.size()) + "\r\n";
    auto r = first_reply(client, head, big);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 415) << r->body;
    EXPECT_EQ(r->body, kUnsupportedType);
  }
}

// "Expect: 100-continue" gets the refusal instead of the invitation, and the
// connection ends (the client may send the body anyway); a JSON body is still
// invited.
TEST(RequestScreeningHttp, AnExpectedBodyOfAnotherTypeIsNotInvited) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string token = service.token("u1", {"read", "write"});
  const std::string head_start = "POST /v1/memory HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                                 "\r\nExpect: 100-continue\r\nContent-Length: 40\r\n";
  {
    RawClient client(service.port());
    auto r = first_reply(client, head_start + "Content-Type: text/plain\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 415);
    EXPECT_EQ(r->body, kUnsupportedType);
    EXPECT_TRUE(client.wait_closed());
  }
  {
    RawClient client(service.port());
    auto r = first_reply(client, head_start + "Content-Type: application/json\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 100);
  }
}

// ---------------------------------------------------------------------------
// Path parameters

TEST(RequestScreeningHttp, ATextPathParameterMustBeUtf8) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string admin = service.token("root", {"read", "write", "admin"});
  struct Case {
    std::string method;
    std::string path;
    int status;
  } cases[] = {
      {"GET", "/v1/brain/emotion/%FF", 400},
      {"GET", "/brain/emotion/caf%C3", 400},
      {"DELETE", "/v1/memory/user/%FE%FF", 400},
      {"GET", "/v1/memory/highlights/%ED%A0%80", 400},
      {"GET", "/v1/brain/emotion/caf%C3%A9", 200},
      {"DELETE", "/v1/memory/user/caf%C3%A9", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RawReply r = service.request(c.method, c.path, {}, bearer(admin)).value_or(RawReply{});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_TRUE(r.body.starts_with("Invalid URL: ")) << r.body;
    }
  }
}

// ---------------------------------------------------------------------------
// Host

TEST(HostGuard, WhichHostsNameTheLoopback) {
  const struct {
    std::string_view host;
    bool allowed;
  } cases[] = {
      {"localhost", true},          {"LocalHost:9999", true},       {"app.localhost", true},
      {"a.b-c.localhost:80", true}, {"127.0.0.1", true},            {"127.255.0.9:1", true},
      {"127.000.000.001", true},    {"[::1]", true},                {"[::1]:8080", true},
      {"", false},                  {"evil.example", false},        {"evil.example:9999", false},
      {"localhost.evil", false},    {"evillocalhost", false},       {".localhost", false},
      {"a..localhost", false},      {"a_b.localhost", false},       {"127.0.0.1.evil.example", false},
      {"128.0.0.1", false},         {"127.0.0.256", false},         {"127.1", false},
      {"0.0.0.0", false},           {"[::2]", false},               {"[::1]x", false},
      {"[0:0:0:0:0:0:0:1]", false}, {"localhost:", false},          {"localhost:http", false},
      {"localhost:123456", false},  {"localhost:80:80", false},     {"10.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velmorinth_service::loopback_host_allowed(c.host), c.allowed) << "'" << c.host << "'";
  }
}

TEST(RequestScreeningHttp, ALoopbackListenerServesOnlyLoopbackHosts) {
  StoreService service;
  ASSERT_TRUE(service.started());
  const std::string port = std::to_string(service.port());
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n", 200},
      {"GET /health HTTP/1.1\r\nHost: localhost:" + port + "\r\n", 200},
      {"GET /health HTTP/1.1\r\nHost: [::1]:" + port + "\r\n", 200},
      {"GET /health HTTP/1.1\r\n", 200},  // no Host
      {"GET /health HTTP/1.0\r\n", 200},
      {"GET /health HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n", 421},
      {"GET /health HTTP/1.1\r\nHost: \r\n", 421},
      {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: rebound.example\r\n", 421},
      {"POST /auth/token HTTP/1.1\r\nHost: rebound.example\r\nContent-Type: application/json\r\nContent-Length: "
       "16\r\n\r\n{\"user_id\":\"u1\"}",
       421},
      {"GET /nowhere HTTP/1.1\r\nHost: rebound.example\r\n", 421},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(service.port());
    const bool has_body = c.request.find("\r\n\r\n") != std::string::npos;
    ASSERT_TRUE(client.send(has_body ? c.request : c.request + "\r\n"));
    auto r = client.read_reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 421) {
      EXPECT_EQ(r->header("content-type").value_or(""), "application/json");
      EXPECT_EQ(body_text_at(r->body, "error_code"), "MISDIRECTED_REQUEST") << r->body;
      EXPECT_EQ(body_text_at(r->body, "message"), "host not allowed") << r->body;
    }
  }
  // Under "/v1" the refusal carries the request id like every error there.
  RawClient client(service.port());
  auto r = first_reply(client, "GET /v1/ready HTTP/1.1\r\nHost: rebound.example\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 421);
  EXPECT_EQ(body_text_at(r->body, "request_id"), r->header("x-request-id").value_or("<no header>"));
}

TEST(RequestScreeningHttp, AListenerOnAllAddressesServesAnyHost) {
  // The first BIND_ADDR of the environment is the one the service reads.
  StoreService service({"BIND_ADDR=0.0.0.0"});
  ASSERT_TRUE(service.started());
  RawClient client(service.port());
  auto r = first_reply(client, "GET /health HTTP/1.1\r\nHost: service.example\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->body;
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection limit

// Slow bodies hold every connection the limit allows: one more is answered
// 503 and closed, the health probe is still served, and once the slow ones
// are gone stores are served again.
TEST(RequestScreeningHttp, ConnectionsBeyondTheLimitAre503AndHealthIsAnswered) {
  StoreService service({"VELMORINTH_MAX_CONNECTIONS=4"});
  ASSERT_TRUE(service.started());
  const std::string token = service.token("u1", {"read", "write"});
  const std::string store_head = "POST /v1/memory HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                                 "\r\nContent-Type: application/json\r\n";
  const std::string store_body = R"({"content":"a slow one","modality":"text"})";
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int attempt = 0; slow.size() < 4; ++attempt) {
    ASSERT_LT(attempt, 100) << "no connection within the limit";
    auto client = std::make_unique<RawClient>(service.port());
    // Answered once, so the server holds it. A connection that the server
    // counted beyond the limit (an earlier one, such as the token's, whose
    // end it has not seen yet, still took a place) is answered with close:
    // another takes its place.
    std::optional<RawReply> held = first_reply(*client, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    ASSERT_TRUE(held.has_value());
    if (held->header("connection") == "close") continue;
    // Then the head of a store and one byte of its body, the rest never sent.
    ASSERT_TRUE(client->send(store_head + "Content-Length: " + std::to_string(store_body.size()) + "\r\n\r\n" +
                             store_body.substr(0, 1)));
    slow.push_back(std::move(client));
  }
  RawClient over(service.port());
  std::optional<RawReply> refused =
      first_reply(over, store_head + "Content-Length: " + std::to_string(store_body.size()) + "\r\n", store_body);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(over.wait_closed());
  EXPECT_EQ(refused->status, 503) << refused->body;
  EXPECT_EQ(body_text_at(refused->body, "error_code"), "TOO_MANY_CONNECTIONS");
  EXPECT_EQ(body_text_at(refused->body, "message"), "too many connections (limit 4)");
  EXPECT_EQ(body_text_at(refused->body, "request_id"), refused->header("x-request-id").value_or("<no header>"));
  EXPECT_EQ(refused->header("retry-after"), "1");
  EXPECT_EQ(refused->header("connection"), "close");

  RawClient probe(service.port());
  auto health = first_reply(probe, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200) << health->body;
  EXPECT_TRUE(probe.wait_closed());

  // Once the slow ones leave (the server notices each in its own time), stores
  // are served again; until then each attempt is refused and stores nothing.
  slow.clear();
  RawReply stored;
  const auto limit = std::chrono::steady_clock::now() + velmorinth_service::testing::kServiceWait;
  while (stored.status != 201 && std::chrono::steady_clock::now() < limit) {
    stored = service.post("/v1/memory", store_body, bearer(token));
    if (stored.status != 201) {
      ASSERT_EQ(stored.status, 503) << stored.body;
    }
  }
  EXPECT_EQ(stored.status, 201) << stored.body;
}

// The largest setting is lowered to what the open-file limit allows.
TEST(RequestScreeningHttp, TheLargestConnectionLimitIsLoweredToTheOpenFileLimit) {
  StoreService service({"VELMORINTH_MAX_CONNECTIONS=18446744073709551615"});
  ASSERT_TRUE(service.started());
  RawClient probe(service.port());
  auto health = first_reply(probe, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  const std::string log = service.log_text();
  EXPECT_NE(log.find("serving at most "), std::string::npos) << log;
  EXPECT_NE(log.find(" connections, not 18446744073709551615: the open-file limit is "), std::string::npos) << log;
}
