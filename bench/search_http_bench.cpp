// Searches over HTTP against the engine's own recall of the same queries,
// each measured in the same run at the same concurrency.
//
// The service side is the real server with the read routes, the
// authentication layer (a real bearer token) and the request context, over
// one engine filled with SEARCH_BENCH_SIZES memories (10,000 and 100,000 by
// default) of 100 users. A query is POST "/v1/memory/search" with a text and
// a 384-float embedding (the engine's dimension, so nothing is fitted) and
// k 10, unfiltered or for one of the 100 users; the reference calls
// `mas_recall` with the RecallQuery the route builds for the same body.
//
// Reported per size, for 1 and 16 connections (callers): p50 and p99 of the
// HTTP search and of the recall, and the ratio of the p50s (the goal: HTTP
// adds at most 20 %); and the user-filtered p50 over the unfiltered one on
// both sides.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http_service_support.hpp"
#include "auth_layer.hpp"
#include "config/config.hpp"
#include "event_hub.hpp"
#include "handlers/memory_read.hpp"
#include "http/pools.hpp"
#include "http/server.hpp"
#include "ingest_queue.hpp"
#include "mas/engine.hpp"
#include "mas/retrieve.hpp"
#include "metrics_registry.hpp"
#include "routes.hpp"
#include "security/token.hpp"
#include "security/token_manager.hpp"

namespace {

using namespace velmorinth_service;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint64_t kDim = 384;

// SEARCH_BENCH_SIZES: comma-separated memory counts (default "10000,100000").
std::vector<size_t> bench_sizes() {
  const char* s = std::getenv("SEARCH_BENCH_SIZES");
  std::string text = s ? s : "10000,100000";
  std::vector<size_t> sizes;
  for (size_t at = 0; at < text.size();) {
    const size_t comma = text.find(',', at);
    const long n = std::atol(text.substr(at, comma - at).c_str());
    if (n > 0) sizes.push_back(static_cast<size_t>(n));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return sizes;
}

constexpr size_t kUsers = 100;
constexpr size_t kQueries = 2000;

fs::path fresh_dir(const std::string& name) { return velmorinth_bench::fresh_dir("search", name); }

std::shared_ptr<brain_core::MasEngine> open_engine(const fs::path& dir) { return velmorinth_bench::open_engine(dir, kDim); }

std::string content(size_t i, const std::string& run) { return velmorinth_bench::memory_text(i, run); }

std::vector<float> embedding(size_t i) { return velmorinth_bench::memory_embedding(i, kDim); }

using velmorinth_bench::json_floats;

using velmorinth_bench::Connection;
using velmorinth_bench::RunResult;
using velmorinth_bench::drive;
using velmorinth_bench::post;

// The service with the read routes.
struct Service : velmorinth_bench::Service {
  explicit Service(std::shared_ptr<brain_core::MasEngine> engine, const std::string& name = "service")
      : velmorinth_bench::Service(
            std::move(engine),
            [](RouteTable& t, const AppStateHandle& s) { handlers::add_memory_read_routes(t.api, s); },
            fresh_dir(name + "-auth")) {}
};

std::string user_of(size_t i) { return "user" + std::to_string(i % kUsers); }

std::string query_body(size_t q, bool filtered) {
  std::string body = R"({"query":"topic)" + std::to_string(q * 7919) + R"( river lamp","k":10,"embedding":)" +
                     json_floats(embedding(q * 13 + 5));
  if (filtered) body += R"(,"filters":{"person":")" + user_of(q) + R"("})";
  return body + "}";
}

// The same question as the route asks for that body.
brain_core::RecallQuery recall_query(size_t q, bool filtered) {
  handlers::SearchParams p;
  p.query = "topic" + std::to_string(q * 7919) + " river lamp";
  p.k = 10;
  if (filtered) p.filters.person = user_of(q);
  return handlers::search_recall_query(p, embedding(q * 13 + 5));
}

RunResult drive_engine(brain_core::MasEngine& engine, int callers, bool filtered) {
  std::atomic<size_t> next{0};
  std::atomic<size_t> failed{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(callers));
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      for (size_t i; (i = next.fetch_add(1)) < kQueries;) {
        brain_core::RecallQuery query = recall_query(i, filtered);
        const auto t0 = Clock::now();
        if (!brain_core::mas_recall(engine, std::move(query)).ok()) failed.fetch_add(1);
        latencies[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  RunResult r;
  r.memories_per_second = static_cast<double>(kQueries) / seconds;
  r.p50_ms = all[all.size() / 2];
  r.p99_ms = all[std::min(all.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(all.size())))];
  r.not_created = failed.load();
  return r;
}

}  // namespace

int main() {
  for (size_t n : bench_sizes()) {
    auto engine = open_engine(fresh_dir("engine-" + std::to_string(n)));
    for (size_t i = 0; i < n; ++i) {
      brain_core::MemoryInput in;
      std::string text = content(i, "s").substr(0, 160);
      in.content = brain_core::Bytes(text.begin(), text.end());
      in.embedding = embedding(i);
      in.user_id = user_of(i);
      in.memory_type = 1;
      if (!brain_core::mas_store_allow_duplicates(*engine, std::move(in)).ok()) std::fprintf(stderr, "store failed\n");
    }
    brain_core::mas_wait_pending_writes(*engine);
    Service service(engine);
    std::printf("%zu memories of %zu users, %zu queries per run, k 10\n", n, kUsers, kQueries);
    std::printf("filter    callers  http p50  http p99  recall p50  recall p99  p50 ratio  http q/s  non-200\n");
    double http_unfiltered[2] = {0, 0}, engine_unfiltered[2] = {0, 0};
    for (bool filtered : {false, true}) {
      int slot = 0;
      for (int callers : {1, 16}) {
        std::vector<std::string> requests;
        requests.reserve(kQueries);
        for (size_t q = 0; q < kQueries; ++q) requests.push_back(post("/v1/memory/search", query_body(q, filtered), service.bearer));
        // Engine first, then HTTP, so both see the same warmed caches.
        RunResult e = drive_engine(*engine, callers, filtered);
        RunResult h = drive(service.server->port(), requests, callers, 1, 200);
        std::printf("%-8s  %7d  %8.3f  %8.3f  %10.3f  %10.3f  %9.2f  %8.0f  %7zu\n", filtered ? "user" : "none", callers,
                    h.p50_ms, h.p99_ms, e.p50_ms, e.p99_ms, h.p50_ms / e.p50_ms, h.memories_per_second, h.not_created);
        if (!filtered) {
          http_unfiltered[slot] = h.p50_ms;
          engine_unfiltered[slot] = e.p50_ms;
        } else {
          std::printf("          user-filtered over unfiltered p50 at %d: http %.2f, recall %.2f\n", callers,
                      h.p50_ms / http_unfiltered[slot], e.p50_ms / engine_unfiltered[slot]);
        }
        ++slot;
      }
    }
    std::printf("\n");
  }
  return 0;
}
