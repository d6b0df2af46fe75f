// The association graph: directed, weighted, typed links between memories,
// kept in files.
//
// Node records and edge records are appended to graph_nodes.dat and
// graph_edges.dat (layouts in graph_records.cpp); each node's outgoing edges
// form a newest-first linked list through the edge file; a key-value index
// (graph_nodes.idx) maps a memory id to its node record. A least-recently-used
// cache keeps the edge lists of up to `GRAPH_EDGE_CACHE_CAPACITY` nodes.
//
// `GraphStore` offers node creation, edge adds, edge reads (list, count by
// type, strongest link, neighbours), node removal, flush, reset and compaction
// (graph_maintenance.cpp); traversal and spreading activation are in
// graph_walk.hpp.
//
// The store has no lock: every call needs exclusive access (reads fill the
// cache), which the owner provides. Writes go straight to the files through
// the operating system; `graph_flush` makes them durable on disk.
//
// Reads distrust the files: an index entry must point at a record of the same
// id, and an edge list must stay inside the edge file and end within as many
// steps as the file holds edges. A list that loops or leaves the file is
// reported as damaged instead of being followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "core/file_io.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "graph/edge_list_cache.hpp"
#include "graph/graph_records.hpp"

namespace spdlog {
class logger;
}

namespace brain_core {

class KvIndex;

inline constexpr size_t GRAPH_EDGE_CACHE_CAPACITY = 10000;

// The three live paths of a graph store.
struct GraphPaths {
  std::filesystem::path nodes;  // graph_nodes.dat
  std::filesystem::path edges;  // graph_edges.dat
  std::filesystem::path index;  // graph_nodes.idx (a folder)
};

class GraphStore {
 public:
  ~GraphStore();
  GraphStore(const GraphStore&) = delete;
  GraphStore& operator=(const GraphStore&) = delete;

  // Opens (creating when missing, never truncating) the two data files and the
  // index, creating their parent folders first.
  static Result<std::unique_ptr<GraphStore>> open(GraphPaths paths, std::shared_ptr<Clock> clock);

  const GraphPaths& paths() const { return paths_; }

  // Makes sure the id has a node record. A failure to write the record is
  // logged as a warning; the caller learns of nothing.
  void ensure_node(const MemoryId& id);

  // Appends an edge from -> to (creating both nodes when needed) and links it
  // at the head of from's list. Every failure is returned, including a failed
  // rewrite of from's node record after the edge record was appended (the edge
  // is then unreachable and the list unchanged).
  Status add_edge(const MemoryId& from, const MemoryId& to, EdgeType type, float strength);

  // The id's edges, newest first; empty when the id has no node.
  Result<std::vector<GraphEdge>> get_edges(const MemoryId& id);
  // How many of the id's edges have the type; 0 when its edges cannot be read.
  size_t count_edges_of_type(const MemoryId& id, EdgeType type);
  // The greatest strength among the edges from -> to of the type; nothing when
  // there is none or the edges cannot be read.
  std::optional<float> edge_strength(const MemoryId& from, const MemoryId& to, EdgeType type);
  // The targets of the id's edges, newest first, repeats included; empty when
  // the edges cannot be read.
  std::vector<MemoryId> graph_neighbours(const MemoryId& id);

  // Unlinks the id from the index (its records stay until compaction); returns
  // whether it had an entry.
  Result<bool> graph_remove_node(const MemoryId& id);

  // Syncs both data files, then the index.
  Status graph_flush();

  Result<GraphNodeRecord> read_node_record(uint64_t offset) const;
  // Every whole record of graph_nodes.dat in file order (a trailing partial
  // record is ignored).
  Result<std::vector<GraphNodeRecord>> list_node_records() const;
  // The id's node offset; nothing when the index has no entry, cannot be read
  // or holds a value that is not 8 bytes long.
  std::optional<uint64_t> node_offset_lookup(const MemoryId& id) const;

  // Replaces the graph by an empty one in the folders it was opened on.
  Status graph_reset();
  // Rewrites the graph without removed nodes, superseded node records and edges
  // that point to them or that nothing links to, in the folders it was opened on.
  Status compact();

  // The id's edges without a copy, as get_edges; the list stays valid until
  // the next call on the store.
  Result<const std::vector<GraphEdge>*> edges_view(const MemoryId& id);

  // Every entry of the index names a whole node record of graph_nodes.dat
  // that carries the entry's id and whose edge list starts at an edge record
  // of graph_edges.dat (or is empty): what every read of a node relies on.
  // The first entry that does not, named; the check reads the node file
  // once and the index once, in key order.
  Status check_node_records() const;

  // Node records in graph_nodes.dat, superseded ones included (an upper bound
  // on the number of nodes that have edges).
  uint64_t node_record_capacity() const { return nodes_end_ / kGraphNodeRecordSize; }
  size_t cached_edge_lists() const { return cache_.size(); }
  bool edge_list_cached(const MemoryId& id) const { return cache_.contains(id); }

 private:
  friend struct GraphStoreTestPeer;

  GraphStore(GraphPaths paths, std::shared_ptr<Clock> clock);

  // ensure_node, reporting every failure; returns the id's node offset.
  Result<uint64_t> ensure_node_offset(const MemoryId& id);
  // The record at an offset the index gave for `id`, refused unless it is a
  // whole record of the file and carries that id.
  Result<GraphNodeRecord> read_indexed_node(const MemoryId& id, uint64_t offset) const;
  // Walks the list from the node's head; the node's edge count sizes the read-ahead.
  Result<std::vector<GraphEdge>> read_edge_list(const MemoryId& id, const GraphNodeRecord& node) const;
  bool offset_in_node_file(uint64_t offset) const;

  // Replace the open node file, edge file or index, closing the one replaced.
  Status switch_node_file(const std::filesystem::path& path, bool truncate);
  Status switch_edge_file(const std::filesystem::path& path, bool truncate);
  Status switch_index(const std::filesystem::path& path);
  // After a failed write the file may have grown by part of a record.
  void resync_append_positions();

  GraphPaths paths_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<spdlog::logger> log_;
  File nodes_;
  File edges_;
  // Where the next record of each file goes: the file's length rounded up to
  // a whole record. Invariant: a multiple of the record size.
  uint64_t nodes_end_ = 0;
  uint64_t edges_end_ = 0;
  std::unique_ptr<KvIndex> index_;
  EdgeListCache cache_{GRAPH_EDGE_CACHE_CAPACITY};
};

// Opens the store on <folder>/graph_nodes.dat, graph_edges.dat and graph_nodes.idx.
Result<std::unique_ptr<GraphStore>> graph_open(const std::filesystem::path& folder,
                                               std::shared_ptr<Clock> clock = system_clock());
Result<std::unique_ptr<GraphStore>> graph_open_files(const std::filesystem::path& nodes,
                                                     const std::filesystem::path& edges,
                                                     const std::filesystem::path& index,
                                                     std::shared_ptr<Clock> clock = system_clock());

}  // namespace brain_core
