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
//   - BM_SemanticSave: one semantic_save_state of the 10,000 entries;
//   - BM_SemanticIndex100k: 100,000 memories of the shared search-quality data
//     (quality_data.hpp: 1,000 centres, cosine about 0.8 to them), dimension
//     384 and 768, filled as the start-up fills the store (the index trained
//     once at the end): recall@10 against an exact scan of 200 queries drawn
//     with another seed (goal: at least 0.9), the search's p50 beside the
//     exact scan's, the training's time, and the p99 of 2,000 single deletes
//     (goal: at most 1 ms; a delete takes its entry out in place).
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
#include "quality_data.hpp"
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

// ---- the index at 100,000 memories ----

constexpr size_t kLarge = 100'000;
constexpr size_t kLargeQueries = 200;
constexpr size_t kLargeDeletes = 2'000;

double percentile_of(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

template <class F>
double micros_of(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The figures of each dimension, printed against their goals after the table.
struct LargeFigures {
  double recall = 0, search_p50_us = 0, exact_p50_us = 0, delete_p99_us = 0, train_s = 0;
};
std::map<size_t, LargeFigures>& large_figures() {
  static std::map<size_t, LargeFigures> m;
  return m;
}

void BM_SemanticIndex100k(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  LargeFigures f;
  for (auto _ : state) {
    const std::vector<float> base = quality_data::clustered(kLarge, dim, 1);
    const std::vector<float> queries = quality_data::clustered(kLargeQueries, dim, 2);
    Store s;
    s.folder = scratch_root() / ("velmorinth-semantic-index-bench-" + std::to_string(::getpid()));
    fs::remove_all(s.folder);
    SemanticOptions o;
    o.embedding_dim = dim;
    auto opened = semantic_open(s.folder, o);
    if (!opened.ok()) std::abort();
    s.store = std::move(*opened);
    SemanticStore& store = *s.store;

    // Filled as the start-up fills it: every vector untrained, one training.
    store.semantic_begin_refill();
    for (size_t first = 0; first < kLarge; first += 4096) {
      std::vector<SemanticStore::BulkItem> items;
      for (size_t i = first; i < std::min(kLarge, first + 4096); ++i) {
        items.push_back({id_of(i), SharedEmbedding(std::span<const float>(&base[i * dim], dim)),
                         MemoryMetadata{0.5f, 0.0f, 0.0f, static_cast<int64_t>(i), 0}, {}});
      }
      if (!store.semantic_upsert_many(items).ok()) std::abort();
    }
    if (!store.semantic_end_refill()) std::abort();
    f.train_s = micros_of([&] { store.semantic_train_now(); }) / 1e6;

    std::vector<std::vector<uint64_t>> truth(kLargeQueries);
    tbb::parallel_for(size_t{0}, kLargeQueries,
                      [&](size_t q) { truth[q] = exact_top_k(base, dim, &queries[q * dim], kK); });
    size_t found = 0;
    std::vector<double> search_us, exact_us;
    for (size_t q = 0; q < kLargeQueries; ++q) {
      std::vector<SemanticHit> hits;
      search_us.push_back(micros_of([&] { hits = store.semantic_search(std::span<const float>(&queries[q * dim], dim), kK); }));
      for (const SemanticHit& h : hits) {
        if (std::find(truth[q].begin(), truth[q].end(), n_of(h.id)) != truth[q].end()) ++found;
      }
      if (q < 40) exact_us.push_back(micros_of([&] { benchmark::DoNotOptimize(exact_top_k(base, dim, &queries[q * dim], kK)); }));
    }
    f.recall = static_cast<double>(found) / (kLargeQueries * kK);
    f.search_p50_us = percentile_of(search_us, 0.5);
    f.exact_p50_us = percentile_of(exact_us, 0.5);

    std::vector<double> delete_us;
    for (size_t i = 0; i < kLargeDeletes; ++i) {
      const MemoryId id = id_of((i * 7919) % kLarge);
      delete_us.push_back(micros_of([&] { benchmark::DoNotOptimize(store.semantic_delete(id)); }));
    }
    f.delete_p99_us = percentile_of(delete_us, 0.99);
    state.SetIterationTime(f.train_s);
  }
  large_figures()[dim] = f;
  state.counters["recall@10"] = f.recall;
  state.counters["search_p50_us"] = f.search_p50_us;
  state.counters["exact_p50_us"] = f.exact_p50_us;
  state.counters["train_s"] = f.train_s;
  state.counters["delete_p99_us"] = f.delete_p99_us;
}

void print_large_figures() {
  if (large_figures().empty()) return;
  std::printf("\nthe semantic index at %zu memories (clustered data, %zu queries):\n", kLarge, kLargeQueries);
  for (const auto& [dim, f] : large_figures()) {
    std::printf("dim %4zu  recall@10 %.3f (goal >= 0.9: %s)  search p50 %8.1f us  exact scan p50 %9.1f us  "
                "(%.0fx faster)  training %.1f s  delete p99 %.3f ms (goal <= 1 ms: %s)\n",
                dim, f.recall, f.recall >= 0.9 ? "met" : "MISSED", f.search_p50_us, f.exact_p50_us,
                f.exact_p50_us / f.search_p50_us, f.train_s, f.delete_p99_us / 1e3,
                f.delete_p99_us <= 1000 ? "met" : "MISSED");
  }
}

}  // namespace

BENCHMARK(BM_SemanticUpsert)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExactScan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SemanticSearch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SemanticSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SemanticIndex100k)->Arg(384)->Arg(768)->ArgName("dim")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  const bool ran = bench::run_benchmarks(&argc, argv);
  setup_slot().reset();
  print_large_figures();
  return ran ? 0 : 1;
}
