/*
 * Turns a list of endpoint modules into the router that is served, or into a flat listing of the
 * same routes. Both paths go through collect_routes, which runs the modules in order over one
 * RouteTable, so they start from the same registrations. service_route_modules wraps its modules
 * so that their routes get the JSON body check before they reach the shared table. In build_router
 * the order of the layer and merge calls decides which routes a layer covers.
 */
#include "routes.hpp"

#include <algorithm>
#include <string_view>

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
#include "process/switches.hpp"
#include "security/token_manager.hpp"

namespace velmorinth_service {

namespace {

// Every request body of the API is one JSON document: a request of another
// type is refused (415) before its body is invited or read.
std::optional<http::Response> refuse_non_json_body(http::Request& request) {
  if (api::is_json_content_type(request.header("Content-Type"))) return std::nullopt;
  return handlers::rejection_reply(api::unsupported_media_type());
}

// The wrapped module registers into a table of its own, so the check lands on that module's routes
// alone and not on those that earlier modules left in the shared table.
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
  // The check is added here and not in build_router, so a module that a caller puts into the list
  // by itself comes without it.
  for (RouteModule& m : modules) m = with_json_bodies(std::move(m));
  return modules;
}

namespace {

// Vector order is registration order, which list_routes passes on to its result.
RouteTable collect_routes(const AppStateHandle& state, const std::vector<RouteModule>& modules) {
  RouteTable table;
  for (const RouteModule& module : modules) module(table, state);
  return table;
}

// The routes a client reaches without a token: the token routes, the probes,
// the metrics and the debug pages, each where it is registered.
struct OpenRoute {
  http::Method method;
  std::string_view path;
};
constexpr OpenRoute kOpenRoutes[] = {
    {http::Method::Post, "/auth/token"}, {http::Method::Post, "/auth/refresh"}, {http::Method::Get, "/health"},
    {http::Method::Get, "/ready"},       {http::Method::Get, "/metrics"},       {http::Method::Get, "/debug"},
    {http::Method::Get, "/debug/audit"},
};

// The path is compared as registered, without "/v1", so one entry covers a route under each of its
// prefixes. The listing does not look at a route's layers: opening or closing a route to clients
// without a token means changing kOpenRoutes as well.
bool is_open(http::Method method, std::string_view path) {
  for (const OpenRoute& r : kOpenRoutes) {
    if (r.method == method && r.path == path) return true;
  }
  return false;
}

}  // namespace

std::vector<ListedRoute> list_routes(const std::vector<RouteModule>& modules) {
  // Nothing is called: a state whose token manager slot is empty serves for
  // registering the routes (the authentication layer takes the slot's handle).
  auto state = std::make_shared<AppState>();
  state->token_manager = std::make_shared<SharedTokenManager>(nullptr);
  const RouteTable table = collect_routes(state, modules);
  std::vector<ListedRoute> out;
  auto add = [&](const http::Router& router, std::vector<std::string> prefixes) {
    for (const http::Route& r : router.routes()) {
      // A method and path found in two tables become one row: GET /x in v1_service and then in
      // root_service is listed once with the prefixes "/v1" and "".
      auto same = std::find_if(out.begin(), out.end(),
                               [&](const ListedRoute& l) { return l.method == r.method && l.path == r.path; });
      if (same != out.end()) {
        for (const std::string& p : prefixes) {
          if (std::find(same->prefixes.begin(), same->prefixes.end(), p) == same->prefixes.end())
            same->prefixes.push_back(p);
        }
        continue;
      }
      out.push_back(ListedRoute{r.method, r.path, prefixes, is_open(r.method, r.path), r.options.exec,
                                r.options.reads_body ? r.options.body_limit : 0});
    }
  };
  // "/v1" goes in first because ListedRoute promises its prefixes in that order; the empty string
  // is the root.
  std::vector<std::string> api_prefixes{"/v1"};
  if (!legacy_routes_disabled()) api_prefixes.emplace_back("");
  add(table.api, api_prefixes);
  add(table.v1_service, {"/v1"});
  add(table.root_service, {""});
  return out;
}

http::Router build_router(const AppStateHandle& state, const std::vector<RouteModule>& modules) {
  RouteTable table = collect_routes(state, modules);

  http::Router api = std::move(table.api);
  // The layer goes on before the API is merged into v1, so the "/v1" copy and the root copy both
  // carry it.
  if (http_trace_enabled()) api.layer(http::trace_layer("request"));

  http::Router v1;
  // Passed without std::move, unlike the other tables, because the same routes are merged again at
  // the root below.
  v1.merge(api);
  v1.merge(std::move(table.v1_service));

  const bool legacy_off = legacy_routes_disabled();

  http::Router app;
  app.nest("/v1", std::move(v1));
  app.merge(std::move(table.root_service));
  app.layer(http::request_context_middleware());
  if (http_trace_enabled()) app.layer(http::trace_layer("request"));
  // This merge must stay after the layers: they cover what the router holds when they are added,
  // and the root copy of the API has to remain outside them.
  if (!legacy_off) app.merge(std::move(api));
  return app;
}

}  // namespace velmorinth_service
