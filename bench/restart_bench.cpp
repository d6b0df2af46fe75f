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
//   disk        one memory forgotten, then the periodic flush's checkpoint
//               awaited (its log line): the data folder's bytes per live
//               memory against the raw bytes of its vector and text (goal:
//               at most 5.4 times)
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
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service_run_support.hpp"

namespace {

using namespace velmorinth_bench;

struct Options {
  ServiceLaunch launch{"restart_bench", ""};
  size_t memories = 100000;
  size_t users = 100;
  size_t dim = 768;
  size_t restarts = 3;
  std::string folder;
};

Options parse_options(int argc, char** argv) {
  Options o;
  parse_flags(argc, argv, o.launch, [&](const std::string& a) {
    if (auto v = flag_value(a, "memories")) o.memories = std::stoul(*v);
    else if (auto v = flag_value(a, "users")) o.users = std::stoul(*v);
    else if (auto v = flag_value(a, "dim")) o.dim = std::stoul(*v);
    else if (auto v = flag_value(a, "restarts")) o.restarts = std::max<size_t>(1, std::stoul(*v));
    else if (auto v = flag_value(a, "folder")) o.folder = *v;
    else return false;
    return true;
  });
  return o;
}

struct Bench : ServiceClient {
  Options o;
  fs::path dir;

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
    const SearchesBesideCheckpoints r = searches_beside_checkpoints(
        *this, s, [](const std::vector<Checkpoint>& cps) { return cps.size() >= 2; }, 60000);
    std::vector<double> times;
    for (const Checkpoint& c : r.checkpoints) times.push_back(c.ms);
    std::printf("checkpoint: %zu stores in batches of 100 from %zu memories on, one client searching beside them\n",
                r.stores, r.from_memories);
    std::printf("  checkpoints logged: %zu; each one's own time (and the wait before it for earlier changes to "
                "reach the tiers):", r.checkpoints.size());
    for (const Checkpoint& c : r.checkpoints) std::printf(" %.0f ms (+%.0f ms)", c.ms, c.waited_ms);
    std::printf("\n  checkpoint time, longest: %.0f ms (goal at most 2000 ms: %s)\n",
                times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()),
                verdict(!times.empty() && *std::max_element(times.begin(), times.end()) <= 2000));
    const double beside = percentile(r.beside, 0.99), apart = percentile(r.apart, 0.99);
    std::printf("  search p99 beside checkpoints %.1f ms (n=%zu) vs beside stores only %.1f ms (n=%zu): %.2fx "
                "(goal at most 100 ms: %s)\n",
                beside, r.beside.size(), apart, r.apart.size(), apart > 0 ? beside / apart : 0.0,
                verdict(!r.beside.empty() && beside <= 100));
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
                              data / "episodic" / "graph" / "graph.snap.mark", data / "brain.maps.snap.mark",
                              data / "brain.words.snap.mark"}) {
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
    const size_t log_from = line_count(s.log());
    {
      Connection c(s.port());
      const int status = c.exchange(post("/v1/mas/forget/" + ids.at(1), "{\"reason\":\"restart bench\"}", bearer));
      if (status != 200) s.fatal("forget answered " + std::to_string(status));
    }
    // The periodic flush checkpoints the forget: its log line is written
    // once every tier's files are.
    const auto t0 = BenchClock::now();
    while (checkpoints_logged(s.log(), log_from).empty()) {
      if (seconds_since(t0) > 400) s.fatal("no periodic checkpoint of the forget within 400 s");
      if (!s.alive()) s.fatal("the service ended while its periodic checkpoint was awaited");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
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
    std::printf("disk: after a forget and a periodic checkpoint (%.0f s after the start), %zu live memories\n",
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
    for (size_t made = 0; made < after;) made += store_next(s, c, std::min<size_t>(100, after - made));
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
  b.d = dataset_of(b.o.memories, b.o.users, b.o.dim);
  if (!pin_client(b.o.launch)) return 2;
  std::optional<::bench::TempFolder> temp;
  if (b.o.folder.empty()) {
    temp.emplace("velmorinth-restart-bench");
    b.dir = temp->path();
  } else {
    b.dir = b.o.folder;
    fs::create_directories(b.dir);
  }
  std::printf("restart_bench: %s, folder %s\n", launch_text(b.o.launch).c_str(), b.dir.c_str());
  std::fflush(stdout);

  RunningService s(b.o.launch, b.dir);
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
