// Single stores over HTTP against the engine's own store, and bulk stores
// against single stores, each measured in the same run.
//
// The service side is the real server with the memory store routes, the
// authentication layer (a real bearer token) and the request context, over a
// real engine in a temporary folder; every single store goes through the
// ingest queue and its one store worker. The reference is `mas_store` of the
// same inputs by one caller on a fresh engine. Both count to acknowledgement
// (the reply, or the store's return). Inputs: 1 KiB of text and a 768-float
// embedding (the engines' dimension, so nothing is fitted), distinct per
// memory so the near-duplicate check stores every one.
//
// Reported: single stores at 1, 16 and 64 keep-alive connections (memories
// per second, p50 and p99 latency, replies other than 201, CPU time of the service's
// threads per store until the durable writes are done: the process's time
// less the client threads' own), the reference rate and CPU per store, and at 16 connections the
// goals (at least 0.8 times the engine's rate, p99 at most 10 ms, CPU per
// store at most 1.3 times the engine's); bulk stores of 100 items on 1 and 16
// connections, and on 16 with the near-duplicate check (memories per second),
// and their ratio to single stores on as many connections, with the goal (at
// least 3x). The goals close the output.
//
// STORE_BENCH_COUNT sets the number of memories per run (default 2000);
// STORE_BENCH_ONLY=single or =bulk runs that part alone (for a profile).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_layer.hpp"
#include "config/config.hpp"
#include "events/event_hub.hpp"
#include "handlers/memory_store.hpp"
#include "http/pools.hpp"
#include "http/server.hpp"
#include "http_service_support.hpp"
#include "ingest/ingest_queue.hpp"
#include "mas/engine.hpp"
#include "process/metrics_registry.hpp"
#include "routes.hpp"
#include "security/token.hpp"
#include "security/token_manager.hpp"

namespace {

using namespace velmorinth_service;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint64_t kDim = 768;

// CPU seconds the process has used, every thread.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Whether the part `name` runs: all of them unless STORE_BENCH_ONLY names one.
bool part_runs(const char* name) {
  const char* only = std::getenv("STORE_BENCH_ONLY");
  return only == nullptr || *only == '\0' || std::string(only) == name;
}

size_t store_count() {
  const char* s = std::getenv("STORE_BENCH_COUNT");
  const long n = s ? std::atol(s) : 2000;
  return n > 0 ? static_cast<size_t>(n) : 2000;
}

fs::path fresh_dir(const std::string& name) { return velmorinth_bench::fresh_dir("store", name); }

std::shared_ptr<brain_core::MasEngine> open_engine(const fs::path& dir) { return velmorinth_bench::open_engine(dir, kDim); }

// 1 KiB of random six-letter words seeded by the run and i: texts that share
// no template, so the near-duplicate check finds few candidates (the shared
// text differs only in its first words and measured that check instead).
std::string content(size_t i, const std::string& run) {
  std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string>{}(run) ^ (i * 0x9e3779b9u)));
  std::uniform_int_distribution<int> letter(0, 25);
  std::string text = "memory " + std::to_string(i) + " of run " + run + ":";
  while (text.size() < 1024) {
    text += ' ';
    for (int k = 0; k < 6; ++k) text += static_cast<char>('a' + letter(rng));
  }
  text.resize(1024);
  return text;
}

// Centred random floats seeded by i: every memory's vector is its own (the
// shared pattern repeats every 97 memories, which made the near-duplicate
// check answer most stores with an earlier id).
std::vector<float> embedding(size_t i) {
  std::mt19937 rng(static_cast<uint32_t>(i * 2654435761u + 1));
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> v(kDim);
  for (float& x : v) x = unit(rng);
  return v;
}

using velmorinth_bench::json_floats;

std::string item_json(size_t i, const std::string& run, bool bulk_item) {
  std::string s = R"({"content":")" + content(i, run) + R"(","modality":"text","embedding":)" + json_floats(embedding(i));
  s += bulk_item ? R"(,"tags":[]})" : "}";
  return s;
}

using velmorinth_bench::Connection;
using velmorinth_bench::RunResult;
using velmorinth_bench::drive;
using velmorinth_bench::post;

// The service with the store routes.
struct Service : velmorinth_bench::Service {
  explicit Service(std::shared_ptr<brain_core::MasEngine> engine, const std::string& name = "service")
      : velmorinth_bench::Service(
            std::move(engine),
            [](RouteTable& t, const AppStateHandle& s) { handlers::add_memory_store_routes(t.api, s); },
            fresh_dir(name + "-auth")) {}
};

}  // namespace

int main() {
  const size_t n = store_count();
  std::printf("memories per run: %zu (1 KiB text, %llu-float embedding)\n\n", n, static_cast<unsigned long long>(kDim));

  // Reference: the engine's own store, one caller.
  double engine_rate = 0, engine_cpu = 0;
  {
    auto engine = open_engine(fresh_dir("engine"));
    std::vector<brain_core::MemoryInput> inputs(n);
    for (size_t i = 0; i < n; ++i) {
      const std::string text = content(i, "c16");
      inputs[i].content = brain_core::Bytes(text.begin(), text.end());
      inputs[i].embedding = embedding(i);
      inputs[i].memory_type = 1;
      inputs[i].link_recent = true;
    }
    const double cpu0 = process_cpu_seconds();
    const auto start = Clock::now();
    for (auto& in : inputs) {
      if (!brain_core::mas_store(*engine, std::move(in)).ok()) std::fprintf(stderr, "engine store failed\n");
    }
    engine_rate = static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
    brain_core::mas_wait_pending_writes(*engine);
    engine_cpu = (process_cpu_seconds() - cpu0) / static_cast<double>(n);
  }
  std::printf("engine mas_store, 1 caller: %10.0f memories/s, %.3f ms CPU per store\n\n", engine_rate, engine_cpu * 1e3);

  std::printf("connections  memories/s  p50 ms  p99 ms   not 201  ratio to engine  CPU ms/store  CPU ratio\n");
  std::string goals;
  std::map<int, double> single;
  for (int connections : {1, 16, 64}) {
    if (!part_runs("single")) break;
    Service service(open_engine(fresh_dir("http-" + std::to_string(connections))), "http-" + std::to_string(connections));
    const std::string run = "c" + std::to_string(connections);
    std::vector<std::string> requests;
    requests.reserve(n);
    for (size_t i = 0; i < n; ++i) requests.push_back(post("/v1/memory", item_json(i, run, false), service.bearer));
    const double cpu0 = process_cpu_seconds();
    RunResult r = drive(service.server->port(), requests, connections, 1, 201);
    brain_core::mas_wait_pending_writes(*service.engine);
    // The service's threads only: the client threads' own CPU is left out.
    const double cpu = (process_cpu_seconds() - cpu0 - r.client_cpu_seconds) / static_cast<double>(n);
    single[connections] = r.memories_per_second;
    const double rate_ratio = r.memories_per_second / engine_rate, cpu_ratio = cpu / engine_cpu;
    std::printf("%11d  %10.0f  %6.2f  %6.2f  %8zu  %15.2f  %12.3f  %9.2f\n", connections, r.memories_per_second,
                r.p50_ms, r.p99_ms, r.not_created, rate_ratio, cpu * 1e3, cpu_ratio);
    if (connections == 16) {
      auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
      char line[512];
      std::snprintf(line, sizeof line,
                    "16 connections: rate %.2fx the engine's (goal >= 0.8x: %s), p99 %.2f ms (goal <= 10 ms: %s), "
                    "CPU per store %.2fx the engine's (goal <= 1.3x: %s)\n",
                    rate_ratio, verdict(rate_ratio >= 0.8), r.p99_ms, verdict(r.p99_ms <= 10), cpu_ratio,
                    verdict(cpu_ratio <= 1.3));
      goals += line;
    }
  }

  // Bulk requests of 100 items over the same connections as single stores;
  // at 16 connections also with the near-duplicate check the single stores
  // get (the route's default leaves it out).
  struct BulkRun {
    int connections;
    bool checked;
    double ratio;
  };
  std::vector<BulkRun> bulk_runs;
  for (const auto& [connections, checked] : {std::pair{1, false}, std::pair{16, false}, std::pair{16, true}}) {
    if (!part_runs("bulk")) break;
    const std::string name = "bulk-" + std::to_string(connections) + (checked ? "-checked" : "");
    Service service(open_engine(fresh_dir(name)), name);
    std::vector<std::string> requests;
    for (size_t i = 0; i < n; i += 100) {
      std::string body = R"({"memories":[)";
      for (size_t k = i; k < std::min(n, i + 100); ++k) {
        if (k > i) body += ',';
        body += item_json(k, name, true);
      }
      body += checked ? R"(],"allow_duplicates":false})" : "]}";
      requests.push_back(post("/v1/memory/bulk", body, service.bearer));
    }
    RunResult r = drive(service.server->port(), requests, connections, 100, 200);
    brain_core::mas_wait_pending_writes(*service.engine);
    const double ratio = single[connections] > 0 ? r.memories_per_second / single[connections] : 0;
    bulk_runs.push_back({connections, checked, ratio});
    std::printf("\nbulk of 100%s, %d connection(s): %10.0f memories/s (p99 %.2f ms per request, %zu not 200); "
                "ratio to single stores on as many connections: %.2f\n",
                checked ? " with the near-duplicate check" : "", connections, r.memories_per_second, r.p99_ms,
                r.not_created, ratio);
  }

  std::printf("\ngoals\n%s", goals.c_str());
  for (const BulkRun& b : bulk_runs) {
    std::printf("bulk of 100%s at %d connection(s), at least 3x single stores: %.2fx: %s\n",
                b.checked ? " with the near-duplicate check" : "", b.connections, b.ratio,
                b.ratio >= 3.0 ? "met" : "not met");
  }
  return 0;
}
