// What authentication adds to a request, against the same server with the
// development bypass on, measured in the same run.
//
// Two real servers run in this process on the same number of I/O threads,
// each with one cheap API route (GET /v1/ping answering "{}") behind the
// authentication layer and the request-context layer. One checks a bearer
// token on every request (a real token manager, tokens issued by it); the
// other has the development bypass on, as VELMORINTH_DEV_NOAUTH=1 gives, so
// it attaches the development token and checks nothing. wrk (a separate
// process, bounded in time) drives each at 64 keep-alive connections: the
// authenticated server once with one token and once with the load spread
// over 1,000 distinct tokens (a Lua script picks them in turn). Reported per
// run: requests per second, p99 latency, and this process's CPU time per
// request; the summary prints the authenticated/bypass CPU ratio, whose goal
// is at most 1.25. A fourth run sends 1,000 forged tokens (valid envelopes,
// wrong signatures): what a flood of invalid tokens costs per request.
//
// HTTP_BENCH_SECONDS sets the length of each wrk run (default 3).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_layer.hpp"
#include "http/request_context.hpp"
#include "http/server.hpp"
#include "security/token_manager.hpp"
#include "wrk_support.hpp"

namespace {

using namespace velmorinth_service;
namespace fs = std::filesystem;

constexpr int kConnections = 64;
constexpr int kDistinctTokens = 1000;

unsigned io_threads() { return std::max(2u, std::thread::hardware_concurrency() / 2); }

std::optional<velmorinth_bench::WrkResult> run_wrk(uint16_t port, const fs::path& script) {
  return velmorinth_bench::run_wrk("-t4 -c" + std::to_string(kConnections) + " -s " + script.string(),
                                   "http://127.0.0.1:" + std::to_string(port) + "/v1/ping");
}

// A Lua script for wrk that sends the bearer texts in turn.
fs::path write_script(const fs::path& dir, const std::string& name, const std::vector<std::string>& bearers) {
  const fs::path path = dir / (name + ".lua");
  std::ofstream out(path);
  out << "local tokens = {\n";
  for (const std::string& b : bearers) out << "[==[Bearer " << b << "]==],\n";
  out << "}\nlocal i = 0\nrequest = function()\n  i = i + 1\n"
         "  return wrk.format(\"GET\", \"/v1/ping\", {[\"Authorization\"] = tokens[(i % #tokens) + 1]})\nend\n";
  return path;
}

struct Setup {
  Setup() {
    dir = fs::temp_directory_path() / ("velmorinth-auth-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    brain_core::TokenManagerOptions o;
    o.auth_db_path = dir / "auth_tokens.db";
    manager = std::make_shared<brain_core::TokenManager>(brain_core::as_bytes(std::string(48, 's')), std::move(o));
    std::vector<std::string> many;
    for (int i = 0; i < kDistinctTokens; ++i) {
      many.push_back(brain_core::encode_bearer(
          manager->issue_token("user" + std::to_string(i % 50), {"read", "write"}, 86400), manager->signing_key()));
    }
    one_token = write_script(dir, "one", {many.front()});
    many_tokens = write_script(dir, "many", many);
    // The same texts with the signature's last digit changed: every request
    // is refused 401, and none of them can be cached.
    std::vector<std::string> forged = many;
    for (std::string& b : forged) {
      char& digit = b[b.size() - 3];
      digit = digit == '0' ? '1' : '0';
    }
    forged_tokens = write_script(dir, "forged", forged);

    AuthLayerOptions checking;
    checking.tokens = manager;
    authenticated = start(std::make_shared<AuthLayer>(std::move(checking)));
    AuthLayerOptions bypass;
    bypass.tokens = manager;
    bypass.dev_bypass = [] { return true; };
    bypassed = start(std::make_shared<AuthLayer>(std::move(bypass)));
  }
  ~Setup() {
    authenticated.reset();
    bypassed.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::unique_ptr<http::Server> start(std::shared_ptr<const AuthLayer> layer) {
    http::Router router;
    http::RouteOptions options;
    options.layers.push_back(auth_route_layer(std::move(layer)));
    router.add(http::Method::Get, "/v1/ping", http::sync_handler([](http::Request&) { return http::Response::json(200, "{}"); }),
               options);
    router.layer(http::request_context_middleware([] { return uint64_t{768}; }));
    http::ServerOptions server_options;
    server_options.io_threads = io_threads();
    auto bound = http::Server::bind(std::move(router), pools, server_options);
    if (!bound.ok()) {
      std::fprintf(stderr, "bind failed: %s\n", bound.error().message.c_str());
      std::exit(1);
    }
    (*bound)->start();
    return std::move(*bound);
  }

  fs::path dir;
  std::shared_ptr<brain_core::TokenManager> manager;
  fs::path one_token, many_tokens, forged_tokens;
  http::Pools pools{http::PoolSizes{2, 2}};
  std::unique_ptr<http::Server> authenticated;
  std::unique_ptr<http::Server> bypassed;
};

Setup& setup() {
  static Setup s;
  return s;
}

using velmorinth_bench::WrkResult;
std::map<std::string, WrkResult> g_results;

void BM_Ping(benchmark::State& state, const std::string& which) {
  if (!velmorinth_bench::have_wrk()) {
    state.SkipWithError("wrk is not installed (make setup installs it)");
    for (auto _ : state) {
    }
    return;
  }
  Setup& s = setup();
  const bool bypass = which == "bypass_one_token";
  const uint16_t port = bypass ? s.bypassed->port() : s.authenticated->port();
  const fs::path script = which == "auth_1000_tokens"   ? s.many_tokens
                          : which == "forged_1000_tokens" ? s.forged_tokens
                                                          : s.one_token;
  std::optional<WrkResult> r;
  for (auto _ : state) {
    r = run_wrk(port, script);
    if (!r) {
      state.SkipWithError("wrk run failed");
      break;
    }
    state.SetIterationTime(velmorinth_bench::wrk_seconds());
  }
  if (!r) return;
  g_results[which] = *r;
  state.counters["req_per_s"] = r->requests_per_second;
  state.counters["p99_ms"] = r->p99_ms;
  state.counters["cpu_us_per_req"] = r->cpu_us_per_request();
  state.counters["non_2xx"] = r->non_2xx;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const char* which : {"bypass_one_token", "auth_one_token", "auth_1000_tokens", "forged_1000_tokens"}) {
    benchmark::RegisterBenchmark((std::string("BM_Ping/") + which).c_str(), BM_Ping, std::string(which))
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  auto ref = g_results.find("bypass_one_token");
  if (ref != g_results.end()) {
    std::printf("\n%-18s %10s %9s %12s %14s\n", "run", "req/s", "p99 ms", "cpu us/req", "cpu vs bypass");
    for (const char* which : {"bypass_one_token", "auth_one_token", "auth_1000_tokens", "forged_1000_tokens"}) {
      auto it = g_results.find(which);
      if (it == g_results.end()) continue;
      const WrkResult& r = it->second;
      std::printf("%-18s %10.0f %9.3f %12.2f %14.2f\n", which, r.requests_per_second, r.p99_ms, r.cpu_us_per_request(),
                  ref->second.cpu_us_per_request() > 0 ? r.cpu_us_per_request() / ref->second.cpu_us_per_request() : 0);
    }
    std::printf("goal: authentication adds at most 25 %% to a request's CPU cost (ratio <= 1.25)\n");
  }
  benchmark::Shutdown();
  return 0;
}
