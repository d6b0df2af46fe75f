// The memory engine as a library, each figure next to a reference measured in
// the same run (temporary data folder, heuristic emotion, dimension 384 and
// 768, encryption off and on):
//   - store: one caller's stores per second with p50/p99 latency, for
//     100-byte and 1 KiB texts, with and without idempotency keys; reference:
//     the bare log append of the same record (same log options, same key).
//     Goal: a store costs at most 5 times its log append;
//   - four callers storing at once, next to the single caller's rate;
//   - the time the durable writes of 10,000 stores take to drain after the
//     last store returned;
//   - sustained: 100,000 stores from four callers until the last durable
//     write is done (dimension 384 and 768), next to hnswlib alone inserting
//     the same vectors on as many threads as the durable writes use (goal: at
//     least 0.8 times its rate), with the acknowledged rate over the first
//     20,000; next to one caller's acknowledged rate (goal: at least half),
//     and four callers' acknowledged rate (goal: 2.5 times one's);
//   - a store of 1 KiB text into 100,000 memories of one template, next to a
//     store of distinct text into the same engine (p50; goal with a user: at
//     most 2 times; without a user printed);
//   - a burst of 100,000 stores: the durable-write backlog's peak and
//     resident memory before, at the last acknowledgement and after the
//     writes;
//   - start-up: engine construction (log replay and the tiers' rebuild) over
//     the logs of 10,000 and N stores (--stores=N, 100,000 unless given),
//     next to a plain read of the same log files and next to the time
//     hnswlib alone takes to build its index over the same vectors with the
//     same number of threads (goal: at most 3 times);
//   - restart over N stores (time to the first answered search): after an
//     orderly stop (checkpoint taken) next to the whole log's replay in the
//     same run (goal: at most 1/10, and at most 5 s), after a stop with
//     1,000 stores since the last checkpoint next to the orderly one (goal:
//     at most 2 times), and a search's p99 while ten checkpoints run next
//     to alone, with each checkpoint's hold of the episodic lock (goal: at
//     most 100 ms);
//   - memory: resident bytes per memory of an engine holding N stored
//     memories (built over their log, see stored_folder), anonymous and
//     file-backed, as the engine leaves them (no trim of the heap by the
//     benchmark: the engine's own counts), next to the raw bytes of their
//     embeddings and texts (goal for the anonymous bytes: at most 2.5
//     times), with where they go:
//     each structure counted from its own sizes in heap chunks, the
//     key-value indexes' write buffers, block cache and the filter and index
//     blocks held with their table files, the allocator's own
//     count of chunks in use and of free bytes it keeps, the resident
//     bytes beyond the chunks in use (pages that free chunks keep resident)
//     and what a trim of the heap would still give back; and bytes on disk
//     per memory;
//   - a maps piece of 1,000 stores over 10,000 and N memories: the chain's
//     records read by id, next to the first piece after a start, which
//     reads the chain whole (goal: flat in the store's size);
//   - forgets and updates: start-up over N stores followed by N/10 updates
//     and N/10 forgets next to the start-up over the N stores alone (goal: at
//     most 1.3 times), the p99 of a forget (goal: at most 5 ms), and the p99
//     of another user's recall while forgets run in a loop next to alone
//     (goal: at most 2 times);
//   - forgetting one user's memories one by one (10,000 and 100,000): p50,
//     p99 and the longest forget, and the p50 at 100,000 against at 10,000
//     (goal: at most 2 times).
// Ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "bench_support.hpp"
#include "config/config.hpp"
#include "config/normalize.hpp"
#include "core/kv_index.hpp"
#include "core/log.hpp"
#include "episodic/vector_index.hpp"
#include "mas/change/forget.hpp"
#include "mas/checkpoint/checkpoint.hpp"
#include "mas/checkpoint/maps_snapshot.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "mas/read/retrieve.hpp"
#include "mas/record.hpp"
#include "mas/state/dedup.hpp"
#include "mas/words.hpp"
#include "wal/wal_payload.hpp"
#include "wal/wal_writer.hpp"

namespace {

using namespace brain_core;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr int64_t kStoreIterations = 2000;
constexpr int kCallers = 4;
constexpr int64_t kStoresPerCaller = 500;
constexpr int64_t kDrainStores = 10000;
constexpr int64_t kBurstStores = 100000;
constexpr int64_t kSmallStartupStores = 10000;
constexpr size_t kMemoryText = 100;

// The memories of the start-up and memory runs (--stores=N).
int64_t g_stores = 100000;

std::unique_ptr<bench::TempFolder> g_root;

fs::path fresh_folder(const std::string& name) {
  static int n = 0;
  fs::path p = g_root->path() / (name + "-" + std::to_string(n++));
  fs::create_directories(p);
  return p;
}

std::string shape_name(const char* what, int64_t dim, int64_t text, bool enc) {
  return std::string(what) + "/" + std::to_string(dim) + "/" + std::to_string(text) + (enc ? "/enc" : "");
}

// A full-size configuration (default hot buffer and episodic map) whose every
// file lies in `dir`; with `enc` the log, the semantic store and the archive
// seal under passphrases of their own.
BrainConfig bench_config(const fs::path& dir, int64_t dim, bool enc) {
  BrainConfig c = default_config();
  c.db_path = dir / "brain_state.db";
  c.embedding_dim = static_cast<uint64_t>(dim);
  c.ann_dimensions = static_cast<uint64_t>(dim);
  if (enc) {
    c.wal_encrypt_at_rest = true;
    c.wal_key = "bench log passphrase";
    c.semantic_key = "bench semantic passphrase";
    c.archive_passphrase = "bench archive passphrase";
  }
  return normalize_config_paths(std::move(c));
}

// 4,096 made-up words of two to four syllables out of 96 (no relation
// nouns, so the store's relation lookup stays idle), a few common English ones
// among them. Two random 1 KiB texts of them share about a quarter of their
// 3-byte shingles, as two unrelated English texts do, so the near-duplicate
// check meets a realistic number of band candidates.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    const std::string consonants = "bcdfghjklmnprstvwz", vowels = "aeiou";
    std::mt19937_64 rng(4096);
    std::vector<std::string> syllables;
    while (syllables.size() < 96) {
      std::string s{consonants[rng() % consonants.size()], vowels[rng() % vowels.size()]};
      if (rng() % 5 < 2) s += consonants[rng() % consonants.size()];
      if (std::find(syllables.begin(), syllables.end(), s) == syllables.end()) syllables.push_back(s);
    }
    std::vector<std::string> out = {"the", "and", "with", "about", "meeting", "project", "happy", "worried"};
    while (out.size() < 4096) {
      std::string w;
      for (int n = 2 + static_cast<int>(rng() % 3); n > 0; --n) w += syllables[rng() % syllables.size()];
      if (!relation_noun(w)) out.push_back(std::move(w));
    }
    return out;
  }();
  return words;
}

struct InputMaker {
  explicit InputMaker(uint64_t seed) : rng(seed) {}
  std::mt19937_64 rng;
  uint64_t serial = 0;

  std::string text(size_t size) {
    const auto& words = vocabulary();
    std::string t = "note " + std::to_string(serial++);
    while (t.size() < size) t += " " + words[rng() % words.size()];
    t.resize(size);
    return t;
  }
  std::vector<float> embedding(int64_t dim) {
    std::normal_distribution<float> normal;
    std::vector<float> v(static_cast<size_t>(dim));
    double norm = 0;
    for (float& x : v) {
      x = normal(rng);
      norm += double(x) * x;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
  }
  MemoryInput input(int64_t dim, size_t text_size, bool idempotency) {
    MemoryInput in;
    const std::string t = text(text_size);
    in.content.assign(t.begin(), t.end());
    in.embedding = embedding(dim);
    in.user_id = "bench-user";
    if (idempotency) in.idempotency_key = "bench-key-" + std::to_string(serial);
    return in;
  }
};

std::vector<MemoryInput> make_inputs(int64_t n, int64_t dim, size_t text_size, bool idempotency, uint64_t seed) {
  InputMaker maker(seed);
  std::vector<MemoryInput> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out.push_back(maker.input(dim, text_size, idempotency));
  return out;
}

std::shared_ptr<MasEngine> open_or_abort(const BrainConfig& c) {
  auto engine = mas_new(c);
  if (!engine) {
    std::fprintf(stderr, "engine: %s\n", engine.error().c_str());
    std::abort();
  }
  return *engine;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// ---- store, one caller ----

// The median store latency of each shape, for the key-against-no-key ratio.
std::map<std::string, double> g_store_p50_us;

// Microseconds of each call of `f(i)`, i = 0 .. count - 1.
template <class F>
std::vector<double> latencies_us(size_t count, F&& f) {
  std::vector<double> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const auto t0 = SteadyClock::now();
    f(i);
    out.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
  }
  return out;
}

void BM_Store(benchmark::State& state) {
  const int64_t dim = state.range(0), text = state.range(1);
  const bool idem = state.range(2) != 0, enc = state.range(3) != 0;
  const fs::path dir = fresh_folder("store");
  auto engine = open_or_abort(bench_config(dir, dim, enc));
  std::vector<MemoryInput> inputs = make_inputs(state.max_iterations, dim, static_cast<size_t>(text), idem, 1);
  std::vector<double> latency;
  latency.reserve(inputs.size());
  size_t i = 0;
  bench::timed_loop(state, shape_name(idem ? "store-idem" : "store", dim, text, enc), [&] {
    const auto t0 = SteadyClock::now();
    auto id = mas_store(*engine, std::move(inputs[i++]));
    latency.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
    if (!id) state.SkipWithError(id.error().c_str());
  });
  state.counters["p50_us"] = percentile(latency, 0.50);
  state.counters["p99_us"] = percentile(latency, 0.99);
  state.counters["stores_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  g_store_p50_us[shape_name(idem ? "store-idem" : "store", dim, text, enc)] = percentile(latency, 0.50);
  mas_wait_pending_writes(*engine);
}
BENCHMARK(BM_Store)
    ->ArgsProduct({{384, 768}, {100, 1024}, {0, 1}, {0, 1}})
    ->ArgNames({"dim", "text", "idem", "enc"})
    ->Iterations(kStoreIterations)
    ->Unit(benchmark::kMicrosecond);

// The reference: the log append of the same records (the store's header and
// encoded payload), on a log opened with the same options and key.
void BM_LogAppend(benchmark::State& state) {
  const int64_t dim = state.range(0), text = state.range(1);
  const bool enc = state.range(2) != 0;
  const fs::path dir = fresh_folder("append");
  const BrainConfig config = bench_config(dir, dim, enc);
  auto log = wal_open(config.wal_path, config);
  if (!log) {
    state.SkipWithError(log.error().text().c_str());
    return;
  }
  std::vector<MemoryInput> inputs = make_inputs(state.max_iterations, dim, static_cast<size_t>(text), false, 1);
  std::vector<std::pair<WalHeader, Bytes>> records;
  for (MemoryInput& in : inputs) {
    MemoryRecord rec;
    rec.created_at = rec.updated_at = rec.last_accessed_at = 1'700'000'000'000'000;
    MasWalPayloadV2 p;
    p.op = static_cast<uint32_t>(WalOp::kStore);
    p.content = std::move(in.content);
    p.embedding = std::move(in.embedding);
    p.tags = {"user:bench-user"};
    records.emplace_back(wal_header_of(rec, MemoryId::random_v4(), WalOp::kStore), encode_mas_wal_payload(p));
  }
  size_t i = 0;
  bench::timed_loop(state, shape_name("append", dim, text, enc), [&] {
    const auto& [header, payload] = records[i++];
    if (!wal_append(**log, header, payload)) state.SkipWithError("append failed");
  });
}
BENCHMARK(BM_LogAppend)
    ->ArgsProduct({{384, 768}, {100, 1024}, {0, 1}})
    ->ArgNames({"dim", "text", "enc"})
    ->Iterations(kStoreIterations)
    ->Unit(benchmark::kMicrosecond);

// ---- four callers ----

// Each caller's inputs stored on a thread of its own; returns when all are acknowledged.
void store_from_callers(MasEngine& engine, std::vector<std::vector<MemoryInput>>& inputs) {
  std::vector<std::thread> callers;
  for (auto& mine : inputs) {
    callers.emplace_back([&engine, &mine] {
      for (MemoryInput& in : mine) (void)mas_store(engine, std::move(in));
    });
  }
  for (auto& t : callers) t.join();
}

void BM_StoreConcurrent(benchmark::State& state) {
  const int64_t dim = state.range(0), text = state.range(1);
  const bool enc = state.range(2) != 0;
  const fs::path dir = fresh_folder("concurrent");
  auto engine = open_or_abort(bench_config(dir, dim, enc));
  std::vector<std::vector<MemoryInput>> inputs;
  for (int c = 0; c < kCallers; ++c) {
    inputs.push_back(make_inputs(kStoresPerCaller, dim, static_cast<size_t>(text), false, 100 + c));
  }
  double secs = 0;
  for (auto _ : state) {
    const auto t0 = SteadyClock::now();
    store_from_callers(*engine, inputs);
    secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    state.SetIterationTime(secs);
  }
  const double stores = kCallers * kStoresPerCaller;
  bench::seconds_per_op()[shape_name("concurrent", dim, text, enc)] = secs / stores;
  state.counters["stores_per_s"] = stores / secs;
  mas_wait_pending_writes(*engine);
}
BENCHMARK(BM_StoreConcurrent)
    ->ArgsProduct({{384, 768}, {100, 1024}, {0, 1}})
    ->ArgNames({"dim", "text", "enc"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- sustained: four callers until the last durable write is done ----

constexpr int64_t kSustainedStores = 100000;
// Acknowledgements are counted over the first stores only, a run short
// enough that the backlog bound does not yet hold the callers back.
constexpr int64_t kAckedStores = 20000;

// 100,000 stores from four callers, timed from the first store until every
// durable write has ended: the rate the engine keeps up under load (the
// backlog bounds how far acknowledgements run ahead of the writes).
void BM_SustainedStores(benchmark::State& state) {
  const int64_t dim = state.range(0);
  const fs::path dir = fresh_folder("sustained");
  auto engine = open_or_abort(bench_config(dir, dim, false));
  std::vector<std::vector<MemoryInput>> inputs;
  for (int c = 0; c < kCallers; ++c) inputs.push_back(make_inputs(kSustainedStores / kCallers, dim, 100, false, 300 + c));
  // The bound the durable writes run against: hnswlib alone inserting the
  // same vectors with its parallel insertion, on as many threads as the
  // durable writes use under a long backlog.
  {
    std::vector<EpisodicVectorIndex::Item> items;
    for (const auto& caller : inputs) {
      for (const MemoryInput& in : caller) items.push_back({items.size(), in.embedding});
    }
    tbb::task_arena arena(persist_write_concurrency_wide());
    const auto t0 = SteadyClock::now();
    bool built = false;
    arena.execute([&] {
      auto index = EpisodicVectorIndex::create(static_cast<size_t>(dim), items.size());
      built = index && index->add_many(items);
    });
    if (!built) {
      state.SkipWithError("hnsw build failed");
      return;
    }
    bench::seconds_per_op()[shape_name("sustained-hnsw", dim, 100, false)] =
        std::chrono::duration<double>(SteadyClock::now() - t0).count() / kSustainedStores;
    state.counters["hnsw_threads"] = persist_write_concurrency_wide();
  }
  for (auto _ : state) {
    std::atomic<int64_t> acked{0};
    std::atomic<int64_t> first_acked_ns{0};
    const auto t0 = SteadyClock::now();
    std::vector<std::thread> callers;
    for (auto& mine : inputs) {
      callers.emplace_back([&] {
        for (MemoryInput& in : mine) {
          (void)mas_store(*engine, std::move(in));
          if (acked.fetch_add(1) + 1 == kAckedStores) {
            first_acked_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - t0).count();
          }
        }
      });
    }
    for (auto& t : callers) t.join();
    const auto all_acked = SteadyClock::now();
    mas_wait_pending_writes(*engine);
    const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    state.SetIterationTime(secs);
    bench::seconds_per_op()[shape_name("sustained", dim, 100, false)] = secs / kSustainedStores;
    bench::seconds_per_op()[shape_name("sustained-acked", dim, 100, false)] =
        static_cast<double>(first_acked_ns.load()) / 1e9 / kAckedStores;
    state.counters["stores_per_s"] = kSustainedStores / secs;
    state.counters["acked_s"] = std::chrono::duration<double>(all_acked - t0).count();
    const MasMetricsSnapshot m = mas_metrics_snapshot(engine->metrics);
    state.counters["backlog_peak"] = static_cast<double>(m.backlog_peak);
    state.counters["backlog_waits"] = static_cast<double>(m.backlog_waits);
  }
}
BENCHMARK(BM_SustainedStores)
    ->Arg(384)
    ->Arg(768)
    ->ArgName("dim")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- a store among many memories of one template ----

constexpr int64_t kTemplatedMemories = 100000;
constexpr int kTemplatedUsers = 100;
constexpr int kTemplatedProbes = 300;

// "Memory N: user_U noted something about topic C ..." filled to 1 KiB with
// the same words: every such text shares nearly every band with every other.
std::string templated_text(int64_t n, int user) {
  std::string t = "Memory " + std::to_string(n) + ": user_" + std::to_string(user) + " noted something about topic " +
                  std::to_string(n % 17) + ".";
  static const std::string filler =
      " The agent called the calendar tool, read the reply, and wrote down what the user asked for next.";
  while (t.size() < 1024) t += filler;
  t.resize(1024);
  return t;
}

// p50 of one caller's stores (1 KiB text) into an engine holding 100,000
// memories of one template, next to stores of distinct text into the same
// engine; with a user (goal: at most 2x) and without one (printed).
std::map<std::string, double> g_templated_p50_us;

void BM_TemplatedStore(benchmark::State& state) {
  constexpr int64_t kDim = 384;
  const fs::path dir = fresh_folder("templated");
  auto engine = open_or_abort(bench_config(dir, kDim, false));
  InputMaker maker(4242);
  {
    std::vector<std::vector<MemoryInput>> inputs(kCallers);
    for (int64_t n = 0; n < kTemplatedMemories; ++n) {
      MemoryInput in;
      const std::string t = templated_text(n, static_cast<int>(n % kTemplatedUsers));
      in.content.assign(t.begin(), t.end());
      in.embedding = maker.embedding(kDim);
      in.user_id = "user_" + std::to_string(n % kTemplatedUsers);
      inputs[static_cast<size_t>(n % kCallers)].push_back(std::move(in));
    }
    store_from_callers(*engine, inputs);
    mas_wait_pending_writes(*engine);
  }
  for (auto _ : state) {
    for (const bool with_user : {true, false}) {
      for (const bool templated : {true, false}) {
        std::vector<double> latency;
        for (int i = 0; i < kTemplatedProbes; ++i) {
          MemoryInput in;
          const int64_t n = kTemplatedMemories + i + (with_user ? 0 : kTemplatedProbes);
          const std::string t = templated ? templated_text(n, i % kTemplatedUsers) : maker.text(1024);
          in.content.assign(t.begin(), t.end());
          in.embedding = maker.embedding(kDim);
          if (with_user) in.user_id = "user_" + std::to_string(i % kTemplatedUsers);
          const auto t0 = SteadyClock::now();
          if (!mas_store(*engine, std::move(in))) state.SkipWithError("store failed");
          latency.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
        }
        const std::string name = std::string(templated ? "templated" : "distinct") + (with_user ? "" : "-no-user");
        g_templated_p50_us[name] = percentile(latency, 0.5);
        state.counters[name + "_p50_us"] = g_templated_p50_us[name];
        mas_wait_pending_writes(*engine);
      }
    }
  }
}
BENCHMARK(BM_TemplatedStore)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- draining the durable writes ----

void BM_DrainAfterStores(benchmark::State& state) {
  const int64_t dim = state.range(0);
  const bool enc = state.range(1) != 0;
  const fs::path dir = fresh_folder("drain");
  auto engine = open_or_abort(bench_config(dir, dim, enc));
  std::vector<MemoryInput> inputs = make_inputs(kDrainStores, dim, 100, false, 7);
  for (auto _ : state) {
    const auto t0 = SteadyClock::now();
    for (MemoryInput& in : inputs) (void)mas_store(*engine, std::move(in));
    const auto t1 = SteadyClock::now();
    mas_wait_pending_writes(*engine);
    const auto t2 = SteadyClock::now();
    const double drain = std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(drain);
    state.counters["stores_s"] = std::chrono::duration<double>(t1 - t0).count();
    state.counters["drain_s"] = drain;
    state.counters["writes_per_s"] = kDrainStores / std::chrono::duration<double>(t2 - t0).count();
  }
}
BENCHMARK(BM_DrainAfterStores)
    ->ArgsProduct({{384, 768}, {0, 1}})
    ->ArgNames({"dim", "enc"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Resident bytes of the process: all of them, and the anonymous ones (heap
// and anonymous maps, without the pages of mapped files such as the
// episodic data file).
struct Resident {
  uint64_t total = 0, anon = 0, file = 0;
};

Resident resident_bytes() {
  std::ifstream status("/proc/self/status");
  Resident r;
  for (std::string line; std::getline(status, line);) {
    std::istringstream in(line);
    std::string key;
    uint64_t kib = 0;
    in >> key >> kib;
    if (key == "VmRSS:") r.total = kib * 1024;
    if (key == "RssAnon:") r.anon = kib * 1024;
    if (key == "RssFile:") r.file = kib * 1024;
  }
  return r;
}

// ---- a burst of 100,000 stores: the backlog's peak and resident memory ----

struct BurstFigures {
  size_t backlog_peak = 0;
  uint64_t resident_before = 0, resident_acked = 0, resident_after = 0;
  double acked_secs = 0, drained_secs = 0;
  bool ran = false;
};
BurstFigures g_burst;

// One caller stores 100,000 memories as fast as it is acknowledged (inputs
// made on the way, so they do not weigh on resident memory), then waits for
// the durable writes. The bounded backlog keeps the jobs' copies of text
// and embedding from growing with the burst.
void BM_Burst(benchmark::State& state) {
  const int64_t dim = 384;
  const fs::path dir = fresh_folder("burst");
  auto engine = open_or_abort(bench_config(dir, dim, false));
  InputMaker maker(900);
  for (auto _ : state) {
    ::malloc_trim(0);
    g_burst.resident_before = resident_bytes().total;
    const auto t0 = SteadyClock::now();
    for (int64_t i = 0; i < kBurstStores; ++i) (void)mas_store(*engine, maker.input(dim, kMemoryText, false));
    const auto t1 = SteadyClock::now();
    g_burst.resident_acked = resident_bytes().total;
    mas_wait_pending_writes(*engine);
    const auto t2 = SteadyClock::now();
    ::malloc_trim(0);
    g_burst.resident_after = resident_bytes().total;
    {
      std::lock_guard<std::mutex> hold(engine->persist_backlog.mutex);
      g_burst.backlog_peak = engine->persist_backlog.peak_jobs;
    }
    g_burst.acked_secs = std::chrono::duration<double>(t1 - t0).count();
    g_burst.drained_secs = std::chrono::duration<double>(t2 - t0).count();
    g_burst.ran = true;
    state.SetIterationTime(g_burst.drained_secs);
    state.counters["backlog_peak"] = static_cast<double>(g_burst.backlog_peak);
    state.counters["stores_per_s"] = kBurstStores / g_burst.drained_secs;
  }
}
BENCHMARK(BM_Burst)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---- a folder of n stores, made once per shape ----

uint64_t folder_bytes(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file(ec)) {
      struct ::stat st {};
      // Allocated blocks: sparse files (the episodic map) count what they hold.
      if (::stat(it->path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
  }
  return total;
}

// Where an engine's bytes go, counted from each structure's own sizes
// (element counts and capacities) as the heap hands them out: every block
// rounded up to its allocator chunk.
struct Breakdown {
  std::vector<std::pair<std::string, uint64_t>> parts;
  uint64_t total() const {
    uint64_t t = 0;
    for (const auto& [name, bytes] : parts) t += bytes;
    return t;
  }
};

// The chunk glibc's malloc takes for a request of n bytes: n plus its 8-byte
// size word, rounded up to 16, at least 32.
uint64_t chunk(uint64_t n) { return n == 0 ? 0 : std::max<uint64_t>(32, (n + 8 + 15) & ~uint64_t{15}); }

// An unordered_map node: next pointer, the key and value, and the cached hash
// (kept for every key type but the integers).
template <class Map>
uint64_t node_chunk() {
  return chunk(8 + sizeof(typename Map::value_type) + 8);
}
template <class Map>
uint64_t buckets(const Map& m) {
  return chunk(m.bucket_count() * sizeof(void*));
}
// An open-addressing map (its bucket count is its slots): one block of the
// slots, elements inline, and 16 bytes of metadata per group of 15 slots.
template <class Value>
uint64_t flat_map_bytes(size_t capacity) {
  return capacity == 0 ? 0 : chunk(capacity * sizeof(Value) + (capacity / 15 + 1) * 16);
}

uint64_t heap_string_bytes(const std::string& s) { return s.capacity() > 15 ? chunk(s.capacity() + 1) : 0; }

Breakdown breakdown_of(MasEngine& engine, const KvIndexMemory& kv_before) {
  Breakdown b;
  {
    auto records = engine.records.lock();
    uint64_t bytes = buckets(*records) + records->id_list_bytes();
    // Shared texts count once: a block of its count and the string.
    std::unordered_set<const std::string*> texts;
    for (const auto& [id, r] : *records) {
      bytes += node_chunk<RecordMap>() + chunk(r.tags.capacity() * sizeof(std::string));
      for (const std::string& t : r.tags) bytes += heap_string_bytes(t);
      for (const SharedText* o : {&r.user_id, &r.category, &r.session_id, &r.embedding_provider}) {
        if (*o && texts.insert(&**o).second) bytes += chunk(8 + sizeof(std::string)) + heap_string_bytes(**o);
      }
    }
    b.parts.emplace_back("records map", bytes);
  }
  {
    auto contents = engine.contents.lock();
    uint64_t bytes = flat_map_bytes<ContentMap::value_type>(contents->bucket_count());
    for (const auto& [id, c] : *contents) bytes += chunk(c.capacity());
    b.parts.emplace_back("contents map", bytes);
  }
  // A buffer shared by the embeddings map and the semantic store counts once,
  // with the map: its floats. The start-up makes many in one block (its
  // counts and header are a few bytes per block); a buffer made alone also
  // has a block of its own, whose 32 bytes fall among the other heap chunks.
  std::unordered_set<const float*> counted;
  auto buffer_bytes = [&](const SharedEmbedding& v) -> uint64_t {
    if (v.empty() || !counted.insert(v.data()).second) return 0;
    return v.size() * sizeof(float);
  };
  {
    auto embeddings = engine.embeddings.lock();
    uint64_t bytes = flat_map_bytes<EmbeddingMap::value_type>(embeddings->bucket_count());
    for (const auto& [id, v] : *embeddings) bytes += buffer_bytes(v);
    b.parts.emplace_back("embeddings map (with the shared buffers)", bytes);
  }
  b.parts.emplace_back("near-duplicate index", engine.dedup.lock()->memory_bytes());
  b.parts.emplace_back("word index", engine.words.read([](const WordIndex& w) { return w.heap_bytes(); }));
  {
    auto episodic = engine.episodic.lock();
    b.parts.emplace_back("episodic HNSW index", episodic->vector_index().memory_bytes());
    const uint64_t n = episodic->entries().size();
    // The entry list, the id -> position map (flat) and the key -> id
    // multimap (nodes of a 16-byte id and a word, with their buckets).
    b.parts.emplace_back("episodic entries", chunk(episodic->entries().capacity() * sizeof(EpisodicIndexEntry)) +
                                                 flat_map_bytes<std::pair<MemoryId, size_t>>(
                                                     episodic->positions_capacity()) +
                                                 n * (chunk(8 + 24 + 8) + 8));
  }
  {
    auto semantic = engine.semantic.lock();
    const SemanticPersist& st = (*semantic)->state();
    uint64_t vectors = chunk(st.vectors.capacity() * sizeof(SharedEmbedding));
    for (const auto& v : st.vectors) vectors += buffer_bytes(v);
    b.parts.emplace_back("semantic vectors (buffers not shared)", vectors);
    uint64_t rest = chunk(st.ids.capacity() * sizeof(MemoryId)) + chunk(st.metadata.capacity() * sizeof(MemoryMetadata)) +
                    chunk(st.index.codes.capacity_bytes());
    // The id -> first position map.
    rest += flat_map_bytes<std::pair<MemoryId, size_t>>((*semantic)->first_positions_capacity());
    for (const auto& list : st.index.ivf.lists) rest += chunk(list.capacity() * sizeof(uint64_t));
    b.parts.emplace_back("semantic ids, metadata, codes, lists", rest);
  }
  // A budget shared by the process, not a cost per memory: at most 16 MiB of
  // write buffers and an 8 MiB block cache. The filter and index blocks held
  // with the table files grow with the keys.
  const KvIndexMemory kv = kv_index_memory();
  auto grown = [](size_t after, size_t before) -> uint64_t { return after > before ? after - before : 0; };
  b.parts.emplace_back("key-value index write buffers (bounded)", grown(kv.write_buffers, kv_before.write_buffers));
  b.parts.emplace_back("key-value index block cache (bounded)", grown(kv.block_cache, kv_before.block_cache));
  b.parts.emplace_back("key-value index filter and index blocks", grown(kv.table_readers, kv_before.table_readers));
  return b;
}

// The allocator's own view: bytes handed out (in chunks, mapped ones
// included) and bytes free inside its arenas, summed over every arena.
struct HeapFigures {
  uint64_t in_use = 0, free = 0;
};

HeapFigures heap_figures() {
  const struct mallinfo2 mi = ::mallinfo2();
  return {mi.uordblks + mi.hblkhd, mi.fordblks};
}

struct StoredFolder {
  fs::path dir;
  BrainConfig config;
  uint64_t resident_growth = 0;  // resident bytes gained by the engine and its n memories
  uint64_t anon_growth = 0;      // of which anonymous (not pages of mapped files)
  uint64_t file_growth = 0;      // of which pages of mapped files
  uint64_t trim_released = 0;    // anonymous bytes a malloc_trim by the caller would still release
  int64_t heap_growth = 0;       // chunks the heap handed out and still holds
  int64_t heap_free_growth = 0;  // free bytes kept inside the heap's arenas
  Breakdown breakdown;
  uint64_t raw_bytes = 0;        // the n embeddings and texts
  uint64_t disk_bytes = 0;
  double open_secs = 0;          // the first construction over the log
};

// Builds an engine over the folder's log and takes its figures: resident and
// heap growth, the first construction's time and the breakdown.
void measure_engine(StoredFolder& f) {
  ::malloc_trim(0);
  const Resident before = resident_bytes();
  const HeapFigures heap_before = heap_figures();
  const KvIndexMemory kv_before = kv_index_memory();
  {
    const auto t0 = SteadyClock::now();
    auto engine = open_or_abort(f.config);
    mas_wait_pending_writes(*engine);
    f.open_secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    const Resident after = resident_bytes();
    f.resident_growth = after.total > before.total ? after.total - before.total : 0;
    f.anon_growth = after.anon > before.anon ? after.anon - before.anon : 0;
    f.file_growth = after.file > before.file ? after.file - before.file : 0;
    ::malloc_trim(0);
    const Resident trimmed = resident_bytes();
    f.trim_released = after.anon > trimmed.anon ? after.anon - trimmed.anon : 0;
    // MALLOC_INFO_DUMP=<file>: the allocator's per-arena report, to see where
    // free chunks keep pages resident.
    if (const char* dump = std::getenv("MALLOC_INFO_DUMP")) {
      if (FILE* out = std::fopen(dump, "w")) {
        ::malloc_info(0, out);
        std::fclose(out);
      }
    }
    const HeapFigures heap_after = heap_figures();
    f.heap_growth = static_cast<int64_t>(heap_after.in_use) - static_cast<int64_t>(heap_before.in_use);
    f.heap_free_growth = static_cast<int64_t>(heap_after.free) - static_cast<int64_t>(heap_before.free);
    f.breakdown = breakdown_of(*engine, kv_before);
  }
}

// Each folder is measured in a process of its own (this executable, run with
// --memory-probe), so that what an earlier engine left in the heap neither
// hides nor inflates the next one's growth.
std::string g_self_path;

void measure_in_child(StoredFolder& f, int64_t dim, bool enc) {
  if (g_self_path.empty()) return measure_engine(f);
  const std::string command = "'" + g_self_path + "' --memory-probe=" + std::to_string(dim) + ":" +
                              std::to_string(enc ? 1 : 0) + ":'" + f.dir.string() + "'";
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) return measure_engine(f);
  char line[512];
  while (std::fgets(line, sizeof line, child) != nullptr) {
    std::istringstream in(line);
    std::string what;
    in >> what;
    if (what == "open") in >> f.open_secs;
    if (what == "resident") in >> f.resident_growth >> f.anon_growth >> f.file_growth;
    if (what == "heap") in >> f.heap_growth >> f.heap_free_growth;
    if (what == "trim") in >> f.trim_released;
    if (what == "part") {
      uint64_t bytes = 0;
      std::string name;
      in >> bytes >> std::ws;
      std::getline(in, name);
      f.breakdown.parts.emplace_back(name, bytes);
    }
  }
  if (::pclose(child) != 0) {
    std::fprintf(stderr, "memory probe failed: %s\n", command.c_str());
    std::abort();
  }
}

// The child's side: measures the folder and writes the figures for the parent.
int memory_probe(const std::string& request) {
  const size_t c1 = request.find(':'), c2 = request.find(':', c1 + 1);
  StoredFolder f;
  const int64_t dim = std::atoll(request.substr(0, c1).c_str());
  const bool enc = request.substr(c1 + 1, c2 - c1 - 1) == "1";
  f.dir = request.substr(c2 + 1);
  f.config = bench_config(f.dir, dim, enc);
  measure_engine(f);
  std::printf("open %.17g\nresident %llu %llu %llu\nheap %lld %lld\n", f.open_secs,
              static_cast<unsigned long long>(f.resident_growth), static_cast<unsigned long long>(f.anon_growth),
              static_cast<unsigned long long>(f.file_growth), static_cast<long long>(f.heap_growth),
              static_cast<long long>(f.heap_free_growth));
  std::printf("trim %llu\n", static_cast<unsigned long long>(f.trim_released));
  for (const auto& [name, bytes] : f.breakdown.parts) {
    std::printf("part %llu %s\n", static_cast<unsigned long long>(bytes), name.c_str());
  }
  return 0;
}

// The log of n stores of 100-byte texts (the records a store appends,
// written straight to the log), then an engine built over it: its replay
// and rebuild fill the maps, the near-duplicate index and every tier as the
// stores' durable writes would, in a fraction of the time (draining 100,000
// durable writes takes the better part of an hour here: each episodic
// insert flushes its whole mapping to disk and every 32nd rewrites the
// entry list). The engine's resident growth is the memory figure; the
// engine is closed again and the folder kept for the start-up runs.
const StoredFolder& stored_folder(int64_t dim, int64_t n, bool enc) {
  static std::map<std::tuple<int64_t, int64_t, bool>, StoredFolder> made;
  auto key = std::make_tuple(dim, n, enc);
  if (auto it = made.find(key); it != made.end()) return it->second;
  StoredFolder f;
  f.dir = fresh_folder("stored");
  f.config = bench_config(f.dir, dim, enc);
  {
    auto log = wal_open(f.config.wal_path, f.config);
    if (!log) std::abort();
    InputMaker maker(42);
    for (int64_t i = 0; i < n; ++i) {
      MemoryInput in = maker.input(dim, kMemoryText, false);
      f.raw_bytes += in.content.size() + in.embedding.size() * sizeof(float);
      MemoryRecord rec;
      rec.created_at = rec.updated_at = rec.last_accessed_at = 1'700'000'000'000'000 + i;
      rec.importance = 0.5f;
      MasWalPayloadV2 p;
      p.op = static_cast<uint32_t>(WalOp::kStore);
      p.content = std::move(in.content);
      p.embedding = std::move(in.embedding);
      // A thousand users of 100 memories each: the archive appends a tag's
      // whole id list again at every store, so 100,000 memories of one user
      // would spend hours there (quadratic in the memories per tag) and
      // this would measure nothing else.
      p.tags = {"user:bench-user-" + std::to_string(i % 1000)};
      if (!wal_append(**log, wal_header_of(rec, MemoryId::random_v4(), WalOp::kStore), encode_mas_wal_payload(p))) {
        std::abort();
      }
    }
  }
  measure_in_child(f, dim, enc);
  f.disk_bytes = folder_bytes(f.dir);
  return made.emplace(key, std::move(f)).first->second;
}

// ---- memory ----

// The folders BM_Memory measured, for the breakdown after the table.
std::map<std::pair<int64_t, bool>, const StoredFolder*> g_memory_shapes;

void BM_Memory(benchmark::State& state) {
  const int64_t dim = state.range(0);
  const bool enc = state.range(1) != 0;
  for (auto _ : state) {
    const StoredFolder& f = stored_folder(dim, g_stores, enc);
    state.SetIterationTime(f.open_secs);
    const double n = static_cast<double>(g_stores);
    state.counters["resident_per_memory"] = static_cast<double>(f.resident_growth) / n;
    state.counters["raw_per_memory"] = static_cast<double>(f.raw_bytes) / n;
    state.counters["disk_per_memory"] = static_cast<double>(f.disk_bytes) / n;
    state.counters["anon_per_memory"] = static_cast<double>(f.anon_growth) / n;
    state.counters["file_per_memory"] = static_cast<double>(f.file_growth) / n;
    state.counters["resident_ratio"] = static_cast<double>(f.resident_growth) / static_cast<double>(f.raw_bytes);
    bench::seconds_per_op()[shape_name("resident", dim, 0, enc)] = static_cast<double>(f.resident_growth) / n;
    bench::seconds_per_op()[shape_name("anon", dim, 0, enc)] = static_cast<double>(f.anon_growth) / n;
    bench::seconds_per_op()[shape_name("file", dim, 0, enc)] = static_cast<double>(f.file_growth) / n;
    g_memory_shapes[{dim, enc}] = &f;
    bench::seconds_per_op()[shape_name("raw", dim, 0, enc)] = static_cast<double>(f.raw_bytes) / n;
    bench::seconds_per_op()[shape_name("disk", dim, 0, enc)] = static_cast<double>(f.disk_bytes) / n;
  }
}
BENCHMARK(BM_Memory)
    ->ArgsProduct({{384, 768}, {0, 1}})
    ->ArgNames({"dim", "enc"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// ---- start-up ----

// The start-up sizes: 10,000 stores (0) and --stores (1).
int64_t startup_stores(int64_t size) { return size == 0 ? std::min(kSmallStartupStores, g_stores) : g_stores; }

// Removes the folder's checkpoint, so the next start replays the whole log.
void forget_checkpoint(const BrainConfig& config) {
  std::error_code ec;
  fs::remove(fs::path(config.episodic_path) / "episodic.snap.mark", ec);
  fs::remove(fs::path(config.semantic_path) / kSemanticStateFile, ec);
  fs::remove(fs::path(config.episodic_path) / "graph" / "graph.snap.mark", ec);
  fs::remove(maps_snapshot_mark_path(config), ec);
}

void BM_Startup(benchmark::State& state) {
  const int64_t dim = state.range(0), n = startup_stores(state.range(1));
  const bool enc = state.range(2) != 0;
  const StoredFolder& f = stored_folder(dim, n, enc);
  for (auto _ : state) {
    // The whole log's replay (which ends with a checkpoint of its own).
    forget_checkpoint(f.config);
    const auto t0 = SteadyClock::now();
    auto engine = open_or_abort(f.config);
    mas_wait_pending_writes(*engine);
    const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    state.SetIterationTime(secs);
    bench::seconds_per_op()[shape_name("startup", dim, n, enc)] = secs;
    state.counters["memories"] = static_cast<double>(engine->records.lock()->size());
  }
}
BENCHMARK(BM_Startup)
    ->ArgsProduct({{384, 768}, {0, 1}, {0, 1}})
    ->ArgNames({"dim", "size", "enc"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- maps pieces ----

// A maps piece's time, and of it the time taken to read the chain.
struct MapsPieceTimes {
  double ms = 0, chain_ms = 0;
};

// The maps pieces' times from the checkpoints' log lines ("folded into piece
// 3 in 12 ms (previous snapshot and pieces 2 ms, read whole, ..."), split
// by how the piece read the chain.
class MapsPieceSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::pair<std::vector<MapsPieceTimes>, std::vector<MapsPieceTimes>> whole_and_by_id() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {whole_, by_id_};
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    const size_t piece = text.find("folded into piece ");
    if (piece == std::string_view::npos) return;
    const size_t in = text.find(" in ", piece);
    if (in == std::string_view::npos) return;
    constexpr std::string_view kChain = "previous snapshot and pieces ";
    const size_t chain = text.find(kChain, in);
    if (chain == std::string_view::npos) return;
    const MapsPieceTimes t{std::strtod(std::string(text.substr(in + 4, 16)).c_str(), nullptr),
                           std::strtod(std::string(text.substr(chain + kChain.size(), 16)).c_str(), nullptr)};
    (text.find("records read by id") != std::string_view::npos ? by_id_ : whole_).push_back(t);
  }
  void flush_() override {}

 private:
  std::vector<MapsPieceTimes> whole_, by_id_;
};

constexpr int kMapsPieceRounds = 4;
constexpr size_t kStoresPerMapsPiece = 1000;

// A maps piece of 1,000 stores over 10,000 and --stores memories (dim 384):
// the first after a start reads the chain whole (as every piece once did),
// the next ones read only the records the log range needs, by id (goal:
// flat in the store's size).
void BM_MapsPiece(benchmark::State& state) {
  constexpr int64_t dim = 384;
  const int64_t n = startup_stores(state.range(0));
  const StoredFolder& f = stored_folder(dim, n, false);
  for (auto _ : state) {
    forget_checkpoint(f.config);
    // The whole log's replay ends with a checkpoint that writes the maps whole.
    auto engine = open_or_abort(f.config);
    mas_wait_pending_writes(*engine);
    engine.reset();
    engine = open_or_abort(f.config);
    const auto mas_log = module_logger("brain_core::mas");
    const auto pieces = std::make_shared<MapsPieceSink>();
    mas_log->sinks().push_back(pieces);
    InputMaker maker(7);
    for (int round = 0; round < kMapsPieceRounds; ++round) {
      for (size_t i = 0; i < kStoresPerMapsPiece; ++i) {
        if (!mas_store_allow_duplicates(*engine, maker.input(dim, kMemoryText, false))) std::abort();
      }
      mas_wait_pending_writes(*engine);
      if (!mas_checkpoint(*engine)) std::abort();
    }
    mas_log->sinks().pop_back();
    const auto [whole, by_id] = pieces->whole_and_by_id();
    if (whole.empty() || by_id.empty()) std::abort();
    std::vector<double> by_id_ms, by_id_chain_ms;
    for (const MapsPieceTimes& t : by_id) {
      by_id_ms.push_back(t.ms);
      by_id_chain_ms.push_back(t.chain_ms);
    }
    auto& rec = bench::seconds_per_op();
    rec[shape_name("maps-piece-whole", dim, n, false)] = whole.front().ms / 1e3;
    rec[shape_name("maps-piece-by-id", dim, n, false)] = percentile(by_id_ms, 0.5) / 1e3;
    rec[shape_name("maps-chain-whole", dim, n, false)] = whole.front().chain_ms / 1e3;
    rec[shape_name("maps-chain-by-id", dim, n, false)] = percentile(by_id_chain_ms, 0.5) / 1e3;
    state.SetIterationTime(percentile(by_id_ms, 0.5) / 1e3);
    state.counters["whole_ms"] = whole.front().ms;
    state.counters["by_id_median_ms"] = percentile(by_id_ms, 0.5);
    state.counters["chain_whole_ms"] = whole.front().chain_ms;
    state.counters["chain_by_id_median_ms"] = percentile(by_id_chain_ms, 0.5);
  }
}
BENCHMARK(BM_MapsPiece)->Arg(0)->Arg(1)->ArgName("size")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- restart from the checkpoint ----

// The query embeddings of the latency runs (the same in every run).
std::vector<std::vector<float>> query_embeddings(size_t count, int64_t dim) {
  InputMaker queries(7);
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < count; ++i) out.push_back(queries.embedding(dim));
  return out;
}

// A recall of the ten nearest, without the graph's activation.
void recall_ten(MasEngine& engine, const std::vector<float>& embedding, std::optional<std::string> user = {}) {
  RecallQuery q;
  q.embedding = embedding;
  q.k = 10;
  q.max_depth = 0;
  q.user_id = std::move(user);
  benchmark::DoNotOptimize(mas_recall(engine, std::move(q)));
}

// One search answered: what a caller waits for after a restart.
void first_search(MasEngine& engine, int64_t dim) { recall_ten(engine, query_embeddings(1, dim).front()); }

// Seconds from construction to the first answered search.
double restart_seconds(const BrainConfig& config, int64_t dim, std::shared_ptr<MasEngine>* keep = nullptr) {
  const auto t0 = SteadyClock::now();
  auto engine = open_or_abort(config);
  first_search(*engine, dim);
  const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  mas_wait_pending_writes(*engine);
  if (keep != nullptr) *keep = std::move(engine);
  return secs;
}

constexpr size_t kStoresAfterCheckpoint = 1000;
// Checkpoints taken one after another beside the searches.
constexpr size_t kCheckpointsBeside = 10;

// What each checkpoint said of its hold of the episodic lock ("episodic lock
// held N ms"), in the order they ran.
class EpisodicHoldSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<double> held_ms() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    constexpr std::string_view kSaid = "episodic lock held ";
    const size_t at = text.find(kSaid);
    if (at == std::string_view::npos) return;
    held_.push_back(std::strtod(std::string(text.substr(at + kSaid.size(), 16)).c_str(), nullptr));
  }
  void flush_() override {}

 private:
  std::vector<double> held_;
};

// Per dimension: the episodic lock's hold in each checkpoint beside searches.
std::map<int64_t, std::vector<double>> g_episodic_held_ms;

// Over the stored folder of --stores memories, in one run: the whole log's
// replay (no checkpoint), a restart after an orderly stop (checkpoint
// taken), a restart after a stop without one with 1,000 stores since the last
// checkpoint (the engine is dropped without a checkpoint: a SIGKILL loses no
// more, since the log and the snapshot files are what a start reads), and the
// p99 of a search while ten checkpoints run next to alone. The page cache
// is warm: the folder was just written and read.
void BM_Restart(benchmark::State& state) {
  const int64_t dim = state.range(0), n = g_stores;
  constexpr size_t kSearches = 1000;
  const StoredFolder& f = stored_folder(dim, n, false);
  for (auto _ : state) {
    forget_checkpoint(f.config);
    std::shared_ptr<MasEngine> engine;
    const double full = restart_seconds(f.config, dim, &engine);
    // The orderly stop: the service checkpoints at its shut-down.
    if (!mas_checkpoint(*engine)) std::abort();
    engine.reset();
    const double orderly = restart_seconds(f.config, dim, &engine);

    // Search p99 alone, then beside checkpoints taken one after another.
    const std::vector<std::vector<float>> embeddings = query_embeddings(kSearches, dim);
    auto search = [&](size_t i) { recall_ten(*engine, embeddings[i]); };
    const std::vector<double> alone = latencies_us(kSearches, search);
    const auto mas_log = module_logger("brain_core::mas");
    const auto holds = std::make_shared<EpisodicHoldSink>();
    mas_log->sinks().push_back(holds);
    std::atomic<size_t> checkpoints{0};
    std::thread checkpointer([&] {
      for (size_t i = 0; i < kCheckpointsBeside; ++i) {
        if (!mas_checkpoint(*engine)) std::abort();
        checkpoints.fetch_add(1);
      }
    });
    std::vector<double> beside;
    while (checkpoints.load() < kCheckpointsBeside || beside.size() < kSearches) {
      const std::vector<double> more = latencies_us(kSearches, search);
      beside.insert(beside.end(), more.begin(), more.end());
    }
    checkpointer.join();
    mas_log->sinks().pop_back();
    const std::vector<double> held = holds->held_ms();
    g_episodic_held_ms[dim] = held;

    // Stores after the last checkpoint, then a stop without one.
    InputMaker maker(99);
    for (size_t i = 0; i < kStoresAfterCheckpoint; ++i) {
      if (!mas_store_allow_duplicates(*engine, maker.input(dim, kMemoryText, false))) std::abort();
    }
    mas_wait_pending_writes(*engine);
    engine.reset();
    const double killed = restart_seconds(f.config, dim);

    const double alone_p99 = percentile(alone, 0.99), beside_p99 = percentile(beside, 0.99);
    auto& rec = bench::seconds_per_op();
    rec[shape_name("restart-full", dim, n, false)] = full;
    rec[shape_name("restart-orderly", dim, n, false)] = orderly;
    rec[shape_name("restart-orderly-goal", dim, n, false)] = 5;
    rec[shape_name("restart-full-tenth", dim, n, false)] = full / 10;
    rec[shape_name("restart-killed", dim, n, false)] = killed;
    rec[shape_name("checkpoint-search-p99", dim, n, false)] = beside_p99 / 1e6;
    rec[shape_name("alone-search-p99", dim, n, false)] = alone_p99 / 1e6;
    if (!held.empty()) {
      rec[shape_name("checkpoint-episodic-held-max", dim, n, false)] = *std::max_element(held.begin(), held.end()) / 1e3;
      rec[shape_name("checkpoint-held-goal", dim, n, false)] = 0.1;
    }
    state.SetIterationTime(orderly);
    state.counters["full_s"] = full;
    state.counters["orderly_s"] = orderly;
    state.counters["killed_s"] = killed;
    state.counters["search_p99_alone_ms"] = alone_p99 / 1e3;
    state.counters["search_p99_checkpoint_ms"] = beside_p99 / 1e3;
    state.counters["checkpoints_beside"] = static_cast<double>(checkpoints.load());
  }
}
BENCHMARK(BM_Restart)
    ->Arg(384)
    ->Arg(768)
    ->ArgName("dim")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The reference: the same log files read from start to end.
void BM_LogRead(benchmark::State& state) {
  const int64_t dim = state.range(0), n = startup_stores(state.range(1));
  const bool enc = state.range(2) != 0;
  const StoredFolder& f = stored_folder(dim, n, enc);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(f.config.wal_path).parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind(fs::path(f.config.wal_path).filename().string(), 0) == 0 && name.find(".cut-") == std::string::npos) {
      files.push_back(e.path());
    }
  }
  Bytes buf(1 << 20);
  for (auto _ : state) {
    const auto t0 = SteadyClock::now();
    uint64_t total = 0;
    for (const fs::path& p : files) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      for (ssize_t r; (r = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<uint64_t>(r);
      ::close(fd);
    }
    benchmark::DoNotOptimize(total);
    const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    state.SetIterationTime(secs);
    bench::seconds_per_op()[shape_name("logread", dim, n, enc)] = secs;
    state.counters["log_bytes"] = static_cast<double>(total);
  }
}
BENCHMARK(BM_LogRead)
    ->ArgsProduct({{384, 768}, {0, 1}, {0, 1}})
    ->ArgNames({"dim", "size", "enc"})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The reference of the start-up: hnswlib alone building its index over the
// same vectors (those the stored folder's log holds), with its parallel
// insertion on as many threads as the engine's start-up has.
void BM_HnswBuild(benchmark::State& state) {
  const int64_t dim = state.range(0), n = startup_stores(state.range(1));
  InputMaker maker(42);
  std::vector<std::vector<float>> vectors;
  vectors.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) vectors.push_back(maker.input(dim, kMemoryText, false).embedding);
  std::vector<EpisodicVectorIndex::Item> items;
  for (size_t i = 0; i < vectors.size(); ++i) items.push_back({i, vectors[i]});
  for (auto _ : state) {
    const auto t0 = SteadyClock::now();
    auto index = EpisodicVectorIndex::create(static_cast<size_t>(dim), static_cast<size_t>(n));
    if (!index || !index->add_many(items)) {
      state.SkipWithError("hnsw build failed");
      return;
    }
    const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    state.SetIterationTime(secs);
    bench::seconds_per_op()[shape_name("hnsw", dim, n, false)] = secs;
    state.counters["threads"] = tbb::info::default_concurrency();
  }
}
BENCHMARK(BM_HnswBuild)
    ->ArgsProduct({{384, 768}, {0, 1}})
    ->ArgNames({"dim", "size"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- forgets, updates and the semantic index ----
//
// The log of n stores (as stored_folder writes them), and the same log
// followed by n / 10 updates and n / 10 forgets, written as the engine writes
// them (an update: the new version naming the old, then the old version
// again, marked superseded). Start-up over each; the second must cost at
// most 1.3 times the first (no training per replayed update or forget).
// Then, on the engine opened over the second: the p99 of single forgets (goal
// at most 5 ms), and the p99 of another user's recall alone and while a
// caller forgets in a loop (goal: at most 2 times).

struct ChurnLog {
  BrainConfig config;
  std::vector<MemoryId> live;  // ids neither updated nor forgotten
};

// The log of n stores spread over `users` users (with n/10 updates and n/10
// forgets after them when `churn`).
ChurnLog churn_log(int64_t dim, int64_t n, bool churn, int64_t users = 1000) {
  ChurnLog out;
  out.config = bench_config(fresh_folder(churn ? "churned" : "plain"), dim, false);
  auto log = wal_open(out.config.wal_path, out.config);
  if (!log) std::abort();
  InputMaker maker(42);
  const int64_t changed = churn ? n / 10 : 0;
  std::vector<MemoryId> ids;
  std::vector<MasWalPayloadV2> kept;  // the first `changed` stores, for their updates
  auto append = [&](const MemoryRecord& rec, const MemoryId& id, WalOp op, const MasWalPayloadV2& p) {
    if (!wal_append(**log, wal_header_of(rec, id, op), encode_mas_wal_payload(p))) std::abort();
  };
  auto record_at = [](int64_t i) {
    MemoryRecord rec;
    rec.created_at = rec.updated_at = rec.last_accessed_at = 1'700'000'000'000'000 + i;
    rec.importance = 0.5f;
    return rec;
  };
  for (int64_t i = 0; i < n; ++i) {
    MemoryInput in = maker.input(dim, kMemoryText, false);
    MasWalPayloadV2 p;
    p.op = static_cast<uint32_t>(WalOp::kStore);
    p.content = std::move(in.content);
    p.embedding = std::move(in.embedding);
    p.tags = {"user:bench-user-" + std::to_string(i % users)};
    ids.push_back(MemoryId::random_v4());
    append(record_at(i), ids.back(), WalOp::kStore, p);
    if (i < changed) kept.push_back(std::move(p));
  }
  for (int64_t i = 0; i < changed; ++i) {
    MemoryRecord newer = record_at(n + i);
    newer.previous_version_id = ids[i];
    MasWalPayloadV2 p = kept[i];
    p.op = static_cast<uint32_t>(WalOp::kUpdate);
    p.content.push_back('!');
    p.embedding = maker.embedding(dim);
    append(newer, MemoryId::random_v4(), WalOp::kUpdate, p);
    MemoryRecord older = record_at(i);
    older.flags |= kFlagSuperseded;
    kept[i].op = static_cast<uint32_t>(WalOp::kUpdate);
    append(older, ids[i], WalOp::kUpdate, kept[i]);
  }
  for (int64_t i = changed; i < 2 * changed; ++i) {
    MasWalPayloadV2 p;
    p.op = static_cast<uint32_t>(WalOp::kForget);
    p.reason = "bench";
    MemoryRecord rec = record_at(i);
    rec.flags |= kFlagDeleted;
    append(rec, ids[i], WalOp::kForget, p);
  }
  out.live.assign(ids.begin() + 2 * changed, ids.end());
  return out;
}

double open_seconds(const BrainConfig& config, std::shared_ptr<MasEngine>* keep = nullptr) {
  const auto t0 = SteadyClock::now();
  auto engine = open_or_abort(config);
  mas_wait_pending_writes(*engine);
  const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  if (keep != nullptr) *keep = std::move(engine);
  return secs;
}

void BM_ChurnStartupAndForgets(benchmark::State& state) {
  const int64_t dim = state.range(0), n = g_stores;
  constexpr size_t kForgets = 200, kSearches = 1000;
  for (auto _ : state) {
    const ChurnLog plain = churn_log(dim, n, false);
    const ChurnLog churned = churn_log(dim, n, true);
    const double plain_secs = open_seconds(plain.config);
    std::shared_ptr<MasEngine> engine;
    const double churned_secs = open_seconds(churned.config, &engine);
    engine->semantic_trainer.wait_idle();
    bench::seconds_per_op()[shape_name("churn-startup", dim, n, false)] = churned_secs;
    bench::seconds_per_op()[shape_name("plain-startup", dim, n, false)] = plain_secs;

    // Single forgets, one after another.
    const std::vector<double> forgets = latencies_us(kForgets, [&](size_t i) {
      if (!mas_forget_default(*engine, churned.live[i], "bench")) std::abort();
    });
    // Another user's recall, alone and beside a caller forgetting in a loop.
    const std::vector<std::vector<float>> embeddings = query_embeddings(kSearches, dim);
    auto search = [&](size_t i) { recall_ten(*engine, embeddings[i], "bench-user-7"); };
    const std::vector<double> alone = latencies_us(kSearches, search);
    std::atomic<bool> stop{false};
    std::atomic<size_t> forgotten{0};
    std::thread forgetter([&] {
      for (size_t i = kForgets; !stop.load() && i < churned.live.size(); ++i) {
        (void)mas_forget_default(*engine, churned.live[i], "bench");
        forgotten.fetch_add(1);
      }
    });
    const std::vector<double> beside = latencies_us(kSearches, search);
    stop = true;
    forgetter.join();

    const double forget_p99 = percentile(forgets, 0.99), alone_p99 = percentile(alone, 0.99),
                 beside_p99 = percentile(beside, 0.99);
    bench::seconds_per_op()[shape_name("forget-p99", dim, n, false)] = forget_p99 / 1e6;
    bench::seconds_per_op()[shape_name("forget-goal", dim, n, false)] = 5e-3;
    bench::seconds_per_op()[shape_name("search-alone-p99", dim, n, false)] = alone_p99 / 1e6;
    bench::seconds_per_op()[shape_name("search-beside-p99", dim, n, false)] = beside_p99 / 1e6;
    state.SetIterationTime(churned_secs);
    state.counters["startup_plain_s"] = plain_secs;
    state.counters["startup_churned_s"] = churned_secs;
    state.counters["startup_ratio"] = churned_secs / plain_secs;
    state.counters["forget_p99_ms"] = forget_p99 / 1e3;
    state.counters["search_p99_alone_ms"] = alone_p99 / 1e3;
    state.counters["search_p99_forgets_ms"] = beside_p99 / 1e3;
    state.counters["search_p99_ratio"] = beside_p99 / alone_p99;
    state.counters["forgets_beside"] = static_cast<double>(forgotten.load());
  }
}
BENCHMARK(BM_ChurnStartupAndForgets)
    ->Arg(384)
    ->ArgName("dim")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// ---- forgetting one user's memories ----
// One user's n memories (10,000 and 100,000, dim 384; start-up over their
// log) forgotten one by one with the default options, each its own forget,
// until none is left: p50, p99 and the longest forget, and the p50 at 100,000
// against at 10,000 (goal: at most 2 times). The user's tag lists every one
// of its memories, so a forget that read that list would grow with the user.

std::map<int64_t, std::vector<double>> g_forget_user_us;

void BM_ForgetOneUser(benchmark::State& state) {
  const int64_t n = state.range(0);
  constexpr int64_t kDim = 384;
  for (auto _ : state) {
    const ChurnLog log = churn_log(kDim, n, false, 1);
    std::shared_ptr<MasEngine> engine;
    (void)open_seconds(log.config, &engine);
    engine->semantic_trainer.wait_idle();
    const auto t0 = SteadyClock::now();
    std::vector<double> forgets = latencies_us(log.live.size(), [&](size_t i) {
      if (!mas_forget_default(*engine, log.live[i], "bench")) std::abort();
    });
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - t0).count());
    state.counters["p50_us"] = percentile(forgets, 0.50);
    state.counters["p99_us"] = percentile(forgets, 0.99);
    state.counters["max_ms"] = *std::max_element(forgets.begin(), forgets.end()) / 1e3;
    bench::seconds_per_op()[shape_name("forget-user-p50", kDim, n, false)] = percentile(forgets, 0.50) / 1e6;
    g_forget_user_us[n] = std::move(forgets);
  }
}
BENCHMARK(BM_ForgetOneUser)
    ->Arg(10000)
    ->Arg(100000)
    ->ArgName("memories")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// ---- ratios ----

void print_ratio(const std::string& what, const std::string& measured, const std::string& reference,
                 const char* unit, double scale, double goal = 0) {
  const double* m = bench::recorded_seconds(measured);
  const double* r = bench::recorded_seconds(reference);
  if (m == nullptr || r == nullptr) return;
  const double ratio = *m / *r;
  std::printf("%-44s %12.2f %s  reference %12.2f %s  ratio %7.2fx", what.c_str(), *m * scale, unit, *r * scale, unit,
              ratio);
  if (goal > 0) std::printf("  goal <= %gx: %s", goal, ratio <= goal ? "met" : "MISSED");
  std::printf("\n");
}

void print_churn_ratios() {
  const int64_t n = g_stores;
  std::printf("\nforgets, updates and the semantic index (%lld stores, dim 384):\n", static_cast<long long>(n));
  print_ratio("start-up with n/10 updates and n/10 forgets", shape_name("churn-startup", 384, n, false),
              shape_name("plain-startup", 384, n, false), "ms", 1e3, 1.3);
  print_ratio("forget p99 (goal 5 ms)", shape_name("forget-p99", 384, n, false),
              shape_name("forget-goal", 384, n, false), "ms", 1e3, 1);
  print_ratio("recall p99 beside forgets, against alone", shape_name("search-beside-p99", 384, n, false),
              shape_name("search-alone-p99", 384, n, false), "ms", 1e3, 2);
}

void print_forget_user_ratios() {
  if (g_forget_user_us.empty()) return;
  std::printf("\nforgetting one user's memories one by one, dim 384 (each forget's time):\n");
  for (const auto& [n, us] : g_forget_user_us) {
    const double p99 = percentile(us, 0.99);
    const auto slow = static_cast<size_t>(std::count_if(us.begin(), us.end(), [&](double t) { return t > 10 * p99; }));
    std::printf("  %7lld memories: p50 %8.1f us  p99 %8.1f us  p99.9 %8.1f us  longest %8.2f ms  (%zu forgets over "
                "10x p99)\n",
                static_cast<long long>(n), percentile(us, 0.50), p99, percentile(us, 0.999),
                *std::max_element(us.begin(), us.end()) / 1e3, slow);
  }
  print_ratio("forget p50, 100,000 vs 10,000 memories", shape_name("forget-user-p50", 384, 100000, false),
              shape_name("forget-user-p50", 384, 10000, false), "us", 1e6, 2);
}

void print_restart_ratios() {
  const int64_t n = g_stores;
  std::printf("\nrestart over %lld memories, time to the first answered search (warm page cache):\n",
              static_cast<long long>(n));
  for (int dim : {384, 768}) {
    const std::string d = ", dim " + std::to_string(dim);
    print_ratio("orderly restart vs whole-log replay" + d, shape_name("restart-orderly", dim, n, false),
                shape_name("restart-full", dim, n, false), "ms", 1e3, 0.1);
    print_ratio("orderly restart vs 5 s" + d, shape_name("restart-orderly", dim, n, false),
                shape_name("restart-orderly-goal", dim, n, false), "ms", 1e3, 1);
    print_ratio("1,000 stores after the checkpoint vs orderly" + d, shape_name("restart-killed", dim, n, false),
                shape_name("restart-orderly", dim, n, false), "ms", 1e3, 2);
    print_ratio("search p99 beside checkpoints vs alone" + d, shape_name("checkpoint-search-p99", dim, n, false),
                shape_name("alone-search-p99", dim, n, false), "ms", 1e3);
    print_ratio("episodic lock held, longest checkpoint vs 100 ms" + d,
                shape_name("checkpoint-episodic-held-max", dim, n, false),
                shape_name("checkpoint-held-goal", dim, n, false), "ms", 1e3, 1);
    if (auto it = g_episodic_held_ms.find(dim); it != g_episodic_held_ms.end()) {
      std::printf("  episodic lock held per checkpoint (ms):");
      for (double ms : it->second) std::printf(" %.0f", ms);
      std::printf("\n");
    }
  }
}

void print_maps_piece_ratios() {
  const int64_t small = startup_stores(0), large = startup_stores(1);
  std::printf("\na maps piece of %zu stores, dim 384 (the chain's records read by id, against the chain read whole "
              "as the first piece after a start does; goal: flat from %lld to %lld memories):\n",
              kStoresPerMapsPiece, static_cast<long long>(small), static_cast<long long>(large));
  for (int64_t n : {small, large}) {
    const std::string at = ", " + std::to_string(n) + " memories";
    print_ratio("maps piece by id vs read whole" + at, shape_name("maps-piece-by-id", 384, n, false),
                shape_name("maps-piece-whole", 384, n, false), "ms", 1e3);
    print_ratio("  of which the chain" + at, shape_name("maps-chain-by-id", 384, n, false),
                shape_name("maps-chain-whole", 384, n, false), "ms", 1e3);
  }
  print_ratio("maps piece by id, " + std::to_string(large) + " vs " + std::to_string(small) + " memories",
              shape_name("maps-piece-by-id", 384, large, false), shape_name("maps-piece-by-id", 384, small, false),
              "ms", 1e3, 1.3);
}

void print_ratios() {
  print_forget_user_ratios();
  print_restart_ratios();
  print_maps_piece_ratios();
  print_churn_ratios();
  std::printf("\nstore against the log append of the same record (goal: at most 5x):\n");
  for (int dim : {384, 768}) {
    for (int text : {100, 1024}) {
      for (bool enc : {false, true}) {
        const std::string shape = "dim " + std::to_string(dim) + ", " + std::to_string(text) + " B" +
                                  (enc ? ", sealed" : "");
        print_ratio("store, " + shape, shape_name("store", dim, text, enc), shape_name("append", dim, text, enc), "us",
                    1e6, 5);
        print_ratio("store with key, " + shape, shape_name("store-idem", dim, text, enc),
                    shape_name("append", dim, text, enc), "us", 1e6, 5);
      }
    }
  }
  std::printf("\nstore with an idempotency key against the same store without one (p50; goal: at most 1.3x):\n");
  for (int dim : {384, 768}) {
    for (int text : {100, 1024}) {
      for (bool enc : {false, true}) {
        const std::string shape = "dim " + std::to_string(dim) + ", " + std::to_string(text) + " B" +
                                  (enc ? ", sealed" : "");
        auto keyed = g_store_p50_us.find(shape_name("store-idem", dim, text, enc));
        auto plain = g_store_p50_us.find(shape_name("store", dim, text, enc));
        if (keyed == g_store_p50_us.end() || plain == g_store_p50_us.end() || plain->second <= 0) continue;
        const double ratio = keyed->second / plain->second;
        std::printf("%-44s %12.2f us  reference %12.2f us  ratio %7.2fx  goal <= 1.3x: %s\n",
                    ("key vs none, " + shape).c_str(), keyed->second, plain->second, ratio,
                    ratio <= 1.3 ? "met" : "MISSED");
      }
    }
  }
  std::printf("\nthe write path under load (dim 384, 100 B):\n");
  if (const double* one = bench::recorded_seconds(shape_name("store", 384, 100, false))) {
    if (const double* four = bench::recorded_seconds(shape_name("concurrent", 384, 100, false))) {
      const double ratio = *one / *four;
      std::printf("%-44s %12.0f /s  reference %12.0f /s  ratio %7.2fx  goal >= 2.5x: %s\n", "4 callers, acknowledged",
                  1 / *four, 1 / *one, ratio, ratio >= 2.5 ? "met" : "MISSED");
    }
    if (const double* sustained = bench::recorded_seconds(shape_name("sustained", 384, 100, false))) {
      const double ratio = *one / *sustained;
      std::printf("%-44s %12.0f /s  reference %12.0f /s  ratio %7.2fx  goal >= 0.5x: %s\n",
                  "sustained, 4 callers, all writes done", 1 / *sustained, 1 / *one, ratio,
                  ratio >= 0.5 ? "met" : "MISSED");
    }
  }
  std::printf("\nsustained durable writes, %lld stores from 4 callers until the last write, against hnswlib alone "
              "inserting the same vectors on %d threads (goal: at least 0.8x); acknowledgements over the first %lld:\n",
              static_cast<long long>(kSustainedStores), persist_write_concurrency_wide(),
              static_cast<long long>(kAckedStores));
  for (int dim : {384, 768}) {
    const double* sustained = bench::recorded_seconds(shape_name("sustained", dim, 100, false));
    const double* hnsw = bench::recorded_seconds(shape_name("sustained-hnsw", dim, 100, false));
    const double* acked = bench::recorded_seconds(shape_name("sustained-acked", dim, 100, false));
    if (sustained == nullptr || hnsw == nullptr) continue;
    const double ratio = *hnsw / *sustained;
    std::printf("%-44s %12.0f /s  reference %12.0f /s  ratio %7.2fx  goal >= 0.8x: %s  (acknowledged %.0f /s)\n",
                ("drain, dim " + std::to_string(dim)).c_str(), 1 / *sustained, 1 / *hnsw, ratio,
                ratio >= 0.8 ? "met" : "MISSED", acked && *acked > 0 ? 1 / *acked : 0.0);
  }
  if (!g_templated_p50_us.empty()) {
    std::printf("\na store (1 KiB) into %lld memories of one template against a store of distinct text into the same "
                "engine (p50; goal with a user: at most 2x):\n",
                static_cast<long long>(kTemplatedMemories));
    for (const bool with_user : {true, false}) {
      const std::string suffix = with_user ? "" : "-no-user";
      const double templated = g_templated_p50_us["templated" + suffix], distinct = g_templated_p50_us["distinct" + suffix];
      if (distinct <= 0) continue;
      const double ratio = templated / distinct;
      std::printf("%-44s %12.2f us  reference %12.2f us  ratio %7.2fx", with_user ? "templated, with a user" : "templated, no user",
                  templated, distinct, ratio);
      if (with_user) std::printf("  goal <= 2x: %s", ratio <= 2 ? "met" : "MISSED");
      std::printf("\n");
    }
  }
  if (g_burst.ran) {
    std::printf("burst of %lld stores: backlog peak %zu jobs; resident %.1f MiB before, %.1f MiB when acknowledged "
                "(%.1f s), %.1f MiB after the writes (%.1f s)\n",
                static_cast<long long>(kBurstStores), g_burst.backlog_peak, g_burst.resident_before / 1048576.0,
                g_burst.resident_acked / 1048576.0, g_burst.acked_secs, g_burst.resident_after / 1048576.0,
                g_burst.drained_secs);
  }
  std::printf("\nfour callers against one (time per store; below 1x = the callers gain from running at once):\n");
  for (int dim : {384, 768}) {
    for (int text : {100, 1024}) {
      for (bool enc : {false, true}) {
        const std::string shape = "dim " + std::to_string(dim) + ", " + std::to_string(text) + " B" +
                                  (enc ? ", sealed" : "");
        print_ratio("4 callers, " + shape, shape_name("concurrent", dim, text, enc), shape_name("store", dim, text, enc),
                    "us", 1e6);
      }
    }
  }
  const int64_t sizes[] = {startup_stores(0), startup_stores(1)};
  std::printf("\nstart-up (replay and rebuild) against a plain read of the same log files:\n");
  for (int dim : {384, 768}) {
    for (int64_t n : sizes) {
      for (bool enc : {false, true}) {
        const std::string shape = std::to_string(n) + " stores, dim " + std::to_string(dim) + (enc ? ", sealed" : "");
        print_ratio("start-up, " + shape, shape_name("startup", dim, n, enc), shape_name("logread", dim, n, enc), "ms",
                    1e3);
      }
    }
  }
  std::printf("\nstart-up against hnswlib alone building its index over the same vectors, %d threads (goal: at most 3x):\n",
              tbb::info::default_concurrency());
  for (int dim : {384, 768}) {
    for (int64_t n : sizes) {
      for (bool enc : {false, true}) {
        const std::string shape = std::to_string(n) + " stores, dim " + std::to_string(dim) + (enc ? ", sealed" : "");
        print_ratio("start-up, " + shape, shape_name("startup", dim, n, enc), shape_name("hnsw", dim, n, false), "ms",
                    1e3, 3);
      }
    }
  }
  std::printf("\nresident bytes per memory after %lld stores against the raw embedding and text bytes (goal for the "
              "anonymous bytes: at most 2.5x):\n",
              static_cast<long long>(g_stores));
  for (int dim : {384, 768}) {
    for (bool enc : {false, true}) {
      const std::string shape = "dim " + std::to_string(dim) + (enc ? ", sealed" : "");
      print_ratio("resident, " + shape, shape_name("resident", dim, 0, enc), shape_name("raw", dim, 0, enc), "B", 1);
      print_ratio("  anonymous, " + shape, shape_name("anon", dim, 0, enc), shape_name("raw", dim, 0, enc), "B", 1, 2.5);
      print_ratio("  file-backed, " + shape, shape_name("file", dim, 0, enc), shape_name("raw", dim, 0, enc), "B", 1);
      print_ratio("on disk, " + shape, shape_name("disk", dim, 0, enc), shape_name("raw", dim, 0, enc), "B", 1);
    }
  }
  std::printf("\nwhere the anonymous bytes go, per memory (each structure counted from its sizes, in heap chunks):\n");
  for (const auto& [shape, f] : g_memory_shapes) {
    const double n = static_cast<double>(g_stores);
    const double raw = static_cast<double>(f->raw_bytes) / n;
    const std::string name = "dim " + std::to_string(shape.first) + (shape.second ? ", sealed" : "");
    auto line = [&](const std::string& what, double bytes) {
      std::printf("  %-56s %9.1f B  %5.2fx raw\n", (what + ", " + name).c_str(), bytes, bytes / raw);
    };
    for (const auto& [part, bytes] : f->breakdown.parts) line(part, static_cast<double>(bytes) / n);
    const double attributed = static_cast<double>(f->breakdown.total()) / n;
    const double heap = static_cast<double>(f->heap_growth) / n;
    const double anon = static_cast<double>(f->anon_growth) / n;
    line("the structures above", attributed);
    line("other heap chunks (not attributed)", heap - attributed);
    line("heap chunks in use (the allocator's count)", heap);
    line("free heap bytes kept in the arenas", static_cast<double>(f->heap_free_growth) / n);
    line("anonymous resident beyond the chunks in use", anon - heap);
    line("anonymous resident", anon);
    line("  of which a malloc_trim(0) by the caller would release", static_cast<double>(f->trim_released) / n);
  }
}

}  // namespace

// Takes --stores=N out of the arguments.
void take_stores_flag(int* argc, char** argv) {
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--stores=", 0) == 0) {
      g_stores = std::max<int64_t>(1, std::atoll(arg.c_str() + 9));
      continue;
    }
    argv[out++] = argv[i];
  }
  *argc = out;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]).rfind("--memory-probe=", 0) == 0) {
    return memory_probe(std::string(argv[1]).substr(15));
  }
  take_stores_flag(&argc, argv);
  {
    std::error_code ec;
    g_self_path = fs::read_symlink("/proc/self/exe", ec).string();
  }
  g_root = std::make_unique<bench::TempFolder>("velmorinth-engine-bench");
  const bool ran = bench::run_benchmarks(&argc, argv);
  g_root.reset();
  if (!ran) return 1;
  print_ratios();
  return 0;
}
