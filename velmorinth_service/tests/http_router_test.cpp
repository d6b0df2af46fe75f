// Routing rules and the request-context layer, exercised in process through
// Router::handle (the same chain the server runs).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "http/request_context.hpp"
#include "http/router.hpp"

namespace velmorinth_service::http {
namespace {

// A handler that answers 200 with its own name and the captured parameters,
// so a test sees which route a request reached.
Handler named(std::string name) {
  // The name is captured by value because the handler lives on in the router after named() has
  // returned. Parameters are appended as " key=value", so a request for /memory/highlights/u1
  // would answer "highlights user_id=u1".
  return sync_handler([name](Request& req) {
    std::string body = name;
    for (const auto& [k, v] : req.params()) body += " " + k + "=" + v;
    return Response::text(200, body);
  });
}

Response call(const Router& router, Method method, std::string target, std::string body = {}) {
  return router.handle(Request(method, std::move(target), {}, std::move(body)));
}

// A small copy of the service's memory routes, in the table's order.
Router memory_routes() {
  Router api;
  api.add(Method::Post, "/memory", named("store"));
  // Separate registrations for one path are joined at the same node, so a wrong method on
  // /memory/search is told "GET,HEAD,POST", in the order they were added.
  api.add({Method::Get}, "/memory/search", named("search_get"));
  api.add({Method::Post}, "/memory/search", named("search_post"));
  api.add(Method::Post, "/memory/:id/review", named("review"));
  api.add(Method::Get, "/memory/:id", named("get"));
  api.add(Method::Delete, "/memory/:id", named("delete"));
  // The deeper routes under :id have nodes of their own and add nothing to the Allow list of
  // /memory/:id, which stays "GET,HEAD,DELETE".
  api.add(Method::Get, "/memory/:id/history", named("history"));
  api.add(Method::Get, "/memory/stream", named("stream"));
  api.add(Method::Get, "/memory/highlights/:user_id", named("highlights"));
  api.add(Method::Delete, "/memory/user/:user_id", named("delete_user"));
  // Listing POST first shows in the Allow header: "POST,GET,HEAD". HEAD comes with GET and is
  // placed directly after it.
  api.add({Method::Post, Method::Get}, "/agents", named("agents"));
  return api;
}

TEST(HttpRouter, RoutingRules) {
  Router router = memory_routes();
  struct Case {
    Method method;
    std::string path;
    int status;
    std::string body_or_allow;  // reached handler (200) or Allow (405)
  } cases[] = {
      // a static segment beats a parameter at the same position
      {Method::Get, "/memory/stream", 200, "stream"},
      {Method::Get, "/memory/abc", 200, "get id=abc"},
      {Method::Delete, "/memory/user/u1", 200, "delete_user user_id=u1"},
      // the static branch fails deeper: back to the parameter branch
      {Method::Get, "/memory/stream/history", 200, "history id=stream"},
      {Method::Get, "/memory/highlights", 200, "get id=highlights"},
      {Method::Get, "/memory/user", 200, "get id=user"},
      // methods are dispatched only at the matched node
      {Method::Delete, "/memory/stream", 405, "GET,HEAD"},
      {Method::Get, "/memory/user/x", 405, "DELETE"},
      {Method::Delete, "/memory/search", 405, "GET,HEAD,POST"},
      {Method::Put, "/memory/abc", 405, "GET,HEAD,DELETE"},
      {Method::Delete, "/agents", 405, "POST,GET,HEAD"},
      // HEAD on GET routes
      {Method::Head, "/memory/abc", 200, ""},
      // no trailing-slash redirect, parameters never match an empty segment
      {Method::Get, "/memory/", 404, ""},
      {Method::Get, "/memory//history", 404, ""},
      {Method::Get, "/nothing", 404, ""},
      {Method::Get, "", 404, ""},
      // parameters are percent-decoded
      {Method::Get, "/memory/a%20b", 200, "get id=a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(method_name(c.method)) + " " + c.path);
    Response r = call(router, c.method, c.path);
    EXPECT_EQ(r.status(), c.status);
    if (c.status == 200) {
      // The HEAD case reaches the "get" handler, which produces a text, but the expected body is
      // empty because the router leaves it out of the reply.
      EXPECT_EQ(r.body(), c.body_or_allow);
    }
    if (c.status == 405) {
      EXPECT_EQ(r.header("Allow").value_or("<none>"), c.body_or_allow);
      EXPECT_EQ(r.body(), "");
    }
    if (c.status == 404) {
      EXPECT_EQ(r.body(), "");
    }
  }
}

TEST(HttpRouter, QueryStringIsNotPartOfThePath) {
  Router router = memory_routes();
  // The target is split at the question mark, which belongs to neither part.
  Request req(Method::Get, "/memory/search?q=x&k=5");
  EXPECT_EQ(req.path(), "/memory/search");
  EXPECT_EQ(req.query(), "q=x&k=5");
  EXPECT_EQ(router.handle(std::move(req)).body(), "search_get");
}

TEST(HttpRouter, RouteLayersRunOnlyAfterAMatchWithAnAllowedMethod) {
  Router api = memory_routes();
  int layer_runs = 0;
  // A layer that returns a response ends the chain with it; returning std::nullopt lets the
  // request go on.
  api.route_layer([&](Request&) -> std::optional<Response> {
    ++layer_runs;
    return Response::text(401, "no");
  });
  // Wrong methods and unknown paths are settled before the layers, so these callers get 405 and
  // 404, not the layer's 401.
  EXPECT_EQ(call(api, Method::Delete, "/memory/search").status(), 405);
  EXPECT_EQ(call(api, Method::Get, "/elsewhere").status(), 404);
  EXPECT_EQ(layer_runs, 0);
  EXPECT_EQ(call(api, Method::Get, "/memory/search").status(), 401);
  EXPECT_EQ(layer_runs, 1);
}

TEST(HttpRouter, RouterLayersRunBeforeTheRoutesOwnAndTheLastAddedFirst) {
  std::vector<std::string> order;
  auto mark = [&order](std::string name) {
    // The closure holds its name by value, since it outlives the call to mark, and order by
    // reference, so order has to outlive the router.
    return [&order, name](Request&) -> std::optional<Response> {
      order.push_back(name);
      return std::nullopt;
    };
  };
  Router r;
  RouteOptions opts;
  opts.layers = {mark("own1"), mark("own2")};
  r.add(Method::Get, "/x", named("x"), opts);
  r.route_layer(mark("first_added"));
  r.route_layer(mark("last_added"));
  EXPECT_EQ(call(r, Method::Get, "/x").status(), 200);
  // Router layers run in reverse order of adding, while a route's own layers run in the order they
  // are listed.
  EXPECT_EQ(order, (std::vector<std::string>{"last_added", "first_added", "own1", "own2"}));
}

// A body layer runs last (after the route's own layers and the parameter
// check), before the body limit, and only on routes that read a body.
TEST(HttpRouter, BodyLayersRunLastAndOnlyWhereABodyIsRead) {
  std::vector<std::string> order;
  // With a status in refuse the marker answers and so stops the chain; without one it just records
  // that it ran.
  auto mark = [&order](std::string name, std::optional<int> refuse = std::nullopt) {
    return [&order, name, refuse](Request&) -> std::optional<Response> {
      order.push_back(name);
      if (refuse) return Response::text(*refuse, name);
      return std::nullopt;
    };
  };
  Router r;
  RouteOptions reads;
  reads.reads_body = true;
  reads.body_limit = 4;
  reads.layers = {mark("own")};
  r.add(Method::Post, "/body/:name", named("body"), reads);
  r.add(Method::Get, "/plain", named("plain"));
  r.body_layer(mark("type", 415));
  r.route_layer(mark("router"));

  // The 100 bytes are far over the limit of 4, so a 413 here would mean that the limit had been
  // applied before the type layer.
  Response refused = call(r, Method::Post, "/body/x", std::string(100, 'x'));
  EXPECT_EQ(refused.status(), 415) << "the type is tested before the size";
  EXPECT_EQ(order, (std::vector<std::string>{"router", "own", "type"}));
  order.clear();
  EXPECT_EQ(call(r, Method::Post, "/body/%FF").status(), 400) << "the parameter check comes before body layers";
  // "type" is missing from the list because the 400 for %FF was given before the body layer had
  // its turn.
  EXPECT_EQ(order, (std::vector<std::string>{"router", "own"}));
  order.clear();
  EXPECT_EQ(call(r, Method::Get, "/plain").status(), 200);
  // "/plain" does not set reads_body, so the router-wide body layer is skipped for it.
  EXPECT_EQ(order, std::vector<std::string>{"router"});
}

// Path parameters are text: one that decodes to bytes that are not UTF-8 is
// refused before the handler runs, after the route layers.
TEST(HttpRouter, PathParametersMustDecodeToUtf8) {
  Router router = memory_routes();
  int layer_runs = 0;
  router.route_layer([&](Request&) -> std::optional<Response> {
    ++layer_runs;
    return std::nullopt;
  });
  // The refused paths cover different kinds of bad bytes: FF cannot occur in UTF-8 at all, and C3
  // at the end opens a two-byte sequence that is never completed. The last two paths hold valid
  // two-byte and four-byte characters, which reach the handler as raw bytes.
  const struct {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/memory/highlights/%FF", 400, "Invalid URL: Invalid UTF-8 in `user_id`"},
      {"/memory/highlights/a%C3", 400, "Invalid URL: Invalid UTF-8 in `user_id`"},
      {"/memory/highlights/%ED%A0%80", 400, "Invalid URL: Invalid UTF-8 in `user_id`"},  // a surrogate
      {"/memory/%C0%AF/history", 400, "Invalid URL: Invalid UTF-8 in `id`"},            // overlong "/"
      {"/memory/highlights/%C3%A9t%C3%A9", 200, "highlights user_id=\xC3\xA9t\xC3\xA9"},
      {"/memory/highlights/%F0%9F%8C%8A", 200, "highlights user_id=\xF0\x9F\x8C\x8A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Response r = call(router, Method::Get, c.path);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.body(), c.body);
    if (c.status == 400) {
      EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8");
    }
  }
  // Four refused and two accepted requests make six runs: the layer also ran for the refused ones,
  // so the UTF-8 check comes after it.
  EXPECT_EQ(layer_runs, 6);
}

TEST(HttpRouter, BodyLimitsArePerRoute) {
  Router bulk;
  RouteOptions reads;
  reads.reads_body = true;
  bulk.add(Method::Post, "/memory/bulk", named("bulk"), reads);
  // A limit set on the router applies to the route already added to it, and the route keeps it
  // through the merge below. Routes of api are not affected by it.
  bulk.body_limit(32);
  Router api;
  api.merge(std::move(bulk));
  RouteOptions reads_default;
  reads_default.reads_body = true;
  reads_default.body_limit = 16;
  api.add(Method::Post, "/memory", named("store"), reads_default);

  // The limit is inclusive: 32 bytes pass at 32 and 16 pass at 16, while 17 bytes against 16 are
  // refused with 413.
  EXPECT_EQ(call(api, Method::Post, "/memory/bulk", std::string(32, 'x')).status(), 200);
  EXPECT_EQ(call(api, Method::Post, "/memory", std::string(16, 'x')).status(), 200);
  Response over = call(api, Method::Post, "/memory", std::string(17, 'x'));
  EXPECT_EQ(over.status(), 413);
  EXPECT_EQ(over.body(), "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(over.header("content-type").value_or(""), "text/plain; charset=utf-8");
}

TEST(HttpRouter, NestingAndLegacyMergeAtTheRoot) {
  // The shape the service builds: the API under "/v1" with the request
  // context, plus the same API merged at the root without it.
  Router api = memory_routes();
  Router v1;
  // api is copied here, not moved, because the same routes are merged into app once more below.
  v1.merge(api);
  v1.add(Method::Get, "/ready", named("ready"));
  Router app;
  app.nest("/v1", std::move(v1));
  app.add(Method::Get, "/health", named("health"));
  // The position matters: the layer covers what app holds at this point, along with replies to
  // unknown paths. The API merged on the next line stays outside it, so moving the merge up would
  // give the root routes context headers too.
  app.layer(request_context_middleware([] { return uint64_t{384}; }));
  app.merge(api);

  struct Case {
    std::string path;
    int status;
    bool has_context;
  } cases[] = {
      {"/v1/memory/search", 200, true}, {"/memory/search", 200, false}, {"/v1/ready", 200, true},
      {"/ready", 404, true},            {"/v1/health", 404, true},      {"/health", 200, true},
      {"/v1/memory/", 404, true},       {"/v1/nowhere", 404, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Response r = call(app, Method::Get, c.path);
    EXPECT_EQ(r.status(), c.status);
    // Even a 404 such as "/ready" carries the headers, because unmatched paths pass through the
    // layer. "/memory/search" matches a route merged after the layer and has none.
    EXPECT_EQ(r.header("X-Request-ID").has_value(), c.has_context);
    EXPECT_EQ(r.header("X-Embedding-Dim").has_value(), c.has_context);
    if (c.has_context) {
      EXPECT_EQ(r.header("X-Embedding-Dim").value_or(""), "384");
    }
  }
  // A 405 is answered inside the route's own layers.
  Response v1_405 = call(app, Method::Delete, "/v1/memory/search");
  EXPECT_EQ(v1_405.status(), 405);
  EXPECT_TRUE(v1_405.header("x-request-id").has_value());
  Response root_405 = call(app, Method::Delete, "/memory/search");
  EXPECT_EQ(root_405.status(), 405);
  EXPECT_FALSE(root_405.header("x-request-id").has_value());

  // Without the root copy the root API paths are unknown.
  Router v1_only;
  v1_only.nest("/v1", memory_routes());
  v1_only.layer(request_context_middleware([] { return uint64_t{768}; }));
  EXPECT_EQ(call(v1_only, Method::Get, "/memory/search").status(), 404);
  EXPECT_EQ(call(v1_only, Method::Get, "/v1/memory/search").status(), 200);
}

TEST(HttpRouter, ARouteRegisteredTwiceKeepsTheFirst) {
  Router r;
  r.add(Method::Get, "/x", named("first"));
  r.add(Method::Get, "/x", named("second"));
  EXPECT_EQ(call(r, Method::Get, "/x").body(), "first");
  // The ignored second registration leaves no trace in the Allow list either. Header lookup
  // disregards case, as "allow" finds what other tests read as "Allow".
  EXPECT_EQ(call(r, Method::Post, "/x").header("allow").value_or(""), "GET,HEAD");
}

TEST(HttpRouter, ADroppedResponderAnswers500) {
  Router r;
  // The responder is taken by value and destroyed unused when the handler returns. That alone has
  // to produce an answer, or the caller would wait for a reply that cannot come.
  r.add(Method::Get, "/lost", [](Request&, Responder) {});
  EXPECT_EQ(call(r, Method::Get, "/lost").status(), 500);
}

// ---------------------------------------------------------------------------
// Request context

Router context_router(Handler h) {
  Router r;
  r.add(Method::Get, "/x", std::move(h));
  // The layer is added after the route because it covers the routes that are present at that
  // moment.
  r.layer(request_context_middleware([] { return uint64_t{768}; }));
  return r;
}

bool is_v4_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Dashes must stand at exactly these four places: one that is missing and one too many both
    // fail this comparison. Other positions take lower-case hex digits, so an upper-case id is
    // rejected.
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  // Index 14 holds the version digit. Index 19 holds the variant, whose top two bits are 10, which
  // leaves 8, 9, a or b.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

TEST(HttpRequestContext, JsonErrorBodyGainsTheRequestIdWithKeysInByteOrder) {
  Router r = context_router(sync_handler([](Request&) {
    return Response::json(401, R"({"message":"missing token","error_code":"MISSING_TOKEN","hint":null,)"
                               R"("nested":{"b":1,"a":[{"z":true,"Z":1.5}]},"docs_url":"x"})");
  }));
  // The id sent by the client must not be taken over: "client-chosen" is not 36 characters long,
  // so echoing it would fail the UUID check below.
  Request req(Method::Get, "/x", {{"X-Request-ID", "client-chosen"}});
  Response resp = r.handle(std::move(req));
  std::string id(resp.header("x-request-id").value_or(""));
  EXPECT_TRUE(is_v4_uuid(id)) << id;
  EXPECT_EQ(resp.status(), 401);
  // Sorting reaches every depth, including objects inside arrays. Byte order puts "Z" (0x5A)
  // before "z" (0x7A), and request_id stands last because it sorts after "nested", not because it
  // is appended.
  EXPECT_EQ(resp.body(), R"({"docs_url":"x","error_code":"MISSING_TOKEN","hint":null,"message":"missing token",)"
                         R"("nested":{"a":[{"Z":1.5,"z":true}],"b":1},"request_id":")" +
                             id + R"("})");
  // A fresh id every request.
  Response again = r.handle(Request(Method::Get, "/x"));
  EXPECT_NE(again.header("x-request-id").value_or(""), id);
}

TEST(HttpRequestContext, WhichBodiesAreRewritten) {
  struct Case {
    std::string name;
    Response reply;
    bool rewritten;
  } cases[] = {
      {"json 500 with charset", Response::json(500, R"({"b":1,"a":2})"), true},
      {"existing request_id kept", Response::json(400, R"({"request_id":"mine","a":1})"), false},
      {"plain-text rejection", Response::text(415, "Expected request with `Content-Type: application/json`"), false},
      {"success untouched", Response::json(200, R"({"b":1,"a":2})"), false},
      {"399 untouched", Response::json(399, R"({"b":1,"a":2})"), false},
      {"not json", Response::json(422, "{not json"), false},
      {"json array", Response::json(400, R"([{"b":1,"a":2}])"), true},
  };
  // This changes the first entry by index, so the charset case has to stay at the head of the
  // table.
  cases[0].reply.set_header("content-type", "application/json; charset=utf-8");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string original = c.reply.body();
    Response reply = c.reply;
    Router r = context_router(sync_handler([reply](Request&) { return reply; }));
    Response out = r.handle(Request(Method::Get, "/x"));
    if (!c.rewritten) {
      // Here "not rewritten" means that the id "mine" is kept. The body is still written out again
      // with sorted keys, so it cannot be compared with the original text.
      if (c.name == "existing request_id kept") {
        EXPECT_EQ(out.body(), R"({"a":1,"request_id":"mine"})");
      } else {
        EXPECT_EQ(out.body(), original);
      }
      continue;
    }
    EXPECT_NE(out.body(), original);
    auto v = boost::json::parse(out.body());
    // An object gains the request id, while an array has no place for one and just has the keys of
    // its elements sorted.
    if (v.is_object()) {
      EXPECT_EQ(v.at("request_id").as_string(), out.header("x-request-id").value_or(""));
      // The input had "b" first, so finding "a" earlier shows that the keys were sorted.
      EXPECT_LT(out.body().find("\"a\""), out.body().find("\"b\""));
    } else {
      EXPECT_EQ(out.body(), R"([{"a":2,"b":1}])");
    }
  }
}

TEST(HttpRequestContext, ContentTypeMustBeExactlyPrefixedAndVisibleAscii) {
  struct Case {
    std::string type;
    bool rewritten;
  } cases[] = {
      {"application/json", true},
      {"application/json;charset=utf-8", true},
      {"Application/JSON", false},
      {"application/jso", false},
      {"application/problem+json", false},
      {"application/json\x01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Response reply = Response::json(400, R"({"b":1,"a":2})");
    reply.set_header("content-type", c.type);
    // The predicate is called directly, with a status and body that qualify for rewriting, so the
    // content type alone decides. The match is a case-sensitive prefix, and a control byte after a
    // good prefix still rules the value out.
    EXPECT_EQ(is_rewritable_error(reply), c.rewritten);
  }
}

TEST(HttpRequestContext, HandlerHeadersAreReplaced) {
  Router r = context_router(sync_handler([](Request&) {
    Response resp = Response::text(200, "ok");
    resp.add_header("X-Request-ID", "from-handler");
    // A second header under the same name in another case checks that replacement removes every
    // earlier copy, not just the first.
    resp.add_header("x-request-id", "again");
    resp.add_header("X-Embedding-Dim", "1");
    return resp;
  }));
  Response out = r.handle(Request(Method::Get, "/x"));
  int ids = 0;
  // The comparison ignores case and adds 0 or 1 for each header, so copies in either spelling are
  // counted.
  for (const auto& h : out.headers()) ids += header_name_equal(h.name, "x-request-id");
  EXPECT_EQ(ids, 1);
  EXPECT_TRUE(is_v4_uuid(out.header("x-request-id").value_or("")));
  EXPECT_EQ(out.header("x-embedding-dim").value_or(""), "768");
}

TEST(HttpRequestContext, TheHandlerSeesTheRequestId) {
  std::string seen;
  Router r = context_router(sync_handler([&seen](Request& req) {
    seen = std::string(req.request_id());
    return Response::empty(204);
  }));
  Response out = r.handle(Request(Method::Get, "/x"));
  // The fallback "?" differs from an empty string, so the test cannot pass when the handler saw no
  // id and the reply has none.
  EXPECT_EQ(seen, out.header("x-request-id").value_or("?"));
}

TEST(HttpRequestContext, DimensionIsNeverOlderThanTheRequest) {
  std::atomic<uint64_t> configured{384};
  std::atomic<int> lookups{0};
  AroundLayer layer = request_context_middleware([&] {
    ++lookups;
    return configured.load();
  });
  // The layer's two hooks are called by hand, without a router, so the test decides how requests
  // overlap. on_request must have run for a request before its reply is built here.
  auto reply_to = [&](Request& req) {
    Response resp = Response::empty(204);
    layer.on_response(req, resp);
    return std::string(resp.header("x-embedding-dim").value_or(""));
  };
  // Overlapping requests share a lookup that began after both arrived.
  Request a(Method::Get, "/a"), b(Method::Get, "/b");
  layer.on_request(a);
  layer.on_request(b);
  // b replies first and its lookup began after a had arrived, so a may use the same result and the
  // count stays at 1.
  EXPECT_EQ(reply_to(b), "384");
  EXPECT_EQ(reply_to(a), "384");
  EXPECT_EQ(lookups.load(), 1);
  // A change made before a request arrives is always seen by its reply.
  configured = 1024;
  Request c(Method::Get, "/c");
  // c arrives after the change, so the earlier lookup is too old for it and a second one has to
  // run; reusing the first would report 384.
  layer.on_request(c);
  EXPECT_EQ(reply_to(c), "1024");
  EXPECT_EQ(lookups.load(), 2);
}

TEST(HttpRequestContext, RewriteKeepsTextsAndNumbers) {
  // 18446744073709551615 is the largest unsigned 64-bit value: it does not fit a signed integer,
  // and a double would round it. Escapes are normalised on the way: "\/" comes out as a plain
  // slash, the control character stays escaped and é is written as its two UTF-8 bytes.
  auto out = rewrite_error_body(R"({"m":"a\"b\\c\u0001\/é","n":-3,"big":18446744073709551615,"f":0.1})", "id");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "{\"big\":18446744073709551615,\"f\":0.1,\"m\":\"a\\\"b\\\\c\\u0001/\xc3\xa9\",\"n\":-3,"
                  "\"request_id\":\"id\"}");
  // An empty body is not JSON, and the function reports that with an empty optional instead of
  // producing an object that holds just the id.
  EXPECT_FALSE(rewrite_error_body("", "id").has_value());
}

}  // namespace
}  // namespace velmorinth_service::http
