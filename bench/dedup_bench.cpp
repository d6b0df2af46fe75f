// The near-duplicate index: the MinHash signature against the plain
// computation (every shingle, every permutation hashed from the start), fixed
// against run-time SipHash round counts, the whole check at 10,000 stored
// memories against an exact cosine scan of their embeddings, and the check of
// a store whose text shares bands with thousands of memories against an exact
// cosine over the ids it judges. Each reference is measured in the same run;
// the counters give the ratios.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/sip_hash.hpp"
#include "mas/state/dedup.hpp"

using namespace brain_core;

namespace {

// Words of 2 to 9 random lower-case letters: texts of different seeds share
// few shingles, as unrelated memories do.
std::string make_text(size_t bytes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string text;
  while (text.size() < bytes) {
    if (!text.empty()) text += ' ';
    const size_t len = 2 + rng() % 8;
    for (size_t i = 0; i < len; ++i) text += static_cast<char>('a' + rng() % 26);
  }
  text.resize(bytes);
  return text;
}

// SipHash-1-3 with its round counts read at run time, fed from the start.
struct RuntimeRoundsSip {
  int c, d;
  uint64_t hash(const uint8_t* p, size_t n) const {
    uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
             v3 = 0x7465646279746573ULL;
    auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    auto round = [&] {
      v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
      v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
      v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
      v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t m = 0;
      for (int j = 7; j >= 0; --j) m = (m << 8) | p[i + static_cast<size_t>(j)];
      v3 ^= m;
      for (int r = 0; r < c; ++r) round();
      v0 ^= m;
    }
    uint64_t b = static_cast<uint64_t>(n) << 56;
    for (size_t k = 0; i + k < n; ++k) b |= static_cast<uint64_t>(p[i + k]) << (8 * k);
    v3 ^= b;
    for (int r = 0; r < c; ++r) round();
    v0 ^= b;
    v2 ^= 0xFF;
    for (int r = 0; r < d; ++r) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// The plain signature: every shingle (repeats included), every permutation's
// bytes assembled and hashed from the start, round counts read at run time.
MinHashSignature plain_signature(size_t num_perm, std::string_view text, const RuntimeRoundsSip& sip) {
  MinHashSignature sig(num_perm, std::numeric_limits<uint64_t>::max());
  std::vector<uint8_t> buf;
  for (const std::string& s : byte_shingles(text)) {
    for (size_t i = 0; i < num_perm; ++i) {
      buf.clear();
      for (int k = 0; k < 8; ++k) buf.push_back(static_cast<uint8_t>(i >> (8 * k)));
      buf.insert(buf.end(), s.begin(), s.end());
      buf.push_back(0xFF);
      sig[i] = std::min(sig[i], sip.hash(buf.data(), buf.size()));
    }
  }
  return sig;
}

void BM_Signature(benchmark::State& state) {
  const std::string text = make_text(static_cast<size_t>(state.range(0)), 1);
  const RuntimeRoundsSip sip{1, 3};
  if (plain_signature(kDedupPermutations, text, sip) != minhash_signature(kDedupPermutations, text)) {
    state.SkipWithError("signatures differ");
    return;
  }
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(minhash_signature(kDedupPermutations, text));
  const double ours_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                         static_cast<double>(state.iterations());
  const int reps = std::max(3, static_cast<int>(2e8 / (ours_ns * 20 + 1)));
  const double plain_ns =
      bench::nanos_per_call([&] { benchmark::DoNotOptimize(plain_signature(kDedupPermutations, text, sip)); }, std::min(reps, 200));
  state.counters["ours_us"] = ours_ns / 1000.0;
  state.counters["plain_us"] = plain_ns / 1000.0;
  state.counters["plain_per_ours"] = plain_ns / ours_ns;
}
BENCHMARK(BM_Signature)->Arg(100)->Arg(1000)->Arg(4000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The shape of a MinHash hash (8 + 3 + 1 bytes): fixed against run-time rounds.
void BM_SipRounds(benchmark::State& state) {
  uint8_t msg[12] = {1, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 0xFF};
  uint64_t acc = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    msg[0] = static_cast<uint8_t>(acc);
    SipHasher13 h;
    h.update(ByteView(msg, sizeof msg));
    acc += h.finish();
  }
  benchmark::DoNotOptimize(acc);
  const double fixed_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                          static_cast<double>(state.iterations());
  RuntimeRoundsSip sip{1, 3};
  benchmark::DoNotOptimize(&sip);
  const double runtime_ns = bench::nanos_per_call(
      [&] {
        msg[0] = static_cast<uint8_t>(acc);
        acc += sip.hash(msg, sizeof msg);
      },
      2'000'000);
  benchmark::DoNotOptimize(acc);
  state.counters["fixed_ns"] = fixed_ns;
  state.counters["runtime_ns"] = runtime_ns;
  state.counters["runtime_per_fixed"] = runtime_ns / fixed_ns;
}
BENCHMARK(BM_SipRounds)->UseRealTime();

// The parts the check reads, each memory added as a store leaves it: record,
// embedding, bands and the ring (which keeps the newest 50).
struct CheckedParts {
  DedupPart dedup;
  RecordsPart records;
  EmbeddingsPart embeddings;
  RecentIdsPart recent;

  NearDuplicateParts parts() { return {dedup, records, embeddings, recent}; }
  void add(const MemoryId& id, std::string_view text, std::vector<float> embedding) {
    records.lock()->emplace(id, MemoryRecord{});
    embeddings.lock()->emplace(id, std::move(embedding));
    dedup_insert(*dedup.lock(), id, text);
    auto ring = recent.lock();
    ring->push_back(id);
    if (ring->size() > kRecentIdsCapacity) ring->pop_front();
  }
};

// The whole check of one new 300-byte text against 10,000 stored memories of
// dimension 768 (no duplicate: the bands offer nothing useful and the ring of
// 50 is tried), against a cosine scan of every stored embedding.
void BM_NearDuplicateCheck(benchmark::State& state) {
  constexpr size_t kMemories = 10000, kDim = 768;
  CheckedParts stored;
  auto& [dedup, records, embeddings, recent] = stored;
  std::mt19937_64 rng(3);
  std::normal_distribution<float> normal;
  for (size_t n = 0; n < kMemories; ++n) {
    std::vector<float> v(kDim);
    for (float& x : v) x = normal(rng);
    stored.add(MemoryId::random_v4(), make_text(300, n + 10), std::move(v));
  }
  const std::string text = make_text(300, 999'999);
  std::vector<float> query(kDim);
  for (float& x : query) x = normal(rng);
  ManualClock clock;
  NearDuplicateParts parts = stored.parts();
  size_t candidates = dedup_candidates(*dedup.lock(), text).size();

  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    MinHashSignature sig = dedup_signature(*dedup.lock(), text);
    benchmark::DoNotOptimize(find_near_duplicate(parts, sig, query, std::nullopt, std::nullopt, clock));
  }
  const double check_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                          static_cast<double>(state.iterations());
  const double scan_ns = bench::nanos_per_call(
      [&] {
        auto e = embeddings.lock();
        float best = -2.0f;
        for (const auto& [id, v] : *e) best = std::max(best, embedding_cosine(v, query).value_or(-2.0f));
        benchmark::DoNotOptimize(best);
      },
      20);
  state.counters["band_candidates"] = static_cast<double>(candidates);
  state.counters["check_us"] = check_ns / 1000.0;
  state.counters["scan_us"] = scan_ns / 1000.0;
  state.counters["scan_per_check"] = scan_ns / check_ns;
}
BENCHMARK(BM_NearDuplicateCheck)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Texts as the service's store load writes them: words of a 16-word list
// with a number below 1,000 ("garden417"), drawn by Park-Miller from the seed.
// Every text holds every word many times, so texts share bands widely.
std::string small_vocabulary_text(uint64_t seed, size_t bytes) {
  static const char* const kWords[] = {"river",   "lamp",    "garden",  "violin",  "harbour", "ledger",
                                       "orchard", "signal",  "meadow",  "copper",  "lantern", "thistle",
                                       "granite", "sparrow", "compass", "velvet"};
  uint64_t h = seed % 2147483646 + 1;
  std::string text;
  while (text.size() < bytes) {
    h = h * 48271 % 2147483647;
    if (!text.empty()) text += ' ';
    text += kWords[h % 16];
    text += std::to_string(h % 1000);
  }
  return text;
}

// The check of a store without a user against 40,000 stored memories of
// small-vocabulary texts, 768 dimensions, no duplicate among them: the bands
// offer thousands of ids, so the 256 sharing the most bands and the ring of
// 50 are judged, each rejected. Queries rotate over 64 texts. The reference
// is a plain exact cosine over the same ids' embeddings, gathered beforehand
// (what judging them costs with nothing else).
void BM_NearDuplicateSharedBands(benchmark::State& state) {
  constexpr size_t kMemories = 40000, kDim = 768, kQueries = 64;
  CheckedParts stored;
  auto& [dedup, records, embeddings, recent] = stored;
  std::mt19937_64 rng(5);
  std::normal_distribution<float> normal;
  auto random_embedding = [&] {
    std::vector<float> v(kDim);
    for (float& x : v) x = normal(rng);
    return v;
  };
  for (size_t n = 0; n < kMemories; ++n) {
    stored.add(MemoryId::random_v4(), small_vocabulary_text(n + 1, 1024), random_embedding());
  }
  std::vector<MinHashSignature> signatures;
  std::vector<std::vector<float>> queries;
  std::vector<std::vector<std::span<const float>>> judged(kQueries);
  size_t offered_ids = 0;
  for (size_t q = 0; q < kQueries; ++q) {
    signatures.push_back(minhash_signature(kDedupPermutations, small_vocabulary_text(1'000'000 + q, 1024)));
    queries.push_back(random_embedding());
    auto index = dedup.lock();
    const std::vector<uint64_t> hashes = dedup_band_hashes(*index, signatures.back());
    offered_ids += dedup_candidates(*index, signatures.back()).size();
    std::vector<MemoryId> ids = index->strongest_candidates(hashes, kAllCandidatesUpTo, kStrongestCandidates);
    auto ring = recent.lock();
    ids.insert(ids.end(), ring->rbegin(), ring->rend());
    auto e = embeddings.lock();
    for (const MemoryId& id : ids) judged[q].push_back(e->at(id).span());
  }
  ManualClock clock;
  NearDuplicateParts parts = stored.parts();

  size_t q = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        find_near_duplicate(parts, signatures[q], queries[q], std::nullopt, std::nullopt, clock));
    q = (q + 1) % kQueries;
  }
  const double check_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                          static_cast<double>(state.iterations());
  size_t r = 0;
  const double scan_ns = bench::nanos_per_call(
      [&] {
        float best = -2.0f;
        for (std::span<const float> v : judged[r]) best = std::max(best, embedding_cosine(v, queries[r]).value_or(-2.0f));
        benchmark::DoNotOptimize(best);
        r = (r + 1) % kQueries;
      },
      4 * kQueries);
  state.counters["offered_ids"] = static_cast<double>(offered_ids) / kQueries;
  size_t judged_ids = 0;
  for (const auto& ids : judged) judged_ids += ids.size();
  state.counters["judged"] = static_cast<double>(judged_ids) / kQueries;
  state.counters["check_us"] = check_ns / 1000.0;
  state.counters["exact_scan_us"] = scan_ns / 1000.0;
  state.counters["check_per_scan"] = check_ns / scan_ns;
}
BENCHMARK(BM_NearDuplicateSharedBands)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
