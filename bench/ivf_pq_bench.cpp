// IVF-PQ index benchmarks, each against a reference measured in the same run:
//  - training (coarse k-means, codebooks, filing every vector, as a rebuild does) at 1,000, 10,000 and
//    100,000 vectors of dimension 768 on the oneTBB pool, against the same training run sequentially
//    (the two results are also checked to be bit-identical);
//  - search with the index's fixed parameters (nlist 256, nprobe 16, m 8, ksub 256) against an exact
//    L2 scan of the same vectors, reporting queries per second of both and recall@10 of the index.
//
// The 100,000-vector cases take tens of seconds each and need about 1 GiB; they run only when
// VELMORINTH_BENCH_IVFPQ_100K=1 is set.
//
// Data: synthetic, since no embedding set ships with the build. "clustered" draws each vector around
// one of 1,000 random centres (centre spread 1, noise 0.6 per component, so neighbours are meaningful
// but clusters overlap); "gaussian" is unstructured noise, the hardest case for any quantizer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "ivf_pq/ivf_pq.hpp"
#include "ivf_pq/ivf_pq_codec.hpp"
#include "ivf_pq/l2.hpp"

using namespace brain_core;

namespace {

constexpr size_t kDim = 768;
constexpr size_t kQueries = 200;
constexpr size_t kTopK = 10;

using Vectors = std::vector<std::vector<float>>;

bool big_cases_enabled() {
  const char* v = std::getenv("VELMORINTH_BENCH_IVFPQ_100K");
  return v != nullptr && std::string(v) == "1";
}

// n data vectors followed by kQueries query vectors drawn the same way.
Vectors make_data(size_t n, bool clustered, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  constexpr size_t kCentres = 1000;
  Vectors centres;
  if (clustered) {
    centres.assign(kCentres, std::vector<float>(kDim));
    for (auto& c : centres)
      for (auto& x : c) x = normal(gen);
  }
  std::uniform_int_distribution<size_t> pick(0, kCentres - 1);
  Vectors out(n + kQueries, std::vector<float>(kDim));
  for (auto& v : out) {
    const std::vector<float>* centre = clustered ? &centres[pick(gen)] : nullptr;
    for (size_t j = 0; j < kDim; ++j) v[j] = clustered ? (*centre)[j] + 0.6f * normal(gen) : normal(gen);
  }
  return out;
}

std::vector<VectorView> views(const Vectors& vs, size_t n) { return std::vector<VectorView>(vs.begin(), vs.begin() + n); }

IVFPQIndex train_index(std::span<const VectorView> v, Parallelism parallelism) {
  IVFPQIndex index = ivfpq_new(kDim, 256, 16, PQConfig{8, 8, 256});
  coarse_train(index.ivf, v, parallelism);
  pq_train(index.pq, v, parallelism);
  ivfpq_add_all(index, v, parallelism);
  return index;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Train(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Vectors data = make_data(n, true, 7);
  const auto v = views(data, n);
  double parallel_total = 0, sequential_total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const IVFPQIndex parallel = train_index(v, Parallelism::parallel);
    const double parallel_s = seconds_since(start);
    start = std::chrono::steady_clock::now();
    const IVFPQIndex sequential = train_index(v, Parallelism::sequential);
    const double sequential_s = seconds_since(start);
    state.SetIterationTime(parallel_s);
    parallel_total += parallel_s;
    sequential_total += sequential_s;
    Bytes a, b;
    encode_ivfpq_index(parallel, a);
    encode_ivfpq_index(sequential, b);
    if (a != b) state.SkipWithError("parallel and sequential training differ");
  }
  state.counters["parallel_s"] = parallel_total / static_cast<double>(state.iterations());
  state.counters["sequential_s"] = sequential_total / static_cast<double>(state.iterations());
  state.counters["speedup_vs_sequential"] = sequential_total / parallel_total;
}

// The best exact scan we have: every vector laid out for the batched kernel, one pass per query.
std::vector<uint64_t> exact_top(const LaneBlocks& blocks, VectorView q, std::vector<float>& scratch) {
  scratch.resize(blocks.groups() * LaneBlocks::kLanes);
  for (size_t g = 0; g < blocks.groups(); ++g) blocks.squared_distances(q, g, scratch.data() + g * LaneBlocks::kLanes);
  std::vector<uint64_t> order(blocks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::partial_sort(order.begin(), order.begin() + kTopK, order.end(),
                    [&](uint64_t a, uint64_t b) { return nan_last_less(scratch[a], scratch[b]); });
  order.resize(kTopK);
  return order;
}

struct SearchFixture {
  Vectors data;
  IVFPQIndex index;
  IVFPQScanLayout layout;  // the per-list code blocks the semantic store searches through
  std::unique_ptr<LaneBlocks> blocks;
  std::vector<std::vector<uint64_t>> truth;
  double exact_qps = 0;
};

// Built once per (size, data kind): training and the exact answers are not part of the search timing.
SearchFixture& search_fixture(size_t n, bool clustered) {
  static std::map<std::pair<size_t, bool>, std::unique_ptr<SearchFixture>> cache;
  auto& slot = cache[{n, clustered}];
  if (slot) return *slot;
  slot = std::make_unique<SearchFixture>();
  SearchFixture& f = *slot;
  f.data = make_data(n, clustered, 11);
  const auto v = views(f.data, n);
  f.index = train_index(v, Parallelism::parallel);
  ivfpq_scan_layout_sync(f.layout, f.index);
  f.blocks = std::make_unique<LaneBlocks>(v);
  std::vector<float> scratch;
  const auto start = std::chrono::steady_clock::now();
  for (size_t q = 0; q < kQueries; ++q) f.truth.push_back(exact_top(*f.blocks, f.data[n + q], scratch));
  f.exact_qps = static_cast<double>(kQueries) / seconds_since(start);
  return f;
}

void BM_Search(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const bool clustered = state.range(1) != 0;
  SearchFixture& f = search_fixture(n, clustered);
  size_t found = 0, asked = 0, queries = 0, differing = 0;
  double searching_s = 0, layout_s = 0;
  for (auto _ : state) {
    // The same queries through the layout: same answers, timed apart.
    const auto laid_out = std::chrono::steady_clock::now();
    std::vector<std::vector<IVFPQHit>> through_layout;
    for (size_t q = 0; q < kQueries; ++q) through_layout.push_back(ivfpq_search(f.index, f.layout, f.data[n + q], kTopK));
    layout_s += seconds_since(laid_out);
    const auto start = std::chrono::steady_clock::now();
    for (size_t q = 0; q < kQueries; ++q) {
      const auto hits = ivfpq_search(f.index, f.data[n + q], kTopK);
      benchmark::DoNotOptimize(hits.data());
      if (hits != through_layout[q]) ++differing;
      for (const auto& h : hits)
        found += std::count(f.truth[q].begin(), f.truth[q].end(), h.position) > 0 ? 1 : 0;
      asked += kTopK;
    }
    searching_s += seconds_since(start);
    queries += kQueries;
  }
  const double ivfpq_qps = static_cast<double>(queries) / searching_s;
  const double layout_qps = static_cast<double>(queries) / layout_s;
  state.counters["layout_qps"] = layout_qps;
  state.counters["layout_vs_general"] = layout_qps / ivfpq_qps;
  state.counters["layout_vs_exact"] = layout_qps / f.exact_qps;
  state.counters["layout_answers_differing"] = static_cast<double>(differing);
  state.counters["recall_at_10"] = static_cast<double>(found) / static_cast<double>(asked);
  state.counters["exact_scan_qps"] = f.exact_qps;
  state.counters["ivfpq_qps"] = ivfpq_qps;
  state.counters["speedup_vs_exact"] = ivfpq_qps / f.exact_qps;
  state.SetLabel(clustered ? "clustered" : "gaussian");
}

void register_all() {
  const bool big = big_cases_enabled();
  for (int64_t n : {1000, 10000, 100000}) {
    if (n == 100000 && !big) continue;
    benchmark::RegisterBenchmark("BM_Train", BM_Train)
        ->Arg(n)
        ->Iterations(n >= 100000 ? 1 : n >= 10000 ? 2 : 5)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (int64_t n : {10000, 100000}) {
    if (n == 100000 && !big) continue;
    for (int64_t clustered : {1, 0})
      benchmark::RegisterBenchmark("BM_Search", BM_Search)->Args({n, clustered})->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!big_cases_enabled())
    std::printf("IVF-PQ: the 100,000-vector cases run with VELMORINTH_BENCH_IVFPQ_100K=1.\n");
  return 0;
}
