// Episodic store search against an exact scan of the same vectors.
//
// 100,000 clustered random vectors of dimension 128 and 768 are inserted into
// an episodic store (once per dimension and process; the 768 build takes a
// while). Reported per dimension:
//   - BM_ExactScan: exact top-10 by squared L2 over all vectors, one query per
//     iteration (the reference);
//   - BM_EpisodicSearch: episodic_search with k = 10, one query per iteration,
//     with counters recall@10 (against the exact answer), speed_ratio
//     (its queries/s over the exact scan's, both measured in this run) and
//     the p50 and p99 of one search's latency;
//   - BM_EpisodicInsert: the insert rate of the 100,000-vector build (store
//     in /dev/shm when present, so the figure is the index, not the disk),
//     and BM_EpisodicInsertOnDisk: inserts into a store in the temporary
//     folder, where every insert that takes a fresh slot syncs the data file.
// Goals: recall@10 >= 0.95 at the default search list length and >= 20x the
// exact scan's speed at 100,000 vectors.
#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "episodic/store.hpp"
#include "vector_bench_support.hpp"

using namespace brain_core;
using namespace vector_bench;
namespace fs = std::filesystem;

namespace {

constexpr size_t kVectors = 100'000;
constexpr size_t kQueries = 500;
constexpr size_t kK = 10;

struct Setup {
  size_t dim = 0;
  fs::path folder;
  std::vector<float> base;
  std::vector<float> queries;
  std::vector<std::vector<uint64_t>> truth;
  std::unique_ptr<EpisodicStore> store;
  double insert_per_sec = 0;
  double exact_qps = 0;
  double recall = 0;
  double search_qps = 0;
  double search_p50_us = 0, search_p99_us = 0;

  ~Setup() {
    store.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

// One build per dimension and process, shared by every benchmark case.
std::map<size_t, std::unique_ptr<Setup>>& setups() {
  static std::map<size_t, std::unique_ptr<Setup>> cache;
  return cache;
}

Setup& setup_for(size_t dim) {
  auto& slot = setups()[dim];
  if (slot) return *slot;
  slot = std::make_unique<Setup>();
  Setup& s = *slot;
  s.dim = dim;
  s.base = clustered(kVectors, dim, 1);
  s.queries = clustered(kQueries, dim, 2);
  s.folder = scratch_root() / ("velmorinth-episodic-bench-" + std::to_string(::getpid()) + "-" + std::to_string(dim));
  fs::remove_all(s.folder);

  EpisodicOptions o;
  o.embedding_dim = dim;
  auto opened = open_episodic_store(s.folder / "episodic.dat", s.folder / "episodic.idx", s.folder / "episodic.hnsw",
                                    o, 67108864);
  if (!opened.ok()) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().c_str());
    std::abort();
  }
  s.store = std::make_unique<EpisodicStore>(std::move(*opened));
  const Bytes payload(64, 'x');
  auto t = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kVectors; ++i) {
    Status st = episodic_insert(*s.store, id_of(i), 0.5f, std::span<const float>(&s.base[i * dim], dim), payload);
    if (!st.ok()) {
      std::fprintf(stderr, "insert failed: %s\n", st.error().c_str());
      std::abort();
    }
  }
  s.insert_per_sec = kVectors / seconds_since(t);

  s.truth.resize(kQueries);
  tbb::parallel_for(size_t{0}, kQueries,
                    [&](size_t q) { s.truth[q] = exact_top_k(s.base, dim, &s.queries[q * dim], kK); });

  // The reference speed, single-threaded; BM_ExactScan measures it again more
  // carefully when it runs.
  const size_t sample = 40;
  t = std::chrono::steady_clock::now();
  for (size_t q = 0; q < sample; ++q) benchmark::DoNotOptimize(exact_top_k(s.base, dim, &s.queries[q * dim], kK));
  s.exact_qps = sample / seconds_since(t);

  size_t found = 0;
  for (size_t q = 0; q < kQueries; ++q) {
    auto hits = episodic_search(*s.store, std::span<const float>(&s.queries[q * dim], dim), kK);
    if (!hits.ok()) std::abort();
    for (const auto& h : *hits) {
      if (std::find(s.truth[q].begin(), s.truth[q].end(), n_of(h.memory_id)) != s.truth[q].end()) ++found;
    }
  }
  s.recall = static_cast<double>(found) / (kQueries * kK);
  return s;
}

void BM_ExactScan(benchmark::State& state) {
  Setup& s = setup_for(static_cast<size_t>(state.range(0)));
  size_t q = 0;
  auto t = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(exact_top_k(s.base, s.dim, &s.queries[(q++ % kQueries) * s.dim], kK));
  }
  // The search case divides by this (it runs after this case).
  s.exact_qps = static_cast<double>(state.iterations()) / seconds_since(t);
  state.counters["queries/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_EpisodicSearch(benchmark::State& state) {
  Setup& s = setup_for(static_cast<size_t>(state.range(0)));
  size_t q = 0;
  std::vector<double> latencies_us;
  auto t = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto hits = episodic_search(*s.store, std::span<const float>(&s.queries[(q++ % kQueries) * s.dim], s.dim), kK);
    benchmark::DoNotOptimize(hits);
    latencies_us.push_back(seconds_since(start) * 1e6);
  }
  s.search_qps = static_cast<double>(state.iterations()) / seconds_since(t);
  std::sort(latencies_us.begin(), latencies_us.end());
  auto percentile = [&](double p) {
    return latencies_us.empty() ? 0.0 : latencies_us[static_cast<size_t>(p * static_cast<double>(latencies_us.size() - 1))];
  };
  s.search_p50_us = percentile(0.50);
  s.search_p99_us = percentile(0.99);
  state.counters["p50_us"] = s.search_p50_us;
  state.counters["p99_us"] = s.search_p99_us;
  state.counters["queries/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["exact_queries/s"] = s.exact_qps;
  state.counters["speed_ratio"] = s.search_qps / s.exact_qps;
  state.counters["recall@10"] = s.recall;
}

void BM_EpisodicInsert(benchmark::State& state) {
  Setup& s = setup_for(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(s.insert_per_sec);
  state.counters["inserts/s"] = s.insert_per_sec;
}

// Inserts into a fresh store in the temporary folder: every insert that takes
// a fresh slot flushes the data file, as the store's durability rule says.
void BM_EpisodicInsertOnDisk(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  const size_t n = 500;
  std::vector<float> base = clustered(n, dim, 3);
  fs::path folder = fs::temp_directory_path() / ("velmorinth-episodic-bench-disk-" + std::to_string(::getpid()));
  double total = 0;
  size_t inserted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(folder);
    EpisodicOptions o;
    o.embedding_dim = dim;
    auto opened = open_episodic_store(folder / "episodic.dat", folder / "episodic.idx", folder / "episodic.hnsw", o,
                                      67108864);
    if (!opened.ok()) std::abort();
    state.ResumeTiming();
    auto t = std::chrono::steady_clock::now();
    for (size_t i = 0; i < n; ++i) {
      if (!episodic_insert(*opened, id_of(i), 0.5f, std::span<const float>(&base[i * dim], dim), Bytes(64, 'y')).ok()) {
        std::abort();
      }
    }
    total += seconds_since(t);
    inserted += n;
  }
  fs::remove_all(folder);
  state.counters["inserts/s"] = static_cast<double>(inserted) / total;
}

}  // namespace

BENCHMARK(BM_EpisodicInsert)->Arg(128)->Arg(768)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExactScan)->Arg(128)->Arg(768)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EpisodicSearch)->Arg(128)->Arg(768)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EpisodicInsertOnDisk)->Arg(128)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [dim, s] : setups()) {
    if (!s || s->search_qps == 0) continue;
    std::printf("episodic dim %zu, %zu vectors: search %.0f q/s (p50 %.1f us, p99 %.1f us), exact scan %.0f q/s, "
                "ratio %.1fx (goal >= 20x), recall@10 %.3f (goal >= 0.95), build inserts %.0f/s\n",
                dim, kVectors, s->search_qps, s->search_p50_us, s->search_p99_us, s->exact_qps,
                s->search_qps / s->exact_qps, s->recall, s->insert_per_sec);
  }
  setups().clear();
  return 0;
}
