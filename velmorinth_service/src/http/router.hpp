// The router: a trie of path segments with per-route options and layers.
//
// Matching (`match`), segment by segment on the path as sent:
//  - a static segment beats a ":name" parameter at the same position; when the
//    static branch fails deeper in the path, matching backtracks and tries the
//    parameter branch; a parameter never matches an empty segment, so a
//    trailing slash makes a different path (no redirect);
//  - a path counts as matched at a node that holds at least one route; methods
//    are looked at only there: a wrong method answers 405 with `Allow` listing
//    the node's methods in registration order (GET brings HEAD after it),
//    never falling back to another route;
//  - no match answers 404 with an empty body, and a wrong method 405, unless
//    the router has an `unmatched` reply, which then answers both (the
//    router of a service that is still starting);
//  - GET routes answer HEAD unless HEAD has a route of its own.
//
// Two kinds of layer:
//  - a route layer (`RouteLayer`) runs only for a matched route with an
//    allowed method, after routing and before the body is read and the
//    handler runs; returning a Response short-circuits. It runs where the
//    route's handler runs (its Exec). Layers added to the router with
//    `route_layer` run before the route's own `RouteOptions::layers`, the last
//    added first. Authentication is a route layer.
//  - after the route layers, a path parameter that is not valid UTF-8 is
//    refused with 400 "Invalid URL: ..." (parameters are text);
//  - a body layer (`body_layer`) is a route layer of the routes that read a
//    body, run last: it tests the request head before the client is invited
//    to send the body ("100 Continue") and before a byte of it is read. The
//    JSON content-type check is a body layer.
//  - an around layer (`AroundLayer`) wraps every reply of the routes in the
//    router when it is added, and its 404/405 replies: `on_request` before
//    anything else, `on_response` on the finished reply. The last added is the
//    outermost. The request-context and trace layers are around layers.
//
// `nest` adds another router's routes under a prefix; `merge` adds them as
// they are. The routes keep their options and layers; the receiving router's
// own 404 (and the around layers on it) stays. A route registered twice for
// one method keeps the first registration.
//
// A router is built once, then handed to the server; `match` and `handle`
// compile the trie on first use after a change, so share a router between
// threads only after `compile()`.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace velmorinth_service::http {

inline constexpr size_t kDefaultBodyLimit = 2 * 1024 * 1024;

using RouteLayer = std::function<std::optional<Response>(Request&)>;

struct AroundLayer {
  std::function<void(Request&)> on_request;
  std::function<void(Request&, Response&)> on_response;
};

struct RouteOptions {
  Exec exec = Exec::inline_io;
  // The server reads the body (within body_limit) before the handler runs;
  // routes that do not read one never see a body.
  bool reads_body = false;
  size_t body_limit = kDefaultBodyLimit;
  // Route layers of this route, in the order they run.
  std::vector<RouteLayer> layers;
};

struct Route {
  std::string path;
  Method method = Method::Get;
  Handler handler;
  RouteOptions options;
  // Every route layer in the order it runs (the router's, then the route's own).
  std::vector<RouteLayer> layers;
  // Run after `layers` and the path-parameter check, in the order added.
  std::vector<RouteLayer> body_layers;
  // Around layers, innermost first.
  std::vector<std::shared_ptr<const AroundLayer>> around;
};

struct RouteMatch {
  enum class Kind { Found, NotFound, MethodNotAllowed };
  Kind kind = Kind::NotFound;
  const Route* route = nullptr;  // Found
  std::vector<std::pair<std::string, std::string>> params;  // Found, decoded
  std::string allow;  // MethodNotAllowed: "GET,HEAD,POST"
  // The around layers that wrap this reply, innermost first.
  const std::vector<std::shared_ptr<const AroundLayer>>* around = nullptr;
  // NotFound, MethodNotAllowed: the router's `unmatched` reply, when it has one.
  const std::function<Response()>* unmatched = nullptr;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&);
  Router& operator=(const Router&);
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  Router& add(Method method, std::string_view path, Handler handler, RouteOptions options = {});
  Router& add(std::initializer_list<Method> methods, std::string_view path, Handler handler,
              RouteOptions options = {});

  // Applies to every route now in the router.
  Router& route_layer(RouteLayer layer);
  // Applies to every route now in the router that reads a body.
  Router& body_layer(RouteLayer layer);
  Router& layer(AroundLayer layer);
  Router& body_limit(size_t limit);
  // The reply to every request that no route takes (instead of 404 and 405).
  Router& unmatched(std::function<Response()> reply);

  Router& nest(std::string_view prefix, Router other);
  Router& merge(Router other);

  const std::vector<Route>& routes() const { return routes_; }

  void compile() const;
  RouteMatch match(Method method, std::string_view path) const;

  // The reply to a router-level refusal (404, or 405 with its Allow header;
  // the `unmatched` reply where the router has one).
  static Response refusal(const RouteMatch& match);

  // Runs the whole chain for one request on the calling thread: around layers,
  // routing, route layers, the body limit against the body the request already
  // holds (413 as the server gives it), the handler (pool routes run here too),
  // waiting for its answer. For tests and in-process callers.
  Response handle(Request request) const;

 private:
  struct Trie;

  std::vector<Route> routes_;
  std::vector<std::shared_ptr<const AroundLayer>> fallback_around_;
  std::function<Response()> unmatched_;
  mutable std::shared_ptr<const Trie> trie_;
};

// The plain-text replies the server gives when a body cannot be read.
Response body_too_large_response();                        // 413
Response body_read_failed_response(std::string_view why);  // 400
Response body_late_response();                              // 408

// Runs the around layers' on_request, outermost first / on_response,
// innermost first (the server and `Router::handle` share these).
void run_around_request(const std::vector<std::shared_ptr<const AroundLayer>>& around, Request& request);
void run_around_response(const std::vector<std::shared_ptr<const AroundLayer>>& around, Request& request,
                         Response& response);
// Runs the route layers in order, checks the path parameters, then runs the
// body layers; the first reply short-circuits.
std::optional<Response> run_route_layers(const Route& route, Request& request);

}  // namespace velmorinth_service::http
