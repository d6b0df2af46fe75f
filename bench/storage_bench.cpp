// What the service's durable state costs, measured on the real executable as
// `make run` starts it: the service on four cores (as `taskset -c 0-3` would
// pin it), this client on two others, memories of 768 floats over 100 users
// loaded through POST /v1/memory/bulk in requests of 1,000. Bytes written are
// the service process's own, from /proc/<pid>/io: write_bytes less
// cancelled_write_bytes. KB, MB and GB are 10^3, 10^6 and 10^9 bytes.
//
// With --sizes=A,B (default 100,000 and 300,000; A the smallest, B the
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
//                       written nothing for 3 s: bytes written per memory
//                       stored at each size and their ratio; the load rate
//                       over the last tenth of B against the rate over the
//                       first A memories (with one size, the first third);
//                       each checkpoint of the last run by tier (from its log
//                       line) and the data folder's files before and after it
//   at B (last run)     the orderly restart as at A; 2,000 forgets as at
//                       10,000; stores until one of the tiers' full files is
//                       being written whole by a checkpoint (a temporary
//                       beside it at half its size; the log's tail is then
//                       at its bound), SIGKILL, and process start to the
//                       first answered search, with the tail's records; then
//                       searches by one client while stores go on in batches
//                       of 100 across checkpoints and full rewrites against
//                       searches beside stores only (p99)
//
// Each figure is printed as `name: value (goal ..., reference ...): met` as
// it is measured, and all of them again in a table at the end. References
// are the landed main's figures and the peer's as the issue measured them.
// Bytes by file are approximated by sampling the sizes, inodes and
// modification times of the files under the service's folder (its data
// folder, home and log) every second: a file that grew counts its
// growth, a file written whole (new, or replaced by a rename) its size, and
// a change that kept the file and its size (a mapped page written back) is
// counted, its bytes unknown; temporaries are left out (their bytes show as
// their file's when renamed over it).
//
// `make bench` (or `make bench-storage`) runs the full measurement: three
// loads of 300,000 memories, 15 minutes idle and 10 minutes of single
// stores. A quick run of every part at one small size:
//   make bench-storage STORAGE_SIZES=20000 STORAGE_ARGS="--runs=1 --idle-seconds=60 --trickle-seconds=60"
//
// usage: storage_bench [--service=PATH] [--sizes=100000,300000] [--runs=3]
//                      [--idle-seconds=900] [--trickle-seconds=600]
//                      [--forget-store=10000] [--forgets=2000]
//                      [--delta-share=1.0] [--users=100] [--dim=768]
//                      [--service-cpus=0-3] [--client-cpus=4-5]
// Before the orderly stop the restarts at A and at B begin with, stores go
// on in batches of 100 until the delta file beside the largest full file is
// one checkpoint's growth short of --delta-share of it (the service's policy
// writes the full file whole again at that share), so that a restart reads
// the deltas at about the largest share the policy allows; 0, or a data
// folder with no delta file, takes the restart as the load left it.
// Without --service the executable built beside this benchmark is used
// (build-bench/velmorinth_service/velmorinth). Every data folder is
// temporary and removed when its part is done.
#include <sys/stat.h>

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
#include <thread>
#include <vector>

#include "service_run_support.hpp"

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

// ---- text ----

// 1234567 -> "1,234,567".
std::string count_text(size_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string bytes_text(double b) {
  char buf[32];
  if (b >= 1e9) std::snprintf(buf, sizeof buf, "%.2f GB", b / 1e9);
  else if (b >= 1e6) std::snprintf(buf, sizeof buf, "%.1f MB", b / 1e6);
  else if (b >= 1e3) std::snprintf(buf, sizeof buf, "%.1f KB", b / 1e3);
  else std::snprintf(buf, sizeof buf, "%.0f B", b);
  return buf;
}

std::string fixed(double v, const char* unit, int decimals = 1) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f%s", decimals, v, unit);
  return buf;
}

std::string list_text(const std::vector<double>& values, const char* unit, int decimals = 1) {
  std::string out;
  for (double v : values) out += (out.empty() ? "" : ", ") + fixed(v, unit, decimals);
  return out;
}

// ---- the figures ----

struct Figure {
  std::string name, value, goal, reference;
  std::optional<bool> met;  // nullopt: no goal, or nothing to judge
};

class Figures {
 public:
  void add(Figure f) {
    std::printf("%s: %s (goal %s, reference %s)%s\n", f.name.c_str(), f.value.c_str(), f.goal.c_str(),
                f.reference.c_str(), f.met ? (std::string(": ") + verdict(*f.met)).c_str() : "");
    std::fflush(stdout);
    rows_.push_back(std::move(f));
  }

  void print_table() const {
    size_t w[4] = {6, 5, 4, 9};
    for (const Figure& f : rows_) {
      w[0] = std::max(w[0], f.name.size());
      w[1] = std::max(w[1], f.value.size());
      w[2] = std::max(w[2], f.goal.size());
      w[3] = std::max(w[3], f.reference.size());
    }
    auto row = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                   const std::string& e) {
      std::printf("| %-*s | %-*s | %-*s | %-*s | %s\n", static_cast<int>(w[0]), a.c_str(), static_cast<int>(w[1]),
                  b.c_str(), static_cast<int>(w[2]), c.c_str(), static_cast<int>(w[3]), d.c_str(), e.c_str());
    };
    std::printf("\n");
    row("figure", "value", "goal", "reference", "verdict");
    for (const Figure& f : rows_) row(f.name, f.value, f.goal, f.reference, f.met ? verdict(*f.met) : "-");
  }

 private:
  std::vector<Figure> rows_;
};

// ---- the data folder, sampled ----

// The file a temporary will replace ("episodic.hnsw.snap-tmp",
// "episodic.idx.tmp" and "semantic_state.bin.tmp-12-3" name
// "episodic.hnsw", "episodic.idx" and "semantic_state.bin"); nullopt for a
// file that is no temporary.
std::optional<std::string> temporary_target(const std::string& path) {
  const size_t tmp = path.rfind("tmp");
  if (tmp == std::string::npos || tmp == 0 || (path[tmp - 1] != '.' && path[tmp - 1] != '-')) return std::nullopt;
  const size_t dot = path.rfind('.', tmp - 1);
  const size_t slash = path.rfind('/');
  if (dot == std::string::npos || dot == 0 || (slash != std::string::npos && dot <= slash + 1)) return std::nullopt;
  return path.substr(0, dot);
}

struct FileState {
  uint64_t size = 0;
  uint64_t inode = 0;
  int64_t mtime_ns = 0;
};

struct FolderSample {
  WallClock::time_point at;
  uint64_t written = 0;  // the process's bytes written (bytes_written)
  std::map<std::string, FileState> files;  // by path under the data folder
  std::map<std::string, FileState> temporaries;
};

// The files under `root` (the service's run folder: its data folder, home
// and log), named from the data folder.
FolderSample sample_folder(const fs::path& root, const fs::path& data, pid_t pid) {
  FolderSample out;
  out.at = WallClock::now();
  out.written = bytes_written(pid).value_or(0);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string name = it->path().lexically_relative(data).string();
    const FileState f{static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    (temporary_target(name) ? out.temporaries : out.files)[name] = f;
  }
  return out;
}

// What one file took over a stretch of samples.
struct FileWrites {
  uint64_t grown = 0;        // growth of the same file
  uint64_t whole = 0;        // bytes of the file written whole: new, or replaced by a rename
  size_t wholes = 0;
  size_t in_place = 0;       // changes that kept the file and its size: bytes unknown
  std::optional<FileState> before, after;
  uint64_t bytes() const { return grown + whole; }
};

std::map<std::string, FileWrites> file_writes(const std::vector<FolderSample>& samples, size_t from, size_t to) {
  std::map<std::string, FileWrites> out;
  if (samples.empty()) return out;
  to = std::min(to, samples.size() - 1);
  for (const auto& [name, f] : samples[from].files) out[name].before = f;
  for (size_t i = from; i < to; ++i) {
    const FolderSample& a = samples[i];
    const FolderSample& b = samples[i + 1];
    std::map<uint64_t, const FileState*> inodes;  // the earlier sample's files by inode
    for (const auto& [name, f] : a.files) inodes[f.inode] = &f;
    for (const auto& [name, f] : b.files) {
      FileWrites& w = out[name];
      auto was = a.files.find(name);
      if (was != a.files.end() && was->second.inode == f.inode) {
        if (f.size > was->second.size) w.grown += f.size - was->second.size;
        else if (f.mtime_ns != was->second.mtime_ns) ++w.in_place;
      } else if (auto moved = inodes.find(f.inode); moved != inodes.end()) {
        // Renamed or linked from another name (a log segment, a file linked
        // into place): only its growth was written.
        if (f.size > moved->second->size) w.grown += f.size - moved->second->size;
      } else {
        w.whole += f.size;
        ++w.wholes;
      }
    }
  }
  for (const auto& [name, f] : samples[to].files) out[name].after = f;
  return out;
}

// Each file's bytes over the samples, largest first, and what the process
// wrote beyond them (pages written in place, files gone between samples).
void print_file_writes(const std::vector<FolderSample>& samples, size_t top = 12) {
  const std::map<std::string, FileWrites> writes = file_writes(samples, 0, samples.size() - 1);
  std::vector<std::pair<std::string, FileWrites>> rows;
  for (const auto& [name, w] : writes) {
    if (w.bytes() > 0 || w.in_place > 0) rows.emplace_back(name, w);
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.second.bytes() != b.second.bytes() ? a.second.bytes() > b.second.bytes()
                                                : a.second.in_place > b.second.in_place;
  });
  if (rows.empty()) std::printf("      (no file changed)\n");
  uint64_t rest = 0;
  size_t rest_files = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const FileWrites& w = rows[i].second;
    // A change in place is always named: its bytes are not known.
    if (i >= top && w.in_place == 0) {
      rest += w.bytes();
      ++rest_files;
      continue;
    }
    std::printf("      %-44s %10s  (grown %s; written whole %zux, %s; changed in place %zux)\n", rows[i].first.c_str(),
                bytes_text(static_cast<double>(w.bytes())).c_str(), bytes_text(static_cast<double>(w.grown)).c_str(),
                w.wholes, bytes_text(static_cast<double>(w.whole)).c_str(), w.in_place);
  }
  if (rest_files > 0) std::printf("      %zu other files %s\n", rest_files, bytes_text(static_cast<double>(rest)).c_str());
  uint64_t seen = 0;
  for (const auto& [name, w] : writes) seen += w.bytes();
  const uint64_t written = samples.back().written - samples.front().written;
  std::printf("      not in the files' growth or whole writes (pages written in place, files gone between samples): "
              "%s of the %s the process wrote\n",
              bytes_text(static_cast<double>(written > seen ? written - seen : 0)).c_str(),
              bytes_text(static_cast<double>(written)).c_str());
}

// The data folder and the process's bytes written, sampled every second on
// a thread of its own from construction to stop().
class FolderSampler {
 public:
  explicit FolderSampler(const RunningService& s) : root_(s.folder()), data_(s.data()), pid_(s.pid()) {
    samples_.push_back(sample_folder(root_, data_, pid_));
    thread_ = std::thread([this] {
      while (!done_.load()) {
        for (int i = 0; i < 20 && !done_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        FolderSample s = sample_folder(root_, data_, pid_);
        std::lock_guard lock(mutex_);
        samples_.push_back(std::move(s));
      }
    });
  }
  ~FolderSampler() { stop(); }

  // Stops sampling after one last sample; the samples.
  const std::vector<FolderSample>& stop() {
    if (thread_.joinable()) {
      done_.store(true);
      thread_.join();
      samples_.push_back(sample_folder(root_, data_, pid_));
    }
    return samples_;
  }

  // The last sample taken at or before `t` (the first when none was).
  size_t at_or_before(WallClock::time_point t) const {
    size_t i = 0;
    while (i + 1 < samples_.size() && samples_[i + 1].at <= t) ++i;
    return i;
  }
  // The first sample taken at or after `t` (the last when none was).
  size_t at_or_after(WallClock::time_point t) const {
    size_t i = 0;
    while (i + 1 < samples_.size() && samples_[i].at < t) ++i;
    return i;
  }

 private:
  fs::path root_, data_;
  pid_t pid_;
  std::vector<FolderSample> samples_;
  std::mutex mutex_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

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

// ---- the measures ----

// The tiers' full files, whose rewrite a SIGKILL is timed to interrupt.
const std::vector<std::string> kTierFullFiles = {"episodic/episodic.hnsw", "semantic/semantic_state.bin",
                                                 "brain.maps.snap"};

struct ForgetFigures {
  double p50 = 0, p99 = 0, max = 0, seconds = 0;
  size_t checkpoints_beside = 0;
};

struct LoadRun {
  std::map<size_t, double> bytes_per_memory;  // by size reached
  double first_rate = 0, last_rate = 0;
};

class Bench {
 public:
  explicit Bench(Options o) : o_(std::move(o)) {}

  void run() {
    forgets_at_small_store();
    at_first_size();
    for (size_t r = 0; r < o_.runs; ++r) load_run(r);
    load_figures();
    figures_.print_table();
  }

 private:
  size_t first_segment() const { return o_.sizes.size() > 1 ? o_.first_size() : o_.largest() / 3; }
  std::string at(size_t size) const { return " at " + count_text(size); }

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
  // the first answered search; the service runs after the last start.
  struct Restarts {
    double seconds = 0;  // the median
    std::string deltas;  // the delta files' shares at the stop
  };
  Restarts orderly_restarts(Started& st, size_t count) {
    RunningService& s = st.service;
    ServiceClient& c = st.client;
    if (o_.delta_share > 0) stores_to_largest_share(st);
    std::printf("restart: %s memories, load average %s\n", count_text(c.stored).c_str(), load_average().c_str());
    c.issue_token(s);
    std::printf("  orderly stop (with its checkpoint) %.1f s\n", s.stop());
    const std::string deltas = print_delta_files(s.data());
    std::vector<double> starts;
    for (size_t i = 0; i < count; ++i) {
      starts.push_back(c.timed_start(s, "start after an orderly stop", i + 1 == count));
      if (i + 1 < count) s.stop();
    }
    std::printf("  first answered search after an orderly stop: %s (median of %zu)\n", list_text(starts, " s", 2).c_str(),
                starts.size());
    return {median(starts), deltas};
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
    const Restarts restart = orderly_restarts(st, o_.runs);
    restart_figure(size, "the first load", restart, st.client.stored);
    st.service.stop();
  }

  // The goal and reference of the issue's size, both when `size` is neither;
  // `memories` were stored when the service stopped.
  void restart_figure(size_t size, const char* after, const Restarts& r, size_t memories) {
    const double seconds = r.seconds;
    Figure f{"orderly restart to the first answered search" + at(size) + ", after " + after,
             fixed(seconds, " s", 2) + " (" + count_text(memories) + " memories; deltas " + r.deltas + ")",
             "at most 1.5 s at 100,000, 4 s at 300,000", "4.9 s and 13.2-19.5 s; peer 1.9 s and 5.0 s", std::nullopt};
    if (size == 100000) f.goal = "at most 1.5 s", f.reference = "4.9 s; peer 1.9 s", f.met = seconds <= 1.5;
    if (size == 300000) f.goal = "at most 4 s", f.reference = "13.2-19.5 s; peer 5.0 s", f.met = seconds <= 4;
    figures_.add(std::move(f));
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
    const bool issue_case = st.client.stored == 100000 && o_.idle_seconds >= 900;
    figures_.add({"bytes an idle service writes in " + fixed(o_.idle_seconds, " s", 0) + at(st.client.stored),
                  bytes_text(bytes), "under 1 MB in 900 s at 100,000",
                  "episodic.idx and episodic.hnsw rewritten every 300 s (+99 MB each time at 30,000)",
                  issue_case ? std::optional(bytes < 1e6) : std::nullopt});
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
    const bool issue_case = c.stored - stores == 100000 && o_.trickle_seconds >= 600;
    figures_.add({"bytes a store at one store a second for " + fixed(o_.trickle_seconds, " s", 0) + at(c.stored - stores),
                  bytes_text(per_store) + " (" + bytes_text(bytes) + " in all)", "at most 40 KB at 100,000",
                  "about 112 KB from episodic.idx alone", issue_case ? std::optional(per_store <= 40e3) : std::nullopt});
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
      std::printf("    #%zu ended %.1f s into the load: %.0f ms (+%.0f ms waiting); tiers: %s\n", k + 1,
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

  // Per tier, the median bytes a checkpoint wrote beside the full file and
  // the median of those that wrote it whole, each with its count.
  static std::string tier_summary(const std::vector<Checkpoint>& cps) {
    std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> bytes;  // {delta, full}
    for (const Checkpoint& cp : cps) {
      for (const TierBytes& t : cp.tiers) {
        (t.full ? bytes[t.tier].second : bytes[t.tier].first).push_back(static_cast<double>(t.bytes));
      }
    }
    if (bytes.empty()) return "n/a (the checkpoint line gives no bytes)";
    auto part = [](const char* what, const std::vector<double>& b) {
      return b.empty() ? std::string() : std::string(" ") + what + " " + bytes_text(median(b)) + " (" + std::to_string(b.size()) + ")";
    };
    std::string out;
    for (const auto& [tier, b] : bytes) {
      out += (out.empty() ? "" : "; ") + tier + part("delta", b.first) + part("full", b.second);
    }
    return out;
  }

  void load_run(size_t r) {
    const bool last = r + 1 == o_.runs;
    std::printf("== load run %zu of %zu: to %s memories, load average %s\n", r + 1, o_.runs,
                count_text(o_.largest()).c_str(), load_average().c_str());
    Started st(o_, "load", o_.largest());
    RunningService& s = st.service;
    FolderSampler sampler(s);
    const auto wall0 = WallClock::now();
    // Ends of the timed stretches and the sizes paused at, in order.
    const size_t first_end = first_segment(), last_start = o_.largest() - o_.largest() / 10;
    std::set<size_t> points(o_.sizes.begin(), o_.sizes.end());
    points.insert(first_end);
    points.insert(last_start);
    LoadRun run;
    for (size_t point : points) {
      const size_t from = st.client.stored;
      const auto t0 = BenchClock::now();
      load_to(st, point);
      const double secs = seconds_since(t0);
      if (from == 0 && point == first_end) run.first_rate = static_cast<double>(point) / secs;
      if (from == last_start && point == o_.largest()) run.last_rate = static_cast<double>(point - from) / secs;
      if (std::find(o_.sizes.begin(), o_.sizes.end(), point) == o_.sizes.end()) continue;
      s.wait_durable_writes();
      const double quiet = s.wait_quiet();
      const uint64_t written = s.written();
      run.bytes_per_memory[point] = static_cast<double>(written) / static_cast<double>(point);
      std::printf("  at %s: %s written since the process started, %s a memory (settled after %.1f s)\n",
                  count_text(point).c_str(), bytes_text(static_cast<double>(written)).c_str(),
                  bytes_text(run.bytes_per_memory[point]).c_str(), quiet);
    }
    std::printf("  load rate: first %s memories %.0f a second, last %s %.0f a second: %.2fx\n",
                count_text(first_end).c_str(), run.first_rate, count_text(o_.largest() - last_start).c_str(),
                run.last_rate, run.last_rate / run.first_rate);
    const std::vector<FolderSample>& samples = sampler.stop();
    const std::vector<Checkpoint> cps = checkpoints_logged(s.log(), 0);
    if (last) {
      print_checkpoints(cps, sampler, samples, wall0);
      std::printf("  the load's bytes by file:\n");
      print_file_writes(samples);
    }
    std::printf("  checkpoint bytes by tier, median (count): %s\n", tier_summary(cps).c_str());
    runs_.push_back(run);
    if (last) {
      last_checkpoints_ = cps;
      at_largest(st);
    }
    s.stop();
  }

  void at_largest(Started& st) {
    const size_t size = st.client.stored;
    const Restarts restart = orderly_restarts(st, o_.runs);
    restart_figure(size, "the last load run", restart, st.client.stored);
    st.service.wait_durable_writes();
    const ForgetFigures large = forgets(st);
    const double bound = 1.2 * small_forgets_.p99 + 1;
    figures_.add({"forget p99, 4 clients" + at(o_.forget_store),
                  fixed(small_forgets_.p99, " ms", 2) + (small_forgets_.checkpoints_beside ? " (a checkpoint ran beside)" : ""),
                  "none",
                  "each forget rewrites episodic.idx whole", std::nullopt});
    figures_.add({"forget p99, 4 clients" + at(size),
                  fixed(large.p99, " ms", 2) + (large.checkpoints_beside ? " (a checkpoint ran beside)" : ""),
                  "at most 1.2x the " + count_text(o_.forget_store) + " figure plus 1 ms: " + fixed(bound, " ms", 2),
                  "episodic.idx 10.8 MB rewritten a forget at 300,000",
                  large.checkpoints_beside + small_forgets_.checkpoints_beside == 0 ? std::optional(large.p99 <= bound)
                                                                                   : std::nullopt});
    // The restart left the largest delta one checkpoint short of its full
    // file's rewrite: the kill finds that rewrite under way, and the start
    // after it leaves the rewrite due again for the searches beside it.
    killed(st, size);
    searches_beside(st);
  }

  void searches_beside(Started& st) {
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
    figures_.add({"search p99 beside checkpoints and full rewrites / beside stores only" + at(r.from_memories),
                  fixed(worst, " ms") + " / " + fixed(apart, " ms") + " = " + fixed(ratio, "x", 2), "at most 2x",
                  "n/a", r.beside.empty() || apart <= 0 ? std::nullopt : std::optional(ratio <= 2)});
  }

  // Stores in batches of 100 until one of the tiers' full files is being
  // written whole (a temporary beside it, "<file>.<...>tmp<...>", at half
  // its size or more), then SIGKILL and process start to the first answered
  // search. A full file is written whole inside a checkpoint, and a
  // checkpoint runs once the log's tail has reached its bound, so the tail
  // the start replays is at least that bound (its records are printed).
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
    const double secs = c.timed_start(s, "start after SIGKILL", true);
    const size_t tail = tail_records(startup_lines(s.log(), s.log_from()));
    const bool issue_size = size == 300000;
    figures_.add({"first answered search after SIGKILL mid full rewrite" + at(size),
                  fixed(secs, " s", 2) + ", tail " + count_text(tail) + " records, " + count_text(c.stored) + " memories" +
                      (fired.load() ? "" : " (no rewrite seen)"),
                  "at most 10 s at 300,000", "a 15,715-record tail took 114 s in the archive fill",
                  issue_size ? std::optional(secs <= 10) : std::nullopt});
  }

  void load_figures() {
    std::vector<double> ratios, rate_ratios;
    for (size_t size : o_.sizes) {
      std::vector<double> per;
      for (const LoadRun& r : runs_) per.push_back(r.bytes_per_memory.at(size) / 1e3);
      const double m = median(per) * 1e3;
      const bool issue_size = size == 100000 || size == 300000;
      figures_.add({"bytes written a memory stored during the load" + at(size),
                    bytes_text(m) + (runs_.size() > 1 ? " (median of " + list_text(per, " KB") + ")" : ""),
                    "at most 30 KB", size == 100000 ? "75 KB; peer 36 KB" : size == 300000 ? "146-149 KB; peer 56 KB" : "n/a",
                    issue_size ? std::optional(m <= 30e3) : std::nullopt});
    }
    if (o_.sizes.size() > 1) {
      for (const LoadRun& r : runs_) {
        ratios.push_back(r.bytes_per_memory.at(o_.largest()) / r.bytes_per_memory.at(o_.first_size()));
      }
      const double m = median(ratios);
      figures_.add({"bytes a memory" + at(o_.largest()) + " against" + at(o_.first_size()),
                    fixed(m, "x", 2) + (runs_.size() > 1 ? " (median of " + list_text(ratios, "x", 2) + ")" : ""),
                    "at most 1.1x", "1.95-1.99x; peer 1.56x", std::optional(m <= 1.1)});
    }
    for (const LoadRun& r : runs_) rate_ratios.push_back(r.last_rate / r.first_rate);
    const double m = median(rate_ratios);
    std::string rates;
    for (const LoadRun& r : runs_) rates += (rates.empty() ? "" : ", ") + fixed(r.last_rate, "", 0) + "/" + fixed(r.first_rate, "", 0);
    figures_.add({"load rate over the last 10 %" + at(o_.largest()) + " against the first " + count_text(first_segment()),
                  fixed(m, "x", 2) + " (median of " + std::to_string(runs_.size()) + "; a second: " + rates + ")",
                  "at least 0.75x", "0.61x and 0.72x; peer 0.71x", std::optional(m >= 0.75)});
    std::vector<double> cp_ms;
    for (const Checkpoint& cp : last_checkpoints_) cp_ms.push_back(cp.ms);
    figures_.add({"checkpoint bytes by tier of the last load, median (count)", tier_summary(last_checkpoints_), "none",
                  "every checkpoint writes episodic.hnsw, semantic_state.bin, the maps snapshot, episodic.snap.idx whole",
                  std::nullopt});
    figures_.add({"checkpoint own time in the last load, median and longest",
                  cp_ms.empty() ? "n/a" : fixed(median(cp_ms), " ms", 0) + ", " + fixed(percentile(cp_ms, 1.0), " ms", 0),
                  "none", "2.6-4.6 s at 100,000; 8 s plus 4 s waiting at 300,000", std::nullopt});
  }

  Options o_;
  Figures figures_;
  ForgetFigures small_forgets_;
  std::vector<LoadRun> runs_;
  std::vector<Checkpoint> last_checkpoints_;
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
  std::fflush(stdout);
  Bench(std::move(o)).run();
  std::printf("load average at the end %s\n", load_average().c_str());
  return 0;
}
