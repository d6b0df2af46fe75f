#include "routes.hpp"

#include "api/body.hpp"
#include "handlers/agents.hpp"
#include "handlers/maintenance.hpp"
#include "handlers/memory_change.hpp"
#include "handlers/memory_read.hpp"
#include "handlers/memory_store.hpp"
#include "handlers/memory_stream.hpp"
#include "handlers/persona.hpp"
#include "handlers/portable_profile.hpp"
#include "handlers/replies.hpp"
#include "handlers/service.hpp"
#include "handlers/tokens.hpp"
#include "http/request_context.hpp"
#include "http/trace.hpp"
#include "switches.hpp"

namespace velmorinth_service {

namespace {

// Every request body of the API is one JSON document: a request of another
// type is refused (415) before its body is invited or read.
std::optional<http::Response> refuse_non_json_body(http::Request& request) {
  if (api::is_json_content_type(request.header("Content-Type"))) return std::nullopt;
  return handlers::rejection_reply(api::unsupported_media_type());
}

RouteModule with_json_bodies(RouteModule module) {
  return [module = std::move(module)](RouteTable& table, const AppStateHandle& state) {
    RouteTable own;
    module(own, state);
    for (http::Router* r : {&own.api, &own.v1_service, &own.root_service}) r->body_layer(refuse_non_json_body);
    table.api.merge(std::move(own.api));
    table.v1_service.merge(std::move(own.v1_service));
    table.root_service.merge(std::move(own.root_service));
  };
}

}  // namespace

std::vector<RouteModule> service_route_modules() {
  // Endpoint modules add themselves here as they are built.
  std::vector<RouteModule> modules = {
      [](RouteTable& t, const AppStateHandle& s) { handlers::add_service_routes(t.api, t.v1_service, t.root_service, s); },
      [](RouteTable& t, const AppStateHandle& s) { handlers::add_token_routes(t.api, t.root_service, s); },
      [](RouteTable& t, const AppStateHandle& s) { handlers::add_persona_routes(t.api, s); },
      [](RouteTable& t, const AppStateHandle& s) { handlers::add_memory_store_routes(t.api, s); },
      [](RouteTable& t, const AppStateHandle& s) { handlers::add_memory_read_routes(t.api, s); },
      [](RouteTable& t, const AppStateHandle& s) { handlers::add_memory_change_routes(t.api, s); },
      [](RouteTable& t, const AppStateHandle& s) { handlers::add_memory_stream_routes(t.api, s); },
      [](RouteTable& t, const AppStateHandle& s) { handlers::add_portable_profile_routes(t.api, s); },
      [](RouteTable& t, const AppStateHandle& s) { handlers::add_agent_routes(t.api, s); handlers::add_maintenance_routes(t.api, s); },
  };
  for (RouteModule& m : modules) m = with_json_bodies(std::move(m));
  return modules;
}

http::Router build_router(const AppStateHandle& state, const std::vector<RouteModule>& modules) {
  RouteTable table;
  for (const RouteModule& module : modules) module(table, state);

  http::Router api = std::move(table.api);
  if (http_trace_enabled()) api.layer(http::trace_layer("request"));

  http::Router v1;
  v1.merge(api);
  v1.merge(std::move(table.v1_service));

  const bool legacy_off = legacy_routes_disabled();

  http::Router app;
  app.nest("/v1", std::move(v1));
  app.merge(std::move(table.root_service));
  app.layer(http::request_context_middleware());
  if (http_trace_enabled()) app.layer(http::trace_layer("request"));
  if (!legacy_off) app.merge(std::move(api));
  return app;
}

}  // namespace velmorinth_service
