// Text recall of the memory engine: memories stored as a client without
// embeddings stores them (each with the hash embedding of its text, at the
// service's default dimension, 768), found again by their words.
//
// One engine (data folder in /dev/shm when present) is filled through the
// store with 100,000 memories (--memories=N): sentences of 6 to 14 words
// after their user's name, drawn from a vocabulary of 20,000 made-up words
// with a Zipf distribution (the word of rank r with weight 1/r), a fifth of
// them written with an ending ("-s", "-ing", "-ed"); 100 users. Emotion
// inference is off and the measured recalls leave the records as they are,
// so the score's other terms (importance, emotional closeness, recency) are
// equal and only similarity tells memories apart.
//
// Queries: two words of one memory that no other memory holds together (200
// of them, found beforehand from every text's stems), asked as the service
// asks a search without an embedding: the text, its hash embedding, k = 10,
// graph depth 2.
//   - BM_TextRecall/0: mas_recall with no user filter; /1: with the memory's
//     user;
//   - BM_TextScan/0 and /1: the reference, a scan of every text (of the
//     user's texts) for the same two words as whole words, keeping the first
//     text that holds the most of them.
// Before the queries, the word index is built anew from the maps (as a start
// without a saved index builds it), a checkpoint saves it, and it is read
// back from that file (as a start reads it beside the stores): main() prints
// both times.
//
// main() prints each one's p50 and p99, each recall's p50 against its scan's,
// and top-1 (the memory holding both words comes first) of each, with the
// goals: user-filtered p50 at most 2 ms, unfiltered p50 at most 10 ms (an
// idle 8-core machine), top-1 at least 99 %.
#include <benchmark/benchmark.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "core/text/unicode_text.hpp"
#include "engine_scratch.hpp"
#include "mas/checkpoint/checkpoint.hpp"
#include "mas/checkpoint/word_snapshot.hpp"
#include "mas/engine.hpp"
#include "mas/read/retrieve.hpp"
#include "mas/startup/snapshots_found.hpp"
#include "mas/state/word_index.hpp"
#include "mas/write/word_upkeep.hpp"
#include "recall_quality.hpp"
#include "semantic/hash_embedding.hpp"
#include "vector_bench_support.hpp"

using namespace brain_core;
using namespace vector_bench;
namespace fs = std::filesystem;

namespace {

constexpr size_t kDim = 768;
constexpr size_t kVocabulary = 20'000;
constexpr size_t kUsers = 100;
constexpr size_t kQueries = 200;
constexpr size_t kK = 10;
constexpr size_t kStoreChunk = 500;

size_t g_memories = 100'000;

// Made-up words of two to four syllables, each once.
std::vector<std::string> make_vocabulary() {
  const std::string consonants = "bcdfghjklmnprstvwz", vowels = "aeiou";
  std::mt19937_64 rng(2024);
  std::vector<std::string> syllables;
  for (char c : consonants) {
    for (char v : vowels) syllables.push_back(std::string{c, v});
  }
  std::vector<std::string> words;
  std::unordered_map<std::string, bool> seen;
  while (words.size() < kVocabulary) {
    std::string w;
    for (size_t n = 2 + rng() % 3; n > 0; --n) w += syllables[rng() % syllables.size()];
    if (rng() % 3 == 0) w += consonants[rng() % consonants.size()];
    if (seen.emplace(w, true).second) words.push_back(std::move(w));
  }
  return words;
}

struct Query {
  std::string text;
  std::string first_word, second_word;  // lower-cased, as the text holds them
  size_t memory = 0;                   // the one memory that holds both
};

// Process CPU time since `start`, all threads.
double cpu_ms_since(std::clock_t start) { return 1e3 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC; }

struct Bench {
  fs::path folder;
  std::shared_ptr<MasEngine> engine;
  std::vector<std::string> texts;     // in store order
  std::vector<std::string> lowered;   // the same, lower-cased
  std::vector<size_t> user_of;        // each text's user
  std::vector<std::vector<size_t>> texts_of_user;
  std::vector<MemoryId> ids;          // in store order
  std::vector<Query> queries;
  double fill_seconds = 0;
  // The word index built anew from the filled maps (as a start without a
  // saved one builds it), and read back from the file a checkpoint saved (as
  // a start reads it): wall and process CPU time.
  double index_build_ms = 0, index_build_cpu_ms = 0;
  double index_read_ms = 0, index_read_cpu_ms = 0;
  uint64_t index_file_bytes = 0;
  std::map<std::string, double> p50_us, p99_us, top1;

  ~Bench() {
    engine.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

std::string user_name(size_t u) { return "user" + std::to_string(u); }

void write_texts(Bench& b) {
  const std::vector<std::string> words = make_vocabulary();
  std::vector<double> weights(words.size());
  for (size_t r = 0; r < weights.size(); ++r) weights[r] = 1.0 / static_cast<double>(r + 1);
  std::discrete_distribution<size_t> zipf(weights.begin(), weights.end());
  std::mt19937_64 rng(7);
  const char* endings[] = {"s", "ing", "ed"};
  b.texts_of_user.resize(kUsers);
  for (size_t i = 0; i < g_memories; ++i) {
    const size_t user = (i * 37) % kUsers;
    std::string t = "User" + std::to_string(user);
    for (size_t n = 6 + rng() % 9; n > 0; --n) {
      t += ' ';
      t += words[zipf(rng)];
      if (rng() % 5 == 0) t += endings[rng() % 3];
    }
    b.texts.push_back(t);
    b.lowered.push_back(unicode_to_lower(t));
    b.user_of.push_back(user);
    b.texts_of_user[user].push_back(i);
  }
}

// Two words of one memory that no other memory's stems hold together.
void pick_queries(Bench& b) {
  std::unordered_map<std::string, std::vector<uint32_t>> holders;
  std::vector<std::vector<std::string>> stems(b.texts.size());
  for (size_t i = 0; i < b.texts.size(); ++i) {
    stems[i] = recall_word_stems(b.texts[i]);
    for (const std::string& s : stems[i]) holders[s].push_back(static_cast<uint32_t>(i));
  }
  std::mt19937_64 rng(99);
  while (b.queries.size() < kQueries) {
    const size_t m = rng() % b.texts.size();
    std::vector<std::string> words = recall_query_keywords(b.lowered[m]);
    words.erase(words.begin());  // the user's name
    if (words.size() < 2) continue;
    const std::string w1 = words[rng() % words.size()], w2 = words[rng() % words.size()];
    const std::string s1 = word_stem(w1), s2 = word_stem(w2);
    if (s1 == s2) continue;
    const std::vector<uint32_t>& a = holders[s1];
    const std::vector<uint32_t>& c = holders[s2];
    std::vector<uint32_t> both;
    std::set_intersection(a.begin(), a.end(), c.begin(), c.end(), std::back_inserter(both));
    if (both.size() != 1) continue;
    b.queries.push_back(Query{w1 + " " + w2, w1, w2, m});
  }
}

void fill(Bench& b) {
  const auto t = std::chrono::steady_clock::now();
  for (size_t at = 0; at < b.texts.size(); at += kStoreChunk) {
    std::vector<MemoryInput> inputs;
    for (size_t i = at; i < std::min(b.texts.size(), at + kStoreChunk); ++i) {
      MemoryInput in;
      in.content.assign(b.texts[i].begin(), b.texts[i].end());
      in.embedding = hash_embedding(b.texts[i], kDim);
      in.user_id = user_name(b.user_of[i]);
      in.context = R"({"infer_emotion": false})";
      inputs.push_back(std::move(in));
    }
    for (auto& id : mas_store_many(*b.engine, std::move(inputs), true)) {
      if (!id) {
        std::fprintf(stderr, "store failed: %s\n", id.error().c_str());
        std::abort();
      }
      b.ids.push_back(*id);
    }
  }
  mas_wait_pending_writes(*b.engine);
  b.engine->semantic_trainer.wait_idle();
  b.fill_seconds = seconds_since(t);
}

std::unique_ptr<Bench>& bench_slot() {
  static std::unique_ptr<Bench> b;
  return b;
}

Bench& bench() {
  std::unique_ptr<Bench>& b = bench_slot();
  if (b) return *b;
  b = std::make_unique<Bench>();
  b->folder = engine_scratch::fresh_folder("velmorinth-text-recall-bench");
  b->engine = engine_scratch::open_engine(b->folder, kDim);
  b->engine->recall_leaves_records = true;
  write_texts(*b);
  pick_queries(*b);
  fill(*b);
  auto t = std::chrono::steady_clock::now();
  std::clock_t cpu = std::clock();
  rebuild_word_index(*b->engine);
  b->index_build_ms = seconds_since(t) * 1e3;
  b->index_build_cpu_ms = cpu_ms_since(cpu);
  if (auto saved = mas_checkpoint(*b->engine); !saved) {
    std::fprintf(stderr, "checkpoint failed: %s\n", saved.error().c_str());
    std::abort();
  }
  t = std::chrono::steady_clock::now();
  cpu = std::clock();
  const WordSnapshotOpened read = word_snapshot_open(b->engine->config);
  b->index_read_ms = seconds_since(t) * 1e3;
  b->index_read_cpu_ms = cpu_ms_since(cpu);
  if (!read.index || read.index->size() != b->engine->words.read([](const WordIndex& w) { return w.size(); })) {
    std::fprintf(stderr, "the saved word index did not read back: %s\n", read.refused.c_str());
    std::abort();
  }
  b->index_file_bytes = read.bytes;
  return *b;
}

// Times each call of `body(query)`, which answers whether the query's memory
// came first; records p50, p99 and the share answered first.
template <class F>
void timed_queries(benchmark::State& state, const std::string& name, F&& body) {
  Bench& b = bench();
  std::vector<double> us;
  size_t i = 0, first = 0;
  for (auto _ : state) {
    const Query& q = b.queries[i++ % b.queries.size()];
    const auto t = std::chrono::steady_clock::now();
    const bool found_first = body(q);
    us.push_back(seconds_since(t) * 1e6);
    first += found_first ? 1 : 0;
  }
  b.p50_us[name] = recall_quality::percentile(us, 0.50);
  b.p99_us[name] = recall_quality::percentile(us, 0.99);
  b.top1[name] = static_cast<double>(first) / static_cast<double>(us.size());
  state.counters["p50_us"] = b.p50_us[name];
  state.counters["p99_us"] = b.p99_us[name];
  state.counters["top1"] = b.top1[name];
}

const char* filter_name(bool by_user) { return by_user ? "user-filtered" : "unfiltered"; }

void BM_TextRecall(benchmark::State& state) {
  const bool by_user = state.range(0) != 0;
  Bench& b = bench();
  timed_queries(state, std::string("recall, ") + filter_name(by_user), [&](const Query& q) {
    RecallQuery r;
    r.text = q.text;
    r.embedding = hash_embedding(q.text, kDim);
    r.k = kK;
    r.max_depth = 2;
    if (by_user) r.user_id = user_name(b.user_of[q.memory]);
    auto hits = mas_recall(*b.engine, std::move(r));
    if (!hits) std::abort();
    return !hits->empty() && (*hits)[0].id == b.ids[q.memory];
  });
  mas_wait_pending_writes(*b.engine);
}

bool is_word_byte(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '\''; }

// Whether `text` holds `word` as a whole word.
bool holds_word(std::string_view text, std::string_view word) {
  for (size_t from = 0; from + word.size() <= text.size();) {
    const void* at = ::memmem(text.data() + from, text.size() - from, word.data(), word.size());
    if (at == nullptr) return false;
    const size_t pos = static_cast<const char*>(at) - text.data();
    const bool starts = pos == 0 || !is_word_byte(text[pos - 1]);
    const bool ends = pos + word.size() == text.size() || !is_word_byte(text[pos + word.size()]);
    if (starts && ends) return true;
    from = pos + 1;
  }
  return false;
}

void BM_TextScan(benchmark::State& state) {
  const bool by_user = state.range(0) != 0;
  Bench& b = bench();
  timed_queries(state, std::string("scan, ") + filter_name(by_user), [&](const Query& q) {
    size_t best = 0, best_held = 0;
    auto visit = [&](size_t i) {
      const size_t held = (holds_word(b.lowered[i], q.first_word) ? 1 : 0) + (holds_word(b.lowered[i], q.second_word) ? 1 : 0);
      if (held > best_held) {
        best = i;
        best_held = held;
      }
    };
    if (by_user) {
      for (size_t i : b.texts_of_user[b.user_of[q.memory]]) visit(i);
    } else {
      for (size_t i = 0; i < b.lowered.size(); ++i) visit(i);
    }
    benchmark::DoNotOptimize(best);
    return best_held == 2 && best == q.memory;
  });
}

// Takes --memories=N out of the arguments.
void take_memories_flag(int* argc, char** argv) {
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--memories=", 0) == 0) {
      g_memories = std::max<size_t>(kQueries, std::strtoull(arg.c_str() + 11, nullptr, 10));
      continue;
    }
    argv[out++] = argv[i];
  }
  *argc = out;
}

}  // namespace

int main(int argc, char** argv) {
  take_memories_flag(&argc, argv);
  for (int64_t by_user : {0, 1}) {
    benchmark::RegisterBenchmark("BM_TextRecall", BM_TextRecall)
        ->Arg(by_user)
        ->Iterations(1000)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_TextScan", BM_TextScan)->Arg(by_user)->Iterations(200)->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!bench_slot()) return 0;
  Bench& b = *bench_slot();
  std::printf("filled %zu memories of %zu users (dim %zu, hash embeddings) through the store in %.1f s; the word "
              "index holds %zu (%.0f bytes each), built anew from the maps in %.0f ms (CPU %.0f ms), read back from "
              "the file a checkpoint saved (%.0f bytes each) in %.0f ms (CPU %.0f ms)\n",
              b.texts.size(), kUsers, kDim, b.fill_seconds, b.engine->words.read([](const WordIndex& w) { return w.size(); }),
              static_cast<double>(b.engine->words.read([](const WordIndex& w) { return w.heap_bytes(); })) /
                  static_cast<double>(b.texts.size()),
              b.index_build_ms, b.index_build_cpu_ms,
              static_cast<double>(b.index_file_bytes) / static_cast<double>(b.texts.size()), b.index_read_ms,
              b.index_read_cpu_ms);
  for (bool by_user : {true, false}) {
    const std::string recall = std::string("recall, ") + filter_name(by_user);
    const std::string scan = std::string("scan, ") + filter_name(by_user);
    if (!b.p50_us.count(recall)) continue;
    const double goal_ms = by_user ? 2.0 : 10.0;
    std::printf("text recall, %s: p50 %.0f us (goal at most %.0f ms: %s), p99 %.0f us, top-1 %.1f %% (goal at least "
                "99 %%: %s)\n",
                filter_name(by_user), b.p50_us[recall], goal_ms, b.p50_us[recall] <= goal_ms * 1e3 ? "met" : "missed",
                b.p99_us[recall], 100.0 * b.top1[recall], b.top1[recall] >= 0.99 ? "met" : "missed");
    if (!b.p50_us.count(scan)) continue;
    std::printf("  beside a scan of %s for the same words: p50 %.0f us, p99 %.0f us, top-1 %.1f %%; recall p50 "
                "%.2fx the scan's\n",
                by_user ? "the user's texts" : "every text", b.p50_us[scan], b.p99_us[scan], 100.0 * b.top1[scan],
                b.p50_us[recall] / b.p50_us[scan]);
  }
  bench_slot().reset();
  return 0;
}
