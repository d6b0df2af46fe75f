// Driving a server with wrk (a separate process, bounded in time) and reading
// its summary, for the benchmarks that measure the service over HTTP.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace velmorinth_bench {

struct WrkResult {
  double requests_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double requests = 0;
  double non_2xx = 0;
  double cpu_seconds = 0;  // of this process during the run
  double cpu_us_per_request() const { return requests > 0 ? cpu_seconds * 1e6 / requests : 0; }
};

// HTTP_BENCH_SECONDS: the length of each run (default 3).
inline int wrk_seconds() {
  const char* s = std::getenv("HTTP_BENCH_SECONDS");
  const int n = s ? std::atoi(s) : 3;
  return n > 0 ? n : 3;
}

inline bool have_wrk() { return std::system("which wrk >/dev/null 2>&1") == 0; }

inline double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A percentile line of wrk's latency distribution ("     99%    1.23ms"), in
// milliseconds. The search starts at that section: the thread statistics
// above it hold figures such as "87.50%".
inline double wrk_percentile_ms(const std::string& out, const char* label) {
  const auto section = out.find("Latency Distribution");
  if (section == std::string::npos) return 0;
  const auto pos = out.find(" " + std::string(label) + "%", section);
  if (pos == std::string::npos) return 0;
  char unit[8] = {0};
  double value = 0;
  if (std::sscanf(out.c_str() + pos + std::strlen(label) + 2, " %lf%7s", &value, unit) != 2) return 0;
  const std::string u = unit;
  return u == "us" ? value / 1000 : u == "s" ? value * 1000 : u == "m" ? value * 60000 : value;
}

// Runs `wrk <args> <url> [-- <script_args>]` for wrk_seconds() and parses
// its summary; none when wrk fails.
inline std::optional<WrkResult> run_wrk(const std::string& args, const std::string& url,
                                        const std::string& script_args = {}) {
  std::string cmd = "wrk --latency -d" + std::to_string(wrk_seconds()) + "s --timeout 5s " + args + " " + url;
  if (!script_args.empty()) cmd += " -- " + script_args;
  cmd += " 2>&1";
  const double cpu_before = process_cpu_seconds();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) {
    std::fprintf(stderr, "wrk failed: %s\n%s\n", cmd.c_str(), out.c_str());
    return std::nullopt;
  }
  WrkResult r;
  r.cpu_seconds = process_cpu_seconds() - cpu_before;
  if (auto pos = out.find("Requests/sec:"); pos != std::string::npos) r.requests_per_second = std::atof(out.c_str() + pos + 13);
  if (auto pos = out.find(" requests in "); pos != std::string::npos) {
    const size_t start = out.rfind('\n', pos);
    r.requests = std::atof(out.c_str() + (start == std::string::npos ? 0 : start + 1));
  }
  if (auto pos = out.find("Non-2xx or 3xx responses:"); pos != std::string::npos) r.non_2xx = std::atof(out.c_str() + pos + 25);
  r.p50_ms = wrk_percentile_ms(out, "50");
  r.p99_ms = wrk_percentile_ms(out, "99");
  return r;
}

}  // namespace velmorinth_bench
