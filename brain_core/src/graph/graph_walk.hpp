// Walks over the association graph: traversal and spreading activation.
//
// Both are depth-first with an explicit stack, bounded by a maximum depth
// counted in edges from the start (the start and the seeds have depth 0), and
// read the graph only through the store's edge lists (filling its cache).
// Neither can fail: a node whose edges cannot be read (a damaged or looping
// list) counts as a node without edges.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/memory_id.hpp"

namespace brain_core {

class GraphStore;

// The memories reachable from `start` within `max_depth` edges, in the order
// visited, the start first, without repeats. Neighbours are pushed newest
// edge first, so the target of a node's oldest edge is visited first, and a
// memory is recorded at the first depth this order reaches it.
std::vector<MemoryId> traverse(GraphStore& store, const MemoryId& start, uint64_t max_depth);

// Activation 1.0 at every seed (or seed i's `seed_activations[i]` when that
// list is given, one value per seed), carried along the edges multiplied by
// each edge's strength; every memory keeps the best value that reached it
// (0.0 when none was positive). Items at `max_depth` are not expanded. A path
// longer than the graph has node records must repeat a node; such a path
// improves nothing unless strengths exceed 1, so the walk is also bounded by
// that number, which stops cycles of strengths above 1 from amplifying
// without end.
std::unordered_map<MemoryId, float> spread_activation(GraphStore& store, std::span<const MemoryId> seeds,
                                                      uint64_t max_depth,
                                                      std::span<const float> seed_activations = {});

}  // namespace brain_core
