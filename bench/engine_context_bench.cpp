// Context-window latency (p50, p99) at 10,000 and 100,000 memories for the
// edge, standard and quality profiles, next to the recall it builds on, in
// the same run and over the same engine.
//
// The engine is filled through the ordinary store (20 users, so the asking
// user owns a twentieth of the memories), with texts that name people, pets,
// places and preferences. Each benchmark times every call on its own and
// reports the 50th and 99th percentile; the closing lines print the window's
// percentiles as multiples of the recall's and the share of the window spent
// after the recall (keyword scan, entity naming and kinds, writing).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "config/config.hpp"
#include "core/clock.hpp"
#include "mas/context.hpp"
#include "mas/engine.hpp"
#include "mas/retrieve.hpp"

namespace {

using namespace brain_core;

constexpr uint64_t kDim = 64;
constexpr int kUsers = 20;
const char* const kAskingUser = "user3";

const char* const kNames[] = {"Rex", "Anna", "Bo", "Luna", "Max", "Mia", "Otto", "Sara", "Theo", "Ida"};
const char* const kCities[] = {"Berlin", "Rome", "Oslo", "Lisbon", "Vienna", "Prague", "Madrid", "Dublin"};
const char* const kThings[] = {"the beach", "jazz concerts", "green tea", "long walks", "formula 1 races",
                               "old books", "the mountains", "spicy food"};
const char* const kQueries[] = {"Where does my dog Rex live now?", "What does Anna like?",
                                "Tell me about Berlin", "deadline for the project", "who is Luna"};

std::string memory_text(std::mt19937_64& rng) {
  auto pick = [&](const auto& list) { return std::string(list[rng() % std::size(list)]); };
  switch (rng() % 6) {
    case 0: return "My dog named " + pick(kNames) + " loves " + pick(kThings);
    case 1: return pick(kNames) + " is a neighbour who lives in " + pick(kCities);
    case 2: return "I moved to " + pick(kCities) + " last year and I like " + pick(kThings);
    case 3: return "The deadline for the " + pick(kCities) + " project is next week";
    case 4: return pick(kNames) + " works at Google as an engineer";
    default: return "I prefer " + pick(kThings) + " over " + pick(kThings) + " most days";
  }
}

std::vector<float> random_vector(std::mt19937_64& rng) {
  std::normal_distribution<float> d;
  std::vector<float> v(kDim);
  for (float& x : v) x = d(rng);
  return v;
}

// The store syncs the episodic slot file once per memory, which makes filling
// 100,000 memories on disk take many minutes; the engine's files go to memory
// (/dev/shm) when the system has it. The measured reads come from memory
// either way.
std::filesystem::path engine_folder_base() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

struct Filled {
  // Declared first so the engine is gone before its folder is removed.
  std::unique_ptr<bench::TempFolder> folder;
  std::shared_ptr<MasEngine> engine;
};

// One engine per size, filled once and kept for every benchmark of the run;
// main drops them before the process ends.
std::map<size_t, Filled>& engines() {
  static std::map<size_t, Filled> m;
  return m;
}

// Stores `count` memories numbered from `first`, each from its own seed.
void store_range(MasEngine& engine, size_t first, size_t count) {
  for (size_t i = first; i < first + count; ++i) {
    std::mt19937_64 rng(i);
    MemoryInput in;
    const std::string text = memory_text(rng);
    in.content = Bytes(text.begin(), text.end());
    in.embedding = random_vector(rng);
    in.user_id = "user" + std::to_string(i % kUsers);
    in.context = R"({"infer_emotion": false})";
    in.importance = static_cast<float>(rng() % 100) / 100.0f;
    if (i % 5 == 0) in.category = "personal/preference";
    if (!mas_store_allow_duplicates(engine, std::move(in))) std::abort();
  }
}

MasEngine& engine_with(size_t n) {
  Filled& f = engines()[n];
  if (f.engine) return *f.engine;
  f.folder = std::make_unique<bench::TempFolder>("velmorinth-context-bench", engine_folder_base());
  BrainConfig c = default_config();
  c.db_path = f.folder->path() / "brain_state.db";
  c.embedding_dim = kDim;
  c.ann_dimensions = kDim;
  c.max_hot_buffer_size = 10000;
  auto made = mas_new(c);
  if (!made) {
    std::fprintf(stderr, "engine: %s\n", made.error().c_str());
    std::abort();
  }
  f.engine = *made;
  const auto t0 = std::chrono::steady_clock::now();
  store_range(*f.engine, 0, n);
  mas_wait_pending_writes(*f.engine);
  std::printf("filled %zu memories in %.1f s\n", n,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return *f.engine;
}

const char* profile_name(int64_t p) { return p == 0 ? "edge" : p == 1 ? "standard" : "quality"; }

struct Percentiles {
  double p50 = 0, p99 = 0;
};
std::map<std::string, Percentiles>& percentiles() {
  static std::map<std::string, Percentiles> m;
  return m;
}

// Times each call of `body`, reports p50 and p99 in microseconds and keeps them under `name`.
template <class F>
void percentile_loop(benchmark::State& state, const std::string& name, F&& body) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
  Percentiles p{at(0.50), at(0.99)};
  percentiles()[name] = p;
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
}

std::string key(const char* what, size_t n, int64_t profile) {
  return std::string(what) + "/" + std::to_string(n) + "/" + profile_name(profile);
}

ContextWindowRequest request_for(size_t i, int64_t profile, std::mt19937_64& rng) {
  ContextWindowRequest r;
  r.user_id = kAskingUser;
  r.query = kQueries[i % std::size(kQueries)];
  r.max_tokens = 500;
  r.embedding = random_vector(rng);
  r.profile = profile_name(profile);
  return r;
}

void BM_Recall(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const int64_t profile = state.range(1);
  MasEngine& engine = engine_with(n);
  std::mt19937_64 rng(7);
  size_t i = 0;
  percentile_loop(state, key("recall", n, profile), [&] {
    // The same recall the window makes for the same request.
    auto hits = mas_recall(engine, context_recall_query(request_for(i++, profile, rng),
                                                        static_cast<ContextProfile>(profile), kDim));
    benchmark::DoNotOptimize(hits);
  });
}

// Times `window(engine, request, profile)` over the requests of the run.
template <class F>
void window_loop(benchmark::State& state, const char* what, F&& window) {
  const size_t n = static_cast<size_t>(state.range(0));
  const int64_t profile = state.range(1);
  MasEngine& engine = engine_with(n);
  std::mt19937_64 rng(7);
  size_t i = 0;
  percentile_loop(state, key(what, n, profile), [&] {
    ContextWindowResponse w = window(engine, request_for(i++, profile, rng), static_cast<ContextProfile>(profile));
    benchmark::DoNotOptimize(w);
  });
}

void BM_ContextWindow(benchmark::State& state) {
  window_loop(state, "window", [](MasEngine& engine, ContextWindowRequest r, ContextProfile) {
    return build_context_window(engine, std::move(r));
  });
}

// The window's work after the recall alone (scan, merge, naming, writing).
void BM_ContextAfterRecall(benchmark::State& state) {
  window_loop(state, "after_recall", [](MasEngine& engine, ContextWindowRequest r, ContextProfile p) {
    return context_window_from_recall(engine, r, p, {});
  });
}

void sizes_and_profiles(benchmark::internal::Benchmark* b) {
  for (int64_t n : {10'000, 100'000}) {
    for (int64_t p = 0; p < 3; ++p) b->Args({n, p});
  }
}

BENCHMARK(BM_Recall)->Apply(sizes_and_profiles)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_ContextWindow)->Apply(sizes_and_profiles)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_ContextAfterRecall)->Apply(sizes_and_profiles)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  const bool ran = bench::run_benchmarks(&argc, argv);
  engines().clear();
  if (!ran) return 1;
  for (int64_t n : {10'000, 100'000}) {
    for (int64_t p = 0; p < 3; ++p) {
      auto& m = percentiles();
      auto recall = m.find(key("recall", n, p));
      auto window = m.find(key("window", n, p));
      auto after = m.find(key("after_recall", n, p));
      if (recall == m.end() || window == m.end()) continue;
      std::printf("context window %zu memories %-8s: p50 %.0f us (%.2fx recall %.0f us), p99 %.0f us (%.2fx recall %.0f us)",
                  static_cast<size_t>(n), profile_name(p), window->second.p50, window->second.p50 / recall->second.p50,
                  recall->second.p50, window->second.p99, window->second.p99 / recall->second.p99, recall->second.p99);
      if (after != m.end()) std::printf("; after the recall p50 %.0f us", after->second.p50);
      std::printf("\n");
    }
  }
  return 0;
}
