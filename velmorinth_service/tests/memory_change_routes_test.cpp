// The route table of the memory change, stream and portable profile routes:
// both copies, methods, pools, bodies and authentication.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../brain_core/tests/test_support.hpp"
#include "auth_layer.hpp"
#include "handlers/memory_change.hpp"
#include "handlers/memory_stream.hpp"
#include "handlers/portable_profile.hpp"
#include "routes.hpp"
#include "security/token_manager.hpp"

using namespace velmorinth_service;

TEST(MemoryChangeRoutes, TableUnderV1AndAtTheRoot) {
  brain_core::TempDir dir;
  brain_core::TokenManagerOptions options;
  options.auth_db_path = dir.path() / "auth_tokens.db";
  auto state = std::make_shared<AppState>();
  state->token_manager = std::make_shared<SharedTokenManager>(
      std::make_unique<brain_core::TokenManager>(brain_core::as_bytes(std::string(48, 'k')), std::move(options)));
  state->rate_limits = std::make_shared<RateWindows>();
  http::Router router = build_router(state, {
                                                                       [](RouteTable& t, const AppStateHandle& s) {
                                                                         handlers::add_memory_change_routes(t.api, s);
                                                                       },
                                                                       [](RouteTable& t, const AppStateHandle& s) {
                                                                         handlers::add_memory_stream_routes(t.api, s);
                                                                       },
                                                                       [](RouteTable& t, const AppStateHandle& s) {
                                                                         handlers::add_portable_profile_routes(t.api, s);
                                                                       },
                                                                   });
  router.compile();
  struct Case {
    http::Method method;
    std::string path;
    http::Exec exec;
    bool reads_body;
  };
  const Case cases[] = {
      {http::Method::Post, "/mas/update/abc", http::Exec::short_pool, true},
      {http::Method::Post, "/mas/forget/abc", http::Exec::short_pool, true},
      {http::Method::Post, "/mas/associate", http::Exec::short_pool, true},
      {http::Method::Delete, "/memory/abc", http::Exec::short_pool, false},
      {http::Method::Delete, "/memory/user/alice", http::Exec::short_pool, false},
      // Subscribing never blocks: answered on the I/O thread.
      {http::Method::Get, "/memory/stream", http::Exec::inline_io, false},
      {http::Method::Get, "/memories/stream", http::Exec::inline_io, false},
      {http::Method::Get, "/memory/export/alice", http::Exec::short_pool, false},
      {http::Method::Post, "/memory/import", http::Exec::short_pool, true},
  };
  for (const Case& c : cases) {
    for (const std::string& path : {"/v1" + c.path, c.path}) {
      http::RouteMatch m = router.match(c.method, path);
      ASSERT_EQ(m.kind, http::RouteMatch::Kind::Found) << path;
      EXPECT_EQ(m.route->options.exec, c.exec) << path;
      EXPECT_EQ(m.route->options.reads_body, c.reads_body) << path;
      EXPECT_EQ(m.route->options.body_limit, size_t{2} << 20) << path;
      EXPECT_FALSE(m.route->layers.empty()) << path;  // behind authentication
    }
  }
  // Only the declared methods.
  EXPECT_EQ(router.match(http::Method::Get, "/v1/mas/associate").kind, http::RouteMatch::Kind::MethodNotAllowed);
  EXPECT_EQ(router.match(http::Method::Post, "/v1/memory/user/alice").kind, http::RouteMatch::Kind::MethodNotAllowed);
}
