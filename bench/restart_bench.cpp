// Restart of the real executable as `make run` starts it: the service on four
// cores (as `taskset -c 0-3` would pin it), this client on two others, at
// 100,000 memories of 768 floats over 100 users loaded through
// POST /v1/memory/bulk. One run measures, in this order:
//
//   load        the bulk stores, then the durable writes drained
//   checkpoint  stores go on in batches of 100 while one client searches
//               back to back: each checkpoint's time (from its log line;
//               the wait before it for the stores' tier writes up to its
//               watermark is shown apart) and the p99 of the searches that
//               overlapped a checkpoint next to the p99 of those that did not
//               (goal: a checkpoint at most 2 s, search p99 beside
//               checkpoints at most 100 ms)
//   restart     SIGTERM (the orderly stop checkpoints), then process start to
//               the first answered search, --restarts times (median; goal:
//               at most 3 s), and the whole log's replay of the same data
//               beside it (every snapshot removed)
//   disk        one memory forgotten, then the periodic flush of the episodic
//               store awaited (its vector file replaced): the data folder's
//               bytes per live memory against the raw bytes of its vector and
//               text (goal: at most 5.4 times)
//   killed      stores until two checkpoints have passed, then as many
//               stores as lay between them less a twentieth (the worst point
//               before the next checkpoint), SIGKILL, and process start to
//               the first answered search (goal: at most 10 s)
//
// Each start's own start-up lines are printed beside its figure.
//
// usage: restart_bench [--service=PATH] [--memories=100000] [--users=100]
//                      [--dim=768] [--restarts=3] [--service-cpus=0-3]
//                      [--client-cpus=4-5] [--folder=DIR]
// Without --service the executable built beside this benchmark is used
// (build-bench/velmorinth_service/velmorinth); without --folder the data goes
// to a temporary folder removed at the end (--folder keeps it).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_service_support.hpp"

namespace {

using namespace velmorinth_bench;
using WallClock = std::chrono::system_clock;

struct Options {
  std::string service;
  size_t memories = 100000;
  size_t users = 100;
  size_t dim = 768;
  size_t restarts = 3;
  std::vector<int> service_cpus = {0, 1, 2, 3};
  std::vector<int> client_cpus = {4, 5};
  std::string folder;
};

// "0-3,6" -> {0, 1, 2, 3, 6}.
std::vector<int> parse_cpus(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    const size_t dash = part.find('-');
    const int first = std::atoi(part.substr(0, dash).c_str());
    const int last = dash == std::string::npos ? first : std::atoi(part.substr(dash + 1).c_str());
    for (int c = first; c <= last; ++c) out.push_back(c);
  }
  return out;
}

Options parse_options(int argc, char** argv) {
  Options o;
  o.service = (fs::path(argv[0]).parent_path() / ".." / "velmorinth_service" / "velmorinth").string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      const std::string prefix = std::string("--") + name + "=";
      if (a.rfind(prefix, 0) != 0) return std::nullopt;
      return a.substr(prefix.size());
    };
    if (auto v = value("service")) o.service = *v;
    else if (auto v = value("memories")) o.memories = std::stoul(*v);
    else if (auto v = value("users")) o.users = std::stoul(*v);
    else if (auto v = value("dim")) o.dim = std::stoul(*v);
    else if (auto v = value("restarts")) o.restarts = std::max<size_t>(1, std::stoul(*v));
    else if (auto v = value("service-cpus")) o.service_cpus = parse_cpus(*v);
    else if (auto v = value("client-cpus")) o.client_cpus = parse_cpus(*v);
    else if (auto v = value("folder")) o.folder = *v;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      std::exit(2);
    }
  }
  return o;
}

double seconds_since(BenchClock::time_point t0) { return std::chrono::duration<double>(BenchClock::now() - t0).count(); }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---- the data ----

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Memory i: a unit vector of its own and about 90 bytes of words that few
// other memories share.
struct Dataset {
  size_t dim;
  size_t users;
  size_t per_user;

  std::vector<float> embedding(size_t i) const {
    std::vector<float> v(dim);
    double norm = 0;
    for (size_t j = 0; j < dim; ++j) {
      v[j] = static_cast<float>(static_cast<double>(mix(i * 1000003 + j) >> 11) / 9007199254740992.0 * 2 - 1);
      norm += static_cast<double>(v[j]) * v[j];
    }
    const float scale = static_cast<float>(1 / std::sqrt(norm));
    for (float& x : v) x *= scale;
    return v;
  }
  std::string text(size_t i) const {
    std::string t = "note " + std::to_string(i);
    for (size_t w = 0; w < 12; ++w) t += " w" + std::to_string(mix(i * 31 + w) % 50000);
    return t;
  }
  std::string user(size_t u) const { return "user-" + std::to_string(u); }
  size_t owner(size_t i) const { return (i / per_user) % users; }
};

std::string json_text(const std::string& s) { return "\"" + s + "\""; }

std::string bulk_body(const Dataset& d, size_t user, size_t first, size_t count) {
  std::string body = "{\"user_id\":" + json_text(d.user(user)) + ",\"memories\":[";
  for (size_t i = first; i < first + count; ++i) {
    if (i != first) body += ',';
    body += "{\"content\":" + json_text(d.text(i)) + ",\"modality\":\"text\",\"tags\":[],\"embedding\":" +
            json_floats(d.embedding(i)) + "}";
  }
  return body + "]}";
}

std::string search_body(const Dataset& d, size_t i) {
  return "{\"query\":\"\",\"k\":10,\"embedding\":" + json_floats(d.embedding(i)) + ",\"filters\":{\"person\":" +
         json_text(d.user(d.owner(i))) + "}}";
}

// The ids of a bulk reply's "ids" list.
std::vector<std::string> reply_ids(const std::string& body) {
  std::vector<std::string> ids;
  const size_t list = body.find("\"ids\":[");
  if (list == std::string::npos) return ids;
  for (size_t at = list + 7; at < body.size() && body[at] != ']';) {
    const size_t open = body.find('"', at);
    const size_t close = body.find('"', open + 1);
    if (open == std::string::npos || close == std::string::npos) break;
    ids.push_back(body.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  return ids;
}

std::string get(const std::string& path, const std::string& bearer = "") {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n";
  if (!bearer.empty()) r += "Authorization: Bearer " + bearer + "\r\n";
  return r + "\r\n";
}

std::string post_open(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// ---- the service's log ----

// A line's UTC time ("2026-12-14T20:52:13.123456Z ...").
std::optional<WallClock::time_point> line_time(const std::string& line) {
  std::tm tm{};
  int micros = 0;
  if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &micros) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return WallClock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
}

std::vector<std::string> log_lines(const fs::path& log, size_t from_line = 0) {
  std::ifstream in(log);
  std::vector<std::string> out;
  size_t n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    if (n >= from_line) out.push_back(line);
  }
  return out;
}

size_t line_count(const fs::path& log) { return log_lines(log).size(); }

// A checkpoint the service logged: when its own work ran and how long it
// took, and how long it waited before for earlier changes to reach the tiers
// (the stores' backlog of tier writes, which no lock is held for).
struct Checkpoint {
  WallClock::time_point start, end;
  double ms = 0;
  double waited_ms = 0;
};

std::vector<Checkpoint> checkpoints_logged(const fs::path& log, size_t from_line) {
  std::vector<Checkpoint> out;
  for (const std::string& line : log_lines(log, from_line)) {
    const size_t at = line.find("MAS checkpoint at ");
    if (at == std::string::npos) continue;
    const size_t colon = line.find(": ", at + 18);
    auto t = line_time(line);
    if (colon == std::string::npos || !t) continue;
    Checkpoint c;
    const double logged = std::strtod(line.c_str() + colon + 2, nullptr);
    // "N ms after M ms waiting for earlier changes ..." gives the wait apart;
    // "N ms (waiting for earlier changes M ms, ..." counts it in N.
    if (const size_t after = line.find(" ms after ", colon); after != std::string::npos) {
      c.ms = logged;
      c.waited_ms = std::strtod(line.c_str() + after + 10, nullptr);
    } else if (const size_t waiting = line.find("waiting for earlier changes ", colon); waiting != std::string::npos) {
      c.waited_ms = std::strtod(line.c_str() + waiting + 28, nullptr);
      c.ms = logged - c.waited_ms;
    } else {
      c.ms = logged;
    }
    c.end = *t;
    c.start = c.end - std::chrono::microseconds(static_cast<int64_t>(c.ms * 1000));
    out.push_back(c);
  }
  return out;
}

// The start-up lines of the engine and the service from `from_line` on.
void print_startup_lines(const fs::path& log, size_t from_line) {
  for (const std::string& line : log_lines(log, from_line)) {
    const bool progress = line.find("records in the maps") != std::string::npos ||
                          line.find("records read so far") != std::string::npos;
    if (!progress && (line.find("start-up") != std::string::npos || line.find("loaded from") != std::string::npos ||
                      line.find("service ready") != std::string::npos)) {
      const size_t msg = line.find(": ", line.find(' ') + 1);
      std::printf("      %s\n", msg == std::string::npos ? line.c_str() : line.c_str() + msg + 2);
    }
  }
}

// ---- the service ----

class RunningService {
 public:
  RunningService(const Options& o, const fs::path& dir) : o_(o), dir_(dir), port_(free_port()) {
    log_ = dir / "service.log";
  }
  ~RunningService() {
    if (pid_ > 0) stop(SIGKILL);
  }

  // Starts the process; the time it was started.
  BenchClock::time_point start() {
    log_from_ = fs::exists(log_) ? line_count(log_) : 0;
    const auto t0 = BenchClock::now();
    pid_ = spawn_service(fs::absolute(o_.service).string(), dir_, service_env(dir_, port_), log_, o_.service_cpus);
    return t0;
  }

  // Seconds from `t0` to the first search answered 200 (polled every
  // millisecond while the port is closed or the service is starting).
  double first_search(BenchClock::time_point t0, const std::string& request) {
    std::unique_ptr<Connection> c;
    for (;;) {
      if (!alive()) fatal("the service ended during its start");
      if (!c || !c->ok()) c = std::make_unique<Connection>(port_);
      if (c->ok()) {
        const Connection::Reply r = c->round_trip(request);
        if (r.status == 200) return seconds_since(t0);
        if (r.status == 0 || r.head.find("connection: close") != std::string::npos) c.reset();
        else if (r.status != 503) fatal("search answered " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
      } else {
        c.reset();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void wait_ready() {
    for (int i = 0; i < 6000; ++i) {
      Connection c(port_);
      if (c.ok() && c.exchange(get("/v1/ready")) == 200) return;
      if (!alive()) fatal("the service ended during its start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fatal("the service did not become ready");
  }

  // Until the stores' tier writes have drained.
  void wait_durable_writes() {
    for (;;) {
      Connection c(port_);
      const Connection::Reply r = c.round_trip(get("/v1/metrics"));
      const size_t at = r.body.find("\"pending_writes\":");
      if (r.status == 200 && at != std::string::npos && std::atoll(r.body.c_str() + at + 17) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // The signal, then the wait; seconds the process took to end.
  double stop(int signal = SIGTERM) {
    if (pid_ <= 0) return 0;
    const auto t0 = BenchClock::now();
    ::kill(pid_, signal);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    pid_ = -1;
    return seconds_since(t0);
  }

  bool alive() {
    int ws = 0;
    return pid_ > 0 && ::waitpid(pid_, &ws, WNOHANG) == 0;
  }

  [[noreturn]] void fatal(const std::string& what) {
    std::fprintf(stderr, "restart_bench: %s (log: %s)\n", what.c_str(), log_.c_str());
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    std::exit(1);
  }

  uint16_t port() const { return port_; }
  const fs::path& log() const { return log_; }
  size_t log_from() const { return log_from_; }
  fs::path data() const { return service_data_dir(dir_); }

 private:
  const Options& o_;
  fs::path dir_, log_;
  uint16_t port_;
  pid_t pid_ = -1;
  size_t log_from_ = 0;
};

// ---- the measures ----

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

struct Bench {
  Options o;
  Dataset d;
  fs::path dir;
  std::string bearer;
  BenchClock::time_point issued;
  size_t stored = 0;  // memories 0 .. stored - 1 were sent
  std::vector<std::string> ids;
  std::mutex ids_mutex;

  std::string store_batch(RunningService& s, Connection& c, size_t first, size_t count) {
    const std::string r = post("/v1/memory/bulk", bulk_body(d, d.owner(first), first, count), bearer);
    const Connection::Reply reply = c.round_trip(r);
    if (reply.status != 200) s.fatal("bulk store answered " + std::to_string(reply.status) + ": " + reply.body.substr(0, 200));
    return reply.body;
  }

  // Memories [from, to) in requests of one user's `batch` memories, over
  // the client's two connections.
  void store_range(RunningService& s, size_t from, size_t to, size_t batch) {
    std::atomic<size_t> next{from};
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; ++t) {
      senders.emplace_back([&] {
        Connection c(s.port());
        for (size_t first; (first = next.fetch_add(batch)) < to;) {
          const size_t end = std::min({to, first + batch, (first / d.per_user + 1) * d.per_user});
          std::vector<std::string> got = reply_ids(store_batch(s, c, first, end - first));
          std::lock_guard lock(ids_mutex);
          if (ids.size() < end) ids.resize(end);
          std::copy(got.begin(), got.end(), ids.begin() + static_cast<ptrdiff_t>(first));
          if (end - first < batch && end < to) next.fetch_sub(batch - (end - first));
        }
      });
    }
    for (auto& t : senders) t.join();
    stored = std::max(stored, to);
  }

  void issue_token(RunningService& s) {
    Connection c(s.port());
    const Connection::Reply r = c.round_trip(
        post_open("/auth/token", "{\"user_id\":\"\",\"capabilities\":[\"read\",\"write\",\"admin\"],\"max_rps\":0}"));
    const size_t at = r.body.find("\"token\":\"");
    if (r.status != 200 || at == std::string::npos) s.fatal("no token: " + r.body);
    // A JSON text: the bearer is the object its escapes hide.
    bearer.clear();
    for (size_t i = at + 9; i < r.body.size() && r.body[i] != '"'; ++i) {
      if (r.body[i] == '\\' && i + 1 < r.body.size()) ++i;
      bearer += r.body[i];
    }
    issued = BenchClock::now();
  }

  // Tokens last 15 minutes: a new one once this one is 10 minutes old.
  void fresh_token(RunningService& s) {
    if (seconds_since(issued) > 600) issue_token(s);
  }

  std::string search_request(size_t i) { return post("/v1/memory/search", search_body(d, i), bearer); }

  // Stores in batches of 100 until `checkpoints` more have been logged (or
  // `limit` stores); the stores made.
  size_t store_until_checkpoints(RunningService& s, size_t checkpoints, size_t limit, size_t log_from) {
    Connection c(s.port());
    const size_t first = stored;
    while (stored - first < limit && checkpoints_logged(s.log(), log_from).size() < checkpoints) {
      fresh_token(s);
      const size_t n = std::min<size_t>(100, d.per_user - stored % d.per_user);
      store_batch(s, c, stored, n);
      stored += n;
    }
    return stored - first;
  }

  void load(RunningService& s) {
    std::printf("load: %zu memories of %zu floats over %zu users (load average %s)\n", o.memories, o.dim, o.users,
                load_average().c_str());
    const auto t0 = BenchClock::now();
    store_range(s, 0, o.memories, 1000);
    const double sent = seconds_since(t0);
    s.wait_durable_writes();
    std::printf("  bulk stores %.1f s (%.0f memories/s), durable writes drained after %.1f s\n", sent,
                static_cast<double>(o.memories) / sent, seconds_since(t0));
  }

  void checkpoints_beside_searches(RunningService& s) {
    const size_t log_from = line_count(s.log());
    std::atomic<bool> done{false};
    std::vector<std::pair<WallClock::time_point, double>> searches;
    std::thread searcher([&] {
      Connection c(s.port());
      std::mt19937_64 rng(7);
      while (!done.load()) {
        const std::string r = search_request(rng() % stored);
        const auto wall = WallClock::now();
        const auto t0 = BenchClock::now();
        if (c.exchange(r) != 200) s.fatal("search failed beside checkpoints");
        searches.emplace_back(wall, seconds_since(t0) * 1e3);
      }
    });
    const size_t at = stored;
    const size_t made = store_until_checkpoints(s, 2, 60000, log_from);
    done.store(true);
    searcher.join();
    s.wait_durable_writes();
    const std::vector<Checkpoint> cps = checkpoints_logged(s.log(), log_from);
    std::vector<double> beside, apart, times;
    for (const Checkpoint& c : cps) times.push_back(c.ms);
    for (const auto& [wall, ms] : searches) {
      const auto end = wall + std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
      const bool overlaps = std::any_of(cps.begin(), cps.end(), [&](const Checkpoint& c) { return wall < c.end && c.start < end; });
      (overlaps ? beside : apart).push_back(ms);
    }
    std::printf("checkpoint: %zu stores in batches of 100 from %zu memories on, one client searching beside them\n",
                made, at);
    std::printf("  checkpoints logged: %zu; each one's own time (and the wait before it for earlier changes to "
                "reach the tiers):", cps.size());
    for (const Checkpoint& c : cps) std::printf(" %.0f ms (+%.0f ms)", c.ms, c.waited_ms);
    std::printf("\n  checkpoint time, longest: %.0f ms (goal at most 2000 ms: %s)\n",
                times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()),
                verdict(!times.empty() && *std::max_element(times.begin(), times.end()) <= 2000));
    std::printf("  search p99 beside checkpoints %.1f ms (n=%zu) vs beside stores only %.1f ms (n=%zu): %.2fx "
                "(goal at most 100 ms: %s)\n",
                percentile(beside, 0.99), beside.size(), percentile(apart, 0.99), apart.size(),
                percentile(apart, 0.99) > 0 ? percentile(beside, 0.99) / percentile(apart, 0.99) : 0.0,
                verdict(!beside.empty() && percentile(beside, 0.99) <= 100));
  }

  // Process start to the first answered search, with the start's own lines.
  double timed_start(RunningService& s, const char* what, bool print_lines) {
    const auto t0 = s.start();
    const double secs = s.first_search(t0, search_request(stored / 2));
    issue_token(s);  // for the next start's first search
    std::printf("  %s: first search answered %.2f s after the process started\n", what, secs);
    if (print_lines) print_startup_lines(s.log(), s.log_from());
    s.wait_durable_writes();
    return secs;
  }

  void restarts(RunningService& s) {
    std::printf("restart: %zu memories, load average %s\n", stored, load_average().c_str());
    issue_token(s);
    std::printf("  orderly stop (with its checkpoint) %.1f s\n", s.stop());
    std::vector<double> snapshot;
    for (size_t i = 0; i < o.restarts; ++i) {
      snapshot.push_back(timed_start(s, "snapshot start", i + 1 == o.restarts));
      s.stop();
    }
    // Every snapshot removed: the whole log is replayed.
    const fs::path data = s.data();
    for (const fs::path& p : {data / "episodic" / "episodic.snap.mark", data / "semantic" / "semantic_state.bin",
                              data / "episodic" / "graph" / "graph.snap.mark", data / "brain.maps.snap.mark"}) {
      std::error_code ec;
      fs::remove(p, ec);
    }
    const double whole = timed_start(s, "whole-log start", true);
    s.stop();
    std::printf("  snapshot start, median of %zu: %.2f s vs the whole log's replay %.2f s (%.2fx); goal at most "
                "3 s: %s\n",
                snapshot.size(), median(snapshot), whole, median(snapshot) / whole, verdict(median(snapshot) <= 3));
  }

  // Bytes the folder holds on disk (allocated blocks) and its largest files.
  void disk(RunningService& s) {
    (void)timed_start(s, "start", false);
    {
      Connection c(s.port());
      const int status = c.exchange(post("/v1/mas/forget/" + ids.at(1), "{\"reason\":\"restart bench\"}", bearer));
      if (status != 200) s.fatal("forget answered " + std::to_string(status));
    }
    // The periodic flush replaces the episodic vector file.
    const fs::path hnsw = s.data() / "episodic" / "episodic.hnsw";
    struct stat before {};
    ::stat(hnsw.c_str(), &before);
    const auto t0 = BenchClock::now();
    for (;;) {
      struct stat now {};
      if (::stat(hnsw.c_str(), &now) == 0 &&
          (now.st_ino != before.st_ino || now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
           now.st_mtim.tv_nsec != before.st_mtim.tv_nsec)) {
        break;
      }
      if (seconds_since(t0) > 400) s.fatal("no periodic flush of the episodic store within 400 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the flush's mark
    uint64_t total = 0;
    std::vector<std::pair<uint64_t, std::string>> files;
    for (auto it = fs::recursive_directory_iterator(s.data()); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      const uint64_t bytes = static_cast<uint64_t>(st.st_blocks) * 512;
      total += bytes;
      files.emplace_back(bytes, fs::relative(it->path(), s.data()).string());
    }
    std::sort(files.rbegin(), files.rend());
    double text_bytes = 0;
    for (size_t i = 0; i < 1000; ++i) text_bytes += static_cast<double>(d.text(i * (stored / 1000)).size());
    const double raw = static_cast<double>(o.dim * 4) + text_bytes / 1000;
    const double live = static_cast<double>(stored - 1);
    const double per_memory = static_cast<double>(total) / live;
    std::printf("disk: after a forget and a periodic flush (%.0f s after the start), %zu live memories\n",
                seconds_since(t0), stored - 1);
    for (size_t i = 0; i < std::min<size_t>(files.size(), 10); ++i) {
      std::printf("    %8.1f MB  %s\n", static_cast<double>(files[i].first) / 1e6, files[i].second.c_str());
    }
    std::printf("  data folder %.1f MB, %.0f bytes per memory vs %.0f raw (vector and text): %.2fx (goal at most "
                "5.4x: %s)\n",
                static_cast<double>(total) / 1e6, per_memory, raw, per_memory / raw, verdict(per_memory / raw <= 5.4));
  }

  // Stores past two checkpoints, then as many as lay between them less one
  // batch, then SIGKILL and a start.
  void killed(RunningService& s) {
    size_t log_from = line_count(s.log());
    store_until_checkpoints(s, 1, 100000, log_from);
    log_from = line_count(s.log());
    const size_t spacing = store_until_checkpoints(s, 1, 100000, log_from);
    s.wait_durable_writes();
    log_from = line_count(s.log());
    // Stores that arrive while a checkpoint runs count towards the next
    // one, so the spacing between two logged ends runs a little past the
    // trigger: a twentieth of it (at least two batches) is left out.
    const size_t margin = std::max<size_t>(200, spacing / 20);
    const size_t after = spacing > margin ? spacing - margin : 0;
    Connection c(s.port());
    for (size_t made = 0; made < after;) {
      const size_t n = std::min<size_t>({100, after - made, d.per_user - stored % d.per_user});
      store_batch(s, c, stored, n);
      stored += n;
      made += n;
    }
    const size_t since = checkpoints_logged(s.log(), log_from).empty() ? after : 0;
    std::printf("killed: %zu memories, %zu stores between the last two checkpoints, SIGKILL after %zu more%s\n",
                stored, spacing, after, since == 0 ? " (a checkpoint ran meanwhile)" : "");
    issue_token(s);
    s.stop(SIGKILL);
    const double secs = timed_start(s, "start after SIGKILL", true);
    std::printf("  first search after SIGKILL %.2f s (goal at most 10 s: %s)\n", secs, verdict(secs <= 10));
    s.stop();
  }
};

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  b.o = parse_options(argc, argv);
  b.d = Dataset{b.o.dim, b.o.users, (b.o.memories + b.o.users - 1) / b.o.users};
  if (!fs::exists(b.o.service)) {
    std::fprintf(stderr, "restart_bench: no executable at %s (--service=PATH)\n", b.o.service.c_str());
    return 2;
  }
  const unsigned cores = std::thread::hardware_concurrency();
  const int highest = std::max(*std::max_element(b.o.service_cpus.begin(), b.o.service_cpus.end()),
                               *std::max_element(b.o.client_cpus.begin(), b.o.client_cpus.end()));
  if (static_cast<unsigned>(highest) >= cores) {
    std::fprintf(stderr, "restart_bench: needs cores 0 to %d (this machine has %u)\n", highest, cores);
    return 2;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : b.o.client_cpus) CPU_SET(c, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
  std::optional<::bench::TempFolder> temp;
  if (b.o.folder.empty()) {
    temp.emplace("velmorinth-restart-bench");
    b.dir = temp->path();
  } else {
    b.dir = b.o.folder;
    fs::create_directories(b.dir);
  }
  std::printf("restart_bench: %s, service on cores", b.o.service.c_str());
  for (int c : b.o.service_cpus) std::printf(" %d", c);
  std::printf(", client on");
  for (int c : b.o.client_cpus) std::printf(" %d", c);
  std::printf(", folder %s\n", b.dir.c_str());
  std::fflush(stdout);

  RunningService s(b.o, b.dir);
  (void)s.start();
  s.wait_ready();
  b.issue_token(s);
  b.load(s);
  std::fflush(stdout);
  b.checkpoints_beside_searches(s);
  std::fflush(stdout);
  b.restarts(s);
  std::fflush(stdout);
  b.disk(s);
  std::fflush(stdout);
  b.killed(s);
  std::printf("load average at the end %s\n", load_average().c_str());
  return 0;
}
