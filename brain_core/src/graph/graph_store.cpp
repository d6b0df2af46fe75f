/*
 * Stores a directed graph in two record files and an index that maps each id to its node record.
 * Adding an edge appends an edge record and then points the source node's head at it. Reads go the
 * other way, from index entry to node record to linked edge records, and edges_view caches the
 * resulting list for the query methods. The append positions nodes_end_ and edges_end_ move only
 * after a complete write and are recomputed from the file lengths when one fails.
 */
#include "graph/graph_store.hpp"

#include <fcntl.h>

#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/kv_index.hpp"
#include "core/log.hpp"
#include "core/read_only_mapping.hpp"

namespace brain_core {

namespace fs = std::filesystem;

namespace {

// Works for units that are not powers of two: 60 bytes with unit 29 gives 88 / 29 = 3 units, so
// 87, while 58 stays 58.
constexpr uint64_t align_up(uint64_t n, uint64_t unit) { return (n + unit - 1) / unit * unit; }

ByteView node_id_key(const MemoryId& id) { return ByteView(id.bytes.data(), id.bytes.size()); }

// A missing file is created; existing content survives unless truncate is set.
Result<File> open_data_file(const fs::path& path, bool truncate) {
  return File::open(path, O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0), 0644);
}

// The append position of a data file: its length rounded up to a whole
// record. A partial record at the end is left alone (nothing can refer to it:
// a record is indexed or linked only after it is written in full).
Result<uint64_t> append_position(const File& f, uint64_t record_size, spdlog::logger& log) {
  auto size = f.size();
  if (!size.ok()) return fail(std::move(size).error());
  if (*size % record_size != 0) {
    log.warn("{} ends in a partial record of {} bytes; new records start at offset {}", f.path().string(),
             *size % record_size, align_up(*size, record_size));
  }
  return align_up(*size, record_size);
}

}  // namespace

GraphStore::GraphStore(GraphPaths paths, std::shared_ptr<Clock> clock)
    : paths_(std::move(paths)), clock_(std::move(clock)), log_(module_logger("brain_core::graph")) {}

GraphStore::~GraphStore() = default;

// Runs the three switch steps before handing the store out, since the other methods use index_
// without a null check. On failure the partly opened store is destroyed with its unique_ptr.
Result<std::unique_ptr<GraphStore>> GraphStore::open(GraphPaths paths, std::shared_ptr<Clock> clock) {
  for (const fs::path* p : {&paths.nodes, &paths.edges, &paths.index}) {
    Status made = ensure_dir(p->parent_path());
    if (!made.ok()) return fail(std::move(made).error());
  }
  std::unique_ptr<GraphStore> store(new GraphStore(std::move(paths), std::move(clock)));
  Status s = store->switch_node_file(store->paths_.nodes, /*truncate=*/false);
  if (s.ok()) s = store->switch_edge_file(store->paths_.edges, /*truncate=*/false);
  if (s.ok()) s = store->switch_index(store->paths_.index);
  if (!s.ok()) return fail(std::move(s).error());
  return store;
}

Result<std::unique_ptr<GraphStore>> graph_open(const fs::path& folder, std::shared_ptr<Clock> clock) {
  return graph_open_files(folder / "graph_nodes.dat", folder / "graph_edges.dat", folder / "graph_nodes.idx",
                          std::move(clock));
}

Result<std::unique_ptr<GraphStore>> graph_open_files(const fs::path& nodes, const fs::path& edges,
                                                     const fs::path& index, std::shared_ptr<Clock> clock) {
  return GraphStore::open(GraphPaths{nodes, edges, index}, std::move(clock));
}

// The members change only once the file is open and its length known, so a failure leaves the
// store on its previous file and append position. The two must change together, because nodes_end_
// describes nodes_ alone.
Status GraphStore::switch_node_file(const fs::path& path, bool truncate) {
  auto f = open_data_file(path, truncate);
  if (!f.ok()) return fail(std::move(f).error());
  auto end = append_position(*f, kGraphNodeRecordSize, *log_);
  if (!end.ok()) return fail(std::move(end).error());
  nodes_ = std::move(*f);
  nodes_end_ = *end;
  return {};
}

Status GraphStore::switch_edge_file(const fs::path& path, bool truncate) {
  auto f = open_data_file(path, truncate);
  if (!f.ok()) return fail(std::move(f).error());
  auto end = append_position(*f, kGraphEdgeRecordSize, *log_);
  if (!end.ok()) return fail(std::move(end).error());
  edges_ = std::move(*f);
  edges_end_ = *end;
  return {};
}

Status GraphStore::switch_index(const fs::path& path) {
  // The new index is opened before the old one is released, so a failure
  // leaves the store on the index it had.
  auto opened = KvIndex::open(path);
  if (!opened.ok()) return fail(std::move(opened).error());
  // There is no index yet on the first open. Later, a failed close is only logged, as the
  // replacement is already open.
  if (index_) {
    Status closed = index_->close();
    if (!closed.ok()) log_->warn("graph index close failed: {}", closed.error());
  }
  index_ = std::move(*opened);
  return {};
}

// A failed write may still have lengthened the file. If 12 bytes of a node record landed at offset
// 58, the length is 70 and the next record goes to 87. When the length cannot be read, the old
// position stays.
void GraphStore::resync_append_positions() {
  if (auto end = append_position(nodes_, kGraphNodeRecordSize, *log_); end.ok()) nodes_end_ = *end;
  if (auto end = append_position(edges_, kGraphEdgeRecordSize, *log_); end.ok()) edges_end_ = *end;
}

// An absent id, a failed index read and a value that is not 8 bytes long all give nullopt, so
// callers treat the three alike.
std::optional<uint64_t> GraphStore::node_offset_lookup(const MemoryId& id) const {
  auto value = index_->get(node_id_key(id));
  if (!value.ok() || !value->has_value() || (*value)->size() != 8) return std::nullopt;
  return decode_offset((*value)->data());
}

// As nodes_end_ is itself a multiple of 29, an aligned offset below it has a whole slot: with
// nodes_end_ at 87, the accepted offsets are 0, 29 and 58.
bool GraphStore::offset_in_node_file(uint64_t offset) const {
  return offset % kGraphNodeRecordSize == 0 && offset < nodes_end_;
}

Result<GraphNodeRecord> GraphStore::read_node_record(uint64_t offset) const {
  NodeRecordBytes b;
  Status r = nodes_.pread_exact(offset, b.data(), b.size());
  if (!r.ok()) return fail(std::move(r).error());
  return decode_node_record(b.data());
}

Result<GraphNodeRecord> GraphStore::read_indexed_node(const MemoryId& id, uint64_t offset) const {
  if (!offset_in_node_file(offset)) {
    return fail("graph index entry of " + id.to_string() + " points at offset " + std::to_string(offset) +
                ", which is not a node record of " + nodes_.path().string());
  }
  auto rec = read_node_record(offset);
  // Each record begins with its own id, which exposes an entry that is aligned and in range but
  // leads to another node's record.
  if (rec.ok() && rec->id != id) {
    return fail("graph index entry of " + id.to_string() + " points at the node record of " + rec->id.to_string());
  }
  return rec;
}

// Returns records in file order, superseded ones included. Element i must be the record at offset
// i * 29, because compaction compares that product with the index to find the live records.
Result<std::vector<GraphNodeRecord>> GraphStore::list_node_records() const {
  auto size = nodes_.size();
  if (!size.ok()) return fail(std::move(size).error());
  // Integer division leaves out a partial record at the end.
  const uint64_t count = *size / kGraphNodeRecordSize;
  std::vector<GraphNodeRecord> out;
  out.reserve(count);
  constexpr uint64_t kBatch = 4096;  // records per read
  Bytes buf(kBatch * kGraphNodeRecordSize);
  for (uint64_t first = 0; first < count; first += kBatch) {
    // The last batch may be short: 5000 records are read as 4096 and then 904.
    uint64_t n = std::min(kBatch, count - first);
    Status r = nodes_.pread_exact(first * kGraphNodeRecordSize, buf.data(), n * kGraphNodeRecordSize);
    if (!r.ok()) return fail(std::move(r).error());
    for (uint64_t i = 0; i < n; ++i) out.push_back(decode_node_record(buf.data() + i * kGraphNodeRecordSize));
  }
  return out;
}

// Checks every index entry against the node file and the start of its edge list, without walking
// the list. The callback records the first damage and returns false; the text is kept outside it
// because the scan's own status covers only the scan.
Status GraphStore::check_node_records() const {
  auto size = nodes_.size();
  if (!size.ok()) return fail(std::move(size).error());
  ReadOnlyMapping nodes;
  if (*size > 0) {
    if (Status mapped = nodes.open(paths_.nodes); !mapped.ok()) return mapped;
  }
  const ByteView file = nodes.bytes();
  std::optional<std::string> damage;
  Status scanned = index_->scan_prefix({}, [&](ByteView key, ByteView value) {
    if (key.size() != sizeof(MemoryId::bytes) || value.size() != 8) {
      damage = "an index entry of " + std::to_string(key.size()) + " and " + std::to_string(value.size()) +
               " bytes is not a node's";
      return false;
    }
    const MemoryId id = MemoryId::from_bytes(key.data());
    const uint64_t offset = decode_offset(value.data());
    // The offset is compared with the size before the subtraction, which would otherwise wrap
    // around. In an 87-byte file offset 58 leaves exactly 29 bytes and passes; 87 leaves none and
    // fails.
    if (offset % kGraphNodeRecordSize != 0 || offset > file.size() || file.size() - offset < kGraphNodeRecordSize) {
      damage = "the index entry of " + id.to_string() + " points at offset " + std::to_string(offset) +
               ", which is not a node record";
      return false;
    }
    const GraphNodeRecord node = decode_node_record(file.data() + offset);
    if (node.id != id) {
      damage = "the index entry of " + id.to_string() + " points at the node record of " + node.id.to_string();
      return false;
    }
    // A head is an offset plus one, so 38 means the edge record at 37, and 0 means no edges and is
    // skipped.
    if (node.head != 0 && ((node.head - 1) % kGraphEdgeRecordSize != 0 || node.head - 1 >= edges_end_)) {
      damage = "the edge list of " + id.to_string() + " starts at offset " + std::to_string(node.head - 1) +
               ", which is not an edge record";
      return false;
    }
    return true;
  });
  if (!scanned.ok()) return scanned;
  if (damage) return fail(std::move(*damage));
  return {};
}

// Returns the offset of the id's node record, creating an empty one if needed. The record is
// written before its index entry, so the index never names a record whose write failed.
Result<uint64_t> GraphStore::ensure_node_offset(const MemoryId& id) {
  if (auto known = node_offset_lookup(id)) {
    if (offset_in_node_file(*known)) return *known;
    // A damaged entry is treated like a missing one: the id gets a fresh
    // record and the entry is overwritten.
    log_->warn("graph index entry of {} points outside {}; writing a fresh node record", id.to_string(),
               nodes_.path().string());
  }
  const uint64_t offset = nodes_end_;
  Status w = nodes_.pwrite_all(offset, encode_node_record(GraphNodeRecord{id, 0, 0, 0}));
  if (!w.ok()) {
    resync_append_positions();
    log_->warn("graph add_node failed for {}: {}", id.to_string(), w.error());
    return fail(std::move(w).error());
  }
  nodes_end_ += kGraphNodeRecordSize;
  // The lookup above found no usable entry: nothing to read before writing.
  Status put = index_->put(node_id_key(id), encode_offset(offset));
  // If this fails, the new record stays in the file unindexed, and nodes_end_ is already past it.
  if (!put.ok()) return fail(std::move(put).error());
  return offset;
}

void GraphStore::ensure_node(const MemoryId& id) {
  // Write failures were logged; an index failure is dropped silently.
  (void)ensure_node_offset(id);
}

// Existing edges are not searched, so adding the same edge twice stores two records. The edge
// record is written before the head that names it, which keeps a failed append from damaging the
// list.
Status GraphStore::add_edge(const MemoryId& from, const MemoryId& to, EdgeType type, float strength) {
  auto from_offset = ensure_node_offset(from);
  if (!from_offset.ok()) return fail(std::move(from_offset).error());
  // The target needs a node of its own: compaction keeps only edges to known nodes.
  auto to_offset = ensure_node_offset(to);
  if (!to_offset.ok()) return fail(std::move(to_offset).error());
  auto node = read_indexed_node(from, *from_offset);
  if (!node.ok()) return fail(std::move(node).error());

  GraphEdgeRecord edge;
  edge.target = to;
  edge.type_byte = edge_type_byte(type);
  edge.strength = strength;
  edge.created_at = clock_->now_micros();
  // The new edge links to the former head, making it the first of a newest-first list. With
  // edges_end_ at 74 and head 38, the record lands at 74 with next 38, and the head becomes 75.
  edge.next = node->head;
  const uint64_t position = edges_end_;
  Status w = edges_.pwrite_all(position, encode_edge_record(edge));
  if (!w.ok()) {
    resync_append_positions();
    return fail(std::move(w).error());
  }
  edges_end_ += kGraphEdgeRecordSize;

  node->edge_count = saturating_increment(node->edge_count);
  node->head = position + 1;
  // Rewriting in place keeps the node's offset, so its index entry needs no update.
  Status rewrite = nodes_.pwrite_all(*from_offset, encode_node_record(*node));
  if (!rewrite.ok()) {
    // The edge record stays in the file, unreachable; from's list is unchanged.
    return fail("graph node " + from.to_string() + " not linked to its new edge: " + rewrite.error());
  }
  // The cached list lacks the new edge. Lists hold outgoing edges only, so the target's cached
  // list is still right.
  cache_.erase(from);
  return {};
}

// Follows the links from the node's head to 0, giving edges newest first. Each link is checked for
// alignment and range before it is read.
Result<std::vector<GraphEdge>> GraphStore::read_edge_list(const MemoryId& id, const GraphNodeRecord& node) const {
  std::vector<GraphEdge> out;
  // A list holds each edge record at most once, so it can be no longer than
  // the file holds records; a longer walk has looped.
  const uint64_t max_edges = edges_end_ / kGraphEdgeRecordSize;
  // Read-ahead: a list links to ever older (lower) offsets, and after
  // compaction a node's edges lie together just below its head, so one read
  // of the records ending at the wanted one usually serves the whole list.
  constexpr uint64_t kMaxWindowRecords = 256;
  Bytes window;
  // An empty window makes the first record trigger a read.
  uint64_t window_start = 0, window_end = 0;
  for (uint64_t d = node.head; d != 0;) {
    if (out.size() >= max_edges) {
      return fail("graph edge list of " + id.to_string() + " loops back on itself in " + edges_.path().string());
    }
    const uint64_t offset = d - 1;
    if (offset % kGraphEdgeRecordSize != 0 || offset >= edges_end_) {
      return fail("graph edge list of " + id.to_string() + " points at offset " + std::to_string(offset) +
                  ", which is not an edge record of " + edges_.path().string());
    }
    if (offset < window_start || offset + kGraphEdgeRecordSize > window_end) {
      // The stored count only sizes the read; the links decide where the list ends. With a count
      // of 3 and the head record at offset 74, three records are read, bytes 0 to 111, and older
      // edges at 37 and 0 need no further read.
      const uint64_t expected_left = node.edge_count > out.size() ? node.edge_count - out.size() : 1;
      const uint64_t records = std::min({expected_left, kMaxWindowRecords, offset / kGraphEdgeRecordSize + 1});
      window_end = offset + kGraphEdgeRecordSize;
      window_start = window_end - records * kGraphEdgeRecordSize;
      window.resize(records * kGraphEdgeRecordSize);
      Status r = edges_.pread_exact(window_start, window.data(), window.size());
      if (!r.ok()) return fail(std::move(r).error());
    }
    GraphEdgeRecord rec = decode_edge_record(window.data() + (offset - window_start));
    out.push_back(edge_from_record(rec));
    d = rec.next;
  }
  return out;
}

// Returns a pointer into the cache, or to a shared empty list for an id without a node. Callers
// must finish with it before the cache drops or replaces that entry. Failed reads are not cached,
// so the next call tries again.
Result<const std::vector<GraphEdge>*> GraphStore::edges_view(const MemoryId& id) {
  static const std::vector<GraphEdge> kNoEdges;
  if (const auto* cached = cache_.find(id)) return cached;
  auto offset = node_offset_lookup(id);
  if (!offset) return &kNoEdges;  // not cached: the id may get a node later
  auto node = read_indexed_node(id, *offset);
  if (!node.ok()) return fail(std::move(node).error());
  auto edges = read_edge_list(id, *node);
  if (!edges.ok()) return fail(std::move(edges).error());
  return cache_.put(id, std::move(*edges));
}

Result<std::vector<GraphEdge>> GraphStore::get_edges(const MemoryId& id) {
  auto view = edges_view(id);
  if (!view.ok()) return fail(std::move(view).error());
  // Copies the list, so the result is independent of later cache changes.
  return **view;
}

// Compares decoded types: an edge added with type 12 is stored as byte 13 and reads back as 0, so
// it counts under 0. A failed read counts as no edges.
size_t GraphStore::count_edges_of_type(const MemoryId& id, EdgeType type) {
  auto view = edges_view(id);
  if (!view.ok()) return 0;
  size_t n = 0;
  for (const GraphEdge& e : **view) n += e.edge_type == type ? 1 : 0;
  return n;
}

// Gives the greatest strength among parallel edges of this type: 0.4 and 0.9 yield 0.9. No match
// and a failed read both give nullopt.
std::optional<float> GraphStore::edge_strength(const MemoryId& from, const MemoryId& to, EdgeType type) {
  auto view = edges_view(from);
  if (!view.ok()) return std::nullopt;
  std::optional<float> best;
  for (const GraphEdge& e : **view) {
    if (e.target != to || e.edge_type != type) continue;
    // The running value stays only when it is greater: with a NaN on either
    // side the later strength wins.
    if (!best || !(*best > e.strength)) best = e.strength;
  }
  return best;
}

// Targets come newest edge first and repeat when several edges lead to the same node. A failed
// read gives an empty list.
std::vector<MemoryId> GraphStore::graph_neighbours(const MemoryId& id) {
  auto view = edges_view(id);
  if (!view.ok()) return {};
  std::vector<MemoryId> out;
  out.reserve((*view)->size());
  for (const GraphEdge& e : **view) out.push_back(e.target);
  return out;
}

// Removes only the index entry; the node's records, and other nodes' edges to it, stay in the
// files until compaction. Adding the id again starts a fresh record with no edges. The result
// tells whether there was an entry.
Result<bool> GraphStore::graph_remove_node(const MemoryId& id) {
  // Without this, edges_view would keep serving the removed node's list, since it asks the cache
  // before the index.
  cache_.erase(id);
  auto old = index_->remove(node_id_key(id));
  if (!old.ok()) return fail(std::move(old).error());
  return old->has_value();
}

Status GraphStore::graph_flush() {
  // Data files first: once the index is on disk, every record it names is too.
  Status s = edges_.datasync();
  // Edges precede nodes because node heads name edge records. A failure skips the remaining steps,
  // so the index is not flushed after a failed data sync.
  if (s.ok()) s = nodes_.datasync();
  if (s.ok()) s = index_->flush();
  return s;
}

}  // namespace brain_core
