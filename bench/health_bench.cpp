// GET "/health" on a loaded engine while stores run, against an unknown path
// of the same server (the frame's 404) measured in the same run.
//
// The engine is filled first with HEALTH_BENCH_MEMORIES memories (default
// 10,000) of HEALTH_BENCH_CONTENT_BYTES bytes each (default 10,000, so about
// 100 MB of log). Then a writer thread keeps storing while wrk (a separate
// process, bounded in time) drives GET "/health" at 64 keep-alive
// connections; the health probe verifies only the log bytes appended since
// its previous call. Reported: requests per second and p99 of both paths,
// and the stores completed during the health run. Goal: p99 below 5 ms.
//
// HTTP_BENCH_SECONDS sets the length of each wrk run (default 3).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "auth/auth_layer.hpp"
#include "config/load.hpp"
#include "database/state_db.hpp"
#include "events/event_hub.hpp"
#include "handlers/service.hpp"
#include "http/request_context.hpp"
#include "http/server.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "mas/probes.hpp"
#include "process/app_state.hpp"
#include "process/metrics_registry.hpp"
#include "security/token_manager.hpp"
#include "wrk_support.hpp"

namespace {

using namespace velmorinth_service;
namespace fs = std::filesystem;

// Used for both the engine's configuration and the generated embeddings, which must have the same
// length.
constexpr uint64_t kDim = 64;

// Unset, non-numeric, zero and negative values give the fallback. Parsing stops at the first
// non-digit, so "10k" counts as 10.
size_t env_count(const char* name, size_t fallback) {
  const char* s = std::getenv(name);
  const long long n = s ? std::atoll(s) : 0;
  return n > 0 ? static_cast<size_t>(n) : fallback;
}

using velmorinth_bench::WrkResult;

// Four wrk threads share the 64 connections, 16 each.
std::optional<WrkResult> run_wrk(uint16_t port, const std::string& path) {
  return velmorinth_bench::run_wrk("-t4 -c64", "http://127.0.0.1:" + std::to_string(port) + path);
}

brain_core::MemoryInput memory(std::mt19937_64& rng, size_t content_bytes, uint64_t n) {
  brain_core::MemoryInput in;
  // The number at the front keeps contents distinct even where the random words happen to match.
  std::string text = "memory " + std::to_string(n) + " ";
  static const char* words[] = {"river", "quiet", "lantern", "market", "orbit", "meadow", "copper", "signal"};
  // Whole words are added until the size is reached, so a text can run over by up to 7 bytes: at
  // 9,999 of 10,000, "lantern" and its space bring it to 10,007.
  while (text.size() < content_bytes) {
    text += words[rng() % 8];
    text += ' ';
  }
  in.content.assign(text.begin(), text.end());
  std::normal_distribution<float> d;
  in.embedding.resize(kDim);
  // The generator is the caller's and moves on with each call, so successive memories get
  // different vectors.
  for (float& x : in.embedding) x = d(rng);
  in.context = R"({"infer_emotion": false})";
  return in;
}

// Fills the engine first and starts the server last, so no request is served during the filling.
struct Setup {
  Setup() {
    // The process id keeps two benchmark processes running at once out of each other's files.
    dir = fs::temp_directory_path() / ("velmorinth-health-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    brain_core::BrainConfig c = brain_core::default_config();
    c.db_path = dir / "brain_state.db";
    c.embedding_dim = kDim;
    (void)brain_core::database_open(brain_core::brain_state_db(), c.db_path, 4);
    auto engine = brain_core::mas_new(c);
    if (!engine.ok()) {
      std::fprintf(stderr, "engine: %s\n", engine.error().c_str());
      std::exit(1);
    }
    mas = *engine;
    const size_t count = env_count("HEALTH_BENCH_MEMORIES", 10000);
    const size_t bytes = env_count("HEALTH_BENCH_CONTENT_BYTES", 10000);
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < count; ++i) (void)brain_core::mas_store(*mas, memory(rng, bytes, i));
    // Keeps writes left over from the filling from running into the first measurement.
    brain_core::mas_wait_pending_writes(*mas);
    // The count comes from the engine's records and not from the number asked for, so it shows
    // what was really stored.
    std::fprintf(stderr, "filled: %zu memories, log %.1f MB\n", brain_core::mas_live_memory_count(mas->records),
                 static_cast<double>(brain_core::mas_wal_size(mas->wal)) / 1e6);

    auto state = std::make_shared<AppState>();
    state->config = c;
    // The server and the writer thread share this one engine, which is what makes the health probe
    // compete with stores.
    state->mas = mas;
    brain_core::TokenManagerOptions o;
    o.auth_db_path = dir / "auth_tokens.db";
    state->token_manager = std::make_shared<SharedTokenManager>(
        std::make_unique<brain_core::TokenManager>(brain_core::as_bytes(std::string(48, 's')), std::move(o)));
    state->started_at = std::chrono::steady_clock::now();
    state->queue_limit = 10000;
    state->last_compaction_ts = std::make_shared<std::atomic<int64_t>>(0);
    state->events = EventHub::create();
    state->rate_limits = std::make_shared<RateWindows>();
    state->metrics = process_metrics();
    http::Router api, v1, root;
    // Routes are sorted into three routers, but just root is merged into the served one, so those
    // placed in api and v1 are not reachable here.
    handlers::add_service_routes(api, v1, root, state);
    http::Router app;
    app.merge(std::move(root));
    // The layer goes on the whole router, so the health path and the unknown path both carry its
    // cost.
    app.layer(http::request_context_middleware());
    http::ServerOptions options;
    // Half the hardware threads, leaving room for wrk and the writer: 16 give 8. The floor of 2
    // also covers a reported count of 0.
    options.io_threads = std::max(2u, std::thread::hardware_concurrency() / 2);
    auto bound = http::Server::bind(std::move(app), pools, options);
    if (!bound.ok()) {
      std::fprintf(stderr, "bind failed: %s\n", bound.error().message.c_str());
      std::exit(1);
    }
    server = std::move(*bound);
    server->start();
  }
  ~Setup() {
    // The server goes first because its state also holds the engine; the files are removed after
    // both references are released. The error_code form keeps a failed removal from throwing out
    // of the destructor.
    server.reset();
    mas.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path dir;
  std::shared_ptr<brain_core::MasEngine> mas;
  // Declared before the server, which is bound to these pools, so that they outlive it.
  http::Pools pools{http::PoolSizes{0, 2}};
  std::unique_ptr<http::Server> server;
};

// Built on the first call, so a run without wrk skips the long filling.
Setup& setup() {
  static Setup s;
  return s;
}

// Keyed by path. BM_Get adds an entry after a successful run, and main reads them for the summary.
std::map<std::string, WrkResult> g_results;
uint64_t g_stores_during_health = 0;

void BM_Get(benchmark::State& state, const std::string& path) {
  if (!velmorinth_bench::have_wrk()) {
    state.SkipWithError("wrk is not installed (make setup installs it)");
    // After SkipWithError the loop ends without running its body.
    for (auto _ : state) {
    }
    return;
  }
  // The first path measured pays for the filling here, before the timed loop.
  Setup& s = setup();
  // Stores keep running for the whole wrk run.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> stored{0};
  // The thread uses stop, stored and the engine by reference, so it must be joined before this
  // function returns.
  std::thread writer([&] {
    std::mt19937_64 rng(11);
    // Numbering starts far above the default 10,000 filled memories, so the new texts do not
    // repeat theirs.
    uint64_t n = 1'000'000;
    while (!stop.load()) {
      // Failed stores are not counted, so the reported figure is of completed ones.
      if (brain_core::mas_store(*s.mas, memory(rng, 2000, n++)).ok()) stored.fetch_add(1);
    }
  });
  std::optional<WrkResult> r;
  for (auto _ : state) {
    r = run_wrk(s.server->port(), path);
    // The reported time is the set length of the wrk run, without the cost of starting the
    // process.
    state.SetIterationTime(velmorinth_bench::wrk_seconds());
  }
  stop = true;
  // Joining before the count is read makes it final, including a store that was under way when
  // stop was set.
  writer.join();
  // A failed run leaves no entry in the results, and main then prints no table.
  if (!r) {
    state.SkipWithError("wrk run failed");
    return;
  }
  g_results[path] = *r;
  if (path == "/health") g_stores_during_health = stored.load();
  state.counters["req_per_s"] = r->requests_per_second;
  state.counters["p99_ms"] = r->p99_ms;
  state.counters["stores"] = static_cast<double>(stored.load());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The reference runs first, with its own writer, so both paths are measured under the same kind
  // of load.
  for (const char* path : {"/nowhere", "/health"}) {
    // One iteration is one complete wrk run, and the path in the name lets a filter pick either.
    benchmark::RegisterBenchmark((std::string("BM_Get") + path).c_str(), BM_Get, std::string(path))
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  auto ref = g_results.find("/nowhere");
  auto health = g_results.find("/health");
  // The table needs both paths; a filtered or failed run prints none.
  if (ref != g_results.end() && health != g_results.end()) {
    std::printf("\n%-10s %10s %9s\n", "path", "req/s", "p99 ms");
    std::printf("%-10s %10.0f %9.3f\n", "404", ref->second.requests_per_second, ref->second.p99_ms);
    std::printf("%-10s %10.0f %9.3f   (%llu stores ran meanwhile)\n", "/health", health->second.requests_per_second,
                health->second.p99_ms, static_cast<unsigned long long>(g_stores_during_health));
    // A p99 of 2 ms against 0.5 ms gives 4.00. A reference of 0 prints 0 instead of dividing by
    // it.
    std::printf("health/404 p99 ratio %.2f; goal: /health p99 below 5 ms\n",
                ref->second.p99_ms > 0 ? health->second.p99_ms / ref->second.p99_ms : 0);
  }
  benchmark::Shutdown();
  return 0;
}
