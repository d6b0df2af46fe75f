// The vector index over the HNSW library. Its file, episodic.hnsw, is the
// library's own format (episodic/graph_file.cpp), written and read here
// without the library's saveIndex and loadIndex:
//
// In memory an element's "vector" is not its floats but their address (8
// bytes) in a SharedEmbedding buffer the index keeps alive, under a distance
// space that follows both addresses; a query goes in the same way. So the
// file is written from this index's own view of its graph (GraphView: each
// element's level-0 links, floats, label and upper-level links, as the
// library's saveIndex would write them for a graph that holds the floats),
// and read back by building the graph directly: the element array in the
// address layout, each element pointing at its floats where the mapped
// file (or a delta piece) holds them until the engine's own buffers replace
// them (share_vectors), every neighbour list checked to stay inside the
// graph. The library's loader would read the file twice (a check pass, then
// the data) and copy every vector twice. save() streams the bytes to the
// file; a checkpoint streams them in chunks while the index is in use
// (begin_stream) or takes what
// changed since its last piece (gather_changes, episodic/graph_changes.hpp)
// and writes them after its hold.
#include "episodic/vector_index.hpp"

// The library's SIMD search prefetches one neighbour id past the end of a full
// upper-level neighbour list: a 4-byte read that only feeds a prefetch hint and
// lands in the allocator's rounding of the block, but AddressSanitizer reports it.
// Sanitizer builds therefore use the library's plain loops.
#if defined(__SANITIZE_ADDRESS__) && !defined(NO_MANUAL_VECTORIZATION)
#define NO_MANUAL_VECTORIZATION
#endif
#include <hnswlib/hnswlib.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <queue>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/embedding_block.hpp"
#include "core/endian.hpp"
#include "core/file_io.hpp"
#include "core/phase_times.hpp"
#include "core/read_only_mapping.hpp"
#include "episodic/graph_changes.hpp"
#include "episodic/graph_file.hpp"

namespace brain_core {

namespace {

using Hnsw = hnswlib::HierarchicalNSW<float>;

std::string what_of(const std::exception& e) { return e.what(); }

// The distance space of elements that hold the address of their floats:
// squared L2 (the library's kernel for the dimension) between the vectors
// both arguments point to. Every distance the library or this index takes
// goes through it, queries included (the address of a pointer to the
// query's floats).
class FloatAddressSpace : public hnswlib::SpaceInterface<float> {
 public:
  explicit FloatAddressSpace(size_t dim) : floats_(dim) {
    param_.dim = dim;
    param_.distance = floats_.get_dist_func();
    param_.distance_param = floats_.get_dist_func_param();
  }
  size_t get_data_size() override { return sizeof(const float*); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return &distance; }
  void* get_dist_func_param() override { return &param_; }

 private:
  struct Param {
    size_t dim;  // first, where the library looks for the dimension
    hnswlib::DISTFUNC<float> distance;
    void* distance_param;
  };
  static float distance(const void* a, const void* b, const void* param) {
    const auto& p = *static_cast<const Param*>(param);
    const float *fa = nullptr, *fb = nullptr;
    std::memcpy(&fa, a, sizeof fa);  // element slots are not 8-byte aligned
    std::memcpy(&fb, b, sizeof fb);
    return p.distance(fa, fb, p.distance_param);
  }
  hnswlib::L2Space floats_;
  Param param_{};
};

// The floats element `id` points to.
const float* element_floats(const Hnsw& g, hnswlib::tableint id) {
  const float* floats = nullptr;
  std::memcpy(&floats, g.getDataByInternalId(id), sizeof floats);
  return floats;
}

void set_element_floats(const Hnsw& g, hnswlib::tableint id, const float* floats) {
  std::memcpy(g.getDataByInternalId(id), &floats, sizeof floats);
}

// Every neighbour list must stay within its capacity and point inside the
// graph; side by side over the oneTBB pool (a start checks the whole graph).
Status check_graph(const Hnsw& g) {
  const size_t n = g.cur_element_count;
  auto list_ok = [&](const hnswlib::linklistsizeint* list, size_t cap) {
    size_t cnt = g.getListCount(const_cast<hnswlib::linklistsizeint*>(list));
    if (cnt > cap) return false;
    auto* ids = reinterpret_cast<const hnswlib::tableint*>(list + 1);
    for (size_t j = 0; j < cnt; ++j) {
      if (ids[j] >= n) return false;
    }
    return true;
  };
  std::atomic<bool> bad_level{false}, bad_list{false};
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 4096), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) {
        auto id = static_cast<hnswlib::tableint>(i);
        int levels = g.element_levels_[i];
        if (levels < 0 || levels > g.maxlevel_) {
          bad_level = true;
          return;
        }
        bool ok = list_ok(g.get_linklist0(id), g.maxM0_);
        for (int l = 1; ok && l <= levels; ++l) ok = list_ok(g.get_linklist(id, l), g.maxM_);
        if (!ok) {
          bad_list = true;
          return;
        }
      }
    });
  });
  if (bad_level) return fail("vector index is damaged: bad element level");
  if (bad_list) return fail("vector index is damaged: bad neighbour list");
  return {};
}

// Removal is marked in the level-0 list header's spare byte, never with the
// library's own mark. The library's insert leaves its marked elements out when
// it gathers a new element's neighbours, and where they are all it can reach
// it gathers none and then reads before its own array. Left unmarked for the
// library, removed elements stay ordinary neighbours while adding (walks pass
// through them anyway); searches leave them out. A file may still carry the
// library's mark: load() moves it here.
constexpr size_t kLibraryMarkByte = 2;
constexpr size_t kRemovedMarkByte = 3;

uint8_t* list0_header(const Hnsw& g, hnswlib::tableint id) { return reinterpret_cast<uint8_t*>(g.get_linklist0(id)); }

// Read by searches beside adds that bring removed keys back.
std::atomic_ref<uint8_t> removed_mark(const Hnsw& g, hnswlib::tableint id) {
  return std::atomic_ref<uint8_t>(list0_header(g, id)[kRemovedMarkByte]);
}

bool is_removed(const Hnsw& g, hnswlib::tableint id) {
  return (removed_mark(g, id).load(std::memory_order_relaxed) & 1) != 0;
}

// The lock under which the library changes its label table (adds run beside
// searches).
std::mutex& label_table_lock(const Hnsw& g) { return const_cast<Hnsw&>(g).cur_element_count_guard_; }

// The graph as its file holds it: each element's floats where its address
// points. Read while nothing changes the graph (the index held alone).
class GraphView final : public SavedGraphSource {
 public:
  GraphView(const Hnsw& g, size_t dim) : g_(g) {
    const uint64_t links0 = g.size_links_level0_, floats = uint64_t{dim} * sizeof(float);
    head_.offset_level0 = g.offsetLevel0_;
    head_.max_elements = g.max_elements_;
    head_.count = g.cur_element_count;
    head_.bytes_per_element = links0 + floats + sizeof(hnswlib::labeltype);
    head_.label_offset = links0 + floats;
    head_.data_offset = g.offsetData_;
    head_.max_level = g.maxlevel_;
    head_.entry_point = g.enterpoint_node_;
    head_.max_m = g.maxM_;
    head_.max_m0 = g.maxM0_;
    head_.m = g.M_;
    head_.mult = g.mult_;
    head_.ef_construction = g.ef_construction_;
  }
  const SavedGraphHeader& header() const override { return head_; }
  SavedGraphElement element(size_t i) const override { return element_of(g_, i); }
  // Where element i's parts lie; safe beside adds of other elements.
  static SavedGraphElement element_of(const Hnsw& g, size_t i) {
    const auto id = static_cast<hnswlib::tableint>(i);
    const int levels = g.element_levels_[i];
    return SavedGraphElement{
        reinterpret_cast<const uint8_t*>(g.get_linklist0(id)),
        reinterpret_cast<const uint8_t*>(element_floats(g, id)),
        reinterpret_cast<const uint8_t*>(g.getExternalLabeLp(id)),
        levels > 0 ? reinterpret_cast<const uint8_t*>(g.linkLists_[i]) : nullptr,
        levels > 0 ? static_cast<uint32_t>(g.size_links_per_element_ * static_cast<size_t>(levels)) : 0u};
  }

 private:
  const Hnsw& g_;
  SavedGraphHeader head_;
};

// Where a search enters level 0. The entry point and the top level are read
// together under the library's global lock: an add that raises the top level
// sets both while holding it, and a search that read the old entry point with
// the new level would read link lists the entry point does not have. Then
// the greedy descent through the upper levels.
std::optional<std::pair<float, hnswlib::tableint>> level0_entry(const Hnsw& g, const void* query) {
  hnswlib::tableint entry = 0;
  int top = -1;
  {
    std::lock_guard<std::mutex> hold(const_cast<Hnsw&>(g).global);
    if (g.maxlevel_ < 0) return std::nullopt;
    entry = g.enterpoint_node_;
    top = g.maxlevel_;
  }
  auto distance = [&](hnswlib::tableint id) {
    return g.fstdistfunc_(query, g.getDataByInternalId(id), g.dist_func_param_);
  };
  float entry_distance = distance(entry);
  for (int level = top; level > 0; --level) {
    for (bool changed = true; changed;) {
      changed = false;
      auto* list = g.get_linklist(entry, level);
      const size_t n = g.getListCount(list);
      auto* ids = reinterpret_cast<const hnswlib::tableint*>(list + 1);
      for (size_t j = 0; j < n; ++j) {
        const float d = distance(ids[j]);
        if (d < entry_distance) {
          entry_distance = d;
          entry = ids[j];
          changed = true;
        }
      }
    }
  }
  return std::make_pair(entry_distance, entry);
}

// The labels of the `count` nearest of a search's result queue (farthest on
// top), nearest first. Empties the queue.
template <class FarthestFirst>
std::vector<uint64_t> nearest_labels(const Hnsw& g, FarthestFirst& found, size_t count) {
  while (found.size() > count) found.pop();
  std::vector<uint64_t> keys(found.size());
  for (size_t i = keys.size(); i-- > 0;) {
    keys[i] = g.getExternalLabel(found.top().second);
    found.pop();
  }
  return keys;
}

// Level 0 walked best-first from where the upper levels lead, with only the
// elements `accepted` takes filling the result list (every element still
// lends its edges to the walk); the elements the walk could not reach are
// measured after it when it holds fewer than `count`. Nearest first.
// `ready[id]` says whether element id is written (see Impl::ready).
template <class Accepted>
std::vector<uint64_t> walk_accepted(const Hnsw& g, const std::atomic<uint8_t>* ready, const void* q, size_t count,
                                    Accepted accepted) {
  auto distance = [&](hnswlib::tableint id) {
    return g.fstdistfunc_(q, g.getDataByInternalId(id), g.dist_func_param_);
  };
  auto start = level0_entry(g, q);
  if (!start) return {};
  const auto [entry_distance, entry] = *start;
  using Pair = std::pair<float, hnswlib::tableint>;
  auto far_first = [](const Pair& a, const Pair& b) { return a.first < b.first; };
  auto near_first = [](const Pair& a, const Pair& b) { return a.first > b.first; };
  std::priority_queue<Pair, std::vector<Pair>, decltype(far_first)> found(far_first);
  std::priority_queue<Pair, std::vector<Pair>, decltype(near_first)> frontier(near_first);
  const size_t ef = std::max(count, EpisodicVectorIndex::kEfSearch);
  hnswlib::VisitedList* visited_list = g.visited_list_pool_->getFreeVisitedList();
  struct Release {
    const Hnsw& g;
    hnswlib::VisitedList* list;
    ~Release() { g.visited_list_pool_->releaseVisitedList(list); }
  } release{g, visited_list};
  hnswlib::vl_type* visited = visited_list->mass;
  const hnswlib::vl_type tag = visited_list->curV;
  visited[entry] = tag;
  frontier.emplace(entry_distance, entry);
  if (accepted(entry)) found.emplace(entry_distance, entry);
  while (!frontier.empty()) {
    const Pair current = frontier.top();
    if (found.size() == ef && current.first > found.top().first) break;
    frontier.pop();
    auto* list = g.get_linklist0(current.second);
    const size_t n = g.getListCount(list);
    auto* ids = reinterpret_cast<const hnswlib::tableint*>(list + 1);
    for (size_t j = 0; j < n; ++j) {
      const hnswlib::tableint id = ids[j];
      if (visited[id] == tag) continue;
      visited[id] = tag;
      const float d = distance(id);
      if (found.size() < ef || d < found.top().first) {
        frontier.emplace(d, id);
        if (accepted(id)) {
          found.emplace(d, id);
          if (found.size() > ef) found.pop();
        }
      }
    }
  }
  // The walk ran out of graph before it held `count` accepted keys: some
  // accepted elements are not reachable from the entry point (a graph
  // built in parallel can leave a few so). The walk has already cost a
  // pass over what it reaches; one pass over the rest finds them.
  if (found.size() < count) {
    // Elements added meanwhile may still be half written: they are passed
    // over until their floats' address is in place.
    const size_t elements = g.cur_element_count;
    for (hnswlib::tableint id = 0; id < elements; ++id) {
      if (visited[id] == tag || ready[id].load(std::memory_order_acquire) == 0 || !accepted(id)) continue;
      const float d = distance(id);
      if (found.size() < ef || d < found.top().first) {
        found.emplace(d, id);
        if (found.size() > ef) found.pop();
      }
    }
  }
  return nearest_labels(g, found, count);
}

}  // namespace

struct EpisodicVectorIndex::Impl {
  explicit Impl(size_t d) : dim(d), space(d) {}
  size_t dim;
  // The graph keeps a pointer into the space: declared first, destroyed last.
  FloatAddressSpace space;
  std::unique_ptr<Hnsw> graph;
  // Elements carrying the removal mark.
  std::atomic<size_t> removed{0};
  // The buffer each element's floats lie in, by element (one per slot of the
  // graph's room): kept while the element exists, removed ones included,
  // since adds still measure distances to them.
  std::vector<SharedEmbedding> owners;
  // Whether each element's floats' address is written: the library enters a
  // new element in its label table and element count before it writes the
  // element, and the walks that measure elements they did not reach through
  // the graph (or by key) would follow a null or stale address. Set once the
  // add is done; never cleared (a replaced element stays readable).
  std::unique_ptr<std::atomic<uint8_t>[]> ready;
  // Buffers replaced while searches may still read them (an add beside
  // searches): dropped when the index is next held alone.
  std::mutex retired_lock;
  std::vector<SharedEmbedding> retired;
  // What the last written state of the graph was (see graph_changes.hpp),
  // and the elements whose vectors a held key replaced since: changed only
  // with the index held alone.
  GraphChangeTracker tracker;
  std::vector<uint32_t> replaced;

  // An element just added or replaced holds a live vector again.
  void unmark(hnswlib::tableint id) {
    if ((removed_mark(*graph, id).fetch_and(uint8_t{0xFE}, std::memory_order_relaxed) & 1) != 0) --removed;
  }
  // Room for `elements` in the graph and in the tables beside it.
  void resize(size_t elements) {
    graph->resizeIndex(elements);
    owners.resize(elements);
    make_ready_table(elements, graph->cur_element_count);
  }
  // A table for `elements`, the first `done` of them ready.
  void make_ready_table(size_t elements, size_t done) {
    auto table = std::make_unique<std::atomic<uint8_t>[]>(elements);
    for (size_t i = 0; i < elements; ++i) table[i].store(i < done ? 1 : 0, std::memory_order_relaxed);
    ready = std::move(table);
  }
  bool is_ready(hnswlib::tableint id) const { return ready[id].load(std::memory_order_acquire) != 0; }
  // Only while the index is held alone.
  void drop_retired() {
    std::lock_guard<std::mutex> hold(retired_lock);
    retired.clear();
  }
  // Adds or replaces `key`'s vector, pointing the element at `vector`'s
  // floats. `alone`: nothing else reads the index, so a replaced buffer is
  // dropped at once. Beside readers a held key is refused (throws): its
  // element's floats' address would change under a search, which could read
  // half of it. A failed add that left the element pointing at the floats
  // still keeps their buffer.
  void put(uint64_t key, SharedEmbedding vector, bool alone) {
    if (!alone) {
      std::lock_guard<std::mutex> labels(label_table_lock(*graph));
      if (graph->label_lookup_.contains(key)) {
        throw std::logic_error("key " + std::to_string(key) + " is held: its vector changes only with the index held alone");
      }
    }
    const float* floats = vector.data();
    // Beside readers only new keys come in (refused above otherwise).
    const bool held = alone && graph->label_lookup_.contains(key);
    hnswlib::tableint id = 0;
    try {
      id = graph->addPoint(&floats, key, -1);
    } catch (...) {
      std::unique_lock<std::mutex> labels(label_table_lock(*graph));
      auto it = graph->label_lookup_.find(key);
      if (it != graph->label_lookup_.end() && element_floats(*graph, it->second) == floats) {
        keep(it->second, std::move(vector), alone);
      }
      throw;
    }
    keep(id, std::move(vector), alone);
    ready[id].store(1, std::memory_order_release);
    unmark(id);
    if (held && tracker.tracking()) replaced.push_back(id);
  }
  void keep(hnswlib::tableint id, SharedEmbedding vector, bool alone) {
    SharedEmbedding old = std::exchange(owners[id], std::move(vector));
    if (alone || old.empty()) return;
    std::lock_guard<std::mutex> hold(retired_lock);
    retired.push_back(std::move(old));
  }
  // What keeps alive the saved form's bytes that elements' floats still lie
  // in (see from_saved); empty once none does.
  std::shared_ptr<const void> in_place;

  // Builds the graph from its saved form, in the address layout: each
  // element's floats where they lie when `in_place` keeps them alive (and
  // they are aligned as floats), else copied into buffers (64 vectors to a
  // block); the element array, the upper links and the label table, side
  // by side. Room for `room` elements (at least the saved count). The
  // library's removal marks of older files become this index's own.
  Status build_from(const SavedGraphSource& source, size_t room, EpisodicIndexLoadTimes* times) {
    const auto t0 = std::chrono::steady_clock::now();
    const SavedGraphHeader& h = source.header();
    const size_t count = h.count;
    graph = std::make_unique<Hnsw>(&space);
    Hnsw& g = *graph;
    // The library's bare constructor sets nothing; the destructor frees
    // these and walks the element levels up to the element count.
    g.num_deleted_ = 0;
    g.cur_element_count = 0;
    g.data_level0_memory_ = nullptr;
    g.linkLists_ = nullptr;
    g.visited_list_pool_ = nullptr;
    g.offsetLevel0_ = 0;
    g.max_elements_ = room;
    g.maxM_ = h.max_m;
    g.maxM0_ = h.max_m0;
    g.M_ = h.m;
    g.mult_ = h.mult;
    g.revSize_ = 1.0 / h.mult;
    g.ef_construction_ = h.ef_construction;
    g.maxlevel_ = h.max_level;
    g.enterpoint_node_ = h.entry_point;
    g.size_links_level0_ = h.links0_bytes();
    g.size_links_per_element_ = h.upper_level_bytes();
    g.offsetData_ = g.size_links_level0_;
    g.data_size_ = space.get_data_size();
    g.label_offset_ = g.size_links_level0_ + g.data_size_;
    g.size_data_per_element_ = g.label_offset_ + sizeof(hnswlib::labeltype);
    g.fstdistfunc_ = space.get_dist_func();
    g.dist_func_param_ = space.get_dist_func_param();
    g.ef_ = kEfSearch;
    std::vector<std::mutex>(room).swap(g.link_list_locks_);
    std::vector<std::mutex>(Hnsw::max_update_element_locks).swap(g.link_list_update_locks_);
    g.element_levels_ = std::vector<int>(room);
    g.visited_list_pool_ = new hnswlib::VisitedListPool(1, room);
    g.data_level0_memory_ = static_cast<char*>(std::malloc(room * g.size_data_per_element_));
    g.linkLists_ = static_cast<char**>(std::malloc(sizeof(void*) * room));
    if (g.data_level0_memory_ == nullptr || g.linkLists_ == nullptr) {
      return fail("vector index load failed: out of memory for " + std::to_string(room) + " elements");
    }
    owners.assign(room, SharedEmbedding());
    make_ready_table(room, count);
    g.cur_element_count = count;
    constexpr size_t kBlock = 64;
    const size_t links = g.size_links_level0_, level_bytes = g.size_links_per_element_;
    std::atomic<size_t> marked{0};
    std::atomic<bool> out_of_memory{false};
    auto fill = [&] {
      tbb::parallel_for(size_t{0}, (count + kBlock - 1) / kBlock, [&](size_t b) {
        const size_t first = b * kBlock, last = std::min(count, first + kBlock);
        std::optional<EmbeddingBlock> block;
        size_t removed_here = 0;
        for (size_t i = first; i < last; ++i) {
          const SavedGraphElement e = source.element(i);
          const auto id = static_cast<hnswlib::tableint>(i);
          uint8_t* list = list0_header(g, id);
          std::memcpy(list, e.links0, links);
          if ((list[kLibraryMarkByte] & 1) != 0) {
            list[kLibraryMarkByte] &= uint8_t{0xFE};
            list[kRemovedMarkByte] |= uint8_t{1};
          }
          if ((list[kRemovedMarkByte] & 1) != 0) ++removed_here;
          if (in_place && reinterpret_cast<uintptr_t>(e.floats) % alignof(float) == 0) {
            owners[i] = SharedEmbedding::in_place(in_place, reinterpret_cast<const float*>(e.floats), dim);
          } else {
            if (!block) block.emplace((last - first) * dim);
            owners[i] = block->make_le(std::span<const uint8_t>(e.floats, dim * sizeof(float)));
          }
          set_element_floats(g, id, owners[i].data());
          std::memcpy(g.getExternalLabeLp(id), e.label, sizeof(hnswlib::labeltype));
          g.linkLists_[i] = nullptr;
          if (e.upper_bytes != 0) {
            g.linkLists_[i] = static_cast<char*>(std::malloc(e.upper_bytes));
            if (g.linkLists_[i] == nullptr) {
              out_of_memory = true;
              continue;
            }
            std::memcpy(g.linkLists_[i], e.upper, e.upper_bytes);
            g.element_levels_[i] = static_cast<int>(e.upper_bytes / level_bytes);
          }
        }
        marked.fetch_add(removed_here, std::memory_order_relaxed);
      });
    };
    // One thread fills the label table (a hash map, one insert at a time)
    // while the others fill the elements.
    auto labels = [&] {
      g.label_lookup_.reserve(count);
      for (size_t i = 0; i < count; ++i) {
        hnswlib::labeltype label;
        std::memcpy(&label, source.element(i).label, sizeof label);
        g.label_lookup_[label] = static_cast<hnswlib::tableint>(i);
      }
    };
    try {
      tbb::this_task_arena::isolate([&] { tbb::parallel_invoke(fill, labels); });
    } catch (const std::exception& e) {
      return fail("vector index load failed: " + what_of(e));
    }
    if (out_of_memory) return fail("vector index load failed: out of memory for upper-level links");
    removed = marked.load();
    const auto t_check = std::chrono::steady_clock::now();
    Status checked = check_graph(g);
    if (times) {
      times->build_ms = millis_between(t0, t_check);
      times->graph_check_ms = millis_since(t_check);
    }
    return checked;
  }
  // The elements of [from, to) whose floats still lie in the saved form's
  // bytes get buffers of their own (64 vectors to a block), so that those
  // bytes (a file a later checkpoint replaces) can be let go. Side by side
  // over the pool; only while the index is held alone.
  void own_floats_in_place(size_t from, size_t to) {
    if (!in_place) return;
    Hnsw& g = *graph;
    constexpr size_t kBlock = 64;
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(size_t{0}, (to - from + kBlock - 1) / kBlock, [&](size_t b) {
        std::optional<EmbeddingBlock> block;
        const size_t first = from + b * kBlock, last = std::min(to, first + kBlock);
        for (size_t i = first; i < last; ++i) {
          if (!owners[i].kept_by(in_place)) continue;
          if (!block) block.emplace((last - first) * dim);
          owners[i] = block->make(owners[i].span());
          set_element_floats(g, static_cast<hnswlib::tableint>(i), owners[i].data());
        }
      });
    });
  }
  // Whether `key` is held with exactly these floats (its element, if so).
  std::optional<hnswlib::tableint> holds(uint64_t key, std::span<const float> vector) const {
    std::lock_guard<std::mutex> labels(label_table_lock(*graph));
    auto it = graph->label_lookup_.find(key);
    if (it == graph->label_lookup_.end() || !is_ready(it->second)) return std::nullopt;
    const float* floats = element_floats(*graph, it->second);
    if (floats != vector.data() && std::memcmp(floats, vector.data(), dim * sizeof(float)) != 0) return std::nullopt;
    return it->second;
  }
};

namespace {

// The last item of each key, in the order of the items.
std::vector<size_t> last_of_each_key(std::span<const EpisodicVectorIndex::Item> items) {
  std::unordered_map<uint64_t, size_t> position;
  for (size_t i = 0; i < items.size(); ++i) position[items[i].key] = i;
  std::vector<size_t> last;
  last.reserve(position.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (position[items[i].key] == i) last.push_back(i);
  }
  return last;
}

SharedEmbedding buffer_of(const EpisodicVectorIndex::Item& item) {
  return item.shared.empty() ? SharedEmbedding(item.vector) : item.shared;
}

}  // namespace

EpisodicVectorIndex::EpisodicVectorIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EpisodicVectorIndex::~EpisodicVectorIndex() = default;
EpisodicVectorIndex::EpisodicVectorIndex(EpisodicVectorIndex&&) noexcept = default;
EpisodicVectorIndex& EpisodicVectorIndex::operator=(EpisodicVectorIndex&&) noexcept = default;

Result<EpisodicVectorIndex> EpisodicVectorIndex::create(size_t dim, size_t capacity, uint64_t level_seed) {
  try {
    auto impl = std::make_unique<Impl>(dim);
    impl->graph = std::make_unique<Hnsw>(&impl->space, std::max(capacity, kInitialCapacity), kM, kEfConstruction,
                                         level_seed);
    impl->graph->setEf(kEfSearch);
    impl->owners.resize(impl->graph->max_elements_);
    impl->make_ready_table(impl->graph->max_elements_, 0);
    return EpisodicVectorIndex(std::move(impl));
  } catch (const std::exception& e) {
    return fail("vector index create failed: " + what_of(e));
  }
}

Result<EpisodicVectorIndex> EpisodicVectorIndex::load(const std::filesystem::path& path, size_t dim,
                                                       EpisodicIndexLoadTimes* times) {
  const auto t0 = std::chrono::steady_clock::now();
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail(io_error_text("stat", path, ec.value()));
  if (size < kSavedGraphHeaderBytes) return fail("vector index is damaged: file shorter than its header");
  auto file = std::make_shared<ReadOnlyMapping>();
  if (Status mapped = file->open(path); !mapped.ok()) return fail(std::move(mapped).error());
  auto image = parse_saved_graph(file->bytes(), dim);
  if (!image.ok()) return fail(std::move(image).error());
  if (times) {
    times->bytes = size;
    times->read_ms = millis_since(t0);
  }
  return from_saved(*image, dim, times, std::move(file));
}

Result<EpisodicVectorIndex> EpisodicVectorIndex::from_saved(const SavedGraphSource& source, size_t dim,
                                                            EpisodicIndexLoadTimes* times,
                                                            std::shared_ptr<const void> bytes_owner) {
  const SavedGraphHeader& h = source.header();
  if (h.float_bytes() != uint64_t{dim} * sizeof(float)) {
    return fail("vector index holds vectors of " + std::to_string(h.float_bytes() / sizeof(float)) + " floats, expected " +
                std::to_string(dim));
  }
  // The room the graph had, so that it grows when it did before; a room far
  // beyond its elements (a header that says otherwise) is not trusted.
  const size_t at_least = std::max<size_t>(h.count, kInitialCapacity);
  const size_t room = h.max_elements >= h.count && h.max_elements <= 4 * at_least ? std::max<size_t>(h.max_elements, at_least) : at_least;
  auto impl = std::make_unique<Impl>(dim);
  impl->in_place = std::move(bytes_owner);
  if (Status built = impl->build_from(source, room, times); !built.ok()) return fail(std::move(built).error());
  return EpisodicVectorIndex(std::move(impl));
}

size_t EpisodicVectorIndex::dim() const { return impl_->dim; }
size_t EpisodicVectorIndex::size() const { return impl_->graph->cur_element_count - impl_->removed; }
size_t EpisodicVectorIndex::stored() const { return impl_->graph->cur_element_count; }
size_t EpisodicVectorIndex::capacity() const { return impl_->graph->max_elements_; }

size_t EpisodicVectorIndex::memory_bytes() const {
  const Hnsw& g = *impl_->graph;
  // The floats themselves lie in buffers shared with the engine's maps and
  // are counted there; the tables that keep them and mark them written are
  // counted here.
  size_t total = g.max_elements_ * (g.size_data_per_element_ + sizeof(void*) + sizeof(int) + sizeof(std::mutex)) +
                 impl_->owners.capacity() * sizeof(SharedEmbedding) + g.max_elements_ * sizeof(std::atomic<uint8_t>);
  for (size_t i = 0; i < g.cur_element_count; ++i) {
    if (g.element_levels_[i] > 0) total += g.size_links_per_element_ * static_cast<size_t>(g.element_levels_[i]);
  }
  // The label table: one node (key, value, next pointer, cached hash) per
  // element and one bucket pointer per bucket.
  std::lock_guard<std::mutex> hold(label_table_lock(g));
  total += g.label_lookup_.size() * 32 + g.label_lookup_.bucket_count() * sizeof(void*);
  return total;
}

Status EpisodicVectorIndex::shrink_to_fit() {
  Hnsw& g = *impl_->graph;
  const size_t room = std::max<size_t>(g.cur_element_count, kInitialCapacity);
  if (room >= g.max_elements_) return {};
  try {
    impl_->resize(room);
    g.element_levels_.shrink_to_fit();
    impl_->owners.shrink_to_fit();
    return {};
  } catch (const std::exception& e) {
    return fail("vector index shrink failed: " + what_of(e));
  }
}

bool EpisodicVectorIndex::contains(uint64_t key) const {
  const Hnsw& g = *impl_->graph;
  std::lock_guard<std::mutex> hold(label_table_lock(g));
  auto it = g.label_lookup_.find(key);
  return it != g.label_lookup_.end() && !is_removed(g, it->second);
}

std::vector<size_t> EpisodicVectorIndex::lacking(std::span<const uint64_t> keys) const {
  const Hnsw& g = *impl_->graph;
  // Held once for the whole walk: the threads only read the table.
  std::lock_guard<std::mutex> hold(label_table_lock(g));
  std::vector<uint8_t> lacks(keys.size(), 0);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, keys.size(), 4096), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) {
        auto it = g.label_lookup_.find(keys[i]);
        lacks[i] = it == g.label_lookup_.end() || is_removed(g, it->second) ? 1 : 0;
      }
    });
  });
  std::vector<size_t> out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (lacks[i] != 0) out.push_back(i);
  }
  return out;
}

bool EpisodicVectorIndex::holds_any(std::span<const Item> items) const {
  const Hnsw& g = *impl_->graph;
  std::lock_guard<std::mutex> hold(label_table_lock(g));
  return std::any_of(items.begin(), items.end(),
                     [&](const Item& item) { return g.label_lookup_.contains(item.key); });
}

Status EpisodicVectorIndex::add(uint64_t key, std::span<const float> vector) {
  if (vector.size() != impl_->dim) return fail("vector index add: wrong vector length");
  return add_shared(key, SharedEmbedding(vector));
}

Status EpisodicVectorIndex::add_shared(uint64_t key, SharedEmbedding vector) {
  // Invariant: the store checked the length against the dimension.
  if (vector.size() != impl_->dim) return fail("vector index add: wrong vector length");
  Hnsw& g = *impl_->graph;
  try {
    impl_->drop_retired();
    if (g.label_lookup_.find(key) == g.label_lookup_.end() && g.cur_element_count >= g.max_elements_) {
      impl_->resize(std::max(g.max_elements_ * 2, kInitialCapacity));
    }
    impl_->put(key, std::move(vector), /*alone=*/true);
    return {};
  } catch (const std::exception& e) {
    return fail("vector index add failed: " + what_of(e));
  }
}

Status EpisodicVectorIndex::add_many(std::span<const Item> items, const std::function<void()>& on_added) {
  Status room = make_room(items);
  if (!room.ok()) return room;
  return add_in_room(items, on_added);
}

Status EpisodicVectorIndex::make_room(std::span<const Item> items) {
  for (const Item& item : items) {
    if (item.floats().size() != impl_->dim) return fail("vector index add: wrong vector length");
  }
  Hnsw& g = *impl_->graph;
  try {
    impl_->drop_retired();
    std::unordered_set<uint64_t> fresh;
    for (const Item& item : items) {
      if (g.label_lookup_.find(item.key) == g.label_lookup_.end()) fresh.insert(item.key);
    }
    if (g.cur_element_count + fresh.size() > g.max_elements_) {
      impl_->resize(std::max({g.max_elements_ * 2, g.cur_element_count + fresh.size(), kInitialCapacity}));
    }
    // A held key's element changes its floats' address: only while nothing
    // reads it (beside searches a reader could take half an address).
    for (size_t i : last_of_each_key(items)) {
      const Item& item = items[i];
      if (fresh.contains(item.key) || impl_->holds(item.key, item.floats())) continue;
      impl_->put(item.key, buffer_of(item), /*alone=*/true);
    }
    return {};
  } catch (const std::exception& e) {
    return fail("vector index add failed: " + what_of(e));
  }
}

Status EpisodicVectorIndex::add_in_room(std::span<const Item> items, const std::function<void()>& on_added) {
  for (const Item& item : items) {
    if (item.floats().size() != impl_->dim) return fail("vector index add: wrong vector length");
  }
  // Two adds of one label at once would race inside the graph: the last of
  // each key only.
  const std::vector<size_t> last = last_of_each_key(items);
  std::atomic<bool> failed{false};
  std::string first_error;
  std::mutex error_mutex;
  tbb::this_task_arena::isolate([&] {
    // One vector a task: a durable-write chunk holds a few dozen vectors, and
    // larger tasks would leave threads idle at its end.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, last.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t j = r.begin(); j != r.end(); ++j) {
        const Item& item = items[last[j]];
        try {
          // make_room gave held keys their vectors already (a removed
          // key comes back all the same).
          if (auto held = impl_->holds(item.key, item.floats())) {
            impl_->unmark(*held);
          } else {
            impl_->put(item.key, buffer_of(item), /*alone=*/false);
          }
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> hold(error_mutex);
          if (!failed.exchange(true)) first_error = what_of(e);
        }
        if (on_added) on_added();
      }
    });
  });
  if (failed) return fail("vector index add failed: " + first_error);
  return {};
}

void EpisodicVectorIndex::remove(uint64_t key) {
  const Hnsw& g = *impl_->graph;
  hnswlib::tableint id = 0;
  {
    std::lock_guard<std::mutex> hold(label_table_lock(g));
    auto it = g.label_lookup_.find(key);
    if (it == g.label_lookup_.end()) return;
    id = it->second;
  }
  if ((removed_mark(g, id).fetch_or(uint8_t{1}, std::memory_order_relaxed) & 1) == 0) ++impl_->removed;
}

Result<std::vector<uint64_t>> EpisodicVectorIndex::search(std::span<const float> query, size_t count) const {
  if (query.size() != impl_->dim) return fail("vector index search: wrong query length");
  count = std::min(count, size());
  if (count == 0) return std::vector<uint64_t>{};
  const Hnsw& g = *impl_->graph;
  // Queries go in as elements do: the address of their floats.
  const float* floats = query.data();
  try {
    if (impl_->removed != 0) {
      return walk_accepted(g, impl_->ready.get(), &floats, count, [&](hnswlib::tableint id) { return !is_removed(g, id); });
    }
    // The library's own search, but entered as level0_entry says (its
    // searchKnn reads the entry point and the top level apart).
    auto entry = level0_entry(g, &floats);
    if (!entry) return std::vector<uint64_t>{};
    auto found = g.searchBaseLayerST<false>(entry->second, &floats, std::max(g.ef_, count));
    return nearest_labels(g, found, count);
  } catch (const std::exception& e) {
    return fail("vector index search failed: " + what_of(e));
  }
}

Result<std::vector<uint64_t>> EpisodicVectorIndex::search(std::span<const float> query, size_t count,
                                                           const std::function<bool(uint64_t)>& allow) const {
  if (query.size() != impl_->dim) return fail("vector index search: wrong query length");
  count = std::min(count, size());
  if (count == 0) return std::vector<uint64_t>{};
  const Hnsw& g = *impl_->graph;
  const float* floats = query.data();
  try {
    return walk_accepted(g, impl_->ready.get(), &floats, count,
                         [&](hnswlib::tableint id) { return !is_removed(g, id) && allow(g.getExternalLabel(id)); });
  } catch (const std::exception& e) {
    return fail("vector index search failed: " + what_of(e));
  }
}

Result<std::vector<uint64_t>> EpisodicVectorIndex::nearest_among(std::span<const float> query,
                                                                 std::span<const uint64_t> keys, size_t count) const {
  if (query.size() != impl_->dim) return fail("vector index search: wrong query length");
  const Hnsw& g = *impl_->graph;
  const float* floats = query.data();
  // A long list is split in parts measured side by side (the index is only
  // read here). Isolated: a thread waiting for the parts takes on no other
  // task, which could want the label table's lock it holds.
  constexpr size_t kParallelFrom = 2048;
  const size_t parts = keys.size() < kParallelFrom ? 1 : (keys.size() + kParallelFrom / 2 - 1) / (kParallelFrom / 2);
  const size_t step = (keys.size() + parts - 1) / parts;
  auto each_part = [&](const auto& body) {
    if (parts == 1) return body(size_t{0});
    tbb::this_task_arena::isolate([&] { tbb::parallel_for(size_t{0}, parts, body); });
  };
  // The keys' elements, looked up by the parts in one hold of the label
  // table (only adds change it, and they take the lock; the parts only
  // read): a hold per few keys had the parts queue for it one after another.
  std::vector<std::vector<std::pair<hnswlib::tableint, uint64_t>>> elements(parts);
  {
    std::lock_guard<std::mutex> labels(label_table_lock(g));
    each_part([&](size_t p) {
      for (size_t i = p * step; i < std::min(keys.size(), (p + 1) * step); ++i) {
        auto it = g.label_lookup_.find(keys[i]);
        // An element still being added is not measured yet.
        if (it != g.label_lookup_.end() && impl_->is_ready(it->second)) elements[p].emplace_back(it->second, keys[i]);
      }
    });
  }
  // Scattered elements make this loop wait on memory: each group's elements
  // are fetched ahead before any of them is read.
  constexpr size_t kGroup = 16;
  std::vector<std::vector<std::pair<float, uint64_t>>> partial(parts);
  each_part([&](size_t p) {
    const auto& part = elements[p];
    std::vector<std::pair<float, uint64_t>>& out = partial[p];
    out.reserve(part.size());
    for (size_t start = 0; start < part.size(); start += kGroup) {
      const size_t end = std::min(part.size(), start + kGroup);
      for (size_t i = start; i < end; ++i) {
        __builtin_prefetch(g.get_linklist0(part[i].first));
        __builtin_prefetch(g.getDataByInternalId(part[i].first));
      }
      for (size_t i = start; i < end; ++i) __builtin_prefetch(element_floats(g, part[i].first));
      for (size_t i = start; i < end; ++i) {
        const auto [element, label] = part[i];
        if (is_removed(g, element)) continue;
        out.emplace_back(g.fstdistfunc_(&floats, g.getDataByInternalId(element), g.dist_func_param_), label);
      }
    }
  });
  std::vector<std::pair<float, uint64_t>> measured = std::move(partial[0]);
  for (size_t p = 1; p < parts; ++p) measured.insert(measured.end(), partial[p].begin(), partial[p].end());
  const size_t keep = std::min(count, measured.size());
  std::partial_sort(measured.begin(), measured.begin() + static_cast<std::ptrdiff_t>(keep), measured.end(),
                    [](const auto& a, const auto& b) {
                      if (a.first != b.first) return a.first < b.first;
                      return a.second < b.second;
                    });
  std::vector<uint64_t> out(keep);
  for (size_t i = 0; i < keep; ++i) out[i] = measured[i].second;
  return out;
}

Result<EpisodicVectorIndex> EpisodicVectorIndex::without_removed() const {
  auto fresh = create(impl_->dim, size());
  if (!fresh.ok()) return fresh;
  const Hnsw& g = *impl_->graph;
  for (size_t i = 0; i < g.cur_element_count; ++i) {
    auto id = static_cast<hnswlib::tableint>(i);
    if (is_removed(g, id)) continue;
    Status added = fresh->add_shared(g.getExternalLabel(id), impl_->owners[id]);
    if (!added.ok()) return fail(std::move(added).error());
  }
  return fresh;
}

namespace {

// Drops from a neighbour list (its count word, then the neighbours) those
// at or past `count`: a list of a streamed file keeps only elements the
// file holds.
void keep_neighbours_below(uint8_t* list, uint64_t count) {
  uint16_t n = 0;
  std::memcpy(&n, list, sizeof n);
  uint16_t kept = 0;
  for (uint16_t j = 0; j < n; ++j) {
    hnswlib::tableint id = 0;
    std::memcpy(&id, list + 4 + 4 * size_t{j}, sizeof id);
    if (id >= count) continue;
    std::memcpy(list + 4 + 4 * size_t{kept}, &id, sizeof id);
    ++kept;
  }
  std::memcpy(list, &kept, sizeof kept);
}

}  // namespace

SavedGraphHeader EpisodicVectorIndex::begin_stream() {
  const GraphView view(*impl_->graph, impl_->dim);
  impl_->tracker.track_stream(view.header());
  impl_->replaced.clear();
  return view.header();
}

Status EpisodicVectorIndex::stream_check(size_t to) const {
  if (!impl_->tracker.tracking() || to > impl_->tracker.written_header().count) {
    return fail("the vector index was replaced under its streamed file (a reset)");
  }
  return {};
}

// The header is the file's (its layout the graph's own); the graph's count,
// entry point and top level may move beside the stream and are not read.
Status EpisodicVectorIndex::stream_blocks(size_t from, size_t to, Bytes& out) {
  if (Status s = stream_check(to); !s) return s;
  const Hnsw& g = *impl_->graph;
  const SavedGraphHeader& h = impl_->tracker.written_header();
  const uint64_t links = h.links0_bytes();
  const size_t start = out.size();
  out.resize(start + (to - from) * h.bytes_per_element);
  uint8_t* block = out.data() + start;
  for (size_t i = from; i < to; ++i, block += h.bytes_per_element) {
    const SavedGraphElement e = GraphView::element_of(g, i);
    {
      // Adds beside the stream change a list under its element's lock.
      std::lock_guard<std::mutex> hold(const_cast<Hnsw&>(g).link_list_locks_[i]);
      std::memcpy(block, e.links0, links);
    }
    keep_neighbours_below(block, h.count);
    std::memcpy(block + links, e.floats, h.float_bytes());
    std::memcpy(block + h.label_offset, e.label, 8);
    impl_->tracker.note_links(i, saved_graph_hash(block, links));
  }
  return {};
}

Status EpisodicVectorIndex::stream_upper(size_t from, size_t to, Bytes& out) {
  if (Status s = stream_check(to); !s) return s;
  const Hnsw& g = *impl_->graph;
  const SavedGraphHeader& h = impl_->tracker.written_header();
  for (size_t i = from; i < to; ++i) {
    const SavedGraphElement e = GraphView::element_of(g, i);
    const size_t start = out.size();
    out.resize(start + 4 + e.upper_bytes);
    uint8_t* p = out.data() + start;
    store_le32(p, e.upper_bytes);
    if (e.upper_bytes != 0) {
      std::lock_guard<std::mutex> hold(const_cast<Hnsw&>(g).link_list_locks_[i]);
      std::memcpy(p + 4, e.upper, e.upper_bytes);
    }
    for (uint64_t at = 0; at < e.upper_bytes; at += h.upper_level_bytes()) keep_neighbours_below(p + 4 + at, h.count);
    impl_->tracker.note_upper(i, saved_graph_hash(p + 4, e.upper_bytes));
  }
  return {};
}

bool EpisodicVectorIndex::tracks_changes() const { return impl_->tracker.tracking(); }

void EpisodicVectorIndex::track_changes_from_now() {
  impl_->tracker.track_from(GraphView(*impl_->graph, impl_->dim));
  impl_->replaced.clear();
}

GraphScan EpisodicVectorIndex::scan_changes() const {
  return impl_->tracker.scan(GraphView(*impl_->graph, impl_->dim));
}

GraphPiece EpisodicVectorIndex::gather_changes(GraphScan* scanned) {
  GraphPiece piece = impl_->tracker.gather(GraphView(*impl_->graph, impl_->dim), impl_->replaced, scanned);
  impl_->replaced.clear();
  return piece;
}

void EpisodicVectorIndex::commit_changes(const GraphPiece& piece) { impl_->tracker.commit(piece); }

void EpisodicVectorIndex::recycle_changes(GraphPiece&& piece) { impl_->tracker.recycle(std::move(piece)); }

size_t EpisodicVectorIndex::changes_room(size_t added) const { return impl_->tracker.room_wanted(added); }

void EpisodicVectorIndex::offer_changes_room(Bytes buffer) { impl_->tracker.offer(std::move(buffer)); }

void EpisodicVectorIndex::return_changes(const GraphPiece& piece) {
  if (!impl_->tracker.tracking()) return;
  impl_->replaced.insert(impl_->replaced.end(), piece.vectors.begin(), piece.vectors.end());
}

size_t EpisodicVectorIndex::share_vectors(const std::function<const SharedEmbedding*(uint64_t key)>& held) {
  return share_vectors_from(0, std::numeric_limits<size_t>::max(), held).shared;
}

EpisodicVectorIndex::SharedRun EpisodicVectorIndex::share_vectors_from(
    size_t from, size_t count, const std::function<const SharedEmbedding*(uint64_t key)>& held) {
  const Hnsw& g = *impl_->graph;
  impl_->drop_retired();
  const size_t end = g.cur_element_count;
  const size_t begin = std::min(from, end);
  const size_t to = begin + std::min(count, end - begin);
  // Each element's floats compared with its held buffer's, side by side:
  // an element's slot and owner are its own.
  std::atomic<size_t> shared{0};
  tbb::this_task_arena::isolate([&] {
    const tbb::blocked_range<size_t> run(begin, to, 1024);
    tbb::parallel_for(run, [&](const tbb::blocked_range<size_t>& r) {
      size_t here = 0;
      for (size_t i = r.begin(); i != r.end(); ++i) {
        const auto id = static_cast<hnswlib::tableint>(i);
        const SharedEmbedding* buffer = held(g.getExternalLabel(id));
        if (buffer == nullptr || buffer->size() != impl_->dim) continue;
        SharedEmbedding& own = impl_->owners[i];
        // The same bits: a buffer of equal values (0.0 and -0.0) that differ
        // is not shared, which only costs memory.
        if (!buffer->shares_with(own) &&
            std::memcmp(buffer->data(), element_floats(g, id), impl_->dim * sizeof(float)) != 0) {
          continue;
        }
        set_element_floats(g, id, buffer->data());
        own = *buffer;
        ++here;
      }
      shared.fetch_add(here, std::memory_order_relaxed);
    });
  });
  impl_->own_floats_in_place(begin, to);
  SharedRun out{shared.load(), to, to == end};
  if (out.done) impl_->in_place.reset();
  return out;
}

// The library's own saveIndex would write the floats' addresses: the file is
// written from this index's view of its graph.
Status EpisodicVectorIndex::save(const std::filesystem::path& path) const {
  auto written = save_saved_graph(GraphView(*impl_->graph, impl_->dim), path);
  if (!written.ok()) return fail(std::move(written).error());
  return {};
}

}  // namespace brain_core
