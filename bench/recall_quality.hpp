// Retrieval quality of a search, measured the same way by the engine's recall
// benchmark and the HTTP search benchmark: recall@10 against an exact cosine
// scan of the same memories (unfiltered and filtered to one user), the share
// of stored-vector-plus-noise queries that find their memory first, the
// share of text-only queries for a word one memory holds that find it first,
// how often the first and the tenth hit of a list score the same, and the
// p50 of each search against the exact scan's p50.
//
// The data (quality_data.hpp) are unit vectors, so the cosine ranking is the
// squared-L2 ranking of vector_bench::exact_top_k. Every memory i carries the
// word `memory_word(i)` (and no other word any query names).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mas/engine.hpp"
#include "mas/write/store_input.hpp"
#include "quality_data.hpp"
#include "vector_bench_support.hpp"

namespace recall_quality {

inline constexpr size_t kK = 10;
inline constexpr size_t kQueries = 200;

// Whether the stores' durable writes have drained. Not `pending_writes`: it
// also counts the retrieval-log rows of the searches measured meanwhile, so a
// searcher waiting for it to reach 0 would keep it above 0 itself.
inline bool stores_drained(brain_core::MasEngine& engine) {
  std::lock_guard<std::mutex> hold(engine.persist_backlog.mutex);
  return engine.persist_backlog.pending_jobs == 0;
}

// A made-up word of six letters naming memory i alone ("qaaaax", "qaaabx",
// ...): all of one length, so none holds another, and all ending in "x",
// which no English ending of the stemmer takes off, so none shares its stem
// with another ("qaabs" and "qaabe" would both be "qaab").
inline std::string memory_word(size_t i) {
  std::string w = "q";
  for (int d = 3; d >= 0; --d) {
    size_t p = 1;
    for (int j = 0; j < d; ++j) p *= 26;
    w += static_cast<char>('a' + (i / p) % 26);
  }
  return w + "x";
}

// A neutral text for memory i: no word the emotion heuristics weigh.
inline std::string memory_text(size_t i) { return "note " + memory_word(i) + " filed"; }

// Memory i of a set as the store receives it: importance 0.5, no category,
// the neutral text, no emotion inferred, so only the similarity orders hits.
inline brain_core::MemoryInput memory_input(size_t i, const std::vector<float>& base, size_t dim,
                                            const std::vector<std::string>& users) {
  brain_core::MemoryInput in;
  const std::string text = memory_text(i);
  in.content.assign(text.begin(), text.end());
  in.embedding.assign(&base[i * dim], &base[(i + 1) * dim]);
  in.user_id = users[i];
  in.importance = 0.5f;
  in.context = R"({"infer_emotion": false})";
  return in;
}

// What one search returned: the stored positions of its hits, best first, and their scores.
struct Found {
  std::vector<size_t> positions;
  std::vector<float> scores;
};

// A search by vector (text empty) or by text (vector empty), for one user or all.
using Search = std::function<Found(const std::vector<float>& vector, const std::string& text, const std::string* user)>;

struct Figures {
  double recall_all = 0, recall_user = 0;  // recall@10 against the exact scan
  double near_first = 0;                   // share of near-copy queries whose memory comes first
  double text_first = 0;                   // share of text-only queries whose memory comes first
  double equal_first_tenth = 0;            // share of lists of >= 10 hits whose 1st and 10th scores are equal
  double p50_all_ms = 0, p50_user_ms = 0, p50_exact_ms = 0;
};

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

inline size_t overlap(const std::vector<size_t>& found, const std::vector<uint64_t>& truth) {
  const std::unordered_set<size_t> t(truth.begin(), truth.end());
  size_t n = 0;
  for (size_t i = 0; i < std::min(found.size(), kK); ++i) n += t.count(found[i]);
  return n;
}

// Measures `search` over the first `n` memories of `base` (their users in
// `users`); `queries` holds kQueries vectors drawn like the base but not
// stored; text-only queries name words of memories in `text_pool` (those the
// hot buffer holds).
inline Figures measure(const Search& search, const std::vector<float>& base, size_t dim, size_t n,
                       const std::vector<std::string>& users, const std::vector<float>& queries,
                       const std::vector<size_t>& text_pool) {
  Figures f;
  std::vector<std::vector<uint64_t>> of_user(quality_data::kUsers);
  for (size_t i = 0; i < n; ++i) of_user[std::stoul(users[i].substr(5))].push_back(i);
  const std::vector<float> prefix(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(n * dim));

  std::vector<double> t_all, t_user, t_exact;
  size_t got_all = 0, got_user = 0, want_all = 0, want_user = 0, lists = 0, equal = 0;
  auto spread = [&](const Found& r) {
    if (r.scores.size() < kK) return;
    ++lists;
    if (r.scores[0] == r.scores[kK - 1]) ++equal;
  };
  for (size_t q = 0; q < kQueries; ++q) {
    const std::vector<float> v(&queries[q * dim], &queries[(q + 1) * dim]);
    auto t = std::chrono::steady_clock::now();
    const std::vector<uint64_t> truth = vector_bench::exact_top_k(prefix, dim, v.data(), kK);
    t_exact.push_back(ms_since(t));
    t = std::chrono::steady_clock::now();
    const Found r = search(v, "", nullptr);
    t_all.push_back(ms_since(t));
    got_all += overlap(r.positions, truth);
    want_all += truth.size();
    spread(r);

    const std::string user = "user_" + std::to_string(q % quality_data::kUsers);
    const std::vector<uint64_t> user_truth =
        vector_bench::exact_top_k(prefix, dim, v.data(), kK, &of_user[q % quality_data::kUsers]);
    t = std::chrono::steady_clock::now();
    const Found u = search(v, "", &user);
    t_user.push_back(ms_since(t));
    got_user += overlap(u.positions, user_truth);
    want_user += user_truth.size();
    spread(u);
  }
  std::mt19937 rng(17);
  std::uniform_int_distribution<size_t> pick(0, n - 1);
  size_t near_hits = 0;
  for (size_t q = 0; q < kQueries; ++q) {
    const size_t source = pick(rng);
    const Found r = search(quality_data::near(&base[source * dim], dim, rng), "", nullptr);
    near_hits += !r.positions.empty() && r.positions[0] == source;
  }
  std::uniform_int_distribution<size_t> held(0, text_pool.empty() ? 0 : text_pool.size() - 1);
  size_t text_hits = 0;
  for (size_t q = 0; q < kQueries && !text_pool.empty(); ++q) {
    const size_t source = text_pool[held(rng)];
    const Found r = search({}, memory_word(source), nullptr);
    text_hits += !r.positions.empty() && r.positions[0] == source;
  }
  f.recall_all = static_cast<double>(got_all) / static_cast<double>(want_all);
  f.recall_user = static_cast<double>(got_user) / static_cast<double>(want_user);
  f.near_first = static_cast<double>(near_hits) / kQueries;
  f.text_first = static_cast<double>(text_hits) / kQueries;
  f.equal_first_tenth = lists == 0 ? 0 : static_cast<double>(equal) / static_cast<double>(lists);
  f.p50_all_ms = percentile(t_all, 0.5);
  f.p50_user_ms = percentile(t_user, 0.5);
  f.p50_exact_ms = percentile(t_exact, 0.5);
  return f;
}

// recall@10 of unfiltered vector queries alone (the drift check).
inline double recall_all(const Search& search, const std::vector<float>& base, size_t dim, size_t n,
                         const std::vector<float>& queries) {
  const std::vector<float> prefix(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(n * dim));
  size_t got = 0, want = 0;
  for (size_t q = 0; q < kQueries; ++q) {
    const std::vector<float> v(&queries[q * dim], &queries[(q + 1) * dim]);
    const std::vector<uint64_t> t = vector_bench::exact_top_k(prefix, dim, v.data(), kK);
    got += overlap(search(v, "", nullptr).positions, t);
    want += t.size();
  }
  return static_cast<double>(got) / static_cast<double>(want);
}

// A comma-separated list of numbers from the environment, or the fallback
// ("0" gives an empty list).
inline std::vector<size_t> env_numbers(const char* name, const char* fallback) {
  const char* s = std::getenv(name);
  const std::string text = s ? s : fallback;
  std::vector<size_t> out;
  for (size_t at = 0; at <= text.size();) {
    const size_t comma = std::min(text.find(',', at), text.size());
    if (const long v = std::atol(text.substr(at, comma - at).c_str()); v > 0) out.push_back(static_cast<size_t>(v));
    at = comma + 1;
  }
  return out;
}

inline const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Prints the load of one data set and the latency of the `what` (unfiltered
// searches, in ms) that ran while its durable writes drained.
inline void print_drain(const char* who, const char* what, const char* set, size_t dim, size_t n, double stored_s,
                        double drained_s, const std::vector<double>& during) {
  const double p50 = percentile(during, 0.5), p99 = percentile(during, 0.99);
  std::printf("%s, %s data, dim %zu: %zu stores in %.1f s, durable writes drained at %.1f s; %zu unfiltered %s "
              "while they drained: p50 %.2f ms, p99 %.2f ms, max %.2f ms, p99 %.1fx p50 (goal at most 5x: %s)\n",
              who, set, dim, n, stored_s, drained_s, during.size(), what, p50, p99, percentile(during, 1.0), p99 / p50,
              verdict(p99 <= 5 * p50));
}

// Prints the figures of one data set with their goals (`clustered`: the
// unfiltered recall has a goal too).
inline void print(const char* who, const char* set, size_t dim, size_t n, const Figures& f, bool clustered) {
  std::printf("%s, %s data, %zu memories, dim %zu:\n", who, set, n, dim);
  std::printf("  recall@10 vs exact cosine scan: unfiltered %.3f%s, user-filtered %.3f (goal 0.95: %s)\n",
              f.recall_all,
              clustered ? (f.recall_all >= 0.95 ? " (goal 0.95: met)" : " (goal 0.95: MISSED)") : " (printed)",
              f.recall_user, verdict(f.recall_user >= 0.95));
  std::printf("  p50 unfiltered %.3f ms, user-filtered %.3f ms, exact scan of all %.3f ms: %.1fx and %.1fx "
              "(goal 10x: %s, %s)\n",
              f.p50_all_ms, f.p50_user_ms, f.p50_exact_ms, f.p50_exact_ms / f.p50_all_ms,
              f.p50_exact_ms / f.p50_user_ms, verdict(f.p50_exact_ms >= 10 * f.p50_all_ms),
              verdict(f.p50_exact_ms >= 10 * f.p50_user_ms));
  std::printf("  stored vector plus noise (cos ~0.97) first: %.1f %% (goal 99 %%: %s)\n", 100 * f.near_first,
              verdict(f.near_first >= 0.99));
  std::printf("  text-only query for a word one memory holds, that memory first: %.1f %% (printed)\n",
              100 * f.text_first);
  std::printf("  lists of >= 10 hits whose first and tenth scores are equal: %.2f %% (goal at most 1 %%: %s)\n",
              100 * f.equal_first_tenth, verdict(f.equal_first_tenth <= 0.01));
}

}  // namespace recall_quality
