// Reset and compaction of the association graph.
//
// Both work in the folders the store was opened on and never touch a file or
// index folder while the store holds it open: the store first moves onto
// placeholder files and a placeholder index, the live names are replaced, and
// the store then opens the final files. Work names, beside each live path:
//
//   reset       placeholders  graph_nodes.reset.placeholder, graph_edges.reset.placeholder,
//                             graph_nodes.reset.placeholder.idx
//   compaction  new files     graph_nodes.compact.tmp, graph_edges.compact.tmp, graph_nodes.compact.tmp.idx
//               old files     graph_nodes.compact.bak, graph_edges.compact.bak, graph_nodes.compact.bak.idx
//               placeholders  graph_nodes.compact.placeholder, graph_edges.compact.placeholder,
//                             graph_nodes.compact.placeholder.idx
//
// Leftover work paths of an interrupted run are removed at the start of the
// next one. Compaction keeps a node record when the index points at exactly
// that record, and keeps an edge when its target is such a node; a node's kept
// edges are written together, oldest first, so its head still names the newest
// and the list order is unchanged.
#include <fcntl.h>

#include <unordered_set>

#include <spdlog/spdlog.h>

#include "core/file_io.hpp"
#include "core/kv_index.hpp"
#include "graph/graph_store.hpp"

namespace brain_core {

namespace fs = std::filesystem;

namespace {

struct WorkPaths {
  fs::path nodes, edges, index;
};

WorkPaths work_paths(const GraphPaths& live, std::string_view role) {
  std::string r(role);
  return WorkPaths{live.nodes.parent_path() / ("graph_nodes." + r),
                   live.edges.parent_path() / ("graph_edges." + r),
                   live.index.parent_path() / ("graph_nodes." + r + ".idx")};
}

void remove_paths(const WorkPaths& w) {
  remove_path(w.nodes);
  remove_path(w.edges);
  remove_path(w.index);
}

// Appends records to a fresh file through a buffer.
class RecordWriter {
 public:
  explicit RecordWriter(File& f) : f_(f) {}
  // The offset the next record gets.
  uint64_t position() const { return written_ + buf_.size(); }
  Status add(ByteView record) {
    buf_.insert(buf_.end(), record.begin(), record.end());
    return buf_.size() >= kFlushBytes ? drain() : Status();
  }
  Status drain() {
    Status s = f_.pwrite_all(written_, buf_);
    if (!s.ok()) return s;
    written_ += buf_.size();
    buf_.clear();
    return {};
  }

 private:
  static constexpr size_t kFlushBytes = 1u << 20;
  File& f_;
  Bytes buf_;
  uint64_t written_ = 0;
};

Result<File> open_fresh(const fs::path& p) { return File::open(p, O_RDWR | O_CREAT | O_TRUNC, 0644); }

}  // namespace

Status GraphStore::graph_reset() {
  for (const fs::path* p : {&paths_.nodes, &paths_.edges, &paths_.index}) {
    Status made = ensure_dir(p->parent_path());
    if (!made.ok()) return made;
  }
  const WorkPaths placeholder = work_paths(paths_, "reset.placeholder");
  remove_paths(placeholder);

  Status s = switch_node_file(placeholder.nodes, /*truncate=*/true);
  if (s.ok()) s = switch_edge_file(placeholder.edges, /*truncate=*/true);
  if (s.ok()) s = switch_index(placeholder.index);
  if (!s.ok()) return s;

  remove_path(paths_.nodes);
  remove_path(paths_.edges);
  remove_path(paths_.index);

  s = switch_node_file(paths_.nodes, /*truncate=*/true);
  if (s.ok()) s = switch_edge_file(paths_.edges, /*truncate=*/true);
  if (s.ok()) s = switch_index(paths_.index);
  if (!s.ok()) return s;

  cache_.clear();
  remove_paths(placeholder);
  return {};
}

Status GraphStore::compact() {
  const WorkPaths fresh = work_paths(paths_, "compact.tmp");
  const WorkPaths backup = work_paths(paths_, "compact.bak");
  const WorkPaths placeholder = work_paths(paths_, "compact.placeholder");
  remove_paths(fresh);
  remove_paths(backup);
  remove_paths(placeholder);

  // Live nodes: the records the index points at.
  auto records = list_node_records();
  if (!records.ok()) return fail(std::move(records).error());
  std::vector<const GraphNodeRecord*> live;
  std::unordered_set<MemoryId, MemoryIdHash> live_ids;
  for (size_t i = 0; i < records->size(); ++i) {
    const GraphNodeRecord& rec = (*records)[i];
    auto offset = node_offset_lookup(rec.id);
    if (offset && *offset == i * kGraphNodeRecordSize) {
      live.push_back(&rec);
      live_ids.insert(rec.id);
    }
  }

  // Write the new files beside the live ones. The store keeps working on its
  // present files until they are complete.
  {
    auto nodes_out = open_fresh(fresh.nodes);
    if (!nodes_out.ok()) return fail(std::move(nodes_out).error());
    auto edges_out = open_fresh(fresh.edges);
    if (!edges_out.ok()) return fail(std::move(edges_out).error());
    auto index_out = KvIndex::open(fresh.index);
    if (!index_out.ok()) return fail(std::move(index_out).error());

    RecordWriter node_writer(*nodes_out);
    RecordWriter edge_writer(*edges_out);
    std::vector<const GraphEdge*> kept;
    for (const GraphNodeRecord* rec : live) {
      kept.clear();
      auto edges = edges_view(rec->id);
      if (!edges.ok()) {
        log_->warn("graph compaction keeps node {} without edges: {}", rec->id.to_string(), edges.error());
      } else {
        for (const GraphEdge& e : **edges) {
          if (live_ids.count(e.target) != 0) kept.push_back(&e);
        }
      }
      GraphNodeRecord out{rec->id, rec->flags, 0, 0};
      // Oldest first, each linking to the one written before it.
      for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        const GraphEdge& e = **it;
        const uint64_t at = edge_writer.position();
        GraphEdgeRecord er{e.target, edge_type_byte(e.edge_type), e.strength, e.created_at, out.head};
        Status w = edge_writer.add(encode_edge_record(er));
        if (!w.ok()) return w;
        out.head = at + 1;
        out.edge_count = saturating_increment(out.edge_count);
      }
      const uint64_t node_at = node_writer.position();
      Status w = node_writer.add(encode_node_record(out));
      if (!w.ok()) return w;
      // The compacted index starts empty and each live node comes once.
      Status put = (*index_out)->put(ByteView(rec->id.bytes.data(), rec->id.bytes.size()), encode_offset(node_at));
      if (!put.ok()) return put;
    }
    Status s = edge_writer.drain();
    if (s.ok()) s = node_writer.drain();
    if (s.ok()) s = (*index_out)->flush();
    if (s.ok()) s = nodes_out->datasync();
    if (s.ok()) s = edges_out->datasync();
    if (s.ok()) s = (*index_out)->close();
    if (!s.ok()) return s;
  }

  // Swap: move onto placeholders so nothing live is open, put the old files
  // aside, move the new ones in, reopen.
  Status s = switch_node_file(placeholder.nodes, /*truncate=*/true);
  if (s.ok()) s = switch_edge_file(placeholder.edges, /*truncate=*/true);
  if (s.ok()) s = switch_index(placeholder.index);
  if (!s.ok()) return s;

  if (path_exists(paths_.nodes)) (void)rename_path(paths_.nodes, backup.nodes);
  if (path_exists(paths_.edges)) (void)rename_path(paths_.edges, backup.edges);
  if (path_exists(paths_.index)) (void)rename_path(paths_.index, backup.index);

  s = rename_path(fresh.nodes, paths_.nodes);
  if (s.ok()) s = rename_path(fresh.edges, paths_.edges);
  if (s.ok()) s = rename_path(fresh.index, paths_.index);
  if (!s.ok()) {
    log_->error("graph compaction stopped during the swap; the graph stays on {} until it is reopened: {}",
                placeholder.nodes.string(), s.error());
    return s;
  }
  for (const fs::path& dir : {paths_.nodes.parent_path(), paths_.edges.parent_path(), paths_.index.parent_path()}) {
    (void)fsync_dir(dir);  // the renames are done; a failed folder sync only weakens power-loss safety
  }

  remove_paths(backup);
  s = switch_node_file(paths_.nodes, /*truncate=*/false);
  if (s.ok()) s = switch_edge_file(paths_.edges, /*truncate=*/false);
  if (s.ok()) s = switch_index(paths_.index);
  if (!s.ok()) return s;
  // The placeholders are closed now and can go.
  remove_paths(placeholder);
  cache_.clear();
  return {};
}

}  // namespace brain_core
