// The service's one route table and the router built from it.
//
// Each endpoint module registers its own routes into a `RouteTable` through
// one function; `build_router` assembles the router the server serves:
//   - the API routes answer under "/v1" and, unless VELMORINTH_DISABLE_LEGACY
//     is on, a second time at the root;
//   - "/v1" also carries the routes of `v1_service`; the root carries
//     `root_service`;
//   - the request-context layer wraps "/v1", the root service routes and the
//     404 of unknown paths, but not the root copy of the API;
//   - with http_trace_enabled(), an inner trace layer wraps the API routes and
//     an outer one the whole router (not the root copy of the API).
// Authentication is a route layer each API route brings with it, so a 405 is
// answered before it runs.
//
// `list_routes` reads the same table as a client sees it: each method and
// path once, with the prefixes it answers under and whether it is served
// without a token. The route-table tests (authentication, the API guide) hold
// the running service and docs/api.md to this one listing.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "process/app_state.hpp"

namespace velmorinth_service {

struct RouteTable {
  http::Router api;           // served under "/v1" and, unless legacy is off, at the root
  http::Router v1_service;    // served under "/v1" only
  http::Router root_service;  // served at the root only
};

using RouteModule = std::function<void(RouteTable&, const AppStateHandle&)>;

// The endpoint modules of the service, in registration order, each with the
// JSON content-type check on its routes that read a body (tested before the
// body is invited or read).
std::vector<RouteModule> service_route_modules();

// Runs the modules, then assembles the router as described above. The
// switches are read once, here.
http::Router build_router(const AppStateHandle& state, const std::vector<RouteModule>& modules);

struct ListedRoute {
  http::Method method = http::Method::Get;
  std::string path;                   // as registered: "/memory/:id"
  std::vector<std::string> prefixes;  // "/v1" and "" (the root), in that order
  // Served without a bearer token; every other route refuses a request
  // without one with 401.
  bool open = false;
  http::Exec exec = http::Exec::inline_io;
  size_t body_limit = 0;  // 0: the route reads no body
};

// The routes the modules register, in registration order, with the prefixes
// the legacy switch gives them now.
std::vector<ListedRoute> list_routes(const std::vector<RouteModule>& modules);

}  // namespace velmorinth_service
