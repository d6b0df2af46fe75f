// Recall latency of the memory engine against an exact scan of the same
// embeddings.
//
// One engine (dimension 384, data folder in /dev/shm when present, so the
// figures are the engine's and not the disk's) is filled through the store
// to 1,000, 10,000 and 100,000 memories: stores with duplicates allowed and
// emotion inference off, then the durable writes drained. Each memory has a
// text of twelve words drawn from a 4,000-word vocabulary (made-up words
// with English letter frequencies), a clustered
// random embedding and one of 20 categories. At each size:
//   - BM_Recall/<n>/0: mas_recall with k = 10, a three-word text and an
//     embedding, graph depth 2, no filter;
//   - BM_Recall/<n>/1: the same with a category filter;
//   - BM_ExactScan/<n>: the reference, an exact top-10 by squared L2 over the
//     same embeddings (a plain array, one thread);
//   - BM_EngineExactScan/<n>: the engine's own exact scan (mas_exact_search)
//     with the same queries, for comparison.
// Each case reports the p50 and p99 latency of single calls (counters
// p50_us, p99_us); main() prints each recall's ratio to the exact scan of the
// same size (exact p50 / recall p50: above 1 means recall is faster).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "mas/engine.hpp"
#include "mas/exact_scan.hpp"
#include "mas/retrieve.hpp"
#include "vector_bench_support.hpp"

using namespace brain_core;
using namespace vector_bench;
namespace fs = std::filesystem;

namespace {

constexpr size_t kDim = 384;
constexpr size_t kQueries = 200;
constexpr size_t kK = 10;
constexpr size_t kVocabulary = 4000;
constexpr size_t kCategories = 20;
constexpr size_t kWordsPerText = 12;
constexpr size_t kMaxMemories = 100'000;

// Made-up words of 3 to 9 letters drawn with English letter frequencies
// (so the keyword scan meets text statistics like real prose), fixed for the
// whole run.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    static const char kLetters[] = "etaoinshrdlcumwfgypbvkjxqz";
    static const double kWeights[] = {12.7, 9.1, 8.2, 7.5, 7.0, 6.7, 6.3, 6.1, 6.0, 4.3, 4.0, 2.8, 2.8,
                                      2.4,  2.4, 2.2, 2.0, 2.0, 1.9, 1.5, 1.0, 0.8, 0.2, 0.2, 0.1, 0.1};
    std::mt19937 rng(3);
    std::discrete_distribution<size_t> letter(std::begin(kWeights), std::end(kWeights));
    std::uniform_int_distribution<size_t> length(3, 9);
    std::vector<std::string> out;
    while (out.size() < kVocabulary) {
      std::string w;
      for (size_t i = length(rng); i > 0; --i) w += kLetters[letter(rng)];
      out.push_back(std::move(w));
    }
    return out;
  }();
  return words;
}

std::string word(size_t n) { return vocabulary()[n]; }

std::string text_of(std::mt19937& rng, size_t words) {
  std::uniform_int_distribution<size_t> pick(0, kVocabulary - 1);
  std::string t;
  for (size_t i = 0; i < words; ++i) {
    if (i) t += ' ';
    t += word(pick(rng));
  }
  return t;
}

std::string category_of(size_t n) { return "topic" + std::to_string(n % kCategories); }

struct Bench {
  fs::path folder;
  std::shared_ptr<MasEngine> engine;
  std::vector<float> base;  // every embedding, flat, in store order
  std::vector<float> queries;
  std::vector<std::string> query_texts;
  size_t stored = 0;
  std::mt19937 rng{11};
  double fill_seconds = 0;
  // p50 latency in microseconds of each case, by name.
  std::map<std::string, double> p50_us;

  ~Bench() {
    engine.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  void grow_to(size_t n) {
    auto t = std::chrono::steady_clock::now();
    for (; stored < n; ++stored) {
      MemoryInput in;
      const std::string text = text_of(rng, kWordsPerText);
      in.content.assign(text.begin(), text.end());
      in.embedding.assign(&base[stored * kDim], &base[(stored + 1) * kDim]);
      in.category = category_of(stored);
      in.context = R"({"infer_emotion": false})";
      in.importance = static_cast<float>(stored % 10) / 10.0f;
      auto id = mas_store_allow_duplicates(*engine, std::move(in));
      if (!id) {
        std::fprintf(stderr, "store failed: %s\n", id.error().c_str());
        std::abort();
      }
    }
    mas_wait_pending_writes(*engine);
    fill_seconds += seconds_since(t);
  }
};

// The one engine of the run; main() destroys it before the process's own
// objects (the state database slot, the pool) go away.
std::unique_ptr<Bench>& bench_slot() {
  static std::unique_ptr<Bench> b;
  return b;
}

Bench& bench_at(size_t n) {
  std::unique_ptr<Bench>& b = bench_slot();
  if (!b) {
    b = std::make_unique<Bench>();
    b->folder = scratch_root() / ("velmorinth-recall-bench-" + std::to_string(::getpid()));
    fs::remove_all(b->folder);
    BrainConfig c = default_config();
    c.db_path = b->folder / "brain_state.db";  // every relative path lands beside it
    c.embedding_dim = kDim;
    auto engine = mas_new(c);
    if (!engine) {
      std::fprintf(stderr, "engine failed: %s\n", engine.error().c_str());
      std::abort();
    }
    b->engine = *engine;
    b->base = clustered(kMaxMemories, kDim, 1);
    b->queries = clustered(kQueries, kDim, 2);
    std::mt19937 qrng(5);
    for (size_t i = 0; i < kQueries; ++i) b->query_texts.push_back(text_of(qrng, 3));
  }
  b->grow_to(n);
  return *b;
}

RecallQuery query_for(Bench& b, size_t i, bool category) {
  RecallQuery q;
  q.text = b.query_texts[i % kQueries];
  q.embedding.assign(&b.queries[(i % kQueries) * kDim], &b.queries[(i % kQueries + 1) * kDim]);
  q.k = kK;
  q.max_depth = 2;
  if (category) q.category = category_of(i);
  return q;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Times each call of `body(i)` and reports p50 and p99 in microseconds.
template <class F>
void timed_calls(benchmark::State& state, const std::string& name, F&& body) {
  std::vector<double> us;
  size_t i = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    body(i++);
    us.push_back(seconds_since(t) * 1e6);
  }
  const double p50 = percentile(us, 0.50);
  bench_at(0).p50_us[name] = p50;
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = percentile(us, 0.99);
}

std::string case_name(const char* what, size_t n) { return std::string(what) + "/" + std::to_string(n); }

void BM_Recall(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const bool category = state.range(1) != 0;
  Bench& b = bench_at(n);
  size_t returned = 0;
  timed_calls(state, case_name(category ? "recall_category" : "recall", n), [&](size_t i) {
    auto hits = mas_recall(*b.engine, query_for(b, i, category));
    if (!hits) std::abort();
    returned += hits->size();
  });
  state.counters["hits"] = static_cast<double>(returned) / static_cast<double>(state.iterations());
  mas_wait_pending_writes(*b.engine);
}

void BM_ExactScan(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Bench& b = bench_at(n);
  std::vector<float> prefix(b.base.begin(), b.base.begin() + static_cast<std::ptrdiff_t>(n * kDim));
  timed_calls(state, case_name("exact", n), [&](size_t i) {
    benchmark::DoNotOptimize(exact_top_k(prefix, kDim, &b.queries[(i % kQueries) * kDim], kK));
  });
}

void BM_EngineExactScan(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Bench& b = bench_at(n);
  timed_calls(state, case_name("engine_exact", n), [&](size_t i) {
    benchmark::DoNotOptimize(mas_exact_search(*b.engine, query_for(b, i, false)));
  });
}

void register_size(int64_t n) {
  benchmark::RegisterBenchmark("BM_Recall", BM_Recall)->Args({n, 0})->Iterations(300)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_Recall", BM_Recall)->Args({n, 1})->Iterations(300)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_ExactScan", BM_ExactScan)->Arg(n)->Iterations(100)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_EngineExactScan", BM_EngineExactScan)
      ->Arg(n)
      ->Iterations(n >= 100'000 ? 20 : 100)
      ->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  for (int64_t n : {1'000, 10'000, 100'000}) register_size(n);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!bench_slot()) return 0;
  Bench& b = *bench_slot();
  std::printf("filled %zu memories (dim %zu) through the store in %.1f s\n", b.stored, kDim, b.fill_seconds);
  for (size_t n : {1'000, 10'000, 100'000}) {
    auto exact = b.p50_us.find(case_name("exact", n));
    if (exact == b.p50_us.end()) continue;
    for (const char* what : {"recall", "recall_category", "engine_exact"}) {
      auto it = b.p50_us.find(case_name(what, n));
      if (it == b.p50_us.end()) continue;
      std::printf("%zu memories: %s p50 %.0f us, exact scan p50 %.0f us, ratio %.2fx\n", n, what, it->second,
                  exact->second, exact->second / it->second);
    }
  }
  bench_slot().reset();
  return 0;
}
