// Serving cost of the service's HTTP frame, against a bare Beast server
// measured in the same run.
//
// The service side is the real server with a router that holds no route, so
// every request takes the 404 path through the request-context layer (request
// id, embedding-dimension header through the configuration cache). The
// reference is a minimal Beast coroutine server answering a fixed 200. Both run
// in this process on the same number of I/O threads; wrk (a separate process,
// bounded in time) drives each with keep-alive connections at 1, 16 and 64
// connections. Reported per run: requests per second, p99 latency, and the
// CPU time of this process per request (the server's cost; wrk's own is not
// counted). The summary prints the service/bare ratio of requests per second,
// also for the service with a fixed dimension (what the dimension lookup costs).
//
// HTTP_BENCH_SECONDS sets the length of each wrk run (default 3).
//
// With --service=<path of the built velmorinth> it measures the real
// executable end to end instead (wrk_service_run.hpp).
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/request_context.hpp"
#include "http/server.hpp"
#include "wrk_support.hpp"
#include "wrk_service_run.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace velmorinth_service;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

unsigned io_threads() { return std::max(2u, std::thread::hardware_concurrency() / 2); }

// The reference: read a request, answer 200 "ok", keep the connection.
class BareServer {
 public:
  BareServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, accept(), asio::detached);
    for (unsigned i = 0; i < io_threads(); ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~BareServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_), kTuple);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(socket.get_executor(), session(beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }
  static asio::awaitable<void> session(beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, kTuple);
      if (ec) co_return;
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
      res.set(bhttp::field::content_type, "text/plain");
      res.body() = "ok";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await bhttp::async_write(stream, res, kTuple);
      if (wec || !req.keep_alive()) co_return;
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

using velmorinth_bench::WrkResult;

std::optional<WrkResult> run_wrk(uint16_t port, const std::string& path, int connections) {
  return velmorinth_bench::run_wrk("-t" + std::to_string(std::min(connections, 4)) + " -c" + std::to_string(connections),
                                   "http://127.0.0.1:" + std::to_string(port) + path);
}

std::map<std::pair<std::string, int>, WrkResult> g_results;

std::unique_ptr<http::Server> start_service(http::Pools& pools, std::function<uint64_t()> dimension) {
  http::Router router;  // no route: every path answers 404 through the request context
  router.layer(http::request_context_middleware(std::move(dimension)));
  http::ServerOptions options;
  options.io_threads = io_threads();
  auto bound = http::Server::bind(std::move(router), pools, options);
  if (!bound.ok()) {
    std::fprintf(stderr, "bind failed: %s\n", bound.error().message.c_str());
    std::exit(1);
  }
  auto server = std::move(*bound);
  server->start();
  return server;
}

struct Servers {
  http::Pools pools{http::PoolSizes{2, 2}};
  // The real layer, which looks the configured dimension up for every reply.
  std::unique_ptr<http::Server> service = start_service(pools, {});
  // The same with a fixed dimension: the difference is the lookup's cost.
  std::unique_ptr<http::Server> service_fixed_dim = start_service(pools, [] { return uint64_t{768}; });
  BareServer bare;
};

Servers& servers() {
  static Servers s;
  return s;
}

void BM_Serve(benchmark::State& state, const std::string& which) {
  if (!velmorinth_bench::have_wrk()) {
    state.SkipWithError("wrk is not installed (make setup installs it)");
    for (auto _ : state) {
    }
    return;
  }
  int connections = static_cast<int>(state.range(0));
  bool is_service = which != "bare_beast_200";
  uint16_t port = which == "service_404"             ? servers().service->port()
                  : which == "service_404_fixed_dim" ? servers().service_fixed_dim->port()
                                                     : servers().bare.port();
  std::optional<WrkResult> r;
  for (auto _ : state) {
    r = run_wrk(port, is_service ? "/v1/nowhere" : "/", connections);
    if (!r) {
      state.SkipWithError("wrk run failed");
      break;
    }
    state.SetIterationTime(velmorinth_bench::wrk_seconds());
  }
  if (!r) return;
  g_results[{which, connections}] = *r;
  state.counters["req_per_s"] = r->requests_per_second;
  state.counters["p99_ms"] = r->p99_ms;
  state.counters["cpu_us_per_req"] = r->requests > 0 ? r->cpu_seconds * 1e6 / r->requests : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --service=<velmorinth executable> [--scripts=<folder of wrk scripts>]:
  // the end-to-end run of the real executable (make bench-http).
  std::string service_binary;
  std::string scripts = "bench/wrk";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--service=", 0) == 0) service_binary = a.substr(10);
    if (a.rfind("--scripts=", 0) == 0) scripts = a.substr(10);
  }
  if (!service_binary.empty()) {
    return velmorinth_bench::run_service_bench(service_binary, scripts, [](int connections) {
      BareServer bare;
      return run_wrk(bare.port(), "/", connections);
    });
  }
  benchmark::Initialize(&argc, argv);
  for (int c : {1, 16, 64}) {
    for (const char* which : {"bare_beast_200", "service_404", "service_404_fixed_dim"}) {
      benchmark::RegisterBenchmark((std::string("BM_Serve/") + which).c_str(), BM_Serve, std::string(which))
          ->Arg(c)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kSecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nconnections  bare req/s  service req/s  ratio  fixed-dim req/s  ratio  bare p99 ms  service p99 ms  "
              "bare cpu us/req  service cpu us/req  fixed-dim cpu us/req\n");
  auto per = [](const WrkResult& r) { return r.requests > 0 ? r.cpu_seconds * 1e6 / r.requests : 0.0; };
  for (int c : {1, 16, 64}) {
    auto b = g_results.find({"bare_beast_200", c});
    auto s = g_results.find({"service_404", c});
    auto f = g_results.find({"service_404_fixed_dim", c});
    if (b == g_results.end() || s == g_results.end() || f == g_results.end()) continue;
    double bare = b->second.requests_per_second;
    std::printf("%11d  %10.0f  %13.0f  %5.2f  %15.0f  %5.2f  %11.3f  %14.3f  %15.2f  %18.2f  %20.2f\n", c, bare,
                s->second.requests_per_second, bare > 0 ? s->second.requests_per_second / bare : 0,
                f->second.requests_per_second, bare > 0 ? f->second.requests_per_second / bare : 0, b->second.p99_ms,
                s->second.p99_ms, per(b->second), per(s->second), per(f->second));
  }
  benchmark::Shutdown();
  return 0;
}
