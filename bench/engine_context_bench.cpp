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
// The same file measures the export of a user with 100,000 memories (below).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <malloc.h>
#include <tuple>
#include <thread>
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
#include "core/text/time_text.hpp"
#include "mas/context/context.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "mas/read/retrieve.hpp"
#include "mas/read/views.hpp"
#include "mas/text.hpp"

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

// ---------------------------------------------------------------- export of a large user
//
// The export of one user with 100,000 memories, read in batches
// (`UserExportReader`), against the reference it replaced in the same run: one
// walk of the whole records and contents maps under both locks that builds
// every item before the first is written, at the default batch and at a
// large one. Figures: the time of one export, alone and while stores run; the
// growth of the peak resident memory during it (the high-water mark is reset
// before each); and the 99th percentile and the longest time of a store by
// another user while two exports run, against stores alone just before. The longest store shows the stall a whole
// walk causes (one store in each walk waits for all of it), which the 99th
// percentile of thousands of stores can hide. The batched export drops each
// batch once read, as the streamed reply does once written.

constexpr size_t kExportUserMemories = 100'000;

struct ExportFigures {
  double seconds = 0, peak_mib = 0;
  double seconds_with_stores = 0;                         // one export while stores run
  double store_p99_us = 0, store_max_us = 0;              // during the exports
  double alone_p99_us = 0, alone_max_us = 0;              // just before, no export running
};
std::map<std::string, ExportFigures>& export_figures() {
  static std::map<std::string, ExportFigures> m;
  return m;
}

// The engine's maps hold one user's 100,000 memories (the export reads
// nothing else, so they are put in the maps directly: filling them through
// the store would take minutes); stores of other users go through the store.
MasEngine& export_engine() {
  Filled& f = engines()[0];
  if (f.engine) return *f.engine;
  f.folder = std::make_unique<bench::TempFolder>("velmorinth-export-bench", engine_folder_base());
  BrainConfig c = default_config();
  c.db_path = f.folder->path() / "brain_state.db";
  c.embedding_dim = kDim;
  c.ann_dimensions = kDim;
  auto made = mas_new(c);
  if (!made) std::abort();
  f.engine = *made;
  std::mt19937_64 rng(11);
  const int64_t start = f.engine->clock->now_micros() - 400 * kMicrosPerDay;
  auto records = f.engine->records.lock();
  auto contents = f.engine->contents.lock();
  for (size_t i = 0; i < kExportUserMemories; ++i) {
    MemoryRecord r;
    r.user_id = "big";
    r.tags = {"person:anna", "topic:" + std::to_string(i % 50)};
    if (i % 5 == 0) r.category = "personal/preference";
    r.importance = static_cast<float>(rng() % 100) / 100.0f;
    r.created_at = r.updated_at = start + static_cast<int64_t>(rng() % (400 * 86'400)) * 1'000'000;
    const MemoryId id = MemoryId::random_v4();
    records->insert_or_assign(id, r);
    const std::string text = memory_text(rng) + " (" + std::to_string(i) + ")";
    contents->insert_or_assign(id, Bytes(text.begin(), text.end()));
  }
  return *f.engine;
}

// The reference: the whole walk under both locks, every item built first.
size_t export_whole_walk(MasEngine& engine) {
  std::vector<std::pair<int64_t, PortableProfileMemory>> keyed;
  const int64_t now = engine.clock->now_micros();
  auto records = engine.records.lock();
  auto contents = engine.contents.lock();
  records->for_each_of_user("big", [&](const MemoryId& id, const MemoryRecord& r) {
    if (!is_live(r) || is_expired(r, now)) return;
    auto c = contents->find(id);
    if (c == contents->end()) return;
    PortableProfileMemory m;
    m.id = id.to_string();
    m.content = bytes_to_text(c->second);
    m.tags = r.tags;
    m.created_at = micros_to_rfc3339(r.created_at).value_or(std::string());
    m.category = r.category;
    m.importance = r.importance;
    m.valence = r.valence;
    m.arousal = r.arousal;
    m.access_count = r.access_count;
    keyed.emplace_back(r.created_at, std::move(m));
  });
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  benchmark::DoNotOptimize(keyed.data());
  return keyed.size();
}

size_t export_batched(MasEngine& engine, size_t batch_size) {
  UserExportReader reader(engine, "big", batch_size);
  std::vector<PortableProfileMemory> batch;
  size_t n = 0;
  while (reader.next(batch)) {
    n += batch.size();
    benchmark::DoNotOptimize(batch.data());
    batch.clear();
  }
  return n;
}

// VmRSS or VmHWM of this process in MiB.
double status_mib(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  double kib = 0;
  const size_t len = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, len) == 0) kib = std::atof(line + len + 1);
  }
  std::fclose(f);
  return kib / 1024.0;
}

// Resets the peak resident memory to the current one (Linux: clear_refs 5).
void reset_peak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// Stores memories of another user back to back until `stop`; each store's time in microseconds.
std::vector<double> store_loop(MasEngine& engine, const std::atomic<bool>& stop, size_t& next) {
  std::vector<double> micros;
  while (!stop.load()) {
    std::mt19937_64 rng(1'000'000 + next);
    MemoryInput in;
    const std::string text = memory_text(rng) + " #" + std::to_string(next++);
    in.content = Bytes(text.begin(), text.end());
    in.embedding = random_vector(rng);
    in.user_id = "other";
    in.context = R"({"infer_emotion": false})";
    const auto t0 = std::chrono::steady_clock::now();
    if (!mas_store_allow_duplicates(engine, std::move(in))) std::abort();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  return micros;
}

// The 99th percentile and the largest of a list of times.
std::pair<double, double> p99_and_max(std::vector<double> v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end());
  return {v[std::min(v.size() - 1, static_cast<size_t>(0.99 * v.size()))], v.back()};
}

constexpr int kExportRounds = 5;
constexpr int kExportsWithStores = 2;

// Arg 0: the batch size of the batched export, 0 for the whole walk (the reference).
void BM_ExportLargeUser(benchmark::State& state) {
  MasEngine& engine = export_engine();
  const size_t batch = static_cast<size_t>(state.range(0));
  auto run = [&] { return batch > 0 ? export_batched(engine, batch) : export_whole_walk(engine); };
  static size_t next_store = 0;
  ExportFigures fig;
  for (auto _ : state) {
    // Time and peak memory, nothing else running; freed heap goes back first,
    // so the peak counts what this export holds.
    double total = 0;
    for (int i = 0; i < kExportRounds; ++i) {
      ::malloc_trim(0);
      const double base = status_mib("VmRSS:");
      reset_peak();
      const auto t0 = std::chrono::steady_clock::now();
      if (run() != kExportUserMemories) std::abort();
      total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      fig.peak_mib = std::max(fig.peak_mib, status_mib("VmHWM:") - base);
    }
    fig.seconds = total / kExportRounds;
    // Stores back to back alone for a while, then while two exports run.
    mas_wait_pending_writes(engine);
    {
      std::atomic<bool> stop{false};
      std::thread timer([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        stop = true;
      });
      std::tie(fig.alone_p99_us, fig.alone_max_us) = p99_and_max(store_loop(engine, stop, next_store));
      timer.join();
    }
    mas_wait_pending_writes(engine);
    std::atomic<bool> stop{false};
    std::thread exporter([&] {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kExportsWithStores; ++i) run();
      fig.seconds_with_stores =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kExportsWithStores;
      stop = true;
    });
    std::tie(fig.store_p99_us, fig.store_max_us) = p99_and_max(store_loop(engine, stop, next_store));
    exporter.join();
    mas_wait_pending_writes(engine);
  }
  state.counters["export_ms"] = fig.seconds * 1000;
  state.counters["peak_MiB"] = fig.peak_mib;
  state.counters["store_p99_us"] = fig.store_p99_us;
  state.counters["store_max_us"] = fig.store_max_us;
  state.counters["export_with_stores_ms"] = fig.seconds_with_stores * 1000;
  export_figures()[batch > 0 ? "batched/" + std::to_string(batch) : "whole"] = fig;
}

BENCHMARK(BM_ExportLargeUser)
    ->Arg(0)
    ->Arg(kDefaultReadBatch)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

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
  auto& ex = export_figures();
  if (auto whole = ex.find("whole"); whole != ex.end()) {
    const ExportFigures& w = whole->second;
    for (const auto& [name, f] : ex) {
      std::printf("export of a %zu-memory user, %-13s: %.0f ms (%.2fx whole walk), %.0f ms while stores run "
                  "(%.2fx); peak resident +%.1f MiB (%.2fx); store p99 %.0f us (%.2fx alone %.0f us), max %.0f us "
                  "(%.2fx alone %.0f us)\n",
                  kExportUserMemories, name.c_str(), f.seconds * 1000, f.seconds / w.seconds,
                  f.seconds_with_stores * 1000, f.seconds_with_stores / w.seconds_with_stores, f.peak_mib,
                  w.peak_mib > 0 ? f.peak_mib / w.peak_mib : 0.0, f.store_p99_us, f.store_p99_us / f.alone_p99_us,
                  f.alone_p99_us, f.store_max_us, f.store_max_us / f.alone_max_us, f.alone_max_us);
    }
  }
  return 0;
}
