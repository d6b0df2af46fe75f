// The service with extra routes that tests drive it through: POST
// /test/store puts the body through the ingest queue as one memory, of the
// user the query's user_id names if any (200 with the id, or the queue's
// error reply), and GET /test/memory/:id reads a memory back from the engine
// (200 or 404); two more publish events and count the event hub's
// subscribers, and two hold the long-job pool until the orderly stop and
// count its queued jobs. Built only with the tests; the real service has
// none of these routes.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "api/query.hpp"
#include "events/event_hub.hpp"
#include "http/handler.hpp"
#include "http/pools.hpp"
#include "http/router.hpp"
#include "ingest/ingest_queue.hpp"
#include "mas/engine.hpp"
#include "mas/read/history.hpp"
#include "process/startup.hpp"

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
        api::for_each_query_pair(req.query(), [&](std::string_view k, std::string_view v) {
          if (k == "user_id") input.user_id = std::string(v);
          return true;
        });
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

// POST /test/publish?user_id=..&session_id=..&owner=.. publishes the body as
// one event's JSON with those fields (owner defaults to user_id), and
// GET /test/subscribers answers the hub's subscriber count: event streams are
// tested before the memory endpoints publish anything.
void event_routes(RouteTable& table, const AppStateHandle& state) {
  http::RouteOptions body;
  body.reads_body = true;
  table.root_service.add(http::Method::Post, "/test/publish", http::sync_handler([state](http::Request& req) {
                           PublishedEvent e;
                           e.json = req.body();
                           e.event_type = "stored";
                           std::optional<std::string> owner;
                           api::for_each_query_pair(req.query(), [&](std::string_view k, std::string_view v) {
                             if (k == "user_id") e.user_id = std::string(v);
                             if (k == "session_id") e.session_id = std::string(v);
                             if (k == "owner") owner = std::string(v);
                             return true;
                           });
                           e.owner_user_id = owner ? owner : e.user_id;
                           state->events->publish(std::move(e));
                           return http::Response::empty(204);
                         }),
                         body);
  table.root_service.add(http::Method::Get, "/test/subscribers", http::sync_handler([state](http::Request&) {
                           return http::Response::text(200, std::to_string(state->events->subscriber_count()));
                         }));
}

// Jobs that hold every thread of the long-job pool until the orderly stop
// has closed every connection: a long job queued behind them (a search of
// more than a hundred results) outlives its request.
class LongPoolHold {
 public:
  // Holds each thread of `pool`; returns once all are held.
  void hold(http::FifoPool& pool) {
    const size_t threads = pool.threads();
    size_t wanted = 0;
    {
      std::lock_guard lock(mu_);
      wanted = held_ + threads;
    }
    for (size_t i = 0; i < threads; ++i) {
      pool.submit([this] {
        std::unique_lock lock(mu_);
        ++held_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      });
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ >= wanted || released_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t held_ = 0;
  bool released_ = false;
};

// POST /test/hold-long-pool holds the long-job pool (204 once every thread
// is held) until the stop has closed every connection; GET
// /test/long-pool-queued answers the number of jobs waiting on that pool.
RouteModule long_pool_routes(http::Pools*& pools, LongPoolHold& hold) {
  return [&pools, &hold](RouteTable& table, const AppStateHandle&) {
    http::RouteOptions on_pool;
    on_pool.exec = http::Exec::short_pool;
    table.root_service.add(http::Method::Post, "/test/hold-long-pool", http::sync_handler([&pools, &hold](http::Request&) {
                             hold.hold(pools->long_pool());
                             return http::Response::empty(204);
                           }),
                           on_pool);
    table.root_service.add(http::Method::Get, "/test/long-pool-queued", http::sync_handler([&pools](http::Request&) {
                             return http::Response::text(200, std::to_string(pools->long_pool().queued()));
                           }));
  };
}

}  // namespace

int main() {
  StartupOptions options;
  // VELMORINTH_TEST_START_GATE names a file: the start-up stays in its
  // starting state until the file exists.
  if (const char* gate = std::getenv("VELMORINTH_TEST_START_GATE")) {
    options.while_starting = [path = std::string(gate)] {
      while (!std::filesystem::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
  }
  options.route_modules.push_back(test_routes);
  options.route_modules.push_back(event_routes);
  http::Pools* pools = nullptr;
  LongPoolHold hold;
  options.with_pools = [&pools](http::Pools& p) { pools = &p; };
  options.after_serving = [&hold] { hold.release(); };
  options.route_modules.push_back(long_pool_routes(pools, hold));
  return run(options);
}
