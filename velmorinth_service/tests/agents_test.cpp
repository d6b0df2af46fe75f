// The agent texts and the route table of the agent and maintenance routes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../brain_core/tests/test_support.hpp"
#include "auth_layer.hpp"
#include "event_hub.hpp"
#include "handlers/agents.hpp"
#include "metrics_registry.hpp"
#include "routes.hpp"
#include "security/token_manager.hpp"

using namespace velmorinth_service;
using namespace velmorinth_service::handlers;

namespace {

TEST(Agents, DreamText) {
  api::AgentProfile scout{"scout", "mapper", "find paths", std::nullopt, {}};
  EXPECT_EQ(dream_text(scout, std::nullopt), "[dream] agent=scout role=mapper goal=find paths prompt=reflect");
  EXPECT_EQ(dream_text(scout, std::string()), "[dream] agent=scout role=mapper goal=find paths prompt=");
  // Nothing is quoted or escaped.
  api::AgentProfile odd{"a b", "\"r\"", "", std::string("edge"), {}};
  EXPECT_EQ(dream_text(odd, std::string("x=y")), "[dream] agent=a b role=\"r\" goal= prompt=x=y");
}

TEST(Agents, HitSummaryCutsCharactersNotBytes) {
  const std::string long_ascii(70, 'a');
  std::string long_wide;
  for (int i = 0; i < 70; ++i) long_wide += "\xC3\xA9";  // é, two bytes each
  std::string wide64;
  for (int i = 0; i < 64; ++i) wide64 += "\xC3\xA9";
  struct Case {
    std::vector<std::string_view> contents;
    std::string summary;
  };
  const Case cases[] = {
      {{}, ""},
      {{"short"}, "short..."},
      {{long_ascii}, std::string(64, 'a') + "..."},
      {{long_wide}, wide64 + "..."},
      // An invalid byte becomes U+FFFD (one character).
      {{"a\xFF" "b"}, "a\xEF\xBF\xBD" "b..."},
      // Only the first three hits.
      {{"1", "2", "3", "4"}, "1... | 2... | 3..."},
      {{"", "x"}, "... | x..."},
  };
  for (const Case& c : cases) EXPECT_EQ(protocol_hit_summary(c.contents), c.summary);
}

TEST(Agents, RouteTableServesTheAgentAndMaintenanceRoutes) {
  // The service's own route table; nothing is called.
  brain_core::TempDir dir;
  brain_core::TokenManagerOptions o;
  o.auth_db_path = dir.path() / "auth_tokens.db";
  auto state = std::make_shared<AppState>();
  state->token_manager = std::make_shared<SharedTokenManager>(
      std::make_unique<brain_core::TokenManager>(brain_core::as_bytes(std::string(48, 'k')), std::move(o)));
  state->rate_limits = std::make_shared<RateWindows>();
  state->events = EventHub::create();
  state->metrics = std::make_shared<MetricsRegistry>();
  http::Router router = build_router(state, service_route_modules());
  router.compile();
  struct Case {
    http::Method method;
    std::string path;
    http::Exec exec;
    bool reads_body;
  };
  const std::string id = "00000000-0000-4000-8000-000000000000";
  const Case cases[] = {
      {http::Method::Post, "/agents", http::Exec::short_pool, true},
      {http::Method::Get, "/agents", http::Exec::short_pool, false},
      {http::Method::Get, "/agents/" + id, http::Exec::short_pool, false},
      {http::Method::Delete, "/agents/" + id, http::Exec::short_pool, false},
      {http::Method::Post, "/agents/" + id + "/dream", http::Exec::long_pool, true},
      {http::Method::Post, "/agents/" + id + "/protocol", http::Exec::long_pool, true},
      {http::Method::Post, "/maintenance/compact/episodic", http::Exec::long_pool, false},
      {http::Method::Post, "/maintenance/compact/semantic", http::Exec::long_pool, false},
      {http::Method::Post, "/maintenance/compact/graph", http::Exec::long_pool, false},
      {http::Method::Post, "/maintenance/recover_from_wal", http::Exec::long_pool, false},
  };
  for (const Case& c : cases) {
    for (const std::string& path : {"/v1" + c.path, c.path}) {
      SCOPED_TRACE(path);
      http::RouteMatch m = router.match(c.method, path);
      ASSERT_EQ(m.kind, http::RouteMatch::Kind::Found);
      EXPECT_EQ(m.route->options.exec, c.exec);
      EXPECT_EQ(m.route->options.reads_body, c.reads_body);
      EXPECT_FALSE(m.route->layers.empty());  // behind authentication
    }
  }
  EXPECT_EQ(router.match(http::Method::Put, "/v1/agents/" + id).allow, "GET,HEAD,DELETE");
  EXPECT_EQ(router.match(http::Method::Get, "/v1/maintenance/compact/graph").kind,
            http::RouteMatch::Kind::MethodNotAllowed);
}

}  // namespace
