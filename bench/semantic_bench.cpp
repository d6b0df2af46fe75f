// Semantic store upserts and search against an exact scan of the same vectors.
//
// 10,000 clustered random vectors of dimension 768, each with a 200-byte
// content, are upserted into a semantic store (in /dev/shm when present, so
// the figure is the store, not the disk). The index is trained when the store
// reaches 64 vectors, as in service; later vectors are only coded. Reported:
//   - BM_SemanticUpsert: upserts per second of that build, by the wall clock
//     and per CPU second of the upserting thread (contents plain, and sealed
//     as with encryption at rest);
//   - BM_ExactScan: exact top-10 by squared L2 over all vectors, one query per
//     iteration (the reference);
//   - BM_SemanticSearch: semantic_search with k = 10 and no filter, one query
//     per iteration, with counters recall@10 (against the exact answer) and
//     speed_ratio (its queries per CPU second over the exact scan's, both in
//     this run, so that the ratio holds on a busy machine);
//   - BM_SemanticSave: one semantic_save_state of the 10,000 entries.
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

#include "bench_support.hpp"
#include "semantic/semantic_store.hpp"
#include "vector_bench_support.hpp"

using namespace brain_core;
using namespace vector_bench;
namespace fs = std::filesystem;

namespace {

constexpr size_t kVectors = 10'000;
constexpr size_t kDim = 768;
constexpr size_t kQueries = 500;
constexpr size_t kK = 10;

struct Store {
  fs::path folder;
  std::unique_ptr<SemanticStore> store;
  double upserts_per_sec = 0;      // wall clock
  double upserts_per_cpu_sec = 0;  // CPU time of the upserting thread

  ~Store() {
    store.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

const std::vector<float>& base() {
  static const std::vector<float> b = clustered(kVectors, kDim, 1);
  return b;
}

// Builds a store of every base vector, timing the upserts.
std::unique_ptr<Store> build(bool sealed) {
  auto s = std::make_unique<Store>();
  s->folder = scratch_root() / ("velmorinth-semantic-bench-" + std::to_string(::getpid()) + (sealed ? "-sealed" : ""));
  fs::remove_all(s->folder);
  SemanticOptions o;
  o.embedding_dim = kDim;
  if (sealed) {
    std::array<uint8_t, kDataKeySize> key;
    key.fill(0x5a);
    o.key = DataKey(key);
  }
  auto opened = semantic_open(s->folder, o);
  if (!opened.ok()) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().c_str());
    std::abort();
  }
  s->store = std::move(*opened);
  const Bytes payload(200, 'x');
  const auto& b = base();
  auto t = std::chrono::steady_clock::now();
  const double cpu = thread_cpu_seconds();
  for (size_t i = 0; i < kVectors; ++i) {
    MemoryMetadata m{0.5f, 0.0f, 0.0f, static_cast<int64_t>(i), payload.size()};
    Status st = s->store->semantic_upsert(id_of(i), std::span<const float>(&b[i * kDim], kDim), m, payload);
    if (!st.ok()) {
      std::fprintf(stderr, "upsert failed: %s\n", st.error().c_str());
      std::abort();
    }
  }
  s->upserts_per_sec = kVectors / seconds_since(t);
  s->upserts_per_cpu_sec = kVectors / (thread_cpu_seconds() - cpu);
  return s;
}

struct Setup {
  std::unique_ptr<Store> plain;
  std::vector<float> queries;
  std::vector<std::vector<uint64_t>> truth;
  double exact_qps = 0;
  double recall = 0;
};

// Released before main returns: the store's key-value index must close while
// the storage engine's process-wide state is still alive.
std::unique_ptr<Setup>& setup_slot() {
  static std::unique_ptr<Setup> s;
  return s;
}

Setup& setup() {
  std::unique_ptr<Setup>& s = setup_slot();
  if (s) return *s;
  s = std::make_unique<Setup>();
  s->plain = build(false);
  s->queries = clustered(kQueries, kDim, 2);
  s->truth.resize(kQueries);
  tbb::parallel_for(size_t{0}, kQueries,
                    [&](size_t q) { s->truth[q] = exact_top_k(base(), kDim, &s->queries[q * kDim], kK); });
  // The reference speed, single-threaded; BM_ExactScan measures it again more
  // carefully when it runs.
  const size_t sample = 40;
  const double t = thread_cpu_seconds();
  for (size_t q = 0; q < sample; ++q) benchmark::DoNotOptimize(exact_top_k(base(), kDim, &s->queries[q * kDim], kK));
  s->exact_qps = sample / (thread_cpu_seconds() - t);

  size_t found = 0;
  for (size_t q = 0; q < kQueries; ++q) {
    for (const auto& h : s->plain->store->semantic_search(std::span<const float>(&s->queries[q * kDim], kDim), kK)) {
      if (std::find(s->truth[q].begin(), s->truth[q].end(), n_of(h.id)) != s->truth[q].end()) ++found;
    }
  }
  s->recall = static_cast<double>(found) / (kQueries * kK);
  return *s;
}

void BM_SemanticUpsert(benchmark::State& state) {
  const bool sealed = state.range(0) != 0;
  double rate = 0, cpu_rate = 0;
  for (auto _ : state) {
    std::unique_ptr<Store> own = sealed ? build(true) : nullptr;
    const Store& built = sealed ? *own : *setup().plain;
    rate = built.upserts_per_sec;
    cpu_rate = built.upserts_per_cpu_sec;
  }
  state.SetLabel(sealed ? "sealed" : "plain");
  state.counters["upserts/s"] = rate;
  state.counters["upserts/cpu_s"] = cpu_rate;
}

void BM_ExactScan(benchmark::State& state) {
  Setup& s = setup();
  size_t q = 0;
  const double t = thread_cpu_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(exact_top_k(base(), kDim, &s.queries[(q++ % kQueries) * kDim], kK));
  // The search case divides by this (it runs after this case).
  s.exact_qps = static_cast<double>(state.iterations()) / (thread_cpu_seconds() - t);
  state.counters["queries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SemanticSearch(benchmark::State& state) {
  Setup& s = setup();
  size_t q = 0;
  const double t = thread_cpu_seconds();
  for (auto _ : state) {
    auto hits = s.plain->store->semantic_search(std::span<const float>(&s.queries[(q++ % kQueries) * kDim], kDim), kK);
    benchmark::DoNotOptimize(hits);
  }
  const double qps = static_cast<double>(state.iterations()) / (thread_cpu_seconds() - t);
  state.counters["queries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["exact_queries/s"] = s.exact_qps;
  state.counters["speed_ratio"] = qps / s.exact_qps;
  state.counters["recall@10"] = s.recall;
}

void BM_SemanticSave(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    Status st = s.plain->store->semantic_save_state();
    if (!st.ok()) std::abort();
  }
  state.counters["entries"] = static_cast<double>(s.plain->store->size());
}

}  // namespace

BENCHMARK(BM_SemanticUpsert)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExactScan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SemanticSearch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SemanticSave)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  const bool ran = bench::run_benchmarks(&argc, argv);
  setup_slot().reset();
  return ran ? 0 : 1;
}
