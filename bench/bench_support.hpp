// Helpers shared by the benchmarks: a temporary folder and a timed loop that
// records each benchmark's wall time per operation, so that a benchmark can
// print its ratio to a reference measured in the same run.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

namespace bench {

// A fresh folder under the system temporary folder, removed with everything in it.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "velmorinth-bench")
      : TempFolder(prefix, std::filesystem::temp_directory_path()) {}
  // A fresh folder under `base`.
  TempFolder(const std::string& prefix, const std::filesystem::path& base) {
    std::string tmpl = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Wall seconds per operation of each named loop's last run.
inline std::map<std::string, double>& seconds_per_op() {
  static std::map<std::string, double> m;
  return m;
}

// The seconds per operation recorded under `name`; nullptr when that loop did not run.
inline const double* recorded_seconds(const std::string& name) {
  auto it = seconds_per_op().find(name);
  return it == seconds_per_op().end() ? nullptr : &it->second;
}

// Runs the benchmarks the command line selects; false when it holds an unknown argument.
inline bool run_benchmarks(int* argc, char** argv) {
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

// Runs the benchmark loop and records its wall time per operation under `name`.
template <class F>
void timed_loop(benchmark::State& state, const std::string& name, F&& body) {
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (state.iterations() > 0) seconds_per_op()[name] = secs / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

// Nanoseconds per call of `f` over `n` calls: a reference measured right
// after a benchmark's own timed loop.
template <class F>
double nanos_per_call(F&& f, int n) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
}

// 16 bytes spread like a random id's, fixed per number (splitmix64 of it).
inline std::array<uint8_t, 16> spread_id_bytes(uint64_t n) {
  std::array<uint8_t, 16> out;
  uint64_t x = n;
  for (size_t i = 0; i < out.size(); i += 8) {
    x += 0x9e3779b97f4a7c15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    for (int b = 0; b < 8; ++b) out[i + b] = static_cast<uint8_t>(z >> (8 * b));
  }
  return out;
}

}  // namespace bench
