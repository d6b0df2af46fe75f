// The built executable run as `make run` starts it and loaded over HTTP as a
// user would load it: the service pinned to its cores (as `taskset -c 0-3`
// would pin it), this client on others, memories of 768 floats over 100 users
// through POST /v1/memory/bulk, searches with a user's filter, the service's
// own log lines read back for its checkpoints and start-ups, and what
// /proc/<pid>/io says it wrote. The restart and storage benchmarks share it.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_service_support.hpp"

namespace velmorinth_bench {

using WallClock = std::chrono::system_clock;

// "0-3,6" -> {0, 1, 2, 3, 6}.
inline std::vector<int> parse_cpus(const std::string& text) {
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

// The value of `--name=value` when `arg` is that flag.
inline std::optional<std::string> flag_value(const std::string& arg, const char* name) {
  const std::string prefix = std::string("--") + name + "=";
  if (arg.rfind(prefix, 0) != 0) return std::nullopt;
  return arg.substr(prefix.size());
}

inline double seconds_since(BenchClock::time_point t0) {
  return std::chrono::duration<double>(BenchClock::now() - t0).count();
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Which executable runs, on which cores, and the cores of this client.
struct ServiceLaunch {
  std::string bench;  // the benchmark's name, for its messages
  std::string binary;
  std::vector<int> service_cpus = {0, 1, 2, 3};
  std::vector<int> client_cpus = {4, 5};
};

// The executable built beside the benchmark (build-bench/velmorinth_service/velmorinth).
inline std::string built_service(const char* argv0) {
  return (fs::path(argv0).parent_path() / ".." / "velmorinth_service" / "velmorinth").string();
}

// Reads the command line: --service=PATH (the executable built beside the
// benchmark without it), --service-cpus=LIST and --client-cpus=LIST into
// `l`, every other argument through `own` (false: not a flag it knows,
// which ends the process).
template <class Own>
void parse_flags(int argc, char** argv, ServiceLaunch& l, Own&& own) {
  l.binary = built_service(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (auto v = flag_value(a, "service")) l.binary = *v;
    else if (auto v = flag_value(a, "service-cpus")) l.service_cpus = parse_cpus(*v);
    else if (auto v = flag_value(a, "client-cpus")) l.client_cpus = parse_cpus(*v);
    else if (!own(a)) {
      std::fprintf(stderr, "%s: unknown argument %s\n", l.bench.c_str(), a.c_str());
      std::exit(2);
    }
  }
}

// Checks that the executable and the cores exist and pins this process to
// the client's cores; false (said on stderr) when the run cannot go on.
inline bool pin_client(const ServiceLaunch& l) {
  if (!fs::exists(l.binary)) {
    std::fprintf(stderr, "%s: no executable at %s (--service=PATH)\n", l.bench.c_str(), l.binary.c_str());
    return false;
  }
  const unsigned cores = std::thread::hardware_concurrency();
  const int highest = std::max(*std::max_element(l.service_cpus.begin(), l.service_cpus.end()),
                               *std::max_element(l.client_cpus.begin(), l.client_cpus.end()));
  if (static_cast<unsigned>(highest) >= cores) {
    std::fprintf(stderr, "%s: needs cores 0 to %d (this machine has %u)\n", l.bench.c_str(), highest, cores);
    return false;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : l.client_cpus) CPU_SET(c, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
  return true;
}

// "PATH, service on cores 0 1 2 3, client on 4 5".
inline std::string launch_text(const ServiceLaunch& l) {
  std::string out = l.binary + ", service on cores";
  for (int c : l.service_cpus) out.append(" ").append(std::to_string(c));
  out += ", client on";
  for (int c : l.client_cpus) out.append(" ").append(std::to_string(c));
  return out;
}

// ---- the data ----

inline uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Memory i: a unit vector of its own and about 90 bytes of words that few
// other memories share; memories [u * per_user, (u + 1) * per_user) belong
// to user u (modulo `users`).
struct Dataset {
  size_t dim = 768;
  size_t users = 100;
  size_t per_user = 1000;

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

// `memories` memories over `users` users.
inline Dataset dataset_of(size_t memories, size_t users, size_t dim) {
  return Dataset{dim, users, std::max<size_t>(1, (memories + users - 1) / users)};
}

inline std::string json_text(const std::string& s) { return "\"" + s + "\""; }

inline std::string memory_json(const Dataset& d, size_t i) {
  return "{\"content\":" + json_text(d.text(i)) + ",\"modality\":\"text\",\"tags\":[],\"embedding\":" +
         json_floats(d.embedding(i)) + "}";
}

inline std::string bulk_body(const Dataset& d, size_t user, size_t first, size_t count) {
  std::string body = "{\"user_id\":" + json_text(d.user(user)) + ",\"memories\":[";
  for (size_t i = first; i < first + count; ++i) {
    if (i != first) body += ',';
    body += memory_json(d, i);
  }
  return body + "]}";
}

inline std::string search_body(const Dataset& d, size_t i) {
  return "{\"query\":\"\",\"k\":10,\"embedding\":" + json_floats(d.embedding(i)) + ",\"filters\":{\"person\":" +
         json_text(d.user(d.owner(i))) + "}}";
}

// The ids of a bulk reply's "ids" list.
inline std::vector<std::string> reply_ids(const std::string& body) {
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

// The "memory_id" values of a search reply's results, in their order.
inline std::vector<std::string> reply_memory_ids(const std::string& body) {
  std::vector<std::string> ids;
  static constexpr std::string_view kKey = "\"memory_id\":\"";
  for (size_t at = body.find(kKey); at != std::string::npos; at = body.find(kKey, at)) {
    at += kKey.size();
    const size_t close = body.find('"', at);
    if (close == std::string::npos) break;
    ids.push_back(body.substr(at, close - at));
    at = close + 1;
  }
  return ids;
}

// The k memories of memory `query`'s owner, among memories 0 .. stored - 1,
// nearest to its vector by cosine (every vector has unit length), nearest
// first: what a user-scoped search should find.
inline std::vector<size_t> exact_user_nearest(const Dataset& d, size_t query, size_t stored, size_t k) {
  const std::vector<float> q = d.embedding(query);
  const size_t user = d.owner(query);
  std::vector<std::pair<float, size_t>> scored;
  for (size_t block = user; block * d.per_user < stored; block += d.users) {
    for (size_t j = block * d.per_user; j < std::min(stored, (block + 1) * d.per_user); ++j) {
      const std::vector<float> v = d.embedding(j);
      float dot = 0;
      for (size_t x = 0; x < d.dim; ++x) dot += q[x] * v[x];
      scored.emplace_back(-dot, j);
    }
  }
  const size_t keep = std::min(k, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end());
  std::vector<size_t> out;
  for (size_t i = 0; i < keep; ++i) out.push_back(scored[i].second);
  return out;
}

inline std::string get(const std::string& path, const std::string& bearer = "") {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n";
  if (!bearer.empty()) r += "Authorization: Bearer " + bearer + "\r\n";
  return r + "\r\n";
}

inline std::string post_open(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// ---- the service's log ----

// A line's UTC time ("2026-12-14T20:52:13.123456Z ...").
inline std::optional<WallClock::time_point> line_time(const std::string& line) {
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

inline std::vector<std::string> log_lines(const fs::path& log, size_t from_line = 0) {
  std::ifstream in(log);
  std::vector<std::string> out;
  size_t n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    if (n >= from_line) out.push_back(line);
  }
  return out;
}

inline size_t line_count(const fs::path& log) { return log_lines(log).size(); }

// The bytes one checkpoint wrote for one tier, as its log line gives them.
struct TierBytes {
  std::string tier;
  uint64_t bytes = 0;
  bool full = false;  // the tier's full file was written whole
};

// A checkpoint the service logged: when its own work ran and how long it
// took, how long it waited before for earlier changes to reach the tiers
// (the stores' backlog of tier writes, which no lock is held for), and the
// bytes it wrote by tier when the line gives them.
struct Checkpoint {
  WallClock::time_point start, end;
  double ms = 0;
  double waited_ms = 0;
  std::vector<TierBytes> tiers;  // empty: the line gives no bytes
  // Each tier's own time, by tier ("episodic", "semantic", "graph", "maps";
  // empty: the line gives none).
  std::map<std::string, double> tier_ms;

  bool any_full() const {
    return std::any_of(tiers.begin(), tiers.end(), [](const TierBytes& t) { return t.full; });
  }
  uint64_t bytes() const {
    uint64_t sum = 0;
    for (const TierBytes& t : tiers) sum += t.bytes;
    return sum;
  }
};

// The bytes by tier in a checkpoint's INFO line ("MAS checkpoint at <w>: ...
// written: semantic 81920 B, maps full 52428800 B"). Each tier a checkpoint
// wrote is given after "written: " (anywhere after the colon when the line
// has no such list) as
//
//   <tier> <bytes> B            only what changed, beside the full file
//   <tier> full <bytes> B       the tier's full file was written whole
//
// where <tier> is one word of letters, digits, '_', '.' or '-' (a tier or a
// file: "episodic", "semantic", "maps", "episodic.hnsw") and <bytes> a
// whole number of bytes written; a tier may appear more than once (its
// bytes add up). Sizes in other units ("310.5 MiB") are not read.
inline std::vector<TierBytes> checkpoint_tier_bytes(const std::string& line) {
  static const std::regex kTier(R"(([A-Za-z][A-Za-z0-9_.\-]*) (full )?([0-9]+) B(?![A-Za-z]))");
  const size_t list = line.find("written: ");
  const std::string text = list == std::string::npos ? line : line.substr(list + 9);
  std::vector<TierBytes> out;
  for (std::sregex_iterator it(text.begin(), text.end(), kTier), end; it != end; ++it) {
    const std::string tier = (*it)[1].str();
    const uint64_t bytes = std::stoull((*it)[3].str());
    const bool full = (*it)[2].matched;
    auto same = std::find_if(out.begin(), out.end(), [&](const TierBytes& t) { return t.tier == tier; });
    if (same == out.end()) {
      out.push_back({tier, bytes, full});
    } else {
      same->bytes += bytes;
      same->full = same->full || full;
    }
  }
  return out;
}

// The tiers' own times in a checkpoint's INFO line, from the list its
// tiers were written side by side in ("... then side by side: episodic 12
// ms; semantic 30 ms, its lock held 2 ms; graph 1 ms, ...; maps 40 ms)"):
// each part after "side by side: " up to the list's closing parenthesis,
// parts parted by "; ", opens with "<tier> <number> ms".
inline std::map<std::string, double> checkpoint_tier_ms(const std::string& line) {
  static const std::regex kPart(R"(^([A-Za-z][A-Za-z _.\-]*?) ([0-9]+(?:\.[0-9]+)?) ms)");
  std::map<std::string, double> out;
  const size_t list = line.find("side by side: ");
  if (list == std::string::npos) return out;
  size_t end = list + 14;
  for (int depth = 0; end < line.size(); ++end) {
    if (line[end] == '(') ++depth;
    if (line[end] == ')' && depth-- == 0) break;
  }
  const std::string text = line.substr(list + 14, end - list - 14);
  for (size_t at = 0; at < text.size();) {
    const size_t next = std::min(text.find("; ", at), text.size());
    const std::string part = text.substr(at, next - at);
    std::smatch m;
    if (std::regex_search(part, m, kPart)) out[m[1].str()] += std::stod(m[2].str());
    at = next + 2;
  }
  return out;
}

inline std::vector<Checkpoint> checkpoints_logged(const fs::path& log, size_t from_line) {
  std::vector<Checkpoint> out;
  for (const std::string& line : log_lines(log, from_line)) {
    const size_t at = line.find("MAS checkpoint at ");
    if (at == std::string::npos) continue;
    const size_t colon = line.find(": ", at + 18);
    auto t = line_time(line);
    if (colon == std::string::npos || !t) continue;
    // A refused or failed checkpoint's WARN has the same prefix but no time.
    char* parsed = nullptr;
    const double logged = std::strtod(line.c_str() + colon + 2, &parsed);
    if (parsed == line.c_str() + colon + 2 || std::string_view(parsed).rfind(" ms", 0) != 0) continue;
    Checkpoint c;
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
    c.tiers = checkpoint_tier_bytes(line.substr(colon + 2));
    c.tier_ms = checkpoint_tier_ms(line.substr(colon + 2));
    out.push_back(std::move(c));
  }
  return out;
}

// The start-up lines of the engine and the service from `from_line` on.
inline std::vector<std::string> startup_lines(const fs::path& log, size_t from_line) {
  std::vector<std::string> out;
  for (const std::string& line : log_lines(log, from_line)) {
    const bool progress = line.find("records in the maps") != std::string::npos ||
                          line.find("records read so far") != std::string::npos;
    if (!progress && (line.find("start-up") != std::string::npos || line.find("loaded from") != std::string::npos ||
                      line.find("service ready") != std::string::npos)) {
      const size_t msg = line.find(": ", line.find(' ') + 1);
      out.push_back(msg == std::string::npos ? line : line.substr(msg + 2));
    }
  }
  return out;
}

// One phase of a start-up line ("stores opened 2246 ms (side by side: ...)"),
// with the phases its detail lists.
struct StartPhase {
  std::string name;
  double ms = 0;
  std::vector<StartPhase> parts;
};

// The phases a start-up line's text lists: "<name> <number> ms", then
// words that are no phase ("for 736208 bytes"), parted from the next by ", "
// or "; ". A parenthesis after a phase, or ": " and the rest of the text,
// lists the phases it is made of the same way; a name keeps only what
// follows its last ": " ("side by side: semantic state" names "semantic
// state"). Text that names no time is passed over.
inline std::vector<StartPhase> start_phases(std::string_view text) {
  std::vector<StartPhase> out;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // The end of the parenthesis that opens at `open`.
  auto closing = [&](size_t open) {
    int depth = 0;
    for (size_t i = open; i < text.size(); ++i) {
      if (text[i] == '(') ++depth;
      if (text[i] == ')' && --depth == 0) return i;
    }
    return text.size();
  };
  size_t at = 0;
  while (at < text.size()) {
    // The next " <number> ms" outside parentheses.
    size_t num = std::string_view::npos, after = 0;
    for (size_t i = at; i < text.size(); ++i) {
      if (text[i] == '(') {
        i = closing(i);
        continue;
      }
      if (text[i] != ' ' || i + 1 >= text.size() || !is_digit(text[i + 1])) continue;
      size_t j = i + 1;
      while (j < text.size() && (is_digit(text[j]) || text[j] == '.')) ++j;
      if (text.compare(j, 3, " ms") == 0 && (j + 3 == text.size() || std::strchr(" ,;)", text[j + 3]) != nullptr)) {
        num = i, after = j + 3;
        break;
      }
    }
    if (num == std::string_view::npos) break;
    StartPhase p;
    std::string_view name = text.substr(at, num - at);
    if (const size_t colon = name.rfind(": "); colon != std::string_view::npos) name.remove_prefix(colon + 2);
    while (!name.empty() && (name.front() == ' ' || name.front() == ',' || name.front() == ';')) name.remove_prefix(1);
    p.name = std::string(name);
    p.ms = std::atof(std::string(text.substr(num + 1, after - 3 - num - 1)).c_str());
    // What follows the time up to the next phase.
    at = after;
    while (at < text.size()) {
      if (text[at] == '(') {
        const size_t close = closing(at);
        p.parts = start_phases(text.substr(at + 1, close - at - 1));
        at = close + 1;
      } else if (text.compare(at, 2, ": ") == 0) {
        p.parts = start_phases(text.substr(at + 2));
        at = text.size();
      } else if (text.compare(at, 2, ", ") == 0 || text.compare(at, 2, "; ") == 0) {
        at += 2;
        break;
      } else {
        ++at;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The phases of at least `share` of `total_ms`, with theirs in parentheses
// down to `depth` levels ("stores opened 2.2 s (semantic state 2.2 s, maps
// snapshot 0.9 s)").
inline std::string phases_text(const std::vector<StartPhase>& phases, double total_ms, double share = 0.1, int depth = 2) {
  std::string out;
  for (const StartPhase& p : phases) {
    if (p.ms < share * total_ms) continue;
    char secs[32];
    std::snprintf(secs, sizeof secs, " %.2f s", p.ms / 1000);
    out += (out.empty() ? "" : ", ") + p.name + secs;
    const std::string inner = depth > 1 ? phases_text(p.parts, total_ms, share, depth - 1) : "";
    if (!inner.empty()) out += " (" + inner + ")";
  }
  return out;
}

inline void print_startup_lines(const fs::path& log, size_t from_line) {
  for (const std::string& line : startup_lines(log, from_line)) std::printf("      %s\n", line.c_str());
}

// ---- the service ----

// What /proc/<pid>/io says of a process: the bytes it has sent to storage
// (write_bytes less cancelled_write_bytes: pages dirtied, then truncated or
// deleted before they were written back; a memory file system sends none),
// and the bytes and calls of its read() and pread() whether the page cache
// answered them or the disk (rchar, syscr).
struct ProcIo {
  uint64_t written = 0;
  uint64_t read_chars = 0;
  uint64_t read_calls = 0;
};

// Nullopt once the process is gone.
inline std::optional<ProcIo> process_io(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  if (!in) return std::nullopt;
  uint64_t written = 0, cancelled = 0;
  ProcIo out;
  bool seen = false;
  for (std::string key; in >> key;) {
    uint64_t value = 0;
    in >> value;
    if (key == "write_bytes:") written = value, seen = true;
    if (key == "cancelled_write_bytes:") cancelled = value;
    if (key == "rchar:") out.read_chars = value;
    if (key == "syscr:") out.read_calls = value;
  }
  if (!seen) return std::nullopt;
  out.written = written > cancelled ? written - cancelled : 0;
  return out;
}

inline std::optional<uint64_t> bytes_written(pid_t pid) {
  const std::optional<ProcIo> io = process_io(pid);
  if (!io) return std::nullopt;
  return io->written;
}

// What /proc/<pid>/status says of a process's memory, in MiB: its peak
// resident memory (VmHWM), its resident memory now (VmRSS) and of that the
// anonymous pages (RssAnon: the heap, which no file backs) and the mapped
// files' pages (RssFile).
struct ProcMemory {
  double peak_mib = 0;
  double rss_mib = 0;
  double anon_mib = 0;
  double file_mib = 0;
};

inline std::optional<ProcMemory> process_memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  ProcMemory out;
  bool seen = false;
  for (std::string line; std::getline(in, line);) {
    auto field = [&](const char* name, double& to) {
      if (line.rfind(name, 0) != 0) return;
      to = std::atof(line.c_str() + std::strlen(name)) / 1024.0;
      seen = true;
    };
    field("VmHWM:", out.peak_mib);
    field("VmRSS:", out.rss_mib);
    field("RssAnon:", out.anon_mib);
    field("RssFile:", out.file_mib);
  }
  if (!seen) return std::nullopt;
  return out;
}

// Sets a process's peak resident memory (VmHWM) to its resident memory now
// (Linux 4.0 on: "5" into /proc/<pid>/clear_refs); false when refused.
inline bool reset_peak_memory(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  if (!out) return false;
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

class RunningService {
 public:
  RunningService(const ServiceLaunch& l, const fs::path& dir) : l_(l), dir_(dir), port_(free_port()) {
    log_ = dir / "service.log";
  }
  ~RunningService() {
    if (pid_ > 0) stop(SIGKILL);
  }
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  // Starts the process; the time it was started.
  BenchClock::time_point start() {
    log_from_ = fs::exists(log_) ? line_count(log_) : 0;
    const auto t0 = BenchClock::now();
    pid_ = spawn_service(fs::absolute(l_.binary).string(), dir_, service_env(dir_, port_), log_, l_.service_cpus);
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
      if (!alive()) fatal("the service ended while its durable writes drained");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // The bytes the process has written so far (see bytes_written).
  uint64_t written() {
    const std::optional<uint64_t> b = bytes_written(pid_);
    if (!b) fatal("no /proc/" + std::to_string(pid_) + "/io");
    return *b;
  }

  // Until the process has written nothing for `quiet_seconds` (the tier
  // writes and a checkpoint a load left running are done), at most
  // `limit_seconds`; the seconds waited.
  double wait_quiet(double quiet_seconds = 3, double limit_seconds = 180) {
    const auto t0 = BenchClock::now();
    uint64_t last = written();
    auto since = BenchClock::now();
    while (seconds_since(since) < quiet_seconds && seconds_since(t0) < limit_seconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const uint64_t now = written();
      if (now != last) last = now, since = BenchClock::now();
    }
    return seconds_since(t0);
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
    std::fprintf(stderr, "%s: %s (log: %s)\n", l_.bench.c_str(), what.c_str(), log_.c_str());
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    std::exit(1);
  }

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  const fs::path& log() const { return log_; }
  size_t log_from() const { return log_from_; }
  const fs::path& folder() const { return dir_; }
  fs::path data() const { return service_data_dir(dir_); }

 private:
  const ServiceLaunch& l_;
  fs::path dir_, log_;
  uint16_t port_;
  pid_t pid_ = -1;
  size_t log_from_ = 0;
};

// ---- the measures ----

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

inline double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

inline const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// A client of one running service over one data set: its bearer token, the
// memories sent so far and the ids the service gave them.
struct ServiceClient {
  Dataset d;
  std::string bearer;
  BenchClock::time_point issued;
  size_t stored = 0;  // memories 0 .. stored - 1 were sent
  std::vector<std::string> ids;
  std::mutex ids_mutex;
  std::mutex token_mutex;  // the bearer while two senders share it

  std::string store_batch(RunningService& s, Connection& c, size_t first, size_t count) {
    return send_bulk(s, c, bulk_request(first, count));
  }

  std::string bulk_request(size_t first, size_t count) {
    return post("/v1/memory/bulk", bulk_body(d, d.owner(first), first, count), bearer);
  }

  std::string send_bulk(RunningService& s, Connection& c, const std::string& r) {
    const Connection::Reply reply = c.round_trip(r);
    if (reply.status != 200) s.fatal("bulk store answered " + std::to_string(reply.status) + ": " + reply.body.substr(0, 200));
    return reply.body;
  }

  // Memories [from, to) in requests of at most `batch` memories of one
  // user, over the client's two connections.
  void store_range(RunningService& s, size_t from, size_t to, size_t batch) {
    std::vector<std::pair<size_t, size_t>> requests;  // [first, end)
    for (size_t first = from; first < to;) {
      const size_t end = std::min({to, first + batch, (first / d.per_user + 1) * d.per_user});
      requests.emplace_back(first, end);
      first = end;
    }
    {
      std::lock_guard lock(ids_mutex);
      if (ids.size() < to) ids.resize(to);
    }
    std::atomic<size_t> next{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; ++t) {
      senders.emplace_back([&] {
        Connection c(s.port());
        for (size_t k; (k = next.fetch_add(1)) < requests.size();) {
          const auto [first, end] = requests[k];
          std::string request;
          {
            // A load that outlasts a token takes a new one on the way.
            std::lock_guard lock(token_mutex);
            fresh_token(s);
            request = bulk_request(first, end - first);
          }
          std::vector<std::string> got = reply_ids(send_bulk(s, c, request));
          if (got.size() != end - first) s.fatal("a bulk reply named " + std::to_string(got.size()) + " ids");
          std::lock_guard lock(ids_mutex);
          std::copy(got.begin(), got.end(), ids.begin() + static_cast<ptrdiff_t>(first));
        }
      });
    }
    for (auto& t : senders) t.join();
    stored = std::max(stored, to);
  }

  // The next `count` memories (at most to the end of their user's share) in
  // one bulk request; the memories sent.
  size_t store_next(RunningService& s, Connection& c, size_t count) {
    const size_t n = std::min(count, d.per_user - stored % d.per_user);
    std::vector<std::string> got = reply_ids(store_batch(s, c, stored, n));
    {
      std::lock_guard lock(ids_mutex);
      ids.resize(stored);
      ids.insert(ids.end(), got.begin(), got.end());
    }
    stored += n;
    return n;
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

  // Stores in batches of 100 until the checkpoints logged from `log_from` on
  // are `enough` (or `limit` stores); the stores made.
  template <class Enough>
  size_t store_until(RunningService& s, Enough&& enough, size_t limit, size_t log_from) {
    Connection c(s.port());
    const size_t first = stored;
    while (stored - first < limit && !enough(checkpoints_logged(s.log(), log_from))) {
      fresh_token(s);
      store_next(s, c, 100);
    }
    return stored - first;
  }

  // Stores in batches of 100 until `checkpoints` more have been logged (or
  // `limit` stores); the stores made.
  size_t store_until_checkpoints(RunningService& s, size_t checkpoints, size_t limit, size_t log_from) {
    return store_until(s, [&](const std::vector<Checkpoint>& cps) { return cps.size() >= checkpoints; }, limit,
                       log_from);
  }

  // Process start to the first answered search, with the start's own lines;
  // a fresh token for the next start's first search. `right_after` runs as
  // soon as the token is issued, before the start's lines are read.
  double timed_start(RunningService& s, const char* what, bool print_lines,
                     const std::function<void()>& right_after = {}) {
    const auto t0 = s.start();
    const double secs = s.first_search(t0, search_request(stored / 2));
    issue_token(s);
    if (right_after) right_after();
    std::printf("  %s: first search answered %.2f s after the process started\n", what, secs);
    if (print_lines) print_startup_lines(s.log(), s.log_from());
    s.wait_durable_writes();
    return secs;
  }
};

// Searches by one client back to back while stores go on in batches of 100
// until the checkpoints logged meanwhile are `enough` (at most `limit`
// stores), each search sorted by whether it overlapped a checkpoint's own
// time.
struct SearchesBesideCheckpoints {
  size_t from_memories = 0;
  size_t stores = 0;
  std::vector<Checkpoint> checkpoints;
  std::vector<double> beside;       // ms of searches that overlapped a checkpoint
  std::vector<double> beside_full;  // of those, the ones beside a checkpoint that wrote a full file
  std::vector<double> apart;        // beside stores only
};

template <class Enough>
SearchesBesideCheckpoints searches_beside_checkpoints(ServiceClient& client, RunningService& s, Enough&& enough,
                                                      size_t limit) {
  SearchesBesideCheckpoints out;
  const size_t log_from = line_count(s.log());
  std::atomic<bool> done{false};
  std::vector<std::pair<WallClock::time_point, double>> searches;
  const size_t live = client.stored;
  std::thread searcher([&] {
    Connection c(s.port());
    std::mt19937_64 rng(7);
    while (!done.load()) {
      const std::string r = client.search_request(rng() % live);
      const auto wall = WallClock::now();
      const auto t0 = BenchClock::now();
      if (c.exchange(r) != 200) s.fatal("search failed beside checkpoints");
      searches.emplace_back(wall, seconds_since(t0) * 1e3);
    }
  });
  out.from_memories = client.stored;
  out.stores = client.store_until(s, enough, limit, log_from);
  done.store(true);
  searcher.join();
  s.wait_durable_writes();
  out.checkpoints = checkpoints_logged(s.log(), log_from);
  for (const auto& [wall, ms] : searches) {
    const auto end = wall + std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
    auto overlaps = [&](const Checkpoint& c) { return wall < c.end && c.start < end; };
    const bool beside = std::any_of(out.checkpoints.begin(), out.checkpoints.end(), overlaps);
    (beside ? out.beside : out.apart).push_back(ms);
    if (std::any_of(out.checkpoints.begin(), out.checkpoints.end(),
                    [&](const Checkpoint& c) { return c.any_full() && overlaps(c); })) {
      out.beside_full.push_back(ms);
    }
  }
  return out;
}

}  // namespace velmorinth_bench
