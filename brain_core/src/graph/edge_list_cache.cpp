/*
 * Keeps entries in a recency list, front newest, while a map holds an iterator to each id's entry.
 * Splicing moves a node without copying it, so those iterators and returned pointers stay valid as
 * the order changes.
 */
#include "graph/edge_list_cache.hpp"

namespace brain_core {

const std::vector<GraphEdge>* EdgeListCache::find(const MemoryId& id) {
  auto it = map_.find(id);
  if (it == map_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return &it->second->second;
}

const std::vector<GraphEdge>* EdgeListCache::put(const MemoryId& id, std::vector<GraphEdge> edges) {
  auto it = map_.find(id);
  if (it != map_.end()) {
    it->second->second = std::move(edges);
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  if (map_.size() >= capacity_) {
    // The map entry goes first because its key is read from the list node that pop_back destroys.
    map_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(id, std::move(edges));
  map_.emplace(id, order_.begin());
  return &order_.front().second;
}

void EdgeListCache::erase(const MemoryId& id) {
  auto it = map_.find(id);
  if (it == map_.end()) return;
  order_.erase(it->second);
  map_.erase(it);
}

void EdgeListCache::clear() {
  map_.clear();
  order_.clear();
}

}  // namespace brain_core
