// The consolidation pass over a full hot buffer (10,000 memories, 30 % of
// them important), with the longest time another thread waited for the graph,
// the records map and the hot buffer while it ran (lock-hold time seen from
// outside), next to one exact cosine scan of the same 10,000 embeddings (the
// work of one recall's vector part; the engine's recall itself is not on this
// branch). Both are measured in the same run; the counters give the ratio.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "mas/consolidation/pass.hpp"
#include "mas/consolidation/similarity.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "mas/read/retrieve.hpp"

using namespace brain_core;

namespace {

constexpr size_t kMemories = 10'000;
constexpr uint64_t kBenchDim = 384;
constexpr double kImportantShare = 0.3;

std::vector<float> random_unit(std::mt19937_64& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kBenchDim);
  float norm = 0.0f;
  for (float& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  for (float& x : v) x /= std::sqrt(norm);
  return v;
}

std::string random_text(std::mt19937_64& rng) {
  std::string text;
  for (int w = 0; w < 12; ++w) {
    if (w) text += ' ';
    const size_t len = 3 + rng() % 7;
    for (size_t i = 0; i < len; ++i) text += static_cast<char>('a' + rng() % 26);
  }
  return text;
}

// One engine with a full hot buffer, built once for both benchmarks.
struct Fixture {
  bench::TempFolder folder{"velmorinth-consolidation-bench"};
  std::shared_ptr<MasEngine> engine;
  std::vector<std::vector<float>> queries;

  Fixture() {
    BrainConfig c = default_config();
    c.db_path = folder.path() / "brain_state.db";
    c.embedding_dim = kBenchDim;
    c.max_hot_buffer_size = kMemories;
    c.episodic_mmap_size_bytes = 1 << 20;
    auto made = mas_new(c);
    if (!made) {
      std::fprintf(stderr, "engine: %s\n", made.error().c_str());
      std::abort();
    }
    engine = *made;
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < kMemories; ++i) {
      MemoryInput in;
      const std::string text = random_text(rng);
      in.content = Bytes(text.begin(), text.end());
      in.embedding = random_unit(rng);
      in.context = R"({"infer_emotion": false})";
      in.importance = (static_cast<double>(i % 10) < kImportantShare * 10) ? 0.9f : 0.3f;
      in.valence = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
      in.user_id = "user" + std::to_string(i % 50);
      if (!mas_store_allow_duplicates(*engine, std::move(in))) std::abort();
    }
    mas_wait_pending_writes(*engine);
    for (int q = 0; q < 64; ++q) queries.push_back(random_unit(rng));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Measures, on its own thread, the longest wait to take a part's lock.
template <class Part>
class WaitProbe {
 public:
  explicit WaitProbe(Part& part) : part_(part), thread_([this] { run(); }) {}
  ~WaitProbe() { stop(); }
  double stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return max_ms_;
  }

 private:
  void run() {
    while (!done_) {
      // Only a contended lock is timed, so that the probe's own preemption on
      // a busy machine is not counted as the pass holding the lock.
      if (part_.mutex().try_lock()) {
        part_.mutex().unlock();
      } else {
        const auto t0 = std::chrono::steady_clock::now();
        part_.mutex().lock();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        part_.mutex().unlock();
        max_ms_ = std::max(max_ms_, ms);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  Part& part_;
  std::atomic<bool> done_{false};
  double max_ms_ = 0.0;
  std::thread thread_;
};

void BM_ConsolidationPass(benchmark::State& state) {
  Fixture& f = fixture();
  double graph_ms = 0, records_ms = 0, hot_ms = 0, embeddings_ms = 0;
  ConsolidationReport report;
  bench::timed_loop(state, "pass", [&] {
    WaitProbe graph(f.engine->graph);
    WaitProbe records(f.engine->records);
    WaitProbe hot(f.engine->hot_buffer);
    WaitProbe embeddings(f.engine->embeddings);
    report = consolidation_run(*f.engine);
    graph_ms = std::max(graph_ms, graph.stop());
    records_ms = std::max(records_ms, records.stop());
    hot_ms = std::max(hot_ms, hot.stop());
    embeddings_ms = std::max(embeddings_ms, embeddings.stop());
  });
  state.counters["recent"] = static_cast<double>(report.recent);
  state.counters["similar_pairs"] = static_cast<double>(report.similarity_links);
  state.counters["max_graph_wait_ms"] = graph_ms;
  state.counters["max_records_wait_ms"] = records_ms;
  state.counters["max_hot_buffer_wait_ms"] = hot_ms;
  state.counters["max_embeddings_wait_ms"] = embeddings_ms;
}
BENCHMARK(BM_ConsolidationPass)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The reference: one exact scan of the same embeddings for the ten nearest.
void BM_ExactScanRecallReference(benchmark::State& state) {
  Fixture& f = fixture();
  size_t q = 0;
  bench::timed_loop(state, "scan", [&] {
    const SimilarityVector query = similarity_vector(f.queries[q++ % f.queries.size()]);
    std::vector<std::pair<float, MemoryId>> scored;
    {
      auto embeddings = f.engine->embeddings.lock();
      scored.reserve(embeddings->size());
      for (const auto& [id, v] : *embeddings) {
        if (auto c = consolidation_cosine(query.values, v)) scored.emplace_back(*c, id);
      }
    }
    std::partial_sort(scored.begin(), scored.begin() + 10, scored.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    benchmark::DoNotOptimize(scored.data());
  });
  if (const double* pass = bench::recorded_seconds("pass")) {
    state.counters["pass_over_scan"] = *pass / *bench::recorded_seconds("scan");
  }
}
BENCHMARK(BM_ExactScanRecallReference)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reference of the engine's own read path: one recall at the same size.
void BM_RecallReference(benchmark::State& state) {
  Fixture& f = fixture();
  size_t q = 0;
  bench::timed_loop(state, "recall", [&] {
    RecallQuery query;
    query.embedding = f.queries[q++ % f.queries.size()];
    query.text = "abc";
    query.k = 10;
    auto hits = mas_recall(*f.engine, std::move(query));
    benchmark::DoNotOptimize(hits);
  });
  mas_wait_pending_writes(*f.engine);
  if (const double* pass = bench::recorded_seconds("pass")) {
    state.counters["pass_over_recall"] = *pass / *bench::recorded_seconds("recall");
  }
}
BENCHMARK(BM_RecallReference)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::run_benchmarks(&argc, argv) ? 0 : 1; }
