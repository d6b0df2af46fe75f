// The graph's least-recently-used cache of edge lists: memory id to the list
// of its edges, newest first, holding at most a fixed number of ids.
#pragma once

#include <cassert>
#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/memory_id.hpp"
#include "graph/graph_records.hpp"

namespace brain_core {

class EdgeListCache {
 public:
  // Invariant: capacity >= 1, so put always has room for the list it caches.
  explicit EdgeListCache(size_t capacity) : capacity_(capacity) { assert(capacity >= 1); }

  // The id's cached list, now the most recently used; nullptr when not cached.
  // The pointer stays valid until the id is erased or evicted.
  const std::vector<GraphEdge>* find(const MemoryId& id);
  // Caches the list as the most recently used, first dropping the least
  // recently used id when the cache is full. Returns the cached list.
  const std::vector<GraphEdge>* put(const MemoryId& id, std::vector<GraphEdge> edges);
  void erase(const MemoryId& id);
  void clear();

  size_t size() const { return map_.size(); }
  bool contains(const MemoryId& id) const { return map_.count(id) != 0; }

 private:
  using Entry = std::pair<MemoryId, std::vector<GraphEdge>>;
  size_t capacity_;
  std::list<Entry> order_;  // front: most recently used
  std::unordered_map<MemoryId, std::list<Entry>::iterator, MemoryIdHash> map_;
};

}  // namespace brain_core
