// The built `velmorinth` executable measured end to end (make bench-http).
//
// The service runs as its own process on a temporary folder and a free port
// of 127.0.0.1, started as the README starts it. wrk (a separate process,
// bounded in time) drives it with the Lua scripts of bench/wrk at 1, 16 and 64
// keep-alive connections: a path that answers 404 (the frame alone),
// authenticated stores, then searches and gets over what the stores left.
// A sampler reads the service's resident memory, CPU time, threads and open
// files from /proc during each run.
//
// References, measured in the same run on the same machine:
// - a bare Beast server answering a fixed 200, driven by the same wrk
//   command (every row's requests per second are also shown as a share of it);
// - the engine's own library calls on an engine in this process: `mas_store`
//   of 2,000 inputs of the same shape by one caller (the ingest queue is
//   serial, so one caller is the bound), and `mas_recall` and
//   `mas_get_memory` at the row's concurrency on an engine holding as many
//   memories as the service did.
// The closing lines say which goals hold: the 404 path at 64 connections at
// least 60 % of bare with p99 below 5 ms; stores at 16 connections at least
// 80 % of the engine's rate with p99 below 10 ms; search p50 at most 20 %
// over the recall p50.
//
// HTTP_BENCH_SECONDS sets the length of each wrk run (default 3).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "handlers/memory_read.hpp"
#include "http_service_support.hpp"
#include "mas/read/history.hpp"
#include "mas/read/retrieve.hpp"
#include "wrk_support.hpp"

namespace velmorinth_bench {

// The texts and embeddings of bench/wrk/common.lua, for the engine's side.
class WrkInputs {
 public:
  WrkInputs() {
    char buf[32];
    for (int i = 1; i <= 1024; ++i) {
      std::snprintf(buf, sizeof buf, "%.4f", std::sin(i * 12.9898));
      coords_.push_back(std::strtof(buf, nullptr));
    }
  }
  std::vector<float> embedding(uint64_t seed, uint64_t dim) const {
    std::vector<float> v(dim);
    uint64_t h = start(seed);
    for (auto& x : v) {
      h = step(h);
      x = coords_[h % 1024];
    }
    return v;
  }
  std::string text(uint64_t seed, size_t size) const {
    static const char* kWords[] = {"river",   "lamp",    "garden",  "violin", "harbour", "ledger",
                                   "orchard", "signal",  "meadow",  "copper", "lantern", "thistle",
                                   "granite", "sparrow", "compass", "velvet"};
    std::string t;
    uint64_t h = start(seed * 7 + 3);
    while (t.size() < size) {
      h = step(h);
      t += (t.empty() ? "" : " ") + std::string(kWords[h % 16]) + std::to_string(h % 1000);
    }
    return t;
  }

 private:
  static uint64_t start(uint64_t seed) { return seed % 2147483646 + 1; }
  static uint64_t step(uint64_t h) { return h * 48271 % 2147483647; }
  std::vector<float> coords_;
};

struct ServiceRow {
  std::string route;
  int connections = 0;
  WrkResult wrk;
  ProcSample peak;
  double cpu_us_per_request = 0;
};

// `count` calls of `call(i)` spread over `callers` threads: the rate, p50 and p99.
inline RunResult drive_calls(int callers, size_t count, const std::function<bool(size_t)>& call) {
  std::atomic<size_t> next{0};
  std::atomic<size_t> failed{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(callers));
  const auto begin = BenchClock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      for (size_t i; (i = next.fetch_add(1)) < count;) {
        const auto t0 = BenchClock::now();
        if (!call(i)) failed.fetch_add(1);
        latencies[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(BenchClock::now() - begin).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  RunResult r;
  r.memories_per_second = static_cast<double>(count) / seconds;
  r.p50_ms = all.empty() ? 0 : all[all.size() / 2];
  r.p99_ms = all.empty() ? 0 : all[std::min(all.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(all.size())))];
  r.not_created = failed.load();
  return r;
}

inline std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

// Waits until the service's CPU use falls below 5 % of one core (the durable
// writes behind acknowledged stores have drained), at most a minute.
inline void wait_until_idle(pid_t pid) {
  for (int i = 0; i < 120; ++i) {
    const double before = read_proc(pid).cpu_seconds;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (read_proc(pid).cpu_seconds - before < 0.025) return;
  }
}

// A string member of a JSON object reply; empty when absent.
inline std::string json_string_member(const std::string& body, const std::string& name) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return {};
  const auto* member = v.as_object().if_contains(name);
  return member && member->is_string() ? std::string(member->as_string()) : std::string();
}

inline std::string request(const std::string& method, const std::string& path, const std::string& body,
                           const std::string& bearer) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!bearer.empty()) r += "Authorization: Bearer " + bearer + "\r\n";
  if (!body.empty()) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// `bare(connections)` runs wrk against the bare reference server.
inline int run_service_bench(const std::string& binary, const std::string& scripts,
                             const std::function<std::optional<WrkResult>(int)>& bare) {
  if (!have_wrk()) {
    std::fprintf(stderr, "wrk is not installed (make setup installs it)\n");
    return 1;
  }
  const std::vector<int> kConnections = {1, 16, 64};
  std::printf("machine: %u cores (nproc), %s; each wrk run %d s\n\n", std::thread::hardware_concurrency(),
              cpu_model().c_str(), wrk_seconds());

  std::map<int, WrkResult> bare_runs;
  for (int c : kConnections) {
    auto r = bare(c);
    if (!r) return 1;
    bare_runs[c] = *r;
  }

  const fs::path dir = fresh_dir("http", "service");
  ServiceProcess service(binary, dir);
  const std::string base = "http://127.0.0.1:" + std::to_string(service.port());
  Connection client(service.port());
  const auto token_reply = client.round_trip(
      request("POST", "/auth/token", R"({"user_id":"","capabilities":["read","write"]})", ""));
  const std::string token = json_string_member(token_reply.body, "token");
  const auto probe = client.round_trip(request("GET", "/v1/nowhere", "", ""));
  uint64_t dim = 0;
  if (auto at = probe.head.find("x-embedding-dim:"); at != std::string::npos) dim = std::strtoull(probe.head.c_str() + at + 16, nullptr, 10);
  if (token.empty() || dim == 0) {
    std::fprintf(stderr, "no token or dimension from the service: %d %s\n", token_reply.status, token_reply.body.c_str());
    return 1;
  }
  const ProcSample at_start = read_proc(service.pid());

  std::vector<ServiceRow> rows;
  auto run = [&](const std::string& route, int c, const std::string& path, const std::string& script,
                 const std::string& script_args) {
    std::string args = "-t" + std::to_string(std::min(c, 4)) + " -c" + std::to_string(c);
    if (!script.empty()) args += " -s " + (fs::path(scripts) / script).string();
    ProcSampler sampler(service.pid());
    auto r = run_wrk(args, base + path, script_args);
    const double cpu = sampler.cpu_seconds();
    if (!r) {
      std::fprintf(stderr, "wrk run failed: %s at %d\n", route.c_str(), c);
      std::exit(1);
    }
    rows.push_back({route, c, *r, sampler.peak(), r->requests > 0 ? cpu * 1e6 / r->requests : 0});
  };

  const std::string dims = std::to_string(dim);
  const std::string quoted_token = "'" + token + "'";  // the bearer is JSON text, without single quotes
  for (int c : kConnections) run("404", c, "/v1/nowhere", "", "");
  size_t stored = 0;
  for (int c : kConnections) {
    run("store", c, "/", "store.lua", quoted_token + " " + dims + " " + std::to_string(c));
    stored += static_cast<size_t>(rows.back().wrk.requests - rows.back().wrk.non_2xx);
  }
  const ProcSample after_stores = read_proc(service.pid());
  wait_until_idle(service.pid());

  // Ids for the gets: 200 more stores, read back from their replies.
  WrkInputs inputs;
  const fs::path ids_file = dir / "ids.txt";
  {
    std::ofstream ids(ids_file);
    Connection writer(service.port());  // the first one has idled past the service's 30 s
    size_t written = 0;
    for (uint64_t i = 0; i < 200; ++i) {
      const uint64_t seed = 9000000000ULL + i;
      std::string body = R"({"content":")" + inputs.text(seed, 1024) + R"(","modality":"text","embedding":[)";
      for (float x : inputs.embedding(seed, dim)) body += std::to_string(x) + ",";
      body.back() = ']';
      body += "}";
      const auto reply = writer.round_trip(request("POST", "/v1/memory", body, token));
      if (reply.status == 201) {
        ids << json_string_member(reply.body, "id") << "\n";
        ++written;
      }
    }
    if (written == 0) {
      std::fprintf(stderr, "no store for the gets was acknowledged\n");
      return 1;
    }
    stored += written;
  }
  wait_until_idle(service.pid());
  for (int c : kConnections) run("search", c, "/", "search.lua", quoted_token + " " + dims + " " + std::to_string(50 + c));
  for (int c : kConnections) run("get", c, "/", "get.lua", quoted_token + " " + ids_file.string());
  const ProcSample at_end = read_proc(service.pid());
  const int exit_status = service.stop();

  // The engine's side.
  std::printf("references: the engine with %zu memories of the same shape ...\n", stored);
  auto engine = open_engine(fresh_dir("http", "engine"), dim);
  std::vector<brain_core::MemoryId> engine_ids;
  std::mutex ids_mutex;
  auto input = [&](uint64_t seed) {
    brain_core::MemoryInput in;
    const std::string text = inputs.text(seed, 1024);
    in.content = brain_core::Bytes(text.begin(), text.end());
    in.embedding = inputs.embedding(seed, dim);
    in.memory_type = 1;
    in.link_recent = true;
    return in;
  };
  const RunResult engine_store = drive_calls(1, 2000, [&](size_t i) {
    auto id = brain_core::mas_store(*engine, input(8000000000ULL + i));
    if (id.ok()) engine_ids.push_back(*id);
    return id.ok();
  });
  for (size_t i = 2000; i < stored; ++i) {
    if (!brain_core::mas_store_allow_duplicates(*engine, input(8000000000ULL + i)).ok()) {
      std::fprintf(stderr, "engine store failed\n");
    }
  }
  brain_core::mas_wait_pending_writes(*engine);
  std::map<int, RunResult> recall, get;
  for (int c : kConnections) {
    recall[c] = drive_calls(c, 2000, [&](size_t i) {
      const uint64_t seed = 7000000000ULL + static_cast<uint64_t>(c) * 10000 + i;
      handlers::SearchParams p;
      p.query = inputs.text(seed, 24);
      p.k = 10;
      return brain_core::mas_recall(*engine, handlers::search_recall_query(p, inputs.embedding(seed, dim))).ok();
    });
    get[c] = drive_calls(c, 2000, [&](size_t i) {
      return brain_core::mas_get_memory(*engine, engine_ids[(i * 7919) % engine_ids.size()]).ok();
    });
  }

  std::printf("\nservice process: %.1f MiB resident at start, %.1f MiB after the stores, %.1f MiB at the end; "
              "exit status %d after SIGTERM\n\n",
              at_start.rss_mib, after_stores.rss_mib, at_end.rss_mib, exit_status);
  std::printf("route   conns    req/s  p50 ms  p99 ms  non-2xx  cpu us/req  peak MiB  threads  fds  "
              "of bare  engine reference              ratio\n");
  for (const auto& r : rows) {
    const double rate = r.wrk.requests_per_second;
    const double of_bare = bare_runs[r.connections].requests_per_second > 0 ? rate / bare_runs[r.connections].requests_per_second : 0;
    std::string reference = "-";
    double ratio = 0;
    char buf[64];
    if (r.route == "store") {
      std::snprintf(buf, sizeof buf, "mas_store 1 caller %.0f/s", engine_store.memories_per_second);
      reference = buf;
      ratio = rate * (r.wrk.requests > 0 ? 1 - r.wrk.non_2xx / r.wrk.requests : 0) / engine_store.memories_per_second;
    } else if (r.route == "search") {
      std::snprintf(buf, sizeof buf, "mas_recall p50 %.3f ms", recall[r.connections].p50_ms);
      reference = buf;
      ratio = r.wrk.p50_ms / recall[r.connections].p50_ms;
    } else if (r.route == "get") {
      std::snprintf(buf, sizeof buf, "mas_get_memory p50 %.3f ms", get[r.connections].p50_ms);
      reference = buf;
      ratio = r.wrk.p50_ms / get[r.connections].p50_ms;
    }
    std::printf("%-6s  %5d  %7.0f  %6.3f  %6.2f  %7.0f  %10.1f  %8.1f  %7d  %4d  %7.2f  %-27s  %5.2f\n", r.route.c_str(),
                r.connections, rate, r.wrk.p50_ms, r.wrk.p99_ms, r.wrk.non_2xx, r.cpu_us_per_request, r.peak.rss_mib,
                r.peak.threads, r.peak.open_files, of_bare, reference.c_str(), ratio);
  }
  std::printf("bare    ");
  for (int c : kConnections) {
    std::printf(" %d conns %.0f req/s p99 %.2f ms;", c, bare_runs[c].requests_per_second, bare_runs[c].p99_ms);
  }
  std::printf("\n(404 rows answer 404 by design; \"of bare\": req/s over the bare server's at the same connections; "
              "ratio: stored memories/s over mas_store's, or p50 over the engine call's p50 at the same concurrency)\n");
  std::printf("\ngoals:\n");
  auto row = [&](const std::string& route, int c) -> const ServiceRow& {
    return *std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.route == route && r.connections == c; });
  };
  auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  const auto& frame = row("404", 64);
  const double frame_share = frame.wrk.requests_per_second / bare_runs[64].requests_per_second;
  std::printf("  404 path at 64 connections >= 60 %% of bare (%.0f %%), p99 < 5 ms (%.2f ms): %s\n", frame_share * 100,
              frame.wrk.p99_ms, verdict(frame_share >= 0.6 && frame.wrk.p99_ms < 5));
  const auto& store = row("store", 16);
  const double store_share = store.wrk.requests_per_second * (1 - store.wrk.non_2xx / std::max(1.0, store.wrk.requests)) /
                             engine_store.memories_per_second;
  std::printf("  stores at 16 connections >= 80 %% of mas_store (%.0f %%), p99 < 10 ms (%.2f ms): %s\n",
              store_share * 100, store.wrk.p99_ms, verdict(store_share >= 0.8 && store.wrk.p99_ms < 10));
  for (int c : {1, 16}) {
    const double over = row("search", c).wrk.p50_ms / recall[c].p50_ms - 1;
    std::printf("  search p50 at %d connection%s at most 20 %% over mas_recall p50 (%+.0f %%): %s\n", c, c == 1 ? "" : "s",
                over * 100, verdict(over <= 0.2));
  }
  engine.reset();
  std::error_code ignored;
  fs::remove_all(dir.parent_path(), ignored);  // the service's and the engine's folders
  return 0;
}

}  // namespace velmorinth_bench
