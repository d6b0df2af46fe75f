// The service with two extra routes that tests drive it through before the
// memory endpoints exist: POST /test/store puts the body through the ingest
// queue as one memory (200 with the id, or the queue's error reply), and
// GET /test/memory/:id reads a memory back from the engine (200 or 404).
// Built only with the tests; the real service has neither route.
#include "http/handler.hpp"
#include "http/router.hpp"
#include "ingest_queue.hpp"
#include "mas/engine.hpp"
#include "mas/history.hpp"
#include "startup.hpp"

using namespace velmorinth_service;

namespace {

void test_routes(RouteTable& table, const AppStateHandle& state) {
  http::RouteOptions store_options;
  store_options.reads_body = true;
  table.api.add(
      http::Method::Post, "/test/store",
      [state](http::Request& req, http::Responder respond) {
        brain_core::MemoryInput input;
        input.content.assign(req.body().begin(), req.body().end());
        auto shared = std::make_shared<http::Responder>(std::move(respond));
        submit_store_job(*state->ingest, std::move(input), kMemoryRouteLabel, [shared](StoreOutcome outcome) {
          if (outcome.ok()) {
            (*shared)(http::Response::text(200, outcome->to_string()));
            return;
          }
          (*shared)(to_response(outcome.error()));
        });
      },
      store_options);
  http::RouteOptions read_options;
  read_options.exec = http::Exec::short_pool;
  table.api.add(
      http::Method::Get, "/test/memory/:id",
      [state](http::Request& req, http::Responder respond) {
        auto id = brain_core::MemoryId::parse(req.param("id").value_or(""));
        if (!id.ok()) return respond(http::Response::empty(400));
        auto hit = brain_core::mas_get_memory(*state->mas, *id);
        respond(hit.ok() ? http::Response::text(200, id->to_string()) : http::Response::empty(404));
      },
      read_options);
}

}  // namespace

int main() {
  StartupOptions options;
  options.route_modules.push_back(test_routes);
  return run(options);
}
