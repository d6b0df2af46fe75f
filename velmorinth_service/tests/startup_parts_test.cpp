// The pieces of start-up that need no process: port and address parsing and
// the router the route table builds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "../../brain_core/tests/test_support.hpp"
#include "http/router.hpp"
#include "process/listen_address.hpp"
#include "routes.hpp"

using namespace velmorinth_service;
using brain_core::TempDir;
namespace fs = std::filesystem;

// Checks port parsing, address parsing and routing inside the test process, mostly from tables of
// input and expected result. For routing, test_module fills the route table with handlers that
// mostly reply with their own name, so a body tells which route matched. call() then hands a
// request straight to the router from build_router. LegacyEnv controls the process-wide variable
// that decides whether the API is also served at the root.
TEST(StartupParts, ParsePort) {
  struct Case {
    std::optional<std::string> text;
    // Empty for unset and for refused text alike. One leading plus and extra leading zeros are
    // accepted, and 0 is a valid port; 65536 is refused rather than wrapped to 0.
    std::optional<uint16_t> port;
  } cases[] = {{"8080", 8080},   {"+8080", 8080},     {"08080", 8080},     {"0", 0},
               {"65535", 65535}, {"00000000065535", 65535},
               {std::nullopt, std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
               {"-1", std::nullopt}, {"65536", std::nullopt}, {"99999999999999999999", std::nullopt},
               {"80a", std::nullopt}, {" 80", std::nullopt}, {"++80", std::nullopt}, {"8 0", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << c.text.value_or("unset");
}

TEST(StartupParts, ListenAddresses) {
  struct Case {
    // An IPv4 host needs its four parts, and an IPv6 host needs brackets. Names, a port inside the
    // host and a zone such as %lo are refused.
    const char* host;
    const char* text;  // nullptr: refused
    bool loopback;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0:9999", false}, {"127.0.0.1", "127.0.0.1:9999", true}, {"127.8.9.10", "127.8.9.10:9999", true},
      {"192.168.1.4", "192.168.1.4:9999", false}, {"[::1]", "[::1]:9999", true}, {"[::]", "[::]:9999", false},
      {"[::ffff:127.0.0.1]", "[::ffff:127.0.0.1]:9999", true},
      {"::1", nullptr, false}, {"localhost", nullptr, false}, {"[localhost]", nullptr, false},
      {"1.2.3", nullptr, false}, {"1.2.3.4:80", nullptr, false}, {"[::1", nullptr, false}, {"", nullptr, false},
      {"[fe80::1%lo]", nullptr, false},
  };
  for (const auto& c : cases) {
    auto a = parse_listen_address(c.host, 9999);
    if (c.text == nullptr) {
      ASSERT_FALSE(a.ok()) << c.host;
      EXPECT_EQ(a.error(), "invalid socket address syntax");
      // A refused host has no address, so the checks through a-> below must not be reached.
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.host;
    EXPECT_EQ(a->text(), c.text);
    EXPECT_EQ(a->loopback(), c.loopback) << c.host;
  }
}

namespace {

using http::Method;
using http::Response;

// The handler keeps its own copy of name, because it runs after this call has returned.
http::Handler named(std::string name) {
  return http::sync_handler([name](http::Request&) { return Response::text(200, name); });
}

// A module with one API route that stands for every API route, and one route
// of each service kind.
void test_module(RouteTable& table, const AppStateHandle&) {
  table.api.add({Method::Get, Method::Post}, "/memory/search", named("search"));
  table.api.add(Method::Get, "/memory/:id", named("get"));
  // Added after "/memory/:id" on purpose for the test: a static path must win whatever the order
  // of registration.
  table.api.add(Method::Get, "/memory/stream", named("stream"));
  // The body carries no request_id, so a test can see whether the router adds one.
  table.api.add(Method::Post, "/failing", http::sync_handler([](http::Request&) {
                  return Response::json(401, R"({"error_code":"MISSING_TOKEN","message":"missing bearer token"})");
                }));
  // Routes in v1_service appear only under /v1 and those in root_service only at the root: /ready
  // and /v1/health are both 404 below.
  table.v1_service.add(Method::Get, "/ready", named("ready"));
  table.root_service.add(Method::Get, "/health", named("health"));
}

Response call(const http::Router& r, Method m, std::string path) { return r.handle(http::Request(m, std::move(path))); }

class LegacyEnv {
 public:
  // Null removes the variable, so a value inherited from the shell cannot change the result.
  explicit LegacyEnv(const char* value) {
    if (value) {
      ::setenv("VELMORINTH_DISABLE_LEGACY", value, 1);
    } else {
      ::unsetenv("VELMORINTH_DISABLE_LEGACY");
    }
  }
  // Unsets rather than restores, which leaves the legacy routes on for the tests that follow.
  ~LegacyEnv() { ::unsetenv("VELMORINTH_DISABLE_LEGACY"); }
};

}  // namespace

TEST(StartupParts, TheRouterServesTheApiUnderV1AndAtTheRootUnlessLegacyIsOff) {
  // The cast gives both list elements the type const char*; a bare nullptr beside a string literal
  // would not compile here.
  for (const char* legacy_value : {static_cast<const char*>(nullptr), "TRUE"}) {
    SCOPED_TRACE(legacy_value ? "legacy off" : "legacy on");
    const bool legacy = legacy_value == nullptr;
    // Set before the router is built and kept until the iteration ends, so building and serving
    // see the same value.
    LegacyEnv env(legacy_value);
    http::Router router = build_router(std::make_shared<AppState>(), {test_module});
    struct Case {
      Method method;
      std::string path;
      int status;
      std::string body;
      // Whether the reply carries X-Request-ID. With legacy on, /memory/search is served without
      // it; with legacy off, the same path is a 404 that has it.
      bool context;
    } cases[] = {
        {Method::Get, "/v1/memory/search", 200, "search", true},
        {Method::Get, "/memory/search", legacy ? 200 : 404, legacy ? "search" : "", !legacy},
        {Method::Get, "/v1/memory/stream", 200, "stream", true},  // static beats the parameter
        {Method::Get, "/v1/memory/abc", 200, "get", true},
        {Method::Delete, "/v1/memory/search", 405, "", true},
        {Method::Get, "/v1/ready", 200, "ready", true},
        {Method::Get, "/ready", 404, "", true},
        {Method::Get, "/health", 200, "health", true},
        {Method::Get, "/v1/health", 404, "", true},
        {Method::Get, "/v1/memory/", 404, "", true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      Response r = call(router, c.method, c.path);
      EXPECT_EQ(r.status(), c.status);
      EXPECT_EQ(r.body(), c.body);
      EXPECT_EQ(r.header("X-Request-ID").has_value(), c.context);
    }
    if (legacy) {
      // HEAD is listed although only GET and POST were registered for this path.
      EXPECT_EQ(call(router, Method::Delete, "/memory/search").header("Allow").value_or(""), "GET,HEAD,POST");
    }
  }
}

TEST(StartupParts, JsonErrorsGainTheRequestIdUnderV1Only) {
  http::Router router = build_router(std::make_shared<AppState>(), {test_module});
  Response v1 = call(router, Method::Post, "/v1/failing");
  const std::string id(v1.header("X-Request-ID").value_or(""));
  ASSERT_EQ(id.size(), 36u);
  // The id is added as the last member and equals the one in the header, so a client can match the
  // two.
  EXPECT_EQ(v1.body(), R"({"error_code":"MISSING_TOKEN","message":"missing bearer token","request_id":")" + id + "\"}");
  // Needs the legacy routes on, which is why VELMORINTH_DISABLE_LEGACY must be unset here.
  Response root = call(router, Method::Post, "/failing");
  EXPECT_FALSE(root.header("X-Request-ID").has_value());
  EXPECT_EQ(root.body(), R"({"error_code":"MISSING_TOKEN","message":"missing bearer token"})");
}
