// What the HTTP benchmarks that drive the real routes share: fresh engine
// folders, the service over an engine with a chosen route module and a real
// bearer token, keep-alive clients on loopback, a driver that reports the rate
// and latency percentiles of a list of pre-built requests, and the built
// executable run as its own process with its /proc figures sampled.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sched.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/auth_layer.hpp"
#include "bench_support.hpp"
#include "config/config.hpp"
#include "events/event_hub.hpp"
#include "http/pools.hpp"
#include "http/server.hpp"
#include "ingest/ingest_queue.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "process/metrics_registry.hpp"
#include "routes.hpp"
#include "security/token.hpp"
#include "security/token_manager.hpp"

namespace velmorinth_bench {

// 1 KiB of text that differs from every other memory's in its first words.
inline std::string memory_text(size_t i, const std::string& run) {
  std::string text = "memory " + std::to_string(i) + " of run " + run + " about topic" + std::to_string(i * 7919) + " ";
  static const char* kWords[] = {"river", "lamp", "garden", "violin", "harbour", "ledger", "orchard", "signal"};
  for (size_t w = 0; text.size() < 1024; ++w) text += std::string(kWords[(i + w * 3) % 8]) + std::to_string(w) + " ";
  text.resize(1024);
  return text;
}

// A fixed embedding of `dim` floats for memory i.
inline std::vector<float> memory_embedding(size_t i, size_t dim) {
  std::vector<float> v(dim);
  for (size_t j = 0; j < dim; ++j) v[j] = static_cast<float>(((i * 31 + j * 17) % 97)) / 97.0f;
  return v;
}

inline std::string json_floats(const std::vector<float>& v) {
  std::string out = "[";
  char buf[32];
  for (size_t j = 0; j < v.size(); ++j) {
    std::snprintf(buf, sizeof buf, j ? ",%.6g" : "%.6g", static_cast<double>(v[j]));
    out += buf;
  }
  return out + "]";
}

using namespace velmorinth_service;
namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

// A new empty folder under the temporary folder, one tree per bench process,
// removed with everything in it when the process ends (a run leaves hundreds
// of megabytes of logs and tiers).
inline fs::path fresh_dir(std::string_view bench, const std::string& name) {
  static const ::bench::TempFolder root("velmorinth-" + std::string(bench) + "-bench");
  fs::path dir = root.path() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

inline brain_core::BrainConfig bench_config(const fs::path& dir, uint64_t dim) {
  brain_core::BrainConfig c = brain_core::default_config();
  c.db_path = dir / "brain_state.db";
  c.wal_path = (dir / "brain.wal").string();
  c.archive_path = (dir / "archive").string();
  c.semantic_path = (dir / "semantic").string();
  c.episodic_path = dir / "episodic";
  c.idempotency_db_path = (dir / "idempotency.db").string();
  c.idempotency_bloom_path = (dir / "idempotency.bloom").string();
  c.embedding_dim = dim;
  return c;
}

inline std::shared_ptr<brain_core::MasEngine> open_engine(const fs::path& dir, uint64_t dim) {
  auto engine = brain_core::mas_new(bench_config(dir, dim));
  if (!engine.ok()) {
    std::fprintf(stderr, "engine failed: %s\n", engine.error().c_str());
    std::exit(1);
  }
  return *engine;
}

// The real server with the given route modules over an engine, behind the
// authentication layer with a real bearer token (read and write).
struct Service {
  Service(std::shared_ptr<brain_core::MasEngine> shared, RouteModule routes, const fs::path& auth_dir) {
    engine = std::move(shared);
    brain_core::TokenManagerOptions o;
    o.auth_db_path = auth_dir / "auth_tokens.db";
    auto st = std::make_shared<AppState>();
    st->mas = engine;
    st->token_manager = std::make_shared<SharedTokenManager>(
        std::make_unique<brain_core::TokenManager>(brain_core::as_bytes(std::string(48, 'b')), std::move(o)));
    st->rate_limits = std::make_shared<RateWindows>();
    auto e = engine;
    st->ingest = std::make_shared<IngestQueue>(
        kDefaultQueueLimit,
        StoreManyFunction([e](std::vector<brain_core::MemoryInput> in, const brain_core::StoreAnswered& answered) {
          return brain_core::mas_store_many(*e, std::move(in), /*allow_duplicates=*/false, answered);
        }),
        std::shared_ptr<brain_core::MetricsPart>(engine, &engine->metrics));
    st->events = EventHub::create();
    st->pii_counts = std::make_shared<CountMap>();
    st->metrics = std::make_shared<MetricsRegistry>();
    st->submit_short_job = [this](std::function<void()> job) { return pools.short_pool().submit(std::move(job)); };
    st->submit_bulk_job = [this](std::function<void()> job) { return pools.bulk_pool().submit(std::move(job)); };
    state = st;
    const auto& m = **state->token_manager->read([](const auto& p) { return &p; });
    bearer = brain_core::encode_bearer(m.issue_token("", {"read", "write"}, 3600), m.signing_key());
    http::Router router = build_router(state, {std::move(routes)});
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

  struct Reply {
    int status = 0;    // 0 on a broken connection
    std::string head;  // lower-cased
    std::string body;
  };

  // Sends the request and reads one reply with a Content-Length body.
  Reply round_trip(const std::string& request) {
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return {};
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
          Reply r{std::atoi(buf_.c_str() + 9), std::move(head), buf_.substr(head_end + 4, length)};
          buf_.erase(0, head_end + 4 + length);
          return r;
        }
      }
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Sends the request and returns the reply's status (0 on a broken connection).
  int exchange(const std::string& request) { return round_trip(request).status; }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

// A port that was free a moment ago (bound to port 0 and released).
inline uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The environment a benchmark starts the service with: its home, data
// folder and port under `dir`, loopback only, a fixed signing secret.
inline std::vector<std::string> service_env(const fs::path& dir, uint16_t port) {
  return {"HOME=" + (dir / "home").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
          "PORT=" + std::to_string(port), "BIND_ADDR=127.0.0.1", "NO_COLOR=1",
          "BRAIN_SECRET_KEY=bench-signing-secret-0123456789abcdefghijklmn", "PATH=/usr/bin:/bin"};
}

// The data folder of a service started with service_env(dir, ...).
inline fs::path service_data_dir(const fs::path& dir) { return dir / "data" / "velmorinth"; }

// Starts `binary` in `dir` with `env`, its output into `log`, on the given
// cores when `cpus` is not empty (as `taskset -c` would); the child's pid.
// The child is killed when the thread that started it ends (the benchmark
// itself, whichever way it ends): no service outlives its benchmark.
inline pid_t spawn_service(const std::string& binary, const fs::path& dir, const std::vector<std::string>& env,
                           const fs::path& log, const std::vector<int>& cpus = {}) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::dup2(out, 1);
  ::dup2(out, 2);
  if (!cpus.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
  }
  if (::chdir(dir.c_str()) != 0) ::_exit(127);
  std::vector<std::string> vars = env;
  std::vector<char*> envp;
  for (auto& e : vars) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = binary;
  char* argv[] = {path.data(), nullptr};
  ::execve(path.c_str(), argv, envp.data());
  std::fprintf(stderr, "cannot start %s: %s\n", path.c_str(), std::strerror(errno));
  ::_exit(127);
}

// The built `velmorinth` executable started on a data folder and a free port
// of 127.0.0.1, its output in a file beside the folder; SIGTERM at the end.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& path, const fs::path& dir) : dir_(dir) {
    const std::string binary = fs::absolute(path).string();  // the child starts in `dir`
    for (int attempt = 0; attempt < 2 && pid_ <= 0; ++attempt) {
      port_ = free_port();
      const fs::path log = dir / ("service-" + std::to_string(attempt) + ".log");
      fs::remove(log);
      pid_ = spawn_service(binary, dir, service_env(dir, port_), log);
      if (!wait_healthy()) {
        stop();
        pid_ = -1;
      }
    }
    if (pid_ <= 0) {
      std::fprintf(stderr, "the service did not start; see %s\n", dir.c_str());
      std::exit(1);
    }
  }
  ~ServiceProcess() { stop(); }

  // SIGTERM and wait; the exit status (or 128 + signal).
  int stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    pid_ = -1;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return status_;
  }
  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }

 private:
  bool wait_healthy() {
    for (int i = 0; i < 600; ++i) {
      int ws = 0;
      if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      Connection c(port_);
      // /health answers while the state loads; an unknown path answers 404
      // only once the service's own routes serve.
      if (c.ok() && c.exchange("GET /v1/service-readiness-probe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") == 404) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int status_ = 0;
};

// What /proc says of a process: resident memory, CPU time, threads, open files.
struct ProcSample {
  double rss_mib = 0;
  double cpu_seconds = 0;
  int threads = 0;
  int open_files = 0;
};

inline ProcSample read_proc(pid_t pid) {
  ProcSample s;
  const std::string base = "/proc/" + std::to_string(pid);
  if (FILE* f = std::fopen((base + "/status").c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      long v = 0;
      if (std::sscanf(line, "VmRSS: %ld kB", &v) == 1) s.rss_mib = static_cast<double>(v) / 1024.0;
      if (std::sscanf(line, "Threads: %ld", &v) == 1) s.threads = static_cast<int>(v);
    }
    std::fclose(f);
  }
  if (FILE* f = std::fopen((base + "/stat").c_str(), "r")) {
    char buf[1024] = {0};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // Fields after the command name, which may hold spaces: utime and stime
    // are the 14th and 15th fields of the line.
    if (const char* p = std::strrchr(buf, ')'); p && n > 0) {
      unsigned long utime = 0, stime = 0;
      if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2) {
        s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
      }
    }
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator(base + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++s.open_files;
  }
  return s;
}

// Samples a process every 50 ms while alive; peak() is the largest resident
// memory, threads and open files seen, cpu_seconds() the CPU time spent since
// the sampler started.
class ProcSampler {
 public:
  explicit ProcSampler(pid_t pid) : pid_(pid), first_(read_proc(pid)), peak_(first_) {
    thread_ = std::thread([this] {
      while (!done_.load()) {
        const ProcSample s = read_proc(pid_);
        {
          std::lock_guard lock(mutex_);
          peak_.rss_mib = std::max(peak_.rss_mib, s.rss_mib);
          peak_.threads = std::max(peak_.threads, s.threads);
          peak_.open_files = std::max(peak_.open_files, s.open_files);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~ProcSampler() { finish(); }

  void finish() {
    if (thread_.joinable()) {
      done_.store(true);
      thread_.join();
      last_ = read_proc(pid_);
    }
  }
  ProcSample peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  double cpu_seconds() {
    finish();
    return last_.cpu_seconds - first_.cpu_seconds;
  }

 private:
  pid_t pid_;
  ProcSample first_;
  ProcSample peak_;
  ProcSample last_;
  std::mutex mutex_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

inline std::string post(const std::string& path, const std::string& body, const std::string& bearer) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
         bearer + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct RunResult {
  double memories_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  size_t not_created = 0;
  // CPU time of the client threads themselves, so a caller measuring its own
  // process can leave the load generator out.
  double client_cpu_seconds = 0;
};

// CPU seconds the calling thread has used.
inline double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// `requests` pre-built requests, taken in order by `connections` clients;
// each request stores `per_request` memories.
inline RunResult drive(uint16_t port, const std::vector<std::string>& requests, int connections, size_t per_request,
                int expected_status) {
  std::atomic<size_t> next{0};
  std::atomic<size_t> refused{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
  std::vector<double> client_cpu(static_cast<size_t>(connections), 0.0);
  const auto start = BenchClock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      Connection conn(port);
      for (size_t i; (i = next.fetch_add(1)) < requests.size();) {
        const auto t0 = BenchClock::now();
        const int status = conn.exchange(requests[i]);
        latencies[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count());
        if (status != expected_status) refused.fetch_add(1);
      }
      client_cpu[static_cast<size_t>(c)] = thread_cpu_seconds();
    });
  }
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  RunResult r;
  r.memories_per_second = static_cast<double>(requests.size() * per_request) / seconds;
  r.p50_ms = all.empty() ? 0 : all[all.size() / 2];
  r.p99_ms = all.empty() ? 0 : all[std::min(all.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(all.size())))];
  r.not_created = refused.load();
  for (double c : client_cpu) r.client_cpu_seconds += c;
  return r;
}

}  // namespace velmorinth_bench
