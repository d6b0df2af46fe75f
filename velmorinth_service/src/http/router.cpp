/*
 * Finds the handler for a method and path by walking a trie of path segments, and wraps it in
 * layers. Adding routes or layers edits a flat route list and drops the trie, which the next
 * match() rebuilds. A layer call reaches the routes present at that moment, so the order of add,
 * nest, merge and layer calls decides which routes it covers. handle() runs the full sequence in
 * process: match, request layers, route layers, handler, response layers.
 */
#include "http/router.hpp"

#include <future>
#include <map>

#include "core/text/text_codec.hpp"
#include "core/text/utf8.hpp"

namespace velmorinth_service::http {

namespace {

using brain_core::hex_digit_value;

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}. Paths not starting with "/" give nothing.
bool split_path(std::string_view path, std::vector<std::string_view>& out) {
  out.clear();
  if (path.empty() || path.front() != '/') return false;
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return true;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// %XX becomes its byte; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound asks for two characters after the '%': "%41" decodes to "A", while "%4" stays as
    // sent.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit_value(s[i + 1]);
      int lo = hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips both digits, so output is not decoded a second time: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// A nested "/" names the prefix itself: "/api/" joined with "/" gives "/api", and with "/x" gives
// "/api/x".
std::string join_prefix(std::string_view prefix, std::string_view path) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::string out(prefix);
  if (path == "/" && !out.empty()) return out;
  out += path;
  return out;
}

}  // namespace

// One level per path segment. Nodes point at elements of routes_, so a change to that vector must
// be followed by dropping the trie.
struct Router::Trie {
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> params;  // in registration order
    std::vector<const Route*> routes;                                   // in registration order
  };
  Node root;

  static Node* child_for(Node& node, std::string_view segment) {
    // A lone ":" is a static segment. Parameters with different names get separate children, so
    // "/:id/a" and "/:name/b" can coexist.
    if (segment.size() > 1 && segment.front() == ':') {
      std::string name(segment.substr(1));
      for (auto& p : node.params) {
        if (p.first == name) return p.second.get();
      }
      node.params.emplace_back(std::move(name), std::make_unique<Node>());
      return node.params.back().second.get();
    }
    auto it = node.statics.find(segment);
    if (it == node.statics.end()) it = node.statics.emplace(std::string(segment), std::make_unique<Node>()).first;
    return it->second.get();
  }

  void insert(const Route& route) {
    std::vector<std::string_view> segments;
    if (!split_path(route.path, segments)) return;
    Node* node = &root;
    for (auto seg : segments) node = child_for(*node, seg);
    for (const Route* r : node->routes) {
      if (r->method == route.method) return;  // the first registration stays
    }
    node->routes.push_back(&route);
  }

  // Depth-first search with backtracking: the static child first, then the parameter children.
  // With "/a/b" and "/:x/c" registered, "/a/c" fails under "a" and then matches through ":x". A
  // failed branch leaves params as it found it.
  static const Node* find(const Node& node, const std::vector<std::string_view>& segments, size_t i,
                          std::vector<std::pair<std::string, std::string>>& params) {
    // A node without routes is only the beginning of longer paths; returning null lets the search
    // try other branches.
    if (i == segments.size()) return node.routes.empty() ? nullptr : &node;
    std::string_view seg = segments[i];
    if (auto it = node.statics.find(seg); it != node.statics.end()) {
      if (const Node* hit = find(*it->second, segments, i + 1, params)) return hit;
    }
    // A parameter takes no empty segment, so "/items/" does not match "/items/:id".
    if (seg.empty()) return nullptr;
    for (const auto& [name, child] : node.params) {
      // Decoding after the split keeps an escaped slash (%2F) inside one value.
      params.emplace_back(name, percent_decode(seg));
      if (const Node* hit = find(*child, segments, i + 1, params)) return hit;
      params.pop_back();
    }
    return nullptr;
  }
};

Router::Router() = default;
Router::~Router() = default;
// The trie is left out because it points into the other router's routes_; the copy builds its own
// at its next match.
Router::Router(const Router& other)
    : routes_(other.routes_), fallback_around_(other.fallback_around_), unmatched_(other.unmatched_) {}
Router& Router::operator=(const Router& other) {
  if (this != &other) {
    routes_ = other.routes_;
    fallback_around_ = other.fallback_around_;
    unmatched_ = other.unmatched_;
    trie_.reset();
  }
  return *this;
}
// The trie points into routes_, whose elements keep their addresses when the
// vector is moved, so a moved trie stays valid.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::add(Method method, std::string_view path, Handler handler, RouteOptions options) {
  Route route;
  route.path = std::string(path);
  route.method = method;
  route.handler = std::move(handler);
  route.layers = options.layers;
  route.options = std::move(options);
  routes_.push_back(std::move(route));
  trie_.reset();
  return *this;
}

Router& Router::add(std::initializer_list<Method> methods, std::string_view path, Handler handler,
                    RouteOptions options) {
  for (Method m : methods) add(m, path, handler, options);
  return *this;
}

Router& Router::route_layer(RouteLayer layer) {
  // Goes to the front, so the route layer added last runs first; body layers are appended and run
  // in the order added.
  for (auto& r : routes_) r.layers.insert(r.layers.begin(), layer);
  trie_.reset();
  return *this;
}

Router& Router::body_layer(RouteLayer layer) {
  for (auto& r : routes_) {
    if (r.options.reads_body) r.body_layers.push_back(layer);
  }
  trie_.reset();
  return *this;
}

Router& Router::layer(AroundLayer layer) {
  auto shared = std::make_shared<const AroundLayer>(std::move(layer));
  for (auto& r : routes_) r.around.push_back(shared);
  // The fallback list takes the layer too, so requests that match no path still pass through it.
  fallback_around_.push_back(shared);
  trie_.reset();
  return *this;
}

Router& Router::body_limit(size_t limit) {
  // Overwrites limits set earlier, so a route that needs its own must be added after this call.
  for (auto& r : routes_) r.options.body_limit = limit;
  trie_.reset();
  return *this;
}

Router& Router::unmatched(std::function<Response()> reply) {
  unmatched_ = std::move(reply);
  return *this;
}

Router& Router::nest(std::string_view prefix, Router other) {
  // Routes bring the layers they already have; the fallback layers and unmatched reply of `other`
  // are not taken over, here or in merge().
  for (auto& r : other.routes_) {
    r.path = join_prefix(prefix, r.path);
    routes_.push_back(std::move(r));
  }
  trie_.reset();
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& r : other.routes_) routes_.push_back(std::move(r));
  trie_.reset();
  return *this;
}

// trie_ is written without a lock, so the first call after a change has to finish before threads
// share the router.
void Router::compile() const {
  if (trie_) return;
  auto trie = std::make_shared<Trie>();
  for (const auto& r : routes_) trie->insert(r);
  trie_ = std::move(trie);
}

// The result points at this router's routes, layers and unmatched reply, so it holds only while
// the router lives unchanged.
RouteMatch Router::match(Method method, std::string_view path) const {
  compile();
  RouteMatch out;
  out.around = &fallback_around_;
  if (unmatched_) out.unmatched = &unmatched_;
  std::vector<std::string_view> segments;
  if (!split_path(path, segments)) return out;
  const Trie::Node* node = Trie::find(trie_->root, segments, 0, out.params);
  if (node == nullptr) {
    out.params.clear();
    return out;
  }
  const Route* chosen = nullptr;
  for (const Route* r : node->routes) {
    // Method::Other covers every unknown method, so two equal values need not mean the same
    // method, and it never selects a route.
    if (r->method == method && method != Method::Other) chosen = r;
    if (chosen) break;
  }
  if (!chosen && method == Method::Head) {
    for (const Route* r : node->routes) {
      if (r->method == Method::Get) {
        chosen = r;
        break;
      }
    }
  }
  if (chosen) {
    out.kind = RouteMatch::Kind::Found;
    out.route = chosen;
    out.around = &chosen->around;
    return out;
  }
  out.params.clear();
  out.kind = RouteMatch::Kind::MethodNotAllowed;
  // A 405 has no route of its own, so the layers of the first route registered on this path run
  // around it.
  out.around = &node->routes.front()->around;
  bool explicit_head = false;
  for (const Route* r : node->routes) explicit_head |= r->method == Method::Head;
  // Routes for GET and POST give "GET,HEAD,POST"; with an explicit HEAD route, HEAD appears only
  // at its own place.
  for (const Route* r : node->routes) {
    if (!out.allow.empty()) out.allow += ',';
    out.allow += method_name(r->method);
    if (r->method == Method::Get && !explicit_head) out.allow += ",HEAD";
  }
  return out;
}

Response Router::refusal(const RouteMatch& match) {
  // A configured reply replaces the 405 as well as the 404, and the allow list is then unused.
  if (match.unmatched != nullptr) return (*match.unmatched)();
  if (match.kind == RouteMatch::Kind::MethodNotAllowed) {
    Response r = Response::empty(405);
    r.set_header("allow", match.allow);
    return r;
  }
  return Response::empty(404);
}

void run_around_request(const std::vector<std::shared_ptr<const AroundLayer>>& around, Request& request) {
  // Layers are stored innermost first. Walking backwards lets the one added last see the request
  // first, and the forward walk in run_around_response() lets it see the response last.
  for (auto it = around.rbegin(); it != around.rend(); ++it) {
    if ((*it)->on_request) (*it)->on_request(request);
  }
}

void run_around_response(const std::vector<std::shared_ptr<const AroundLayer>>& around, Request& request,
                         Response& response) {
  for (const auto& layer : around) {
    if (layer->on_response) layer->on_response(request, response);
  }
}

namespace {

// Every path parameter of the service is text: a percent escape that decodes
// to bytes that are not UTF-8 cannot be one.
std::optional<Response> invalid_path_parameter(const Request& request) {
  for (const auto& [name, value] : request.params()) {
    if (!brain_core::utf8_valid(value)) {
      return Response::text(400, "Invalid URL: Invalid UTF-8 in `" + name + "`");
    }
  }
  return std::nullopt;
}

std::optional<Response> run_layers(const std::vector<RouteLayer>& layers, Request& request) {
  for (const auto& layer : layers) {
    if (!layer) continue;
    if (auto reply = layer(request)) return reply;
  }
  return std::nullopt;
}

}  // namespace

// A refusal by a route layer takes precedence over the 400 for a bad path parameter, and body
// layers run last. When this returns a reply, the handler must not run.
std::optional<Response> run_route_layers(const Route& route, Request& request) {
  if (auto reply = run_layers(route.layers, request)) return reply;
  if (auto reply = invalid_path_parameter(request)) return reply;
  return run_layers(route.body_layers, request);
}

Response body_too_large_response() {
  return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

Response body_read_failed_response(std::string_view why) {
  return Response::text(400, "Failed to buffer the request body: " + std::string(why));
}

Response body_late_response() {
  return Response::text(408, "Failed to buffer the request body: the body did not arrive in time");
}

namespace {
class PromiseSink final : public ReplySink {
 public:
  // A promise throws on a second value; Responder's call-once rule prevents that.
  void complete(Response response) override { promise_.set_value(std::move(response)); }
  std::future<Response> future() { return promise_.get_future(); }

 private:
  std::promise<Response> promise_;
};
}  // namespace

Response Router::handle(Request request) const {
  RouteMatch m = match(request.method(), request.path());
  run_around_request(*m.around, request);
  Response response;
  if (m.kind != RouteMatch::Kind::Found) {
    response = refusal(m);
  } else {
    request.set_params(std::move(m.params));
    const Route& route = *m.route;
    if (auto early = run_route_layers(route, request)) {
      response = std::move(*early);
    } else if (route.options.reads_body && request.body().size() > route.options.body_limit) {
      response = body_too_large_response();
    } else {
      if (!route.options.reads_body) request.body().clear();
      auto sink = std::make_shared<PromiseSink>();
      auto answer = sink->future();
      route.handler(request, Responder(sink));
      // Blocks until the handler answers, perhaps from another thread, or its Responder is
      // dropped; the request lives in this frame and so outlasts the wait.
      response = answer.get();
    }
  }
  run_around_response(*m.around, request, response);
  // Cleared only after the response layers, which may still read or rewrite the body.
  if (request.method() == Method::Head && !response.is_stream()) response.body().clear();
  return response;
}

}  // namespace velmorinth_service::http
