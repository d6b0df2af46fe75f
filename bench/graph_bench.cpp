// The file-backed association graph against a plain in-memory adjacency list
// holding the same graph, measured in the same run:
//   - adding edges (store: one 37-byte append and one 29-byte rewrite per edge
//     plus index lookups; reference: a push_back into a vector of vectors);
//   - spreading activation from 10 random seeds at depth 2 over 100,000 nodes
//     and 1,000,000 edges (store: edge lists read through its cache of 10,000
//     lists, cold for random seeds; reference: the same walk over the vectors),
//     before and after compaction, and with the same seeds again (cached lists).
// The 1M-edge graph is built once per process, through add_edge, and reused.
// Ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_support.hpp"
#include "graph/graph_store.hpp"
#include "graph/graph_walk.hpp"

namespace {

using namespace brain_core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::TempFolder;
using bench::timed_loop;

// One million edges over 100,000 nodes give a mean of 10 outgoing edges per node. The node count
// is also the bound of the random draws, so a drawn number can index both the id table and the
// adjacency lists.
constexpr uint32_t kNodes = 100'000;
constexpr uint32_t kEdges = 1'000'000;
constexpr size_t kSeeds = 10;
// Seeds sit at depth 0 and nodes at depths 0 and 1 are expanded, so 10 seeds with about 10 edges
// each lead to some 100 nodes and then about 1,000 edges.
constexpr uint64_t kDepth = 2;

// The edge type is left out because the in-memory walk needs just the target and the strength.
struct Adjacent {
  uint32_t target;
  float strength;
};
using Adjacency = std::vector<std::vector<Adjacent>>;

// Ids spread like random ones, fixed per node.
MemoryId node_id(uint32_t n) {
  MemoryId id;
  id.bytes = bench::spread_id_bytes(n);
  return id;
}

// A node's number is its position in both ids and adjacency, which lets the two walks start from
// the same seeds and their results be compared.
struct BuiltGraph {
  TempFolder folder{"velmorinth-graph-bench"};
  std::vector<MemoryId> ids;
  std::unordered_map<MemoryId, uint32_t> index_of;
  std::unique_ptr<GraphStore> store;
  Adjacency adjacency;
  double store_build_seconds = 0;
  double memory_build_seconds = 0;
};

// The static pointer is set by the first call, so later benchmarks share one graph, along with
// anything an earlier one did to it, such as compaction.
BuiltGraph& built_graph() {
  static BuiltGraph* g = [] {
    auto* b = new BuiltGraph;
    b->ids.reserve(kNodes);
    for (uint32_t i = 0; i < kNodes; ++i) {
      b->ids.push_back(node_id(i));
      b->index_of.emplace(b->ids.back(), i);
    }
    auto opened = graph_open(b->folder.path() / "graph");
    if (!opened.ok()) {
      std::fprintf(stderr, "graph_open: %s\n", opened.error().c_str());
      std::abort();
    }
    b->store = std::move(*opened);
    // The fixed seed makes repeated runs build the same edges.
    std::mt19937 rng(42);
    struct E {
      uint32_t from, to;
      EdgeType type;
      float strength;
    };
    // The edges are drawn before the clock starts, so the two build times cover inserting and not
    // random number generation. Self-loops and repeated pairs can occur.
    std::vector<E> edges(kEdges);
    std::uniform_real_distribution<float> strength(0.0f, 1.0f);
    for (E& e : edges) e = E{static_cast<uint32_t>(rng() % kNodes), static_cast<uint32_t>(rng() % kNodes),
                             static_cast<EdgeType>(rng() % 10), strength(rng)};

    auto t0 = Clock::now();
    for (const E& e : edges) {
      if (!b->store->add_edge(b->ids[e.from], b->ids[e.to], e.type, e.strength).ok()) std::abort();
    }
    // The flush comes before t1 is taken, so its cost belongs to the store's build time.
    if (!b->store->graph_flush().ok()) std::abort();
    auto t1 = Clock::now();
    // Creating the empty lists counts towards the in-memory build time.
    b->adjacency.assign(kNodes, {});
    for (const E& e : edges) b->adjacency[e.from].push_back(Adjacent{e.to, e.strength});
    auto t2 = Clock::now();
    b->store_build_seconds = std::chrono::duration<double>(t1 - t0).count();
    b->memory_build_seconds = std::chrono::duration<double>(t2 - t1).count();
    return b;
  }();
  return *g;
}

// The same walk as spread_activation, over the in-memory lists (newest edge
// first, like the store's lists).
std::unordered_map<uint32_t, float> spread_in_memory(const Adjacency& adj, const std::vector<uint32_t>& seeds,
                                                     uint64_t max_depth) {
  // Each entry keeps the activation and depth it was pushed with; a stronger path may have raised
  // the node's best value before the entry is popped.
  struct Item {
    uint32_t node;
    float activation;
    uint64_t depth;
  };
  std::unordered_map<uint32_t, float> activation;
  std::vector<Item> stack;
  // A seed given twice does no harm: its second expansion offers equal activations, which the
  // strict comparison below turns away.
  for (uint32_t s : seeds) {
    activation[s] = 1.0f;
    stack.push_back(Item{s, 1.0f, 0});
  }
  while (!stack.empty()) {
    // The copy is needed because the pushes below can reuse or reallocate the stack's storage.
    Item item = stack.back();
    stack.pop_back();
    // A node at the depth limit keeps its activation but is not expanded. With a limit of 2,
    // entries of depth 2 stop here.
    if (item.depth >= max_depth) continue;
    const auto& list = adj[item.node];
    // The order can change the result, not just the speed. If a node is first reached at depth 2
    // with 0.8, a later path at depth 1 with 0.5 is turned away, and the neighbours it would have
    // reached are not visited through it.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      const float p = it->strength * item.activation;
      // A target seen for the first time starts at 0, so an edge of strength 0 still records its
      // target, with activation 0, but does not push it.
      float& best = activation.try_emplace(it->target, 0.0f).first->second;
      // Pushing on strict improvement alone keeps equal paths from being walked again; the depth
      // limit bounds walks around cycles.
      if (p > best) {
        best = p;
        stack.push_back(Item{it->target, p, item.depth + 1});
      }
    }
  }
  return activation;
}

// Edges between 100,000 existing nodes; the store is made once and grows
// across the benchmark's runs.
void BM_AddEdge_Store(benchmark::State& state) {
  // The benchmark library may call this function several times while it settles the iteration
  // count, hence the statics. The folder and ids come first because the store's initializer uses
  // both, and the store is then destroyed before its folder.
  static TempFolder folder;
  static std::vector<MemoryId> ids;
  static std::unique_ptr<GraphStore> store = [] {
    auto opened = graph_open(folder.path() / "graph");
    if (!opened.ok()) std::abort();
    for (uint32_t i = 0; i < kNodes; ++i) {
      ids.push_back(node_id(i));
      (*opened)->ensure_node(ids.back());
    }
    return std::move(*opened);
  }();
  // Reseeding makes each call ask for the same sequence of edges again, on a store that already
  // holds those of earlier calls.
  std::mt19937 rng(7);
  timed_loop(state, "add_store", [&] {
    Status s = store->add_edge(ids[rng() % kNodes], ids[rng() % kNodes], static_cast<EdgeType>(rng() % 10), 0.5f);
    benchmark::DoNotOptimize(s);
  });
}
BENCHMARK(BM_AddEdge_Store)->Unit(benchmark::kMicrosecond);

void BM_AddEdge_InMemory(benchmark::State& state) {
  // Unlike the store, the lists start empty on each call.
  Adjacency adj(kNodes);
  std::mt19937 rng(7);
  timed_loop(state, "add_memory", [&] {
    // The draw thrown away below stands for the edge type, so both loops pay for three random
    // numbers per edge.
    uint32_t from = rng() % kNodes, to = rng() % kNodes;
    (void)(rng() % 10);
    adj[from].push_back(Adjacent{to, 0.5f});
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_AddEdge_InMemory)->Unit(benchmark::kMicrosecond);

void BM_Spread_Store(benchmark::State& state) {
  // Fetching the graph before the loop keeps its building out of the measured time.
  BuiltGraph& g = built_graph();
  std::mt19937 rng(99);
  std::vector<MemoryId> seeds(kSeeds);
  size_t reached = 0;
  timed_loop(state, "spread_store", [&] {
    // The in-memory benchmark starts from the same generator seed and draws in the same order, so
    // the two walk the same sequence of seed sets.
    for (auto& s : seeds) s = g.ids[rng() % kNodes];
    auto act = spread_activation(*g.store, seeds, kDepth);
    // Overwritten on each pass, so the counter shows the last walk's size and not a mean.
    reached = act.size();
    benchmark::DoNotOptimize(act);
  });
  state.counters["reached"] = static_cast<double>(reached);
}
BENCHMARK(BM_Spread_Store)->Unit(benchmark::kMicrosecond);

void BM_Spread_Store_SameSeeds(benchmark::State& state) {
  BuiltGraph& g = built_graph();
  std::mt19937 rng(99);
  std::vector<MemoryId> seeds(kSeeds);
  // Drawn once, outside the loop. A walk expands roughly 10 + 100 lists, far fewer than the 10,000
  // the cache holds, so passes after the first can find them there.
  for (auto& s : seeds) s = g.ids[rng() % kNodes];
  timed_loop(state, "spread_store_cached", [&] {
    auto act = spread_activation(*g.store, seeds, kDepth);
    benchmark::DoNotOptimize(act);
  });
}
BENCHMARK(BM_Spread_Store_SameSeeds)->Unit(benchmark::kMicrosecond);

void BM_Spread_InMemory(benchmark::State& state) {
  BuiltGraph& g = built_graph();
  std::mt19937 rng(99);
  std::vector<uint32_t> seeds(kSeeds);
  size_t reached = 0;
  timed_loop(state, "spread_memory", [&] {
    for (auto& s : seeds) s = rng() % kNodes;
    auto act = spread_in_memory(g.adjacency, seeds, kDepth);
    reached = act.size();
    benchmark::DoNotOptimize(act);
  });
  state.counters["reached"] = static_cast<double>(reached);
}
BENCHMARK(BM_Spread_InMemory)->Unit(benchmark::kMicrosecond);

// The same random walks after compaction has laid each node's edges together.
void BM_Spread_Store_Compacted(benchmark::State& state) {
  BuiltGraph& g = built_graph();
  // The static makes compaction run once per process, however often this function is called. It
  // changes the shared graph for whatever runs afterwards.
  static const double compact_seconds = [&] {
    auto t0 = Clock::now();
    if (!g.store->compact().ok()) std::abort();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }();
  // Recorded under its own key so that main can report it apart from the walks.
  bench::seconds_per_op()["compact_total"] = compact_seconds;
  std::mt19937 rng(99);
  std::vector<MemoryId> seeds(kSeeds);
  timed_loop(state, "spread_store_compacted", [&] {
    for (auto& s : seeds) s = g.ids[rng() % kNodes];
    auto act = spread_activation(*g.store, seeds, kDepth);
    benchmark::DoNotOptimize(act);
  });
}
// Registered after the other spread benchmarks, which by default run in registration order and so
// see the graph before compaction.
BENCHMARK(BM_Spread_Store_Compacted)->Unit(benchmark::kMicrosecond);

// Both walks give the same activations for the same seeds.
bool walks_agree() {
  BuiltGraph& g = built_graph();
  std::mt19937 rng(5);
  std::vector<uint32_t> seeds(kSeeds);
  for (auto& s : seeds) s = rng() % kNodes;
  std::vector<MemoryId> seed_ids;
  for (uint32_t s : seeds) seed_ids.push_back(g.ids[s]);
  auto store = spread_activation(*g.store, seed_ids, kDepth);
  auto memory = spread_in_memory(g.adjacency, seeds, kDepth);
  // With equal sizes, finding each in-memory node in the store's result is enough to show that
  // neither side has extra nodes.
  if (store.size() != memory.size()) return false;
  for (const auto& [node, v] : memory) {
    auto it = store.find(g.ids[node]);
    // The comparison has no tolerance: a difference in the last bit counts as disagreement, and so
    // does a NaN.
    if (it == store.end() || !(it->second == v)) return false;
  }
  return true;
}

// Prints nothing if either side has no recorded time, as when a filter left it out. For example, 5
// us against 0.5 us prints a ratio of 10.0x.
void print_ratio(const char* what, const std::string& store, const std::string& memory) {
  const double* s = bench::recorded_seconds(store);
  const double* m = bench::recorded_seconds(memory);
  if (s == nullptr || m == nullptr) return;
  std::printf("%-44s store %10.3f us  in-memory %10.3f us  ratio %8.1fx\n", what, *s * 1e6, *m * 1e6, *s / *m);
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::run_benchmarks(&argc, argv)) return 1;

  std::printf("\n");
  print_ratio("add_edge (per edge)", "add_store", "add_memory");
  print_ratio("spread_activation, 10 random seeds, depth 2", "spread_store", "spread_memory");
  print_ratio("spread_activation, same seeds (cached lists)", "spread_store_cached", "spread_memory");
  print_ratio("spread_activation, random seeds, compacted", "spread_store_compacted", "spread_memory");
  // The key is looked up first because operator[] would add a missing one with a time of zero.
  if (bench::seconds_per_op().count("compact_total") != 0) {
    std::printf("compaction of the 1M-edge graph: %.2f s\n", bench::seconds_per_op()["compact_total"]);
  }
  // Without this check, a run filtered to other benchmarks would build the whole graph just to
  // print these lines.
  if (bench::seconds_per_op().count("spread_store") != 0) {
    BuiltGraph& g = built_graph();
    std::printf("building %u nodes / %u edges: store %.2f s (%.0f edges/s), in-memory %.3f s (ratio %.0fx)\n", kNodes,
                kEdges, g.store_build_seconds, kEdges / g.store_build_seconds, g.memory_build_seconds,
                g.store_build_seconds / g.memory_build_seconds);
    // If the compaction benchmark ran, this compares the walks on the compacted graph.
    std::printf("store and in-memory walks agree: %s\n", walks_agree() ? "yes" : "NO");
  }
  return 0;
}
