// Every route of the route table refuses a request without a bearer token
// (401), at every prefix it answers under, unless it is one of the routes
// served openly. Authentication is attached route by route, so this is what
// catches a new route registered without it.
#include <gtest/gtest.h>

#include <algorithm>

#include "../../brain_core/tests/test_support.hpp"
#include "route_table_support.hpp"
#include "service_process.hpp"

namespace {

using brain_core::TempDir;
using namespace velmorinth_service::testing;

// The routes open by design (the token routes, the probes, the metrics and the
// debug pages), by the path a client sends.
const std::vector<std::string> kOpenByDesign = {
    "POST /auth/token", "POST /auth/refresh", "GET /health", "GET /v1/ready", "GET /debug",
    "GET /debug/audit", "GET /metrics",       "GET /v1/metrics",
};

TEST(RouteTable, EveryRouteButTheOpenOnesRefusesARequestWithoutAToken) {
  TempDir dir;
  std::vector<std::string> env = base_env(dir.path());
  env.push_back("VELMORINTH_EMBEDDING_DIM=8");
  env.push_back("VELMORINTH_DISABLE_BACKGROUND_TASKS=1");
  env.push_back("VELMORINTH_ARCHIVE_PATH=" + (dir.path() / "audit.log").string());
  RunningService service = start_service(VELMORINTH_BINARY, dir.path(), env);
  ASSERT_NE(service.port, 0) << (service.process ? service.process->err() : "");

  const std::vector<velmorinth_service::ListedRoute> routes = service_routes();
  ASSERT_GT(routes.size(), 40U);
  std::vector<std::string> open_served;
  for (const auto& route : routes) {
    ASSERT_FALSE(route.prefixes.empty()) << route_name(route);
    for (const std::string& prefix : route.prefixes) {
      const std::string method(velmorinth_service::http::method_name(route.method));
      const std::string target = served_path(prefix, route.path, "p1");
      SCOPED_TRACE(method + " " + target);
      const bool body = route.method != velmorinth_service::http::Method::Get;
      auto reply = http_call(service.port, method, target, body ? "{}" : "",
                             body ? HeaderPairs{{"Content-Type", "application/json"}} : HeaderPairs{});
      ASSERT_TRUE(reply.has_value());
      if (route.open) {
        open_served.push_back(method + " " + prefix + route.path);
        EXPECT_NE(reply->status, 401) << "listed as open but refuses: " << reply->body;
      } else {
        EXPECT_EQ(reply->status, 401) << "neither protected nor listed as open: " << reply->status << " "
                                      << reply->body.substr(0, 200);
      }
    }
  }
  // The listing's open routes are exactly the ones open by design.
  std::sort(open_served.begin(), open_served.end());
  std::vector<std::string> expected = kOpenByDesign;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(open_served, expected);
  EXPECT_TRUE(service.process->running()) << service.process->err();
}

}  // namespace
