// Retrieval quality of a search, measured the same way by the engine's recall
// benchmark and the HTTP search benchmark: recall@10 against an exact cosine
// scan of the same memories (unfiltered and filtered to one user), the share
// of stored-vector-plus-noise queries that find their memory first, the
// share of text-only queries for a word one memory holds that find it first,
// how often the first and the tenth hit of a list score the same, and the
// p50 of each search against the exact scan's p50. For filtered recall, the
// same recall@10 within filters of set sizes (a user's or a category's
// memories) against an exact scan of each filter's memories, with the p50
// and p99 of the searches, beside the unfiltered ones.
//
// The data (quality_data.hpp) are unit vectors, so the cosine ranking is the
// squared-L2 ranking of vector_bench::exact_top_k. Every memory i carries the
// word `memory_word(i)` (and no other word any query names).
#pragma once

#include <time.h>
#include <sys/resource.h>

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
#include "mas/state/store_input.hpp"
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

// ---- Filtered recall against the filter's own exact scan ----

// A filter of a filtered recall: a user or a category with exactly `size`
// memories of the store.
struct FilterCase {
  size_t size = 0;
  bool category = false;  // a category filter, otherwise a user filter
  std::string name;       // the user's or the category's name
};

// The filters measured in a store of n memories: one of each size of
// `sizes` that the store holds (a size above n is left out). A size of at
// most half the store is a user of its own; a larger one is a category
// (categories and users are drawn apart, so a category may take every
// memory of the store while the users keep theirs).
inline std::vector<FilterCase> filter_cases(size_t n, const std::vector<size_t>& sizes) {
  std::vector<FilterCase> out;
  size_t users = 0, categories = 0;
  for (size_t size : sizes) {
    const bool category = size > n / 2 || users + size > n;
    if (category ? categories + size > n : false) continue;
    (category ? categories : users) += size;
    out.push_back(FilterCase{size, category, (category ? "filter_category_" : "filter_user_") + std::to_string(size)});
  }
  return out;
}

// Who owns each of n memories: the filters' users take disjoint random sets
// of their sizes and the rest belong to 100 other users; the categories take
// disjoint random sets of theirs (every memory when a size is n).
struct FilterLayout {
  std::vector<std::string> user;                     // per memory
  std::vector<std::optional<std::string>> category;  // per memory
  std::vector<std::vector<uint64_t>> members;        // per case of `cases`, ascending positions
};

inline FilterLayout filter_layout(size_t n, const std::vector<FilterCase>& cases, uint32_t seed) {
  FilterLayout layout;
  layout.user.resize(n);
  layout.category.resize(n);
  layout.members.resize(cases.size());
  std::mt19937 rng(seed);
  std::vector<uint64_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  size_t next = 0;
  for (size_t c = 0; c < cases.size(); ++c) {
    if (cases[c].category) continue;
    for (size_t j = 0; j < cases[c].size; ++j) {
      layout.user[order[next]] = cases[c].name;
      layout.members[c].push_back(order[next++]);
    }
  }
  for (; next < n; ++next) layout.user[order[next]] = "other_" + std::to_string(order[next] % quality_data::kUsers);
  std::shuffle(order.begin(), order.end(), rng);
  next = 0;
  for (size_t c = 0; c < cases.size(); ++c) {
    if (!cases[c].category) continue;
    for (size_t j = 0; j < cases[c].size; ++j) {
      layout.category[order[next]] = cases[c].name;
      layout.members[c].push_back(order[next++]);
    }
  }
  for (auto& m : layout.members) std::sort(m.begin(), m.end());
  return layout;
}

// A search by vector within a filter (none: unfiltered).
using FilteredSearch = std::function<Found(const std::vector<float>& vector, const FilterCase* filter)>;

struct FilterFigures {
  double recall = 0;                  // recall@10 against the exact scan of the filter's members
  double p50_ms = 0, p99_ms = 0;      // the search's latency
  double cpu_p50_ms = 0, cpu_p99_ms = 0;  // the process's CPU time during a search (every thread)
  double exact_p50_ms = 0;            // the reference: a plain exact scan of the members, one thread
  double mean_hits = 0;
  // What the process met during a search: page faults (minor and major)
  // and times a thread was taken off its core, at the median and on
  // average over the calls at or above the p99 wall time, so a slow p99
  // shows whether the search did more work or waited on the machine.
  double faults_p50 = 0, slow_faults = 0, switches_p50 = 0, slow_switches = 0;
};

// Page faults and involuntary context switches of the whole process so far.
struct ProcessEvents {
  double faults = 0, switches = 0;
};
inline ProcessEvents process_events() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return {static_cast<double>(u.ru_minflt + u.ru_majflt), static_cast<double>(u.ru_nivcsw)};
}

// CPU time of the whole process (every thread): the work a search caused,
// which a busy machine stretches less than its wall time.
inline double process_cpu_ms() {
  struct timespec ts;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

// Measures `search` unfiltered (the first figures) and within each filter
// of `cases` (whose memories `members` lists) with the kQueries vectors of
// `queries`, twice over. The searches take the filters in turn, query by
// query, as a service's many users do, so no filter's vectors stay in the
// processor's caches from one of its searches to the next.
inline std::vector<FilterFigures> measure_filtered(const FilteredSearch& search, const std::vector<float>& base,
                                                   size_t dim, const std::vector<float>& queries,
                                                   const std::vector<FilterCase>& cases,
                                                   const std::vector<std::vector<uint64_t>>& members) {
  // FILTER_RECALL_PASSES: how many times over the queries (default 2).
  const size_t passes = env_numbers("FILTER_RECALL_PASSES", "2").at(0);
  const size_t ways = cases.size() + 1;
  auto filter_of = [&](size_t w) { return w == 0 ? nullptr : &cases[w - 1]; };
  std::vector<FilterFigures> figures(ways);
  std::vector<std::vector<std::vector<uint64_t>>> truth(ways);
  for (size_t w = 0; w < ways; ++w) {
    std::vector<double> exact;
    for (size_t q = 0; q < kQueries; ++q) {
      const auto t = std::chrono::steady_clock::now();
      truth[w].push_back(vector_bench::exact_top_k(base, dim, &queries[q * dim], kK, w == 0 ? nullptr : &members[w - 1]));
      exact.push_back(ms_since(t));
    }
    figures[w].exact_p50_ms = percentile(exact, 0.5);
    // Unmeasured first searches.
    for (size_t q = 0; q < 10; ++q) search(std::vector<float>(&queries[q * dim], &queries[(q + 1) * dim]), filter_of(w));
  }
  std::vector<std::vector<double>> took(ways), cpu(ways), faults(ways), switches(ways);
  std::vector<size_t> got(ways), want(ways), hits(ways);
  for (size_t pass = 0; pass < passes; ++pass) {
    for (size_t q = 0; q < kQueries; ++q) {
      const std::vector<float> v(&queries[q * dim], &queries[(q + 1) * dim]);
      for (size_t w = 0; w < ways; ++w) {
        const ProcessEvents events_before = process_events();
        const double cpu_before = process_cpu_ms();
        const auto t = std::chrono::steady_clock::now();
        const Found r = search(v, filter_of(w));
        took[w].push_back(ms_since(t));
        cpu[w].push_back(process_cpu_ms() - cpu_before);
        const ProcessEvents events_after = process_events();
        faults[w].push_back(events_after.faults - events_before.faults);
        switches[w].push_back(events_after.switches - events_before.switches);
        got[w] += overlap(r.positions, truth[w][q]);
        want[w] += truth[w][q].size();
        hits[w] += r.positions.size();
      }
    }
  }
  for (size_t w = 0; w < ways; ++w) {
    FilterFigures& f = figures[w];
    f.recall = want[w] == 0 ? 1.0 : static_cast<double>(got[w]) / static_cast<double>(want[w]);
    f.p50_ms = percentile(took[w], 0.5);
    f.p99_ms = percentile(took[w], 0.99);
    f.cpu_p50_ms = percentile(cpu[w], 0.5);
    f.cpu_p99_ms = percentile(cpu[w], 0.99);
    f.mean_hits = static_cast<double>(hits[w]) / static_cast<double>(took[w].size());
    f.faults_p50 = percentile(faults[w], 0.5);
    f.switches_p50 = percentile(switches[w], 0.5);
    size_t slow = 0;
    for (size_t i = 0; i < took[w].size(); ++i) {
      if (took[w][i] < f.p99_ms) continue;
      ++slow;
      f.slow_faults += faults[w][i];
      f.slow_switches += switches[w][i];
    }
    if (slow > 0) {
      f.slow_faults /= static_cast<double>(slow);
      f.slow_switches /= static_cast<double>(slow);
    }
  }
  return figures;
}

// Prints one store's filtered figures beside its unfiltered ones (the first
// of `figures`), with the goals: recall@10 at least 0.95 at every filter size, and a p99 at most 3x
// that of the filter of `reference_size` memories.
inline void print_filtered(const char* who, size_t n, size_t dim, const std::vector<FilterCase>& cases,
                           const std::vector<FilterFigures>& figures, size_t reference_size) {
  const FilterFigures& unfiltered = figures[0];
  double reference_p99 = 0;
  for (size_t c = 0; c < cases.size(); ++c) {
    if (cases[c].size == reference_size) reference_p99 = figures[c + 1].p99_ms;
  }
  std::printf("%s, filtered recall, clustered data, %zu memories, dim %zu, k %zu:\n", who, n, dim, kK);
  std::printf("  %-24s %7s %7s %8s %8s %8s %8s %10s %5s %15s %15s\n", "filter", "share", "recall", "p50 ms",
              "p99 ms", "cpu p50", "cpu p99", "exact p50", "hits", "faults p50/p99+", "switch p50/p99+");
  auto row = [](const std::string& name, double share, const FilterFigures& f) {
    std::printf("  %-24s %7.4f %7.3f %8.3f %8.3f %8.3f %8.3f %10.3f %5.1f %7.0f/%-7.0f %7.1f/%-7.1f\n", name.c_str(),
                share, f.recall, f.p50_ms, f.p99_ms, f.cpu_p50_ms, f.cpu_p99_ms, f.exact_p50_ms, f.mean_hits,
                f.faults_p50, f.slow_faults, f.switches_p50, f.slow_switches);
  };
  row("none (unfiltered)", 1.0, unfiltered);
  bool recall_met = true, p99_met = true;
  for (size_t c = 0; c < cases.size(); ++c) {
    const FilterFigures& f = figures[c + 1];
    row(cases[c].name, static_cast<double>(cases[c].size) / static_cast<double>(n), f);
    recall_met = recall_met && f.recall >= 0.95;
    p99_met = p99_met && (reference_p99 <= 0 || f.p99_ms <= 3 * reference_p99);
  }
  std::printf("  recall@10 at least 0.95 at every filter size: %s; p99 at most 3x the %zu-memory filter's "
              "(%.3f ms): %s\n",
              verdict(recall_met), reference_size, reference_p99, verdict(p99_met));
}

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
