// The configured embedding dimension through its cache against a full load
// of the same configuration, measured in the same run.
//
// The request-context middleware, the store path and the context-window path
// ask for the dimension on every call; a full load stats and reads the three
// files, parses TOML, scans the environment and reads, resolves and
// validates the record. The cached answer only snapshots the environment and
// stats the files. The counter "load_per_cached" is how many cached answers
// fit in the time of one full load.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/load.hpp"

using namespace brain_core;

namespace {

struct Fixture {
  bench::TempFolder folder;
  std::filesystem::path dir = folder.path();
  LoadInputs inputs;

  Fixture() {
    std::ofstream(dir / "velmorinth.toml") << "pool_size = 8\nembedding_dim = 1024\n[security]\naccess_token_ttl_secs = 60\n";
    std::ofstream(dir / "brain.toml") << "log_level = \"debug\"\n[backup]\ninterval_hours = 6\n";
    inputs = process_load_inputs();  // this process's environment, like the service's
    inputs.cwd = dir;
    inputs.files = {dir / "etc-config.toml", "velmorinth.toml", "brain.toml"};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_FullLoad(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(load_config_from(f.inputs));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullLoad);

void BM_CachedEmbeddingDim(benchmark::State& state) {
  Fixture& f = fixture();
  EmbeddingDimCache cache;
  if (cache.get(f.inputs) != 1024) {
    state.SkipWithError("the configuration did not load");
    return;
  }
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(cache.get(f.inputs));
  const double cached_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                           static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());

  // The reference, a full load of the same configuration, right after the timed loop.
  const double load_ns = bench::nanos_per_call([&] { benchmark::DoNotOptimize(load_config_from(f.inputs)); }, 2000);
  state.counters["cached_ns"] = cached_ns;
  state.counters["load_ns"] = load_ns;
  state.counters["load_per_cached"] = load_ns / cached_ns;
  state.counters["full_loads_run"] = static_cast<double>(cache.loads());
}
BENCHMARK(BM_CachedEmbeddingDim)->UseRealTime();

// What a caller pays per call in the service: a fresh snapshot of this
// process (environment and working folder) plus the cached answer.
void BM_ConfiguredEmbeddingDim(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(configured_embedding_dim());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfiguredEmbeddingDim)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
