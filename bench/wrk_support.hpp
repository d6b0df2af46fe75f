// Driving a server with wrk (a separate process, bounded in time) and reading
// its summary, for the benchmarks that measure the service over HTTP.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace velmorinth_bench {

struct WrkResult {
  double requests_per_second = 0;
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

// Runs `wrk <args> <url>` for wrk_seconds() and parses its summary; none
// when wrk fails.
inline std::optional<WrkResult> run_wrk(const std::string& args, const std::string& url) {
  const std::string cmd = "wrk --latency -d" + std::to_string(wrk_seconds()) + "s --timeout 5s " + args + " " + url + " 2>&1";
  const double cpu_before = process_cpu_seconds();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) {
    std::fprintf(stderr, "wrk failed:\n%s\n", out.c_str());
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
  if (auto pos = out.find("99%"); pos != std::string::npos) {
    char unit[8] = {0};
    double value = 0;
    if (std::sscanf(out.c_str() + pos + 3, " %lf%7s", &value, unit) == 2) {
      const std::string u = unit;
      r.p99_ms = u == "us" ? value / 1000 : u == "s" ? value * 1000 : value;
    }
  }
  return r;
}

}  // namespace velmorinth_bench
