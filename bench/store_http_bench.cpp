// Single stores over HTTP against the engine's own store, and bulk stores
// against single stores, each measured in the same run.
//
// The service side is the real server with the memory store routes, the
// authentication layer (a real bearer token) and the request context, over a
// real engine in a temporary folder; every single store goes through the
// ingest queue and its one store worker. The reference is `mas_store` of the
// same inputs by one caller on a fresh engine. Both count to acknowledgement
// (the reply, or the store's return). Inputs: 1 KiB of text and a 384-float
// embedding (the engines' dimension, so nothing is fitted), distinct per
// memory so the near-duplicate check stores every one.
//
// Reported: single stores at 1, 16 and 64 keep-alive connections (memories
// per second, p99 latency, replies other than 201), the reference rate and
// the ratio at 16 connections; bulk stores of 100 items on one connection
// (memories per second) and their ratio to single stores on one connection.
//
// STORE_BENCH_COUNT sets the number of memories per run (default 2000).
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

#include "auth_layer.hpp"
#include "config/config.hpp"
#include "event_hub.hpp"
#include "handlers/memory_store.hpp"
#include "http/pools.hpp"
#include "http/server.hpp"
#include "ingest_queue.hpp"
#include "mas/engine.hpp"
#include "metrics_registry.hpp"
#include "routes.hpp"
#include "security/token.hpp"
#include "security/token_manager.hpp"

namespace {

using namespace velmorinth_service;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint64_t kDim = 384;

size_t store_count() {
  const char* s = std::getenv("STORE_BENCH_COUNT");
  const long n = s ? std::atol(s) : 2000;
  return n > 0 ? static_cast<size_t>(n) : 2000;
}

fs::path fresh_dir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("velmorinth-store-bench-" + std::to_string(::getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

brain_core::BrainConfig bench_config(const fs::path& dir) {
  brain_core::BrainConfig c = brain_core::default_config();
  c.db_path = dir / "brain_state.db";
  c.wal_path = (dir / "brain.wal").string();
  c.archive_path = (dir / "archive").string();
  c.semantic_path = (dir / "semantic").string();
  c.episodic_path = dir / "episodic";
  c.idempotency_db_path = (dir / "idempotency.db").string();
  c.idempotency_bloom_path = (dir / "idempotency.bloom").string();
  c.embedding_dim = kDim;
  return c;
}

std::shared_ptr<brain_core::MasEngine> open_engine(const fs::path& dir) {
  auto engine = brain_core::mas_new(bench_config(dir));
  if (!engine.ok()) {
    std::fprintf(stderr, "engine failed: %s\n", engine.error().c_str());
    std::exit(1);
  }
  return *engine;
}

// 1 KiB of text that differs from every other memory's in its first words.
std::string content(size_t i, const std::string& run) {
  std::string text = "memory " + std::to_string(i) + " of run " + run + " about topic" + std::to_string(i * 7919) + " ";
  static const char* kWords[] = {"river", "lamp", "garden", "violin", "harbour", "ledger", "orchard", "signal"};
  for (size_t w = 0; text.size() < 1024; ++w) text += std::string(kWords[(i + w * 3) % 8]) + std::to_string(w) + " ";
  text.resize(1024);
  return text;
}

std::vector<float> embedding(size_t i) {
  std::vector<float> v(kDim);
  for (size_t j = 0; j < kDim; ++j) v[j] = static_cast<float>(((i * 31 + j * 17) % 97)) / 97.0f;
  return v;
}

std::string json_floats(const std::vector<float>& v) {
  std::string out = "[";
  char buf[32];
  for (size_t j = 0; j < v.size(); ++j) {
    std::snprintf(buf, sizeof buf, j ? ",%.6g" : "%.6g", static_cast<double>(v[j]));
    out += buf;
  }
  return out + "]";
}

std::string item_json(size_t i, const std::string& run, bool bulk_item) {
  std::string s = R"({"content":")" + content(i, run) + R"(","modality":"text","embedding":)" + json_floats(embedding(i));
  s += bulk_item ? R"(,"tags":[]})" : "}";
  return s;
}

// The HTTP side: the routes over a fresh engine.
struct Service {
  explicit Service(const std::string& name) {
    engine = open_engine(fresh_dir(name));
    brain_core::TokenManagerOptions o;
    o.auth_db_path = fresh_dir(name + "-auth") / "auth_tokens.db";
    auto st = std::make_shared<AppState>();
    st->mas = engine;
    st->token_manager = std::make_shared<SharedTokenManager>(
        std::make_unique<brain_core::TokenManager>(brain_core::as_bytes(std::string(48, 'b')), std::move(o)));
    st->rate_limits = std::make_shared<RateWindows>();
    auto e = engine;
    st->ingest = std::make_shared<IngestQueue>(
        kDefaultQueueLimit, [e](brain_core::MemoryInput in) { return brain_core::mas_store(*e, std::move(in)); },
        std::shared_ptr<brain_core::MetricsPart>(engine, &engine->metrics));
    st->events = EventHub::create();
    st->pii_counts = std::make_shared<CountMap>();
    st->metrics = std::make_shared<MetricsRegistry>();
    state = st;
    const auto& m = **state->token_manager->read([](const auto& p) { return &p; });
    bearer = brain_core::encode_bearer(m.issue_token("", {"read", "write"}, 3600), m.signing_key());
    http::Router router = build_router(state, {[](RouteTable& t, const AppStateHandle& s) {
                                         handlers::add_memory_store_routes(t.api, s);
                                       }});
    http::ServerOptions options;
    options.io_threads = std::max(2u, std::thread::hardware_concurrency() / 2);
    auto bound = http::Server::bind(std::move(router), pools, options);
    if (!bound.ok()) {
      std::fprintf(stderr, "bind failed: %s\n", bound.error().message.c_str());
      std::exit(1);
    }
    server = std::move(*bound);
    server->start();
  }
  ~Service() {
    server->stop();
    state->ingest->close(std::chrono::seconds(10));
  }

  std::shared_ptr<brain_core::MasEngine> engine;
  AppStateHandle state;
  std::string bearer;
  http::Pools pools{http::PoolSizes{0, 2}};
  std::unique_ptr<http::Server> server;
};

// One keep-alive connection.
class Connection {
 public:
  explicit Connection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }

  // Sends the request and returns the reply's status (0 on a broken connection).
  int exchange(const std::string& request) {
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return 0;
      sent += static_cast<size_t>(n);
    }
    for (;;) {
      const size_t head_end = buf_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t length = 0;
        std::string head = buf_.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto p = head.find("content-length:"); p != std::string::npos) length = std::strtoul(head.c_str() + p + 15, nullptr, 10);
        if (buf_.size() >= head_end + 4 + length) {
          const int status = std::atoi(buf_.c_str() + 9);
          buf_.erase(0, head_end + 4 + length);
          return status;
        }
      }
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return 0;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

std::string post(const std::string& path, const std::string& body, const std::string& bearer) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
         bearer + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct RunResult {
  double memories_per_second = 0;
  double p99_ms = 0;
  size_t not_created = 0;
};

// `requests` pre-built requests, taken in order by `connections` clients;
// each request stores `per_request` memories.
RunResult drive(uint16_t port, const std::vector<std::string>& requests, int connections, size_t per_request,
                int expected_status) {
  std::atomic<size_t> next{0};
  std::atomic<size_t> refused{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      Connection conn(port);
      for (size_t i; (i = next.fetch_add(1)) < requests.size();) {
        const auto t0 = Clock::now();
        const int status = conn.exchange(requests[i]);
        latencies[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (status != expected_status) refused.fetch_add(1);
      }
    });
  }
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  RunResult r;
  r.memories_per_second = static_cast<double>(requests.size() * per_request) / seconds;
  r.p99_ms = all.empty() ? 0 : all[std::min(all.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(all.size())))];
  r.not_created = refused.load();
  return r;
}

}  // namespace

int main() {
  const size_t n = store_count();
  std::printf("memories per run: %zu (1 KiB text, %llu-float embedding)\n\n", n, static_cast<unsigned long long>(kDim));

  // Reference: the engine's own store, one caller.
  double engine_rate = 0;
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
    const auto start = Clock::now();
    for (auto& in : inputs) {
      if (!brain_core::mas_store(*engine, std::move(in)).ok()) std::fprintf(stderr, "engine store failed\n");
    }
    engine_rate = static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
    brain_core::mas_wait_pending_writes(*engine);
  }
  std::printf("engine mas_store, 1 caller: %10.0f memories/s\n\n", engine_rate);

  std::printf("connections  memories/s  p99 ms   not 201  ratio to engine\n");
  double single_one = 0;
  for (int connections : {1, 16, 64}) {
    Service service("http-" + std::to_string(connections));
    const std::string run = "c" + std::to_string(connections);
    std::vector<std::string> requests;
    requests.reserve(n);
    for (size_t i = 0; i < n; ++i) requests.push_back(post("/v1/memory", item_json(i, run, false), service.bearer));
    RunResult r = drive(service.server->port(), requests, connections, 1, 201);
    brain_core::mas_wait_pending_writes(*service.engine);
    if (connections == 1) single_one = r.memories_per_second;
    std::printf("%11d  %10.0f  %6.2f  %8zu  %15.2f\n", connections, r.memories_per_second, r.p99_ms, r.not_created,
                r.memories_per_second / engine_rate);
  }

  {
    Service service("bulk");
    std::vector<std::string> requests;
    for (size_t i = 0; i < n; i += 100) {
      std::string body = R"({"memories":[)";
      for (size_t k = i; k < std::min(n, i + 100); ++k) body += (k > i ? "," : "") + item_json(k, "bulk", true);
      body += "]}";
      requests.push_back(post("/v1/memory/bulk", body, service.bearer));
    }
    RunResult r = drive(service.server->port(), requests, 1, 100, 200);
    brain_core::mas_wait_pending_writes(*service.engine);
    std::printf("\nbulk of 100, 1 connection: %10.0f memories/s (p99 %.2f ms per request, %zu not 200); "
                "ratio to single stores on 1 connection: %.2f\n",
                r.memories_per_second, r.p99_ms, r.not_created, single_one > 0 ? r.memories_per_second / single_one : 0);
  }
  return 0;
}
