// Recall latency of the memory engine against an exact scan of the same
// embeddings, filtered recalls against the unfiltered one, and a store's
// latency while long reads run beside it.
//
// One engine (dimension 384, data folder in /dev/shm when present, so the
// figures are the engine's and not the disk's) is filled through the store
// to 1,000, 10,000 and 100,000 memories: stores with duplicates allowed and
// emotion inference off, then the durable writes drained. Each memory has a
// text of twelve words drawn from a 4,000-word vocabulary (made-up words
// with English letter frequencies), a clustered random embedding, one of 20
// categories and one of 100 users. At each size:
//   - BM_Recall/<n>/0: mas_recall with k = 10, a text of two to five words
//     and an embedding (a fixed set of 200 queries), graph depth 2, no
//     filter, the hot buffer full (its 10,000 entries);
//   - BM_Recall/<n>/1: the same with a category filter (one in 20);
//   - BM_Recall/<n>/2: the same with a user filter (one in 100);
//   - BM_ExactScan/<n>: the reference, an exact top-10 by squared L2 over the
//     same embeddings (a plain array, one thread);
//   - BM_EngineExactScan/<n>/0 and /1: the engine's own exact scan
//     (mas_exact_search, the explanation) with the same queries, unscoped
//     and scoped to one user.
// At 100,000 memories, BM_Tier/<part>/<filter>/<walk> times one part of a
// recall alone: the hot buffer's scan (0), the episodic search (1), the
// semantic search (2), unfiltered or among a category's listed memories
// (measured one by one, or with walk 1 by the index walked among their keys
// and the semantic tier's probed cells scanned for them), and the
// gathering of the memories whose records pass a category filter (3). The
// summary prints the hot buffer's fill, each vector tier's recall@10 against
// the exact scan, and the recall's p50 against the exact scan's.
// Then, at 100,000 memories, BM_Store/0 times stores alone and BM_Store/1
// the same stores while another thread runs explanations and context windows
// of one user in a loop; each prints how its slowest 1% of stores spent
// their time (CPU, waiting for a core, asleep on a lock) and the backlog
// waits. The storing thread is named "bench-store" and the reading one
// "bench-reader", for a profiler's filters.
// Each case reports the p50 and p99 latency of single calls (counters
// p50_us, p99_us) and the filtered recalls their mean hits per call; main()
// prints each recall's ratio to the exact scan of the same size (exact p50 /
// recall p50: above 1 means recall is faster), the filtered recalls' p50
// against the unfiltered one, the scoped explanation next to the unscoped
// one, and the store's p99 beside the reads against its p99 alone.
// Last, retrieval quality (quality_run): for each size of RECALL_QUALITY_SIZES
// (default 100,000) and dimension of RECALL_QUALITY_DIMS (default 384 and
// 768), on the clustered and the uniform set of quality_data.hpp, an engine
// of its own is filled through the store; it prints recall's latency while
// the durable writes drain, the figures of recall_quality.hpp against their
// goals, and recall@10 after 1,000 ordinary recalls. (A filter that matches
// no case, --benchmark_filter=none, runs this part alone.)
// Then filtered recall (filter_run): for each store size of
// FILTER_RECALL_SIZES (default 100,000; 1,000,000 is opt-in: most of an
// hour to fill, about 10 GB of memory for the process and 7 GB of files, so
// give it VELMORINTH_BENCH_SCRATCH=<a folder on a disk>), an engine of
// dimension 768 filled
// with the clustered set, whose users and one category keep 1,000, 8,000,
// 8,192, 8,193, 20,000 and 100,000 memories (FILTER_RECALL_FILTERS); it
// prints recall@10 of each filter's recalls against an exact scan of its
// memories with their p50 and p99 (wall and the process's CPU), beside the
// unfiltered recall's, and the goals: recall@10 at least 0.95 at every size,
// p99 at most 3x the 8,000-memory filter's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/config.hpp"
#include "core/text/unicode_text.hpp"
#include "engine_scratch.hpp"
#include "episodic/store.hpp"
#include "mas/context/context.hpp"
#include "mas/engine.hpp"
#include "mas/lifecycle.hpp"
#include "mas/metrics.hpp"
#include "mas/read/exact_scan.hpp"
#include "mas/read/retrieve.hpp"
#include "mas/state/recall_routes.hpp"
#include "quality_data.hpp"
#include "recall_quality.hpp"
#include "semantic/semantic_store.hpp"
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
constexpr size_t kUsers = 100;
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
// Users and categories vary independently (100 and 20 share no factor
// pattern with the query index below).
std::string user_of(size_t n) { return "user" + std::to_string((n / 3) % kUsers); }

struct Bench {
  fs::path folder;
  std::shared_ptr<MasEngine> engine;
  std::vector<float> base;  // every embedding, flat, in store order
  std::vector<float> queries;
  std::vector<std::string> query_texts;
  std::vector<MemoryId> ids;  // in store order: ids[i] holds base vector i
  size_t stored = 0;
  std::mt19937 rng{11};
  double fill_seconds = 0;
  // p50 and p99 latency in microseconds of each case, by name.
  std::map<std::string, double> p50_us;
  std::map<std::string, double> p99_us;
  std::map<std::string, double> hits;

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
      in.user_id = user_of(stored);
      in.context = R"({"infer_emotion": false})";
      in.importance = static_cast<float>(stored % 10) / 10.0f;
      auto id = mas_store_allow_duplicates(*engine, std::move(in));
      if (!id) {
        std::fprintf(stderr, "store failed: %s\n", id.error().c_str());
        std::abort();
      }
      ids.push_back(*id);
    }
    mas_wait_pending_writes(*engine);
    // The semantic index trains as the store grows: not beside the measures.
    engine->semantic_trainer.wait_idle();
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
    b->folder = engine_scratch::fresh_folder("velmorinth-recall-bench");
    b->engine = engine_scratch::open_engine(b->folder, kDim);
    b->base = clustered(kMaxMemories, kDim, 1);
    b->queries = clustered(kQueries, kDim, 2);
    // Texts of two to five words, as a person types a search.
    std::mt19937 qrng(5);
    std::uniform_int_distribution<size_t> words(2, 5);
    for (size_t i = 0; i < kQueries; ++i) b->query_texts.push_back(text_of(qrng, words(qrng)));
  }
  b->grow_to(n);
  return *b;
}

enum class Filter { kNone = 0, kCategory = 1, kUser = 2 };

MemoryInput store_input(Bench& b, size_t i) {
  MemoryInput in;
  const std::string text = text_of(b.rng, kWordsPerText);
  in.content.assign(text.begin(), text.end());
  in.embedding.assign(&b.base[(i % kMaxMemories) * kDim], &b.base[(i % kMaxMemories + 1) * kDim]);
  in.category = category_of(i);
  in.user_id = user_of(i);
  in.context = R"({"infer_emotion": false})";
  in.importance = 0.5f;
  return in;
}

RecallQuery query_for(Bench& b, size_t i, Filter filter) {
  RecallQuery q;
  q.text = b.query_texts[i % kQueries];
  q.embedding.assign(&b.queries[(i % kQueries) * kDim], &b.queries[(i % kQueries + 1) * kDim]);
  q.k = kK;
  q.max_depth = 2;
  if (filter == Filter::kCategory) q.category = category_of(i);
  if (filter == Filter::kUser) q.user_id = user_of(i);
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
  const double p99 = percentile(us, 0.99);
  bench_at(0).p50_us[name] = p50;
  bench_at(0).p99_us[name] = p99;
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
}

std::string case_name(const char* what, size_t n) { return std::string(what) + "/" + std::to_string(n); }

const char* recall_name(Filter f) {
  switch (f) {
    case Filter::kCategory: return "recall_category";
    case Filter::kUser: return "recall_user";
    default: return "recall";
  }
}

void BM_Recall(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Filter filter = static_cast<Filter>(state.range(1));
  Bench& b = bench_at(n);
  size_t returned = 0;
  const std::string name = case_name(recall_name(filter), n);
  timed_calls(state, name, [&](size_t i) {
    auto hits = mas_recall(*b.engine, query_for(b, i, filter));
    if (!hits) std::abort();
    returned += hits->size();
  });
  const double mean_hits = static_cast<double>(returned) / static_cast<double>(state.iterations());
  state.counters["hits"] = mean_hits;
  b.hits[name] = mean_hits;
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
  const bool scoped = state.range(1) != 0;
  Bench& b = bench_at(n);
  timed_calls(state, case_name(scoped ? "engine_exact_user" : "engine_exact", n), [&](size_t i) {
    benchmark::DoNotOptimize(mas_exact_search(*b.engine, query_for(b, i, scoped ? Filter::kUser : Filter::kNone)));
  });
}

// What one thread spent, read before and after a call: its CPU time and the
// time it waited on a run queue (ready but not running). The rest of a call's
// wall time the thread slept: on a lock, a condition or the disk.
struct ThreadTimes {
  double cpu_us = 0, runqueue_us = 0;
};

// Reads the calling thread's times; `schedstat` is its open
// /proc/thread-self/schedstat ("run time, run-queue wait, time slices" in
// nanoseconds), read again from the start each time.
ThreadTimes thread_times(int schedstat) {
  ThreadTimes t;
  timespec cpu{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  t.cpu_us = static_cast<double>(cpu.tv_sec) * 1e6 + static_cast<double>(cpu.tv_nsec) / 1e3;
  char text[128];
  const ssize_t n = schedstat < 0 ? -1 : ::pread(schedstat, text, sizeof text - 1, 0);
  if (n > 0) {
    text[n] = 0;
    unsigned long long ran = 0, waited = 0;
    if (std::sscanf(text, "%llu %llu", &ran, &waited) == 2) t.runqueue_us = static_cast<double>(waited) / 1e3;
  }
  return t;
}

// Stores timed one by one; with `reads`, another thread meanwhile runs
// unscoped explanations and one user's context windows in a loop. Each
// store's wall time is split into CPU, run-queue wait and sleep (read outside
// the timed span), and the slowest 1% are summed up with the engine's
// backlog waits, so a slow p99 names its cause.
void BM_Store(benchmark::State& state) {
  const bool reads = state.range(0) != 0;
  Bench& b = bench_at(kMaxMemories);
  std::atomic<bool> stop{false}, started{false};
  std::atomic<size_t> loops{0};
  std::thread reader;
  if (reads) {
    reader = std::thread([&] {
      ::pthread_setname_np(::pthread_self(), "bench-reader");
      for (size_t i = 0; !stop.load(); ++i) {
        started.store(true);
        benchmark::DoNotOptimize(mas_exact_search(*b.engine, query_for(b, i, Filter::kNone)));
        ContextWindowRequest w;
        w.user_id = user_of(i);
        w.query = b.query_texts[i % kQueries];
        w.embedding.assign(&b.queries[(i % kQueries) * kDim], &b.queries[(i % kQueries + 1) * kDim]);
        benchmark::DoNotOptimize(build_context_window(*b.engine, std::move(w)));
        loops.fetch_add(1);
      }
    });
  }
  // The stores begin once the reads have.
  while (reads && !started.load()) std::this_thread::yield();
  // Named so that a profiler can pick out the storing thread (perf record -e
  // sched:sched_switch --filter 'prev_comm == "bench-store"' shows where it
  // sleeps, -e sched:sched_wakeup --filter 'comm == "bench-store"' who wakes it).
  ::pthread_setname_np(::pthread_self(), "bench-store");
  const MasMetricsSnapshot before = mas_metrics_snapshot(b.engine->metrics);
  struct Split {
    double wall;  // the store alone
    double outer_wall, cpu, runqueue;  // the store and the reads of the thread's times
  };
  std::vector<Split> splits;
  splits.reserve(static_cast<size_t>(state.max_iterations));
  const int schedstat = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  size_t next = b.stored + (reads ? 100'000 : 0);
  for (auto _ : state) {
    MemoryInput in = store_input(b, next++);
    // The thread's times are read outside the timed span; the split covers
    // the span and the reads (a preemption at the end of a read counts in the
    // run-queue wait, so the split's own wall time includes the reads).
    const auto outer = std::chrono::steady_clock::now();
    const ThreadTimes t0 = thread_times(schedstat);
    const auto start = std::chrono::steady_clock::now();
    auto id = mas_store_allow_duplicates(*b.engine, std::move(in));
    const double wall = seconds_since(start) * 1e6;
    const ThreadTimes t1 = thread_times(schedstat);
    const double outer_wall = seconds_since(outer) * 1e6;
    if (!id) std::abort();
    splits.push_back({wall, outer_wall, t1.cpu_us - t0.cpu_us, t1.runqueue_us - t0.runqueue_us});
  }
  if (schedstat >= 0) ::close(schedstat);
  const std::string name = reads ? "store_beside_reads" : "store_alone";
  std::vector<double> walls;
  for (const Split& s : splits) walls.push_back(s.wall);
  b.p50_us[name] = percentile(walls, 0.50);
  b.p99_us[name] = percentile(walls, 0.99);
  state.counters["p50_us"] = b.p50_us[name];
  state.counters["p99_us"] = b.p99_us[name];
  ::pthread_setname_np(::pthread_self(), "engine_recall");
  stop.store(true);
  if (reader.joinable()) reader.join();
  const MasMetricsSnapshot after = mas_metrics_snapshot(b.engine->metrics);
  if (reads) state.counters["read_loops"] = static_cast<double>(loops.load());
  std::sort(splits.begin(), splits.end(), [](const Split& x, const Split& y) { return x.wall > y.wall; });
  const size_t slow = std::max<size_t>(1, splits.size() / 100);
  Split sum{0, 0, 0, 0};
  for (size_t i = 0; i < slow && i < splits.size(); ++i) {
    sum.wall += splits[i].wall;
    sum.outer_wall += splits[i].outer_wall;
    sum.cpu += splits[i].cpu;
    sum.runqueue += splits[i].runqueue;
  }
  std::printf("%s: slowest %zu stores: wall %.0f us, CPU %.0f us, run-queue wait %.0f us, asleep %.0f us (mean "
              "each); backlog waits %llu (%.1f ms) during the run\n",
              name.c_str(), slow, sum.wall / slow, sum.cpu / slow, sum.runqueue / slow,
              std::max(0.0, sum.outer_wall - sum.cpu - sum.runqueue) / slow,
              static_cast<unsigned long long>(after.backlog_waits - before.backlog_waits),
              after.backlog_wait_ms - before.backlog_wait_ms);
  mas_wait_pending_writes(*b.engine);
}

enum class Tier { kHot = 0, kEpisodic = 1, kSemantic = 2, kFilterIds = 3 };

std::string tier_name(Tier t, Filter f) {
  std::string name;
  switch (t) {
    case Tier::kHot: name = "tier_hot"; break;
    case Tier::kEpisodic: name = "tier_episodic"; break;
    case Tier::kSemantic: name = "tier_semantic"; break;
    default: name = "filter_ids"; break;
  }
  if (f == Filter::kCategory) name += "_category";
  if (f == Filter::kUser) name += "_user";
  return name;
}

// One part of a recall alone, as the recall runs it: a tier's search, or the
// gathering of the memories a filter lets through (then each tier searches
// among them). Where a recall's time goes, next to BM_Recall.
void BM_Tier(benchmark::State& state) {
  const Tier tier = static_cast<Tier>(state.range(0));
  const Filter filter = static_cast<Filter>(state.range(1));
  const bool walk = state.range(2) != 0;  // an index walk with the filter whatever the number listed
  Bench& b = bench_at(kMaxMemories);
  MasEngine& engine = *b.engine;
  timed_calls(state, tier_name(tier, filter) + (walk ? "_walk" : ""), [&](size_t i) {
    const RecallQuery q = query_for(b, i, filter);
    // As a recall filtered by a user or a category alone: among the map's
    // list of them (the records are read only to gather the ids).
    std::optional<RecallFilter> only;
    if (tier == Tier::kFilterIds) {
      benchmark::DoNotOptimize(recall_filtered_ids(engine, q, engine.clock->now_micros()));
    } else if (filter != Filter::kNone) {
      auto records = engine.records.lock();
      only = make_recall_filter(q.user_id ? records->ids_of_user(*q.user_id) : records->ids_of_category(*q.category),
                                walk ? RecallRoute::kWalk : RecallRoute::kExact);
    }
    const RecallFilter* restriction = only ? &*only : nullptr;
    RecallReplies replies;
    if (tier == Tier::kHot) {
      const std::string lowered = unicode_to_lower(q.text);
      recall_hot_lookup(lowered, recall_query_keywords(lowered), engine.hot_buffer, replies, restriction);
    } else if (tier == Tier::kEpisodic) {
      recall_episodic_job(q.embedding, q.k, engine.episodic, replies, restriction);
    } else if (tier == Tier::kSemantic) {
      recall_semantic_job(q.embedding, q.k, SemanticFilters{}, engine.semantic, replies, restriction);
    }
    benchmark::DoNotOptimize(replies.take());
  });
}

// The share of the exact top k that a tier's k nearest hold, over the query set.
struct TierRecall {
  double episodic = 0;
  double semantic = 0;
  size_t hot_entries = 0;
  size_t hot_capacity = 0;
};

TierRecall tier_recall(Bench& b) {
  TierRecall r;
  size_t found_episodic = 0, found_semantic = 0, wanted = 0;
  std::vector<float> prefix(b.base.begin(), b.base.begin() + static_cast<std::ptrdiff_t>(b.ids.size() * kDim));
  for (size_t i = 0; i < kQueries; ++i) {
    const float* q = &b.queries[i * kDim];
    std::unordered_set<MemoryId> truth;
    for (uint64_t p : exact_top_k(prefix, kDim, q, kK)) truth.insert(b.ids[p]);
    wanted += truth.size();
    std::span<const float> query(q, kDim);
    {
      auto store = b.engine->episodic.lock();
      auto hits = episodic_search(*store, query, kK);
      if (hits) {
        for (const EpisodicHit& h : *hits) found_episodic += truth.count(h.memory_id);
      }
    }
    {
      auto store = b.engine->semantic.lock();
      if (*store) {
        for (const SemanticHit& h : (*store)->semantic_search(query, kK, SemanticFilters{})) {
          found_semantic += truth.count(h.id);
        }
      }
    }
  }
  r.episodic = static_cast<double>(found_episodic) / static_cast<double>(wanted);
  r.semantic = static_cast<double>(found_semantic) / static_cast<double>(wanted);
  auto hot = b.engine->hot_buffer.lock();
  r.hot_entries = hot->size();
  r.hot_capacity = hot->capacity();
  return r;
}

void register_size(int64_t n) {
  for (int64_t filter : {0, 1, 2}) {
    benchmark::RegisterBenchmark("BM_Recall", BM_Recall)
        ->Args({n, filter})
        ->Iterations(300)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("BM_ExactScan", BM_ExactScan)->Arg(n)->Iterations(100)->Unit(benchmark::kMicrosecond);
  for (int64_t scoped : {0, 1}) {
    benchmark::RegisterBenchmark("BM_EngineExactScan", BM_EngineExactScan)
        ->Args({n, scoped})
        ->Iterations(n >= 100'000 && scoped == 0 ? 20 : 100)
        ->Unit(benchmark::kMicrosecond);
  }
}

// ---- Retrieval quality ----

// The positions of the memories the hot buffer holds.
std::vector<size_t> hot_positions(MasEngine& engine, const std::unordered_map<MemoryId, size_t>& position) {
  std::vector<size_t> out;
  auto hot = engine.hot_buffer.lock();
  for (const HotEntry& e : hot->slots()) {
    if (auto it = position.find(e.header.memory_id); it != position.end()) out.push_back(it->second);
  }
  return out;
}

// A recall's hits as the stored positions of their memories (SIZE_MAX for
// one that is not stored) and their scores; a failed recall ends the run.
recall_quality::Found found_of(const Result<std::vector<RecallHit>>& hits,
                               const std::unordered_map<MemoryId, size_t>& position) {
  if (!hits) std::abort();
  recall_quality::Found f;
  for (const RecallHit& h : *hits) {
    auto it = position.find(h.id);
    f.positions.push_back(it == position.end() ? SIZE_MAX : it->second);
    f.scores.push_back(h.score);
  }
  return f;
}

// One engine of `dim` filled with n memories of the clustered or the uniform
// set, every memory with importance 0.5, no category and a neutral text, so
// only the similarity orders them. Prints the load's recall latency while
// the durable writes drain, the quality figures (recall_quality.hpp) of
// vector queries without text at graph depth 0, measured with the records
// left as they were, and recall@10 again after 1,000 ordinary recalls.
void quality_run(size_t dim, bool clustered, size_t n) {
  const fs::path folder = scratch_root() / ("velmorinth-recall-quality-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  BrainConfig c = default_config();
  c.db_path = folder / "brain_state.db";
  c.embedding_dim = dim;
  auto made = mas_new(c);
  if (!made) {
    std::fprintf(stderr, "engine failed: %s\n", made.error().c_str());
    std::abort();
  }
  std::shared_ptr<MasEngine> engine = *made;
  const std::vector<float> base = clustered ? quality_data::clustered(n, dim, 1) : quality_data::uniform(n, dim, 1);
  const std::vector<float> queries = clustered ? quality_data::clustered(recall_quality::kQueries, dim, 2)
                                               : quality_data::uniform(recall_quality::kQueries, dim, 2);
  const std::vector<std::string> users = quality_data::users(n, 3);
  std::unordered_map<MemoryId, size_t> position;
  position.reserve(n);

  auto vector_query = [&](const std::vector<float>& v, const std::string& text, const std::string* user) {
    RecallQuery q;
    q.embedding = v;
    q.text = text;
    q.k = recall_quality::kK;
    q.max_depth = 0;
    if (user) q.user_id = *user;
    return q;
  };
  // Unfiltered recalls beside the load until its durable writes have drained.
  engine->recall_leaves_records = true;
  std::atomic<bool> loaded{false};
  std::vector<double> during;
  // Beside each recall, how long taking each part it waits for took: which
  // hold of the durable writes a slow recall sat behind.
  std::vector<double> wait_episodic, wait_semantic, wait_records;
  std::thread reader([&] {
    auto wait_for = [](auto& part, std::vector<double>& into) {
      const auto t = std::chrono::steady_clock::now();
      { auto held = part.lock(); }
      into.push_back(recall_quality::ms_since(t));
    };
    for (size_t i = 0; !(loaded.load() && recall_quality::stores_drained(*engine)); ++i) {
      const std::vector<float> v(&queries[(i % recall_quality::kQueries) * dim],
                                 &queries[(i % recall_quality::kQueries + 1) * dim]);
      const auto t = std::chrono::steady_clock::now();
      if (!mas_recall(*engine, vector_query(v, "", nullptr))) std::abort();
      // Once the stores are in, only the drain is measured.
      if (!loaded.load()) continue;
      during.push_back(recall_quality::ms_since(t));
      wait_for(engine->episodic, wait_episodic);
      wait_for(engine->semantic, wait_semantic);
      wait_for(engine->records, wait_records);
    }
  });
  const auto load = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) {
    auto id = mas_store_allow_duplicates(*engine, recall_quality::memory_input(i, base, dim, users));
    if (!id) std::abort();
    position.emplace(*id, i);
  }
  const double stored_s = seconds_since(load);
  loaded.store(true);
  // The reader ends once the stores have drained; then its own rows.
  reader.join();
  const double drained_s = seconds_since(load);
  mas_wait_pending_writes(*engine);
  const char* set = clustered ? "clustered" : "uniform";
  recall_quality::print_drain("engine recall", "recalls", set, dim, n, stored_s, drained_s, during);
  std::printf("  meanwhile, taking a part's lock waited: episodic p99 %.2f ms (max %.2f), semantic p99 %.2f ms "
              "(max %.2f), records p99 %.2f ms (max %.2f)\n",
              recall_quality::percentile(wait_episodic, 0.99), recall_quality::percentile(wait_episodic, 1.0),
              recall_quality::percentile(wait_semantic, 0.99), recall_quality::percentile(wait_semantic, 1.0),
              recall_quality::percentile(wait_records, 0.99), recall_quality::percentile(wait_records, 1.0));

  const recall_quality::Search search = [&](const std::vector<float>& v, const std::string& text,
                                            const std::string* user) {
    return found_of(mas_recall(*engine, vector_query(v, text, user)), position);
  };
  const recall_quality::Figures f =
      recall_quality::measure(search, base, dim, n, users, queries, hot_positions(*engine, position));
  recall_quality::print("engine recall", set, dim, n, f, clustered);

  // Drift with use: ordinary recalls change access counts and recency.
  engine->recall_leaves_records = false;
  for (size_t i = 0; i < 1000; ++i) {
    const std::vector<float> v(&queries[(i % recall_quality::kQueries) * dim],
                               &queries[(i % recall_quality::kQueries + 1) * dim]);
    RecallQuery q = vector_query(v, "", nullptr);
    q.max_depth = 2;
    if (!mas_recall(*engine, std::move(q))) std::abort();
  }
  mas_wait_pending_writes(*engine);
  engine->recall_leaves_records = true;
  std::printf("  recall@10 unfiltered after 1,000 ordinary recalls: %.3f (before %.3f)\n",
              recall_quality::recall_all(search, base, dim, n, queries), f.recall_all);
  std::fflush(stdout);
  engine.reset();
  fs::remove_all(folder);
}

// One engine of dimension 768 filled with n memories of the clustered set,
// owned as filter_layout (recall_quality.hpp) says, each with importance 0.5
// and a neutral text. Prints recall@10 and the p50 and p99 of vector recalls
// (k 10, no text, graph depth 0, records left as they were) within each
// filter of FILTER_RECALL_FILTERS against an exact scan of that filter's
// members, beside the same figures unfiltered.
void filter_run(size_t n) {
  constexpr size_t kFilterDim = 768;
  const std::vector<recall_quality::FilterCase> cases = recall_quality::filter_cases(
      n, recall_quality::env_numbers("FILTER_RECALL_FILTERS", "1000,8000,8192,8193,20000,100000"));
  const recall_quality::FilterLayout layout = recall_quality::filter_layout(n, cases, 4);
  const fs::path folder = engine_scratch::fresh_folder("velmorinth-filter-recall");
  std::shared_ptr<MasEngine> engine = engine_scratch::open_engine(folder, kFilterDim);
  const std::vector<float> base = quality_data::clustered(n, kFilterDim, 1);
  const std::vector<float> queries = quality_data::clustered(recall_quality::kQueries, kFilterDim, 2);
  std::vector<MemoryId> id_at(n);
  std::unordered_map<MemoryId, size_t> position;
  position.reserve(n);
  const auto load = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) {
    MemoryInput in = recall_quality::memory_input(i, base, kFilterDim, layout.user);
    in.category = layout.category[i];
    auto id = mas_store_allow_duplicates(*engine, std::move(in));
    if (!id) std::abort();
    position.emplace(*id, i);
  }
  mas_wait_pending_writes(*engine);
  engine->semantic_trainer.wait_idle();
  std::printf("filtered recall: %zu stores of dim %zu in %.1f s\n", n, kFilterDim, seconds_since(load));
  for (const recall_quality::FilterCase& c : cases) {
    const RecallWay way = choose_recall_way(c.size, n, recall_quality::kK, engine->recall_routes);
    const char* route = way.route == RecallRoute::kExact ? "each measured"
                        : way.route == RecallRoute::kWide ? "widened searches"
                                                          : "walk among the filter's memories";
    std::printf("  %s: %s, each vector tier asked for %zu\n", c.name.c_str(), route, way.tier_k);
  }
  engine->recall_leaves_records = true;
  const recall_quality::FilteredSearch search = [&](const std::vector<float>& v,
                                                    const recall_quality::FilterCase* filter) {
    RecallQuery q;
    q.embedding = v;
    q.k = recall_quality::kK;
    if (filter != nullptr) (filter->category ? q.category : q.user_id) = filter->name;
    return found_of(mas_recall(*engine, std::move(q)), position);
  };
  recall_quality::print_filtered(
      "engine recall", n, kFilterDim, cases,
      recall_quality::measure_filtered(search, base, kFilterDim, queries, cases, layout.members), 8000);
  std::fflush(stdout);
  engine.reset();
  fs::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  for (int64_t n : {1'000, 10'000, 100'000}) register_size(n);
  for (int64_t filter : {0, 1}) {
    for (int64_t tier : {0, 1, 2, 3}) {
      if (tier == 3 && filter == 0) continue;
      for (int64_t walk : {0, 1}) {
        if (walk == 1 && (filter == 0 || tier == 3)) continue;
        benchmark::RegisterBenchmark("BM_Tier", BM_Tier)
            ->Args({tier, filter, walk})
            ->Iterations(300)
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  for (int64_t reads : {0, 1}) {
    benchmark::RegisterBenchmark("BM_Store", BM_Store)->Arg(reads)->Iterations(2000)->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // RECALL_QUALITY_SIZES (default 100000; 0 skips) and RECALL_QUALITY_DIMS (default 384,768).
  for (size_t n : recall_quality::env_numbers("RECALL_QUALITY_SIZES", "100000")) {
    for (size_t dim : recall_quality::env_numbers("RECALL_QUALITY_DIMS", "384,768")) {
      for (bool clustered : {true, false}) quality_run(dim, clustered, n);
    }
  }
  // FILTER_RECALL_SIZES: the stores of the filtered recall (default 100000;
  // 0 skips; 1000000 as the file's head says).
  for (size_t n : recall_quality::env_numbers("FILTER_RECALL_SIZES", "100000")) filter_run(n);
  if (!bench_slot()) return 0;
  Bench& b = *bench_slot();
  std::printf("filled %zu memories (dim %zu) through the store in %.1f s\n", b.stored, kDim, b.fill_seconds);
  auto p50 = [&](const std::string& name) {
    auto it = b.p50_us.find(name);
    return it == b.p50_us.end() ? -1.0 : it->second;
  };
  if (b.stored >= kMaxMemories) {
    const TierRecall r = tier_recall(b);
    std::printf("hot buffer holds %zu of %zu entries\n", r.hot_entries, r.hot_capacity);
    std::printf("recall@10 against the exact scan: episodic (HNSW) tier %.3f (goal at least 0.95), semantic "
                "(IVF-PQ) tier %.3f\n",
                r.episodic, r.semantic);
    for (Filter f : {Filter::kNone, Filter::kCategory}) {
      const double recall = p50(case_name(recall_name(f), kMaxMemories));
      for (Tier t : {Tier::kFilterIds, Tier::kHot, Tier::kEpisodic, Tier::kSemantic}) {
        const double v = p50(tier_name(t, f));
        if (v >= 0 && recall > 0) {
          std::printf("%s alone p50 %.0f us (%s p50 %.0f us)\n", tier_name(t, f).c_str(), v, recall_name(f), recall);
        }
      }
    }
    const double exact = p50(case_name("exact", kMaxMemories));
    const double recall = p50(case_name("recall", kMaxMemories));
    if (exact > 0 && recall > 0) {
      std::printf("%zu memories: recall p50 %.0f us against the exact scan's %.0f us: %.1fx (goal at least 10x)\n",
                  kMaxMemories, recall, exact, exact / recall);
    }
  }
  for (size_t n : {1'000, 10'000, 100'000}) {
    const double exact = p50(case_name("exact", n));
    if (exact < 0) continue;
    for (const char* what : {"recall", "recall_category", "recall_user", "engine_exact", "engine_exact_user"}) {
      const double v = p50(case_name(what, n));
      if (v < 0) continue;
      std::printf("%zu memories: %s p50 %.0f us, exact scan p50 %.0f us, ratio %.2fx\n", n, what, v, exact,
                  exact / v);
    }
    const double unfiltered = p50(case_name("recall", n));
    for (const char* what : {"recall_category", "recall_user"}) {
      const double v = p50(case_name(what, n));
      if (v < 0 || unfiltered <= 0) continue;
      std::printf("%zu memories: %s p50 %.0f us, %.1f hits per call (k %zu), %.2fx the unfiltered recall's p50 "
                  "(goal at most 1.5x)\n",
                  n, what, v, b.hits[case_name(what, n)], kK, v / unfiltered);
    }
    const double unscoped = p50(case_name("engine_exact", n)), scoped = p50(case_name("engine_exact_user", n));
    if (unscoped > 0 && scoped > 0) {
      std::printf("%zu memories: explanation p50 %.0f us unscoped, %.0f us scoped to one user of %zu\n", n, unscoped,
                  scoped, kUsers);
    }
  }
  auto alone = b.p99_us.find("store_alone"), beside = b.p99_us.find("store_beside_reads");
  if (alone != b.p99_us.end() && beside != b.p99_us.end()) {
    std::printf("store p99 %.0f us alone, %.0f us beside explanations and context windows: %.2fx (goal at most 2x)\n",
                alone->second, beside->second, beside->second / alone->second);
  }
  bench_slot().reset();
  return 0;
}
