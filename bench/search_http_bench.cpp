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
//
// Then retrieval quality over HTTP: for each size of SEARCH_QUALITY_SIZES
// (default 100,000; 0 skips) and dimension of SEARCH_QUALITY_DIMS (default
// 384 and 768), on the clustered and the uniform set of quality_data.hpp
// (SEARCH_QUALITY_SETS=clustered or =uniform takes one), a
// service over a new engine is filled through the store (importance 0.5, no
// category, a neutral text, the users of the set) while one connection
// searches by vector; it prints that search's p50 and p99 until the durable
// writes have drained, then the figures of recall_quality.hpp for searches
// with client embeddings and without text ({"query":"","embedding":...,
// "max_depth":0}, with "filters":{"person":...} for one user) and for
// text-only searches, with the engine leaving its records as they were.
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

#include <boost/json.hpp>
#include <unordered_map>

#include "auth/auth_layer.hpp"
#include "config/config.hpp"
#include "events/event_hub.hpp"
#include "handlers/memory_read.hpp"
#include "http/pools.hpp"
#include "http/server.hpp"
#include "http_service_support.hpp"
#include "ingest/ingest_queue.hpp"
#include "mas/engine.hpp"
#include "mas/read/retrieve.hpp"
#include "process/metrics_registry.hpp"
#include "quality_data.hpp"
#include "recall_quality.hpp"
#include "routes.hpp"
#include "security/token.hpp"
#include "security/token_manager.hpp"

namespace {

using namespace velmorinth_service;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint64_t kDim = 384;

// SEARCH_BENCH_SIZES: comma-separated memory counts (default "10000,100000"; 0 skips).
std::vector<size_t> bench_sizes() { return recall_quality::env_numbers("SEARCH_BENCH_SIZES", "10000,100000"); }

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

std::string search_body(const std::vector<float>& v, const std::string& text, const std::string* user) {
  boost::json::object body;
  body["query"] = text;
  body["k"] = recall_quality::kK;
  std::string raw = boost::json::serialize(body);
  raw.pop_back();
  if (!v.empty()) raw += R"(,"max_depth":0,"embedding":)" + json_floats(v);
  if (user) raw += R"(,"filters":{"person":")" + *user + R"("})";
  return raw + "}";
}

void quality_run(size_t dim, bool clustered, size_t n) {
  // The routes fit a request's embedding to the configured dimension: the engine's.
  ::setenv("VELMORINTH_EMBEDDING_DIM", std::to_string(dim).c_str(), 1);
  const char* set = clustered ? "clustered" : "uniform";
  auto engine = velmorinth_bench::open_engine(fresh_dir(std::string("quality-") + set + std::to_string(dim)), dim);
  Service service(engine, std::string("quality-") + set + std::to_string(dim));
  const std::vector<float> base = clustered ? quality_data::clustered(n, dim, 1) : quality_data::uniform(n, dim, 1);
  const std::vector<float> queries = clustered ? quality_data::clustered(recall_quality::kQueries, dim, 2)
                                               : quality_data::uniform(recall_quality::kQueries, dim, 2);
  const std::vector<std::string> users = quality_data::users(n, 3);
  std::unordered_map<std::string, size_t> position;
  position.reserve(n);

  engine->recall_leaves_records = true;
  std::atomic<bool> loaded{false};
  std::vector<double> during;
  std::thread reader([&] {
    Connection c(service.server->port());
    for (size_t i = 0; !(loaded.load() && recall_quality::stores_drained(*engine)); ++i) {
      const std::vector<float> v(&queries[(i % recall_quality::kQueries) * dim],
                                 &queries[(i % recall_quality::kQueries + 1) * dim]);
      const std::string request = post("/v1/memory/search", search_body(v, "", nullptr), service.bearer);
      const auto t = Clock::now();
      if (c.exchange(request) != 200) std::abort();
      // Once the stores are in, only the drain is measured.
      if (loaded.load()) during.push_back(recall_quality::ms_since(t));
    }
  });
  const auto load = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    auto id = brain_core::mas_store_allow_duplicates(*engine, recall_quality::memory_input(i, base, dim, users));
    if (!id.ok()) std::abort();
    position.emplace(id.value().to_string(), i);
  }
  const double stored_s = std::chrono::duration<double>(Clock::now() - load).count();
  loaded.store(true);
  // The reader ends once the stores have drained; then its own rows.
  reader.join();
  const double drained_s = std::chrono::duration<double>(Clock::now() - load).count();
  brain_core::mas_wait_pending_writes(*engine);
  recall_quality::print_drain("HTTP search", "searches", set, dim, n, stored_s, drained_s, during);

  Connection c(service.server->port());
  const recall_quality::Search search = [&](const std::vector<float>& v, const std::string& text,
                                            const std::string* user) {
    const Connection::Reply r = c.round_trip(post("/v1/memory/search", search_body(v, text, user), service.bearer));
    if (r.status != 200) std::abort();
    recall_quality::Found f;
    const boost::json::value reply = boost::json::parse(r.body);
    for (const boost::json::value& hit : reply.at("results").as_array()) {
      auto it = position.find(std::string(hit.at("id").as_string()));
      f.positions.push_back(it == position.end() ? SIZE_MAX : it->second);
      f.scores.push_back(hit.at("score").to_number<float>());
    }
    return f;
  };
  std::vector<size_t> held;
  {
    auto hot = engine->hot_buffer.lock();
    for (const brain_core::HotEntry& e : hot->slots()) {
      if (auto it = position.find(e.header.memory_id.to_string()); it != position.end()) held.push_back(it->second);
    }
  }
  const recall_quality::Figures f = recall_quality::measure(search, base, dim, n, users, queries, held);
  recall_quality::print("HTTP search", set, dim, n, f, clustered);
  std::fflush(stdout);
}

// SEARCH_QUALITY_SETS: which data sets the quality runs fill, "clustered",
// "uniform" or both, comma-separated (default both).
bool quality_set_wanted(const std::string& set) {
  const char* v = std::getenv("SEARCH_QUALITY_SETS");
  if (v == nullptr || *v == '\0') return true;
  const std::string list = std::string(",") + v + ",";
  return list.find("," + set + ",") != std::string::npos;
}

}  // namespace

int main() {
  for (size_t n : recall_quality::env_numbers("SEARCH_QUALITY_SIZES", "100000")) {
    for (size_t dim : recall_quality::env_numbers("SEARCH_QUALITY_DIMS", "384,768")) {
      for (bool clustered : {true, false}) {
        if (n > 0 && quality_set_wanted(clustered ? "clustered" : "uniform")) quality_run(dim, clustered, n);
      }
    }
  }
  // The routes fit a request's embedding to the configured dimension: kDim, the engine's.
  ::setenv("VELMORINTH_EMBEDDING_DIM", std::to_string(kDim).c_str(), 1);
  for (size_t n : bench_sizes()) {
    if (n == 0) continue;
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
