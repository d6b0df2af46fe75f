/*
 * Walks the graph with an explicit stack of copied ids and depths. Both functions loop alike: pop
 * an item, borrow its edge list from the store, push targets one level deeper. `traverse` expands
 * a memory once, guarded by a visited set, while `spread_activation` pushes it again whenever a
 * better value arrives, its map serving both as the result and as the test for that.
 */
#include "graph/graph_walk.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "graph/graph_store.hpp"

namespace brain_core {

std::vector<MemoryId> traverse(GraphStore& store, const MemoryId& start, uint64_t max_depth) {
  std::unordered_set<MemoryId> visited;
  std::vector<MemoryId> result;
  std::vector<std::pair<MemoryId, uint64_t>> stack{{start, 0}};
  while (!stack.empty()) {
    auto [id, depth] = stack.back();
    stack.pop_back();
    if (depth > max_depth) continue;
    // Each memory is expanded at most once, so the walk ends on any graph.
    if (!visited.insert(id).second) continue;
    result.push_back(id);
    if (depth >= max_depth) continue;
    auto edges = store.edges_view(id);
    if (!edges.ok()) continue;
    // The borrowed list lasts until the next call on the store, so the targets are copied onto the
    // stack first.
    for (const GraphEdge& e : **edges) stack.emplace_back(e.target, depth + 1);
  }
  return result;
}

std::unordered_map<MemoryId, float> spread_activation(GraphStore& store, std::span<const MemoryId> seeds,
                                                      uint64_t max_depth, std::span<const float> seed_activations) {
  struct Item {
    MemoryId id;
    float activation;
    uint64_t depth;
  };
  const uint64_t depth_bound = std::min(max_depth, store.node_record_capacity());
  std::unordered_map<MemoryId, float> activation;
  std::vector<Item> stack;
  for (size_t i = 0; i < seeds.size(); ++i) {
    const float start = i < seed_activations.size() ? seed_activations[i] : 1.0f;
    activation[seeds[i]] = start;
    stack.push_back(Item{seeds[i], start, 0});
  }
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (item.depth >= depth_bound) continue;
    auto edges = store.edges_view(item.id);
    if (!edges.ok()) continue;
    for (const GraphEdge& e : **edges) {
      const float p = e.strength * item.activation;
      // Starting from 0.0 keeps zero and negative products off the stack. From activation 1.0, a
      // strength of 0.5 gives the target 0.5; a later path bringing 0.4 changes nothing.
      float& best = activation.try_emplace(e.target, 0.0f).first->second;
      if (p > best) {  // a NaN never counts as greater
        best = p;
        stack.push_back(Item{e.target, p, item.depth + 1});
      }
    }
  }
  return activation;
}

}  // namespace brain_core
