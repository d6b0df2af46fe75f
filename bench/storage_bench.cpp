// What the service's durable state costs as the store grows, measured on the
// real executable as `make run` starts it: the service on four cores (as
// `taskset -c 0-3` would pin it), this client on two others, memories of 768
// floats over 100 users loaded through POST /v1/memory/bulk in requests of
// 1,000. Bytes written are the service process's own, from /proc/<pid>/io:
// write_bytes less cancelled_write_bytes (a data folder on a memory file
// system shows none: TMPDIR must name a folder on a disk). KB, MB and GB are
// 10^3, 10^6 and 10^9 bytes; MiB 2^20.
//
// With --sizes=A,...,B (default 100,000 and 300,000; A the smallest, B the
// largest) one run measures, in this order:
//
//   forgets at 10,000   a store of 10,000 memories of its own, stopped in
//                       order and started again (so that no checkpoint
//                       runs), then 2,000 of its memories forgotten through
//                       POST /v1/mas/forget/<id> by 4 clients: the p99
//   at A                a load to A, stopped in order and started again,
//                       then: what an idle service writes in
//                       --idle-seconds; one store a second (POST /v1/memory)
//                       for --trickle-seconds: bytes a store; process start
//                       to the first answered search after an orderly stop
//                       (median of --runs starts), the deltas first taken
//                       to their largest share (see --delta-share)
//   load runs           --runs loads to B from an empty folder, each paused
//                       at every size of --sizes until the service has
//                       written nothing for 3 s, then --pause-searches
//                       searches by one client, each among one user's
//                       memories (the first 100 checked against an exact
//                       scan of the user's: recall@10). At each size: the load rate
//                       over the tenth before it against the rate over the
//                       first A memories (with one size, the first third);
//                       bytes written per memory stored; VmHWM over the load
//                       and the searches, VmRSS, RssAnon and RssFile after
//                       them; each tier's checkpoint time (median and
//                       longest) over the stretch of the load that led to
//                       the size, from the checkpoints' log lines; the maps
//                       pieces' time, the median of the last 5 against that
//                       of pieces 4 to 8 of the load; RocksDB's filter and
//                       index block misses a memory stored over the tenth
//                       (see kv_block_misses) and the bytes and calls the
//                       process read through read() meanwhile. In the last
//                       run, at each size but B: an orderly stop and process
//                       start to the first answered search, with the start's
//                       phases, the deltas as the load left them; the load
//                       then goes on in the started process (bytes written
//                       and VmHWM are summed and taken the largest of over
//                       the processes; the stop's checkpoint and the start's
//                       own writes and peak are left out of them)
//   at B (last run)     the orderly restart as at A; 2,000 forgets as at
//                       10,000; stores until one of the tiers' full files is
//                       being written whole by a checkpoint (a temporary
//                       beside it at half its size; the log's tail is then
//                       at its bound), SIGKILL, process start to the first
//                       answered search, with the tail's records, and right
//                       after it the last --crash-checks memories whose
//                       stores were answered searched for by their own
//                       vector; then searches by one client while stores go
//                       on in batches of 100 across checkpoints and full
//                       rewrites against searches beside stores only (p99)
//
// Each figure is printed as it is measured beside its goal and reference,
// and all of them again in one table at the end, a column for each size.
// References are figures measured before: the code the goals were set
// against and, where named, a peer vector database on the same data and
// cores. The bytes each file took are approximated by sampling the service's
// folder every second (data_folder_sampler.hpp).
//
// `make bench` (or `make bench-storage`) runs the full measurement at the
// default sizes: three loads of 300,000 memories, 15 minutes idle and 10
// minutes of single stores. To a million (a documented setting of `make
// bench-storage`, never run by `make bench` nor by CI):
//   make bench-storage STORAGE_SIZES=100000,300000,1000000 STORAGE_ARGS=--runs=1
// A quick run of every part at small sizes:
//   make bench-storage STORAGE_SIZES=5000,15000 STORAGE_ARGS="--runs=1 --idle-seconds=60 --trickle-seconds=60"
//
// usage: storage_bench [--service=PATH] [--sizes=100000,300000] [--runs=3]
//                      [--idle-seconds=900] [--trickle-seconds=600]
//                      [--forget-store=10000] [--forgets=2000]
//                      [--delta-share=1.0] [--pause-searches=1000]
//                      [--crash-checks=1000] [--users=100] [--dim=768]
//                      [--service-cpus=0-3] [--client-cpus=4-5]
// Before the orderly stop the restarts at A and at B begin with, stores go
// on in batches of 100 until the delta file beside the largest full file is
// one checkpoint's growth short of --delta-share of it (the service's policy
// writes the full file whole again at that share), so that a restart reads
// the deltas at about the largest share the policy allows; 0, or a data
// folder with no delta file, takes the restart as the load left it. Those
// stores may number up to twice the memories stored.
// Without --service the executable built beside this benchmark is used
// (build-bench/velmorinth_service/velmorinth). Every data folder is
// temporary and removed when its part is done.
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "data_folder_sampler.hpp"
#include "service_run_support.hpp"
#include "storage_load_figures.hpp"
#include "storage_report.hpp"

namespace {

using namespace velmorinth_bench;

struct Options {
  ServiceLaunch launch{"storage_bench", ""};
  std::vector<size_t> sizes = {100000, 300000};
  size_t runs = 3;
  double idle_seconds = 900;
  double trickle_seconds = 600;
  size_t forget_store = 10000;
  size_t forgets = 2000;
  double delta_share = 1.0;
  size_t pause_searches = 1000;
  size_t crash_checks = 1000;
  size_t users = 100;
  size_t dim = 768;

  size_t first_size() const { return sizes.front(); }
  size_t largest() const { return sizes.back(); }
};

std::vector<size_t> parse_sizes(const std::string& text) {
  std::vector<size_t> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) out.push_back(std::stoul(part));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty() || out.front() == 0) {
    std::fprintf(stderr, "--sizes needs sizes above 0\n");
    std::exit(2);
  }
  return out;
}

Options parse_options(int argc, char** argv) {
  Options o;
  parse_flags(argc, argv, o.launch, [&](const std::string& a) {
    if (auto v = flag_value(a, "sizes")) o.sizes = parse_sizes(*v);
    else if (auto v = flag_value(a, "runs")) o.runs = std::max<size_t>(1, std::stoul(*v));
    else if (auto v = flag_value(a, "idle-seconds")) o.idle_seconds = std::stod(*v);
    else if (auto v = flag_value(a, "trickle-seconds")) o.trickle_seconds = std::stod(*v);
    else if (auto v = flag_value(a, "forget-store")) o.forget_store = std::stoul(*v);
    else if (auto v = flag_value(a, "forgets")) o.forgets = std::max<size_t>(1, std::stoul(*v));
    else if (auto v = flag_value(a, "delta-share")) o.delta_share = std::stod(*v);
    else if (auto v = flag_value(a, "pause-searches")) o.pause_searches = std::max<size_t>(1, std::stoul(*v));
    else if (auto v = flag_value(a, "crash-checks")) o.crash_checks = std::stoul(*v);
    else if (auto v = flag_value(a, "users")) o.users = std::max<size_t>(1, std::stoul(*v));
    else if (auto v = flag_value(a, "dim")) o.dim = std::stoul(*v);
    else return false;
    return true;
  });
  if (o.forgets > o.forget_store) {
    std::fprintf(stderr, "--forgets must not exceed --forget-store\n");
    std::exit(2);
  }
  return o;
}

// The largest count of records the start-up line says it replays after a
// snapshot ("... N log records after it are replayed"); with a part filled
// from the whole log, every record the log holds.
size_t tail_records(const std::vector<std::string>& startup) {
  static const std::regex kAfter(R"(([0-9]+) log records after it are replayed)");
  static const std::regex kAll(R"(MAS start-up: ([0-9]+) log records in )");
  size_t tail = 0, all = 0;
  bool whole = false;
  for (const std::string& line : startup) {
    std::smatch m;
    if (std::regex_search(line, m, kAfter)) tail = std::max<size_t>(tail, std::stoul(m[1].str()));
    if (std::regex_search(line, m, kAll)) all = std::stoul(m[1].str());
    if (line.find("from the whole log") != std::string::npos) whole = true;
  }
  return whole ? all : tail;
}

// ---- the counters the engine may give ----

// RocksDB's filter and index block misses by key-value store, from the
// service's metrics text (`brain_kv_filter_block_misses{store="..."} N` and
// the same for the index blocks); nullopt when the reply has none.
std::optional<KvMissesByIndex> kv_block_misses(RunningService& s) {
  Connection c(s.port());
  // The text form: `get` asks for JSON, where /metrics answers with its summary.
  const Connection::Reply r =
      c.round_trip("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain\r\n\r\n");
  if (r.status != 200) return std::nullopt;
  static const std::regex kLine(R"re(brain_kv_(filter|index)_block_misses\{store="([^"]*)"\} ([0-9.eE+]+))re");
  KvMissesByIndex by;
  for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), kLine); it != std::sregex_iterator(); ++it) {
    const auto count = static_cast<uint64_t>(std::stod((*it)[3].str()));
    KvBlockMisses& m = by[(*it)[2].str()];
    ((*it)[1].str() == "filter" ? m.filter : m.index) = count;
  }
  if (by.empty()) return std::nullopt;
  return by;
}

// ---- the measures ----

// The tiers' full files, whose rewrite a SIGKILL is timed to interrupt.
const std::vector<std::string> kTierFullFiles = {"episodic/episodic.hnsw", "semantic/semantic_state.bin",
                                                 "brain.maps.snap"};

struct ForgetFigures {
  double p50 = 0, p99 = 0, max = 0, seconds = 0;
  size_t checkpoints_beside = 0;
};

// A process start to its first answered search after an orderly stop.
struct Restarts {
  double seconds = 0;  // the median
  std::string deltas;  // the delta files' shares at the stop
  std::string phases;  // the last start's, shortly
  double start_peak_mib = 0;
};

class Bench {
 public:
  explicit Bench(Options o) : o_(std::move(o)), table_(o_.sizes) { declare_rows(); }

  void run() {
    forgets_at_small_store();
    at_first_size();
    for (size_t r = 0; r < o_.runs; ++r) load_run(r);
    load_figures();
    table_.print();
  }

 private:
  size_t first_segment() const { return o_.sizes.size() > 1 ? o_.first_size() : o_.largest() / 3; }
  bool is_size(size_t n) const { return std::find(o_.sizes.begin(), o_.sizes.end(), n) != o_.sizes.end(); }

  // The table's rows in the order they are printed, each with the goals and
  // references its figures are measured against.
  static constexpr const char* kBytes = "bytes written a memory stored";
  static constexpr const char* kPeak = "VmHWM over the load and the searches after it, against VmRSS after them";
  static constexpr const char* kAnon = "RssAnon and RssFile after the searches";
  static constexpr const char* kSearch = "a user's search at the pause, one client: p50, p99, recall@10";
  static constexpr const char* kCheckpoints = "checkpoints over the stretch before, own time median and longest";
  static constexpr const char* kTierTimes = "each tier's checkpoint time over the stretch before, median / longest";
  static constexpr const char* kTierBytes = "checkpoint bytes by tier over the stretch before, median (count)";
  static constexpr const char* kMapsPieces = "maps pieces: median of the last 5 against pieces 4-8";
  static constexpr const char* kMisses = "RocksDB filter and index block misses a memory stored, over the tenth before";
  static constexpr const char* kReads = "bytes and calls of read() a memory stored, over the tenth before";
  // An orderly restart's rows: its time, its phases, its peak memory.
  struct RestartRows {
    const char* time;
    const char* phases;
    const char* peak;
  };
  static constexpr RestartRows kRestartAsLeft = {
      "orderly restart to the first answered search, the deltas as the load left them",
      "the restart's phases of a tenth of it or more, the deltas as the load left them",
      "VmHWM of the restart's start, the deltas as the load left them"};
  static constexpr RestartRows kRestartShare = {
      "orderly restart to the first answered search, the deltas near the largest share the policy allows",
      "the restart's phases of a tenth of it or more, the deltas near the largest share",
      "VmHWM of the restart's start, the deltas near the largest share"};
  static constexpr const char* kCrash = "first answered search after SIGKILL mid full rewrite; acknowledged memories found";
  static constexpr const char* kIdle = "bytes an idle service writes";
  static constexpr const char* kTrickle = "bytes a store at one store a second";
  static constexpr const char* kForget = "forget p99, 4 clients";
  static constexpr const char* kBeside = "search p99 beside checkpoints and full rewrites / beside stores only";

  void declare_rows() {
    table_.row(rate_row(), "at least 0.8x at 300,000, 0.6x at 1,000,000",
               "0.57x at 300,000 (964 against 1,695 a second), 0.29x at 600,000, 0.18x at 1,000,000; peer 0.87x at "
               "300,000, 0.61x at 540,000");
    table_.row(kBytes, "at most 40 KB at 300,000, 45 KB at 1,000,000 (the saved word index included)",
               "29.7 KB at 100,000, 38.4 KB at 300,000, 42.9 KB at 1,000,000; peer 35.5 KB and 47.3 KB");
    table_.row(kPeak, "at 300,000 at most 3,000 MiB and 1.3x; at 1,000,000 at most 1.3x",
               "3,875 MiB against 2,436 MiB at 300,000 (1.59x); 9.96 GB against 5.7 GB at 880,000 (1.75x); peer "
               "1,186 MiB at 300,000");
    table_.row(kAnon, "printed at each size", "n/a");
    table_.row(kSearch, "at 1,000,000: p50 under 20 ms, recall@10 at least 0.95",
               "0.99 at 4.6 ms at 300,000; 0.36 at 166 ms at 1,000,000 (after a restart)");
    table_.row(kCheckpoints, "none", "n/a");
    table_.row(kTierTimes, "none",
               "a maps piece ~300 ms at 30,000, 1,000-1,900 ms at 300,000; the episodic full rewrite 5.3 s at 300,000");
    table_.row(kTierBytes, "none", "n/a");
    table_.row(kMapsPieces, "at most 1.3x at 300,000", "~300 ms at 30,000, 1,000-1,900 ms at 300,000");
    table_.row(kMisses, "flat: at most 1.2x the figure at " + count_text(o_.first_size()),
               "28 % of the service's time in KvIndex::get at 650,000, nearly all reading filter blocks again");
    table_.row(kReads, "none", "3.75 TB read over a load to 1,000,000 (3.75 MB a memory)");
    for (const RestartRows& rows : {kRestartAsLeft, kRestartShare}) {
      table_.row(rows.time, "at most 0.5 s at 100,000, 1.2 s at 300,000, 4 s at 1,000,000",
                 "938 ms at 100,000, 2,675 ms at 300,000, 9,507 ms at 1,000,000; peer 0.51 s and 1.18 s");
      table_.row(rows.phases, "none",
                 "at 300,000: semantic state 1,151 ms for 692 MB, maps 1,059 ms, word index rebuilt 875 ms, episodic "
                 "608 ms, entry maps 195 ms");
      table_.row(rows.peak, "none", "9.6 GB at 1,000,000");
    }
    table_.row(kCrash, "at most 3 s at 300,000 and 1,000,000; every one found",
               "3.2-13.9 s at 11,000-110,000 (tails of 5,600-12,300 records)");
    table_.row(kIdle, "under 1 MB in 900 s at 100,000", "36.9 KB in 900 s at 100,000, all in the first minute");
    table_.row(kTrickle, "at most 40 KB at 100,000", "81.9 KB at 100,000");
    table_.row(kForget, "at most 1.2x the figure at " + count_text(o_.forget_store) + " plus 1 ms",
               "22.8 ms at 100,000 against 44.2 ms at 10,000");
    table_.row(kBeside, "at most 2x", "41.0 ms against 35.8 ms (1.15x) at 100,000");
  }

  // A service on a temporary folder, started and ready, with a token.
  struct Started {
    ::bench::TempFolder folder;
    RunningService service;
    ServiceClient client;
    Started(const Options& o, const char* name, size_t memories)
        : folder("velmorinth-storage-bench-" + std::string(name)), service(o.launch, folder.path()) {
      client.d = dataset_of(memories, o.users, o.dim);
      (void)service.start();
      service.wait_ready();
      client.issue_token(service);
    }
  };

  // Memories [client.stored, to) in bulk requests of 1,000, a fresh token
  // every 10,000 (a load may outlast a token).
  static void load_to(Started& st, size_t to) {
    for (size_t next = st.client.stored; next < to;) {
      const size_t end = std::min(to, next + 10000);
      st.client.fresh_token(st.service);
      st.client.store_range(st.service, next, end, 1000);
      next = end;
    }
  }

  // An orderly stop (its checkpoint), then `count` times process start to
  // the first answered search; the service runs after the last start. With
  // `to_largest_share`, stores first take the deltas to their largest share
  // (see --delta-share).
  Restarts orderly_restarts(Started& st, size_t count, bool to_largest_share) {
    RunningService& s = st.service;
    ServiceClient& c = st.client;
    if (to_largest_share && o_.delta_share > 0) stores_to_largest_share(st);
    std::printf("restart: %s memories, load average %s\n", count_text(c.stored).c_str(), load_average().c_str());
    c.issue_token(s);
    std::printf("  orderly stop (with its checkpoint) %.1f s\n", s.stop());
    Restarts out;
    out.deltas = print_delta_files(s.data());
    std::vector<double> starts;
    for (size_t i = 0; i < count; ++i) {
      starts.push_back(c.timed_start(s, "start after an orderly stop", i + 1 == count));
      if (i + 1 < count) s.stop();
    }
    out.seconds = median(starts);
    out.phases = start_phases_text(starts.back(), startup_lines(s.log(), s.log_from()));
    out.start_peak_mib = process_memory(s.pid()).value_or(ProcMemory{}).peak_mib;
    std::printf("  first answered search after an orderly stop: %s (median of %zu); VmHWM of the start %s\n",
                list_text(starts, " s", 2).c_str(), starts.size(), mib_text(out.start_peak_mib).c_str());
    return out;
  }

  void restart_figure(const RestartRows& rows, size_t size, const Restarts& r, size_t memories) {
    static const std::map<size_t, double> kGoals = {{100000, 0.5}, {300000, 1.2}, {1000000, 4}};
    const std::optional<double> goal = goal_at(kGoals, size);
    table_.add(rows.time, size, fixed(r.seconds, " s", 2) + " (" + count_text(memories) + " memories; deltas " + r.deltas + ")",
               goal ? std::optional(r.seconds <= *goal) : std::nullopt);
    table_.add(rows.phases, size, r.phases);
    table_.add(rows.peak, size, mib_text(r.start_peak_mib));
  }

  // The data folder's delta files ("<full file>.delta") by full file:
  // {full file's size, delta file's size}.
  static std::map<std::string, std::pair<uint64_t, uint64_t>> delta_files(const fs::path& data) {
    const FolderSample now = sample_folder(data, data, 0);
    std::map<std::string, std::pair<uint64_t, uint64_t>> out;
    for (const auto& [name, f] : now.files) {
      if (name.size() <= 6 || name.compare(name.size() - 6, 6, ".delta") != 0) continue;
      auto full = now.files.find(name.substr(0, name.size() - 6));
      if (full != now.files.end()) out[full->first] = {full->second.size, f.size};
    }
    return out;
  }

  // Stores in batches of 100, a checkpoint at a time, until the delta file
  // beside the largest full file that has had one would pass --delta-share
  // of it with one more checkpoint's growth (at most twice the memories
  // stored, so a policy that never rewrites ends it too). A full file
  // written whole may leave no delta file until the next checkpoint.
  void stores_to_largest_share(Started& st) {
    RunningService& s = st.service;
    ServiceClient& c = st.client;
    const size_t first = c.stored;
    std::set<std::string> chained;  // full files a delta file was seen beside
    bool seen = false;              // the tracked file's sizes after the last checkpoint
    uint64_t last_full = 0, last_delta = 0;
    std::string tracked;
    for (size_t checkpoints = 0;; ++checkpoints) {
      s.wait_durable_writes();
      const auto deltas = delta_files(s.data());
      for (const auto& [full, sizes] : deltas) chained.insert(full);
      if (chained.empty() && checkpoints >= 2) {
        std::printf("  no delta file beside a full file after %zu checkpoints: the restart is taken there\n", checkpoints);
        return;
      }
      std::string largest;
      uint64_t full = 0, delta = 0;
      for (const std::string& name : chained) {
        auto it = deltas.find(name);
        std::error_code ec;
        const uint64_t size = it != deltas.end() ? it->second.first : fs::file_size(s.data() / name, ec);
        if (!ec && (largest.empty() || size > full)) {
          largest = name, full = size, delta = it != deltas.end() ? it->second.second : 0;
        }
      }
      if (largest != tracked) tracked = largest, seen = false;
      // A delta file that shrank was started anew with its full file: its
      // growth over one checkpoint is known from the next one on.
      const bool grew = seen && delta >= last_delta && full == last_full;
      const double share = full > 0 ? static_cast<double>(delta) / static_cast<double>(full) : 0;
      const double next = grew ? static_cast<double>(2 * delta - last_delta) / static_cast<double>(full) : share;
      if (grew && next >= o_.delta_share) {
        std::printf("  %s stores after the load, a checkpoint at a time: %s.delta at %.0f %% of %s (%s), the next "
                    "checkpoint would take it to about %.0f %% (the policy rewrites the full file at %.0f %%)\n",
                    count_text(c.stored - first).c_str(), tracked.c_str(), 100 * share, tracked.c_str(),
                    bytes_text(static_cast<double>(full)).c_str(), 100 * next, 100 * o_.delta_share);
        return;
      }
      if (c.stored - first >= 2 * first) {
        std::printf("  %s stores after the load and %s.delta only at %.0f %% of it: the restart is taken there\n",
                    count_text(c.stored - first).c_str(), tracked.empty() ? "no" : tracked.c_str(), 100 * share);
        return;
      }
      seen = !tracked.empty(), last_full = full, last_delta = delta;
      c.fresh_token(s);
      c.store_until_checkpoints(s, 1, 100000, line_count(s.log()));
    }
  }

  // Each delta file ("<full file>.delta": what changed since its full file
  // was written) beside its full file, and its share of it.
  // The shares, shortly ("semantic_state.bin 88 %, brain.maps.snap 40 %").
  static std::string print_delta_files(const fs::path& data) {
    std::string text, shares;
    for (const auto& [full, sizes] : delta_files(data)) {
      const auto [full_size, delta_size] = sizes;
      const std::string share =
          full_size > 0 ? fixed(100 * static_cast<double>(delta_size) / static_cast<double>(full_size), " %", 0) : "n/a";
      text += (text.empty() ? "" : "; ") + full + ".delta " + bytes_text(static_cast<double>(delta_size)) + " beside " +
              bytes_text(static_cast<double>(full_size)) + " (" + share + ")";
      shares += (shares.empty() ? "" : ", ") + fs::path(full).filename().string() + " " + share;
    }
    std::printf("  delta files at the stop: %s\n", text.empty() ? "none" : text.c_str());
    return shares.empty() ? "no delta file" : shares;
  }


  // `o_.forgets` of the client's memories forgotten by 4 clients at once.
  ForgetFigures forgets(Started& st) {
    RunningService& s = st.service;
    ServiceClient& c = st.client;
    std::vector<size_t> order(std::min(c.stored, c.ids.size()));
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(11));
    order.resize(std::min(o_.forgets, order.size()));
    const size_t log_from = line_count(s.log());
    std::atomic<size_t> next{0};
    std::vector<std::vector<double>> ms(4);
    const auto wall0 = WallClock::now();
    const auto t0 = BenchClock::now();
    std::vector<std::thread> clients;
    for (size_t t = 0; t < ms.size(); ++t) {
      clients.emplace_back([&, t] {
        Connection conn(s.port());
        for (size_t k; (k = next.fetch_add(1)) < order.size();) {
          const std::string& id = c.ids.at(order[k]);
          const auto r0 = BenchClock::now();
          const Connection::Reply r = conn.round_trip(post("/v1/mas/forget/" + id, "{\"reason\":\"storage bench\"}", c.bearer));
          ms[t].push_back(seconds_since(r0) * 1e3);
          if (r.status != 200) s.fatal("forget of " + id + " answered " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
        }
      });
    }
    for (auto& t : clients) t.join();
    ForgetFigures out;
    out.seconds = seconds_since(t0);
    const auto wall1 = WallClock::now();
    std::vector<double> all;
    for (auto& v : ms) all.insert(all.end(), v.begin(), v.end());
    out.p50 = percentile(all, 0.5);
    out.p99 = percentile(all, 0.99);
    out.max = percentile(all, 1.0);
    s.wait_durable_writes();
    for (const Checkpoint& cp : checkpoints_logged(s.log(), log_from)) {
      if (cp.start < wall1 && wall0 < cp.end) ++out.checkpoints_beside;
    }
    std::printf("forgets: %zu of %s memories by 4 clients in %.1f s: p50 %.2f ms, p99 %.2f ms, longest %.2f ms%s\n",
                all.size(), count_text(c.stored).c_str(), out.seconds, out.p50, out.p99, out.max,
                out.checkpoints_beside ? " (a checkpoint ran beside them)" : ", no checkpoint beside them");
    return out;
  }

  void forgets_at_small_store() {
    std::printf("== forgets at %s\n", count_text(o_.forget_store).c_str());
    Started st(o_, "forgets", o_.forget_store);
    load_to(st, o_.forget_store);
    restarted(st);
    small_forgets_ = forgets(st);
    st.service.stop();
  }

  // Stopped in order and started again once the stores' tier writes have
  // drained: the stop's checkpoint covers everything logged, so no
  // checkpoint is due when the service is up again.
  static void restarted(Started& st) {
    st.service.wait_durable_writes();
    st.client.issue_token(st.service);
    st.service.stop();
    (void)st.client.timed_start(st.service, "start", false);
  }

  void at_first_size() {
    const size_t size = o_.first_size();
    std::printf("== at %s: idle, one store a second, restart\n", count_text(size).c_str());
    Started st(o_, "first-size", size);
    const auto t0 = BenchClock::now();
    load_to(st, size);
    st.service.wait_durable_writes();
    std::printf("load: %s memories in %.1f s (%.0f a second), durable writes drained\n", count_text(size).c_str(),
                seconds_since(t0), static_cast<double>(size) / seconds_since(t0));
    restarted(st);
    idle(st);
    trickle(st);
    const Restarts restart = orderly_restarts(st, o_.runs, true);
    restart_figure(kRestartShare, size, restart, st.client.stored);
    st.service.stop();
  }


  void idle(Started& st) {
    RunningService& s = st.service;
    // The start's own writes (its tiers checked, its first search) settle first.
    const double settled = s.wait_quiet(3, 60);
    std::printf("idle: %.0f s with no request (after %.1f s for the start's own writes to settle), load average %s\n",
                o_.idle_seconds, settled, load_average().c_str());
    FolderSampler sampler(s);
    std::this_thread::sleep_for(std::chrono::duration<double>(o_.idle_seconds));
    const std::vector<FolderSample>& samples = sampler.stop();
    const double bytes = static_cast<double>(samples.back().written - samples.front().written);
    // Bytes written in each minute, to show when the writes come.
    std::string minutes;
    for (size_t i = 60, last = 0; last + 1 < samples.size(); i += 60) {
      const size_t j = std::min(i, samples.size() - 1);
      minutes += (minutes.empty() ? "" : " ") + bytes_text(static_cast<double>(samples[j].written - samples[last].written));
      last = j;
    }
    std::printf("  bytes written by minute: %s\n  bytes by file (size, inode and modification time sampled every "
                "second):\n", minutes.c_str());
    print_file_writes(samples);
    const bool goal_case = st.client.stored == 100000 && o_.idle_seconds >= 900;
    table_.add(kIdle, o_.first_size(), bytes_text(bytes) + " in " + fixed(o_.idle_seconds, " s", 0),
               goal_case ? std::optional(bytes < 1e6) : std::nullopt);
  }

  void trickle(Started& st) {
    RunningService& s = st.service;
    ServiceClient& c = st.client;
    c.issue_token(s);
    s.wait_durable_writes();
    std::printf("trickle: one store a second (POST /v1/memory) for %.0f s from %s memories on, load average %s\n",
                o_.trickle_seconds, count_text(c.stored).c_str(), load_average().c_str());
    FolderSampler sampler(s);
    Connection conn(s.port());
    const auto t0 = BenchClock::now();
    size_t stores = 0;
    std::vector<double> ms;
    for (; static_cast<double>(stores) < o_.trickle_seconds; ++stores) {
      std::this_thread::sleep_until(t0 + std::chrono::seconds(stores));
      c.fresh_token(s);
      const size_t i = c.stored++;
      std::string body = memory_json(c.d, i);
      body.insert(body.size() - 1, ",\"user_id\":" + json_text(c.d.user(c.d.owner(i))));
      const auto r0 = BenchClock::now();
      const Connection::Reply r = conn.round_trip(post("/v1/memory", body, c.bearer));
      ms.push_back(seconds_since(r0) * 1e3);
      if (r.status != 200 && r.status != 201) s.fatal("store answered " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
    }
    s.wait_durable_writes();
    const std::vector<FolderSample>& samples = sampler.stop();
    const double bytes = static_cast<double>(samples.back().written - samples.front().written);
    std::printf("  %zu stores in %.0f s (p99 %.1f ms); bytes by file (size, inode and modification time sampled every "
                "second):\n", stores, seconds_since(t0), percentile(ms, 0.99));
    print_file_writes(samples);
    const double per_store = bytes / static_cast<double>(std::max<size_t>(1, stores));
    const bool goal_case = c.stored - stores == 100000 && o_.trickle_seconds >= 600;
    table_.add(kTrickle, o_.first_size(),
               bytes_text(per_store) + " (" + bytes_text(bytes) + " in " + fixed(o_.trickle_seconds, " s", 0) + ")",
               goal_case ? std::optional(per_store <= 40e3) : std::nullopt);
  }

  // Each checkpoint of a load: its time, its bytes by tier from its line,
  // and the data folder's files that changed between the samples around it.
  void print_checkpoints(const std::vector<Checkpoint>& cps, const FolderSampler& sampler,
                         const std::vector<FolderSample>& samples, WallClock::time_point t0) {
    std::printf("  checkpoints: %zu; bytes by tier from each one's line (n/a: the line gives none), and the data "
                "folder's files that changed from the sample before it to the one after it:\n", cps.size());
    for (size_t k = 0; k < cps.size(); ++k) {
      const Checkpoint& cp = cps[k];
      std::string tiers;
      for (const TierBytes& t : cp.tiers) {
        tiers += (tiers.empty() ? "" : ", ") + t.tier + " " + bytes_text(static_cast<double>(t.bytes)) +
                 (t.full ? " (full)" : "");
      }
      std::printf("    #%zu ended %.1f s into the stretch: %.0f ms (+%.0f ms waiting); tiers: %s\n", k + 1,
                  std::chrono::duration<double>(cp.end - t0).count(), cp.ms, cp.waited_ms,
                  tiers.empty() ? "n/a" : tiers.c_str());
      const size_t from = sampler.at_or_before(cp.start), to = sampler.at_or_after(cp.end);
      std::vector<std::pair<std::string, FileWrites>> changed;
      for (const auto& [name, w] : file_writes(samples, from, to)) {
        if (w.bytes() > 0 || w.in_place > 0) changed.emplace_back(name, w);
      }
      std::sort(changed.begin(), changed.end(), [](const auto& a, const auto& b) { return a.second.bytes() > b.second.bytes(); });
      std::string files;
      for (size_t i = 0; i < std::min<size_t>(changed.size(), 6); ++i) {
        const FileWrites& w = changed[i].second;
        files += (files.empty() ? "" : "; ") + changed[i].first + " " +
                 bytes_text(static_cast<double>(w.before ? w.before->size : 0)) + " -> " +
                 bytes_text(static_cast<double>(w.after ? w.after->size : 0)) +
                 (w.wholes ? " (written whole)" : w.grown ? "" : " (in place)");
      }
      std::printf("       files over %.1f s: %s\n", std::chrono::duration<double>(samples[to].at - samples[from].at).count(),
                  files.empty() ? "none changed" : files.c_str());
    }
  }

  // Searches checked against an exact scan of their user's memories.
  static constexpr size_t kRecallChecked = 100;

  struct SearchFigures {
    double p50 = 0, p99 = 0;  // ms
    double recall = 0;        // recall@10 of the first kRecallChecked
  };

  // `count` searches by one client for memories stored so far, each by a
  // memory's own vector among its user's memories (filters.person).
  static SearchFigures search_step(Started& st, size_t count) {
    ServiceClient& c = st.client;
    c.fresh_token(st.service);
    Connection conn(st.service.port());
    std::mt19937_64 rng(17 + c.stored);
    std::vector<double> ms;
    size_t found = 0, wanted = 0;
    for (size_t i = 0; i < count; ++i) {
      const size_t query = rng() % c.stored;
      const std::string request = c.search_request(query);
      const auto t0 = BenchClock::now();
      const Connection::Reply reply = conn.round_trip(request);
      ms.push_back(seconds_since(t0) * 1e3);
      if (reply.status != 200) st.service.fatal("search answered " + std::to_string(reply.status));
      if (i >= kRecallChecked) continue;
      const std::vector<std::string> got = reply_memory_ids(reply.body);
      const std::set<std::string> answered(got.begin(), got.end());
      std::lock_guard lock(c.ids_mutex);
      for (size_t j : exact_user_nearest(c.d, query, c.stored, 10)) {
        ++wanted;
        found += j < c.ids.size() && answered.contains(c.ids[j]) ? 1 : 0;
      }
    }
    return {percentile(ms, 0.5), percentile(ms, 0.99),
            static_cast<double>(found) / static_cast<double>(std::max<size_t>(1, wanted))};
  }

  // The process's counters where the load reached a point of it.
  struct Mark {
    double load_seconds = 0;  // the load's own time so far, pauses left out
    std::optional<ProcIo> io;
    std::optional<KvMissesByIndex> misses;
    size_t process = 0;  // the restarts before it
  };

  // The tenth of the load before `size`.
  static Tenth tenth_before(size_t size, const std::map<size_t, Mark>& marks) {
    Tenth t;
    t.from = size - size / 10, t.to = size;
    const Mark& a = marks.at(t.from);
    const Mark& b = marks.at(t.to);
    t.rate = static_cast<double>(t.to - t.from) / std::max(1e-9, b.load_seconds - a.load_seconds);
    if (a.process == b.process && a.io && b.io) {
      t.io = ProcIo{b.io->written - std::min(b.io->written, a.io->written),
                    b.io->read_chars - std::min(b.io->read_chars, a.io->read_chars),
                    b.io->read_calls - std::min(b.io->read_calls, a.io->read_calls)};
    }
    if (a.process == b.process && a.misses && b.misses) t.misses = misses_between(*a.misses, *b.misses);
    return t;
  }

  // A load from an empty folder to the largest size, paused at each size
  // (see the top of this file). The service's bytes written and VmHWM are
  // carried over the orderly restarts of the last run.
  void load_run(size_t r) {
    const bool last = r + 1 == o_.runs;
    std::printf("== load run %zu of %zu: to %s memories, load average %s\n", r + 1, o_.runs,
                count_text(o_.largest()).c_str(), load_average().c_str());
    Started st(o_, "load", o_.largest());
    RunningService& s = st.service;
    ServiceClient& c = st.client;
    std::optional<FolderSampler> sampler(std::in_place, s);
    auto stretch_from = WallClock::now();
    std::set<size_t> points(o_.sizes.begin(), o_.sizes.end());
    points.insert(first_segment());
    for (size_t size : o_.sizes) points.insert(size - size / 10);
    LoadRun run;
    std::map<size_t, Mark> marks;
    marks[0] = {0, process_io(s.pid()), kv_block_misses(s), 0};
    double load_seconds = 0;
    size_t restarts = 0;
    uint64_t earlier_bytes = 0, base_written = 0;  // of the processes before this one, and this one's start
    double earlier_peak = 0;
    for (size_t point : points) {
      const auto t0 = BenchClock::now();
      load_to(st, point);
      load_seconds += seconds_since(t0);
      marks[point] = {load_seconds, process_io(s.pid()), kv_block_misses(s), restarts};
      if (point == first_segment()) run.first_rate = static_cast<double>(point) / load_seconds;
      if (!is_size(point)) continue;

      AtSize& a = run.at[point];
      a.tenth = tenth_before(point, marks);
      s.wait_durable_writes();
      const double quiet = s.wait_quiet();
      const auto settled = WallClock::now();
      const uint64_t written = earlier_bytes + s.written() - base_written;
      a.bytes_per_memory = static_cast<double>(written) / static_cast<double>(point);
      const SearchFigures searched = search_step(st, o_.pause_searches);
      a.search_p50 = searched.p50, a.search_p99 = searched.p99, a.search_recall = searched.recall;
      a.memory = process_memory(s.pid()).value_or(ProcMemory{});
      a.memory.peak_mib = std::max(earlier_peak, a.memory.peak_mib);
      for (const Checkpoint& cp : checkpoints_logged(s.log(), 0)) {
        if (stretch_from <= cp.end && cp.end <= settled) a.checkpoints.push_back(cp);
      }
      print_pause(point, a, run, written, quiet);
      const std::vector<FolderSample>& samples = sampler->stop();
      if (last) {
        print_checkpoints(a.checkpoints, *sampler, samples, stretch_from);
        std::printf("  bytes by file over the stretch:\n");
        print_file_writes(samples);
      }
      if (last && point != o_.largest()) {
        earlier_bytes += s.written() - base_written;
        earlier_peak = a.memory.peak_mib;
        const Restarts restart = orderly_restarts(st, 1, false);
        restart_figure(kRestartAsLeft, point, restart, c.stored);
        ++restarts;
        // The start's own peak and writes are left out of the load's.
        if (!reset_peak_memory(s.pid())) std::printf("  (the start's VmHWM could not be reset: it counts in the load's)\n");
        (void)s.wait_quiet();
        base_written = s.written();
      }
      if (point != o_.largest()) {
        stretch_from = WallClock::now();
        sampler.emplace(s);
      }
    }
    sampler.reset();
    runs_.push_back(run);
    if (last) at_largest(st);
    s.stop();
  }

  void print_pause(size_t size, const AtSize& a, const LoadRun& run, uint64_t written, double quiet) {
    std::printf("  at %s: the tenth before (%s to %s) %s a second, %.2fx the first %s's %s; %s written since the "
                "load began, %s a memory (settled after %.1f s)\n",
                count_text(size).c_str(), count_text(a.tenth.from).c_str(), count_text(a.tenth.to).c_str(),
                rate_text(a.tenth.rate).c_str(), a.tenth.rate / run.first_rate, count_text(first_segment()).c_str(),
                rate_text(run.first_rate).c_str(),
                bytes_text(static_cast<double>(written)).c_str(), bytes_text(a.bytes_per_memory).c_str(), quiet);
    std::printf("    %zu searches among a user's memories: p50 %.1f ms, p99 %.1f ms, recall@10 %.3f of the first %zu "
                "against an exact scan of the user's; then VmHWM %s (over the load), VmRSS %s (%.2fx), RssAnon "
                "%s, RssFile %s\n",
                o_.pause_searches, a.search_p50, a.search_p99, a.search_recall, kRecallChecked,
                mib_text(a.memory.peak_mib).c_str(),
                mib_text(a.memory.rss_mib).c_str(), a.memory.peak_mib / std::max(1.0, a.memory.rss_mib),
                mib_text(a.memory.anon_mib).c_str(), mib_text(a.memory.file_mib).c_str());
    std::printf("    over the tenth: %s\n", tenth_counters_text(a.tenth).c_str());
    std::printf("    checkpoints over the stretch: %s; by tier: %s\n", checkpoint_times_text(a.checkpoints).c_str(),
                tier_times_text(a.checkpoints).c_str());
    const std::vector<double> pieces = maps_piece_ms(run, size);
    std::printf("    maps pieces of the load so far (ms): %s\n", pieces.empty() ? "none" : list_text(pieces, "", 0).c_str());
  }

  void at_largest(Started& st) {
    const size_t size = st.client.stored;
    const Restarts restart = orderly_restarts(st, o_.runs, true);
    restart_figure(kRestartShare, size, restart, st.client.stored);
    st.service.wait_durable_writes();
    const ForgetFigures large = forgets(st);
    const double bound = 1.2 * small_forgets_.p99 + 1;
    auto beside = [](const ForgetFigures& f) { return f.checkpoints_beside ? " (a checkpoint ran beside)" : ""; };
    table_.add(kForget, size,
               fixed(large.p99, " ms", 2) + beside(large) + " against " + fixed(small_forgets_.p99, " ms", 2) + " at " +
                   count_text(o_.forget_store) + beside(small_forgets_) + " (bound " + fixed(bound, " ms", 2) + ")",
               large.checkpoints_beside + small_forgets_.checkpoints_beside == 0 ? std::optional(large.p99 <= bound)
                                                                                : std::nullopt);
    // The restart left the largest delta one checkpoint short of its full
    // file's rewrite: the kill finds that rewrite under way, and the start
    // after it leaves the rewrite due again for the searches beside it.
    killed(st, size);
    searches_beside(st, size);
  }

  void searches_beside(Started& st, size_t size) {
    // Two checkpoints, and one that wrote a full file when the lines say so.
    auto enough = [](const std::vector<Checkpoint>& cps) {
      const bool marked = std::any_of(cps.begin(), cps.end(), [](const Checkpoint& c) { return !c.tiers.empty(); });
      const bool full = std::any_of(cps.begin(), cps.end(), [](const Checkpoint& c) { return c.any_full(); });
      return cps.size() >= 2 && (!marked || full);
    };
    const SearchesBesideCheckpoints r = searches_beside_checkpoints(st.client, st.service, enough, 60000);
    std::printf("searches beside checkpoints: %zu stores in batches of 100 from %s memories on, one client searching "
                "back to back; checkpoints logged: %zu (own time:", r.stores, count_text(r.from_memories).c_str(),
                r.checkpoints.size());
    for (const Checkpoint& c : r.checkpoints) std::printf(" %.0f ms%s", c.ms, c.any_full() ? " full" : "");
    const double beside = percentile(r.beside, 0.99), full = percentile(r.beside_full, 0.99),
                 apart = percentile(r.apart, 0.99);
    std::printf(")\n  search p99 beside checkpoints %.1f ms (n=%zu), beside full rewrites %s (n=%zu), beside stores "
                "only %.1f ms (n=%zu)\n",
                beside, r.beside.size(), r.beside_full.empty() ? "n/a" : fixed(full, " ms").c_str(),
                r.beside_full.size(), apart, r.apart.size());
    const double worst = std::max(beside, full);
    const double ratio = apart > 0 ? worst / apart : 0;
    table_.add(kBeside, size,
               fixed(worst, " ms") + " / " + fixed(apart, " ms") + " = " + fixed(ratio, "x", 2) + " (from " +
                   count_text(r.from_memories) + " memories)",
               r.beside.empty() || apart <= 0 ? std::nullopt : std::optional(ratio <= 2));
  }

  // Stores in batches of 100 until one of the tiers' full files is being
  // written whole (a temporary beside it, "<file>.<...>tmp<...>", at half
  // its size or more), then SIGKILL and process start to the first answered
  // search. A full file is written whole inside a checkpoint, and a
  // checkpoint runs once the log's tail has reached its bound, so the tail
  // the start replays is at least that bound (its records are printed).
  // Right after the first answer, the last memories whose stores were
  // answered are searched for by their own vector and user: each must be
  // found, whether or not the start has put it in the graph yet.
  void killed(Started& st, size_t size) {
    RunningService& s = st.service;
    ServiceClient& c = st.client;
    const size_t log_from = line_count(s.log());
    const size_t limit = std::max<size_t>(20000, c.stored);
    std::atomic<bool> fired{false}, done{false};
    std::string rewrite;
    const pid_t pid = s.pid();
    const fs::path data = s.data();
    std::thread watcher([&] {
      while (!done.load()) {
        const FolderSample now = sample_folder(data, data, 0);
        for (const auto& [name, tmp] : now.temporaries) {
          const std::string full = *temporary_target(name);
          auto target = now.files.find(full);
          if (std::find(kTierFullFiles.begin(), kTierFullFiles.end(), full) == kTierFullFiles.end() ||
              target == now.files.end() || 2 * tmp.size < target->second.size) {
            continue;
          }
          ::kill(pid, SIGKILL);
          rewrite = target->first + " (its temporary at " + bytes_text(static_cast<double>(tmp.size)) + " of " +
                    bytes_text(static_cast<double>(target->second.size)) + ")";
          fired.store(true);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    size_t made = 0;
    std::vector<size_t> acknowledged;  // memories whose stores were answered, in order
    {
      Connection conn(s.port());
      while (!fired.load() && made < limit) {
        c.fresh_token(s);
        const size_t n = std::min<size_t>(100, c.d.per_user - c.stored % c.d.per_user);
        const Connection::Reply r = conn.round_trip(post("/v1/memory/bulk", bulk_body(c.d, c.d.owner(c.stored), c.stored, n), c.bearer));
        if (r.status != 200) {
          if (fired.load()) break;
          s.fatal("bulk store answered " + std::to_string(r.status));
        }
        const std::vector<std::string> got = reply_ids(r.body);
        c.ids.resize(c.stored);
        c.ids.insert(c.ids.end(), got.begin(), got.end());
        for (size_t i = 0; i < n; ++i) acknowledged.push_back(c.stored + i);
        c.stored += n;
        made += n;
      }
    }
    done.store(true);
    watcher.join();
    const size_t checkpoints = checkpoints_logged(s.log(), log_from).size();
    if (fired.load()) {
      std::printf("killed: SIGKILL while %s was being written whole, after %zu stores and %zu checkpoints logged, %s "
                  "memories sent\n",
                  rewrite.c_str(), made, checkpoints, count_text(c.stored).c_str());
    } else {
      std::printf("killed: no full file was seen being written whole within %zu stores (%zu checkpoints logged): "
                  "SIGKILL\n",
                  made, checkpoints);
    }
    s.stop(SIGKILL);
    // A store sent but not answered before the kill may or may not have
    // been logged: only the answered ones are looked for.
    const size_t checks = std::min(o_.crash_checks, acknowledged.size());
    size_t found = 0;
    double check_seconds = 0;
    const double secs = c.timed_start(s, "start after SIGKILL", true, [&] {
      const auto t0 = BenchClock::now();
      Connection conn(s.port());
      for (size_t k = acknowledged.size() - checks; k < acknowledged.size(); ++k) {
        const size_t i = acknowledged[k];
        const Connection::Reply r = conn.round_trip(c.search_request(i));
        found += r.status == 200 && i < c.ids.size() && !c.ids[i].empty() && r.body.find(c.ids[i]) != std::string::npos;
      }
      check_seconds = seconds_since(t0);
    });
    std::printf("  right after the first answer: %zu of the last %zu memories whose stores were answered found by their "
                "own vector (%.1f s of searches)\n",
                found, checks, check_seconds);
    const size_t tail = tail_records(startup_lines(s.log(), s.log_from()));
    const std::optional<double> goal = goal_at({{300000, 3}, {1000000, 3}}, size);
    table_.add(kCrash, size,
               fixed(secs, " s", 2) + ", tail " + count_text(tail) + " records, " + count_text(c.stored) + " memories" +
                   (fired.load() ? "" : " (no rewrite seen)") + "; found " + count_text(found) + " of the last " +
                   count_text(checks),
               goal ? std::optional(secs <= *goal && found == checks)
                    : checks > 0 ? std::optional(found == checks) : std::nullopt);
  }

  // Per size, the median over the runs of the load's rate and bytes; the
  // rest from the last run.
  void load_figures() {
    static const std::map<size_t, double> kRateGoals = {{300000, 0.8}, {1000000, 0.6}};
    static const std::map<size_t, double> kBytesGoals = {{300000, 40e3}, {1000000, 45e3}};
    const LoadRun& last = runs_.back();
    const AtSize& first = last.at.at(o_.first_size());
    for (size_t size : o_.sizes) {
      std::vector<double> ratios, bytes;
      std::string rates;
      for (const LoadRun& r : runs_) {
        const AtSize& a = r.at.at(size);
        ratios.push_back(a.tenth.rate / r.first_rate);
        bytes.push_back(a.bytes_per_memory);
        rates += (rates.empty() ? "" : ", ") + rate_text(a.tenth.rate) + " against " + rate_text(r.first_rate);
      }
      const double ratio = median(ratios), per_memory = median(bytes);
      const std::string of_runs = runs_.size() > 1 ? "median of " + std::to_string(runs_.size()) + "; " : "";
      const std::optional<double> rate_goal = goal_at(kRateGoals, size), bytes_goal = goal_at(kBytesGoals, size);
      table_.add(rate_row(), size, fixed(ratio, "x", 2) + " (" + of_runs + rates + " a second)",
                 rate_goal ? std::optional(ratio >= *rate_goal) : std::nullopt);
      table_.add(kBytes, size, bytes_text(per_memory) + (runs_.size() > 1 ? " (median of " + list_text(bytes, "", 0) + " B)" : ""),
                 bytes_goal ? std::optional(per_memory <= *bytes_goal) : std::nullopt);

      const AtSize& a = last.at.at(size);
      const ProcMemory& m = a.memory;
      const double peak_ratio = m.peak_mib / std::max(1.0, m.rss_mib);
      std::optional<bool> peak_met;
      if (size == 300000) peak_met = m.peak_mib <= 3000 && peak_ratio <= 1.3;
      if (size == 1000000) peak_met = peak_ratio <= 1.3;
      table_.add(kPeak, size, mib_text(m.peak_mib) + " / " + mib_text(m.rss_mib) + " = " + fixed(peak_ratio, "x", 2), peak_met);
      table_.add(kAnon, size, mib_text(m.anon_mib) + ", " + mib_text(m.file_mib));
      std::optional<bool> search_met;
      if (size == 1000000) search_met = a.search_p50 < 20 && a.search_recall >= 0.95;
      table_.add(kSearch, size,
                 fixed(a.search_p50, " ms") + ", " + fixed(a.search_p99, " ms") + ", " + fixed(a.search_recall, "", 3),
                 search_met);
      table_.add(kCheckpoints, size, checkpoint_times_text(a.checkpoints));
      table_.add(kTierTimes, size, tier_times_text(a.checkpoints));
      table_.add(kTierBytes, size, tier_bytes_text(a.checkpoints));
      const std::optional<MapsPieces> pieces = maps_pieces(maps_piece_ms(last, size));
      table_.add(kMapsPieces, size,
                 pieces ? fixed(pieces->last, " ms", 0) + " against " + fixed(pieces->early, " ms", 0) + " = " +
                              fixed(pieces->ratio(), "x", 2) + " (" + std::to_string(pieces->count) + " pieces)"
                        : "n/a (" + std::to_string(maps_piece_ms(last, size).size()) + " pieces)",
                 pieces && size == 300000 ? std::optional(pieces->ratio() <= 1.3) : std::nullopt);
      std::optional<bool> flat;
      if (a.tenth.misses && first.tenth.misses && size != o_.first_size()) {
        const double now = total_misses(a.tenth), then = total_misses(first.tenth);
        flat = now <= 1.2 * then;
      }
      table_.add(kMisses, size, misses_text(a.tenth), flat);
      table_.add(kReads, size,
                 !a.tenth.io ? "n/a (a restart fell inside)"
                             : bytes_text(static_cast<double>(a.tenth.io->read_chars) / static_cast<double>(a.tenth.to - a.tenth.from)) +
                                   ", " + fixed(static_cast<double>(a.tenth.io->read_calls) / static_cast<double>(a.tenth.to - a.tenth.from), " calls", 1));
    }
  }

  std::string rate_row() const { return "load rate over the tenth before, against the first " + count_text(first_segment()); }

  Options o_;
  SizeTable table_;
  ForgetFigures small_forgets_;
  std::vector<LoadRun> runs_;
};

}  // namespace

int main(int argc, char** argv) {
  // Line by line even into a file or a pipe: a run lasts long, and its
  // progress is the output.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o = parse_options(argc, argv);
  if (!pin_client(o.launch)) return 2;
  std::string sizes;
  for (size_t s : o.sizes) sizes += (sizes.empty() ? "" : ", ") + count_text(s);
  std::printf("storage_bench: %s; sizes %s, runs %zu, idle %.0f s, trickle %.0f s, forgets %zu at %s; load average "
              "%s\n",
              launch_text(o.launch).c_str(), sizes.c_str(), o.runs, o.idle_seconds, o.trickle_seconds, o.forgets,
              count_text(o.forget_store).c_str(), load_average().c_str());
  struct statfs where {};
  const fs::path temp = fs::temp_directory_path();
  if (::statfs(temp.c_str(), &where) == 0 && where.f_type == TMPFS_MAGIC) {
    std::printf("note: %s is a memory file system, where /proc/<pid>/io counts no bytes written: set TMPDIR to a "
                "folder on a disk for the bytes' figures\n",
                temp.c_str());
  }
  std::fflush(stdout);
  Bench(std::move(o)).run();
  std::printf("load average at the end %s\n", load_average().c_str());
  return 0;
}
