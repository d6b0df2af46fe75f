// The graph's mark names two files, each with a length and a CRC-32 of its
// first `length` bytes: graph_edges.dat with the CRC of that prefix, and
// graph_nodes.dat with CRC 0 (its records are rewritten in place; only its
// length is checked).
#include "mas/snapshot/graph_snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_io.hpp"
#include "graph/graph_store.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGraphMark = "graph.snap.mark";
constexpr const char* kNodes = "graph_nodes.dat";
constexpr const char* kEdges = "graph_edges.dat";

// Uses the error_code overload of file_size, so a missing or unreadable file comes back as a
// failed Result naming the path instead of an exception.
Result<uint64_t> length_of(const fs::path& path) {
  std::error_code ec;
  const uint64_t n = fs::file_size(path, ec);
  if (ec) return fail(path.string() + ": " + ec.message());
  return n;
}

// The folder of the store's files, where its mark lies.
Result<fs::path> marked_folder(const GraphStore& store) {
  fs::path folder = store.paths().nodes.parent_path();
  // The mark stores bare file names and the check rebuilds each path as folder plus name, so a
  // store with split folders or other names would have the wrong files described.
  if (store.paths().edges.parent_path() != folder || store.paths().nodes.filename() != kNodes ||
      store.paths().edges.filename() != kEdges) {
    return fail("the graph's files are not where its mark would describe them");
  }
  return folder;
}

}  // namespace

Result<GraphStamp> graph_snapshot_stamp(GraphStore& store) {
  // The flush has to precede both length readings, so that the lengths cover what the store was
  // still holding back.
  if (auto s = store.graph_flush(); !s) return fail(s.error());
  auto folder = marked_folder(store);
  if (!folder) return fail(folder.error());
  GraphStamp stamp;
  stamp.folder = std::move(*folder);
  auto nodes = length_of(store.paths().nodes);
  if (!nodes) return fail(nodes.error());
  auto edges = length_of(store.paths().edges);
  if (!edges) return fail(edges.error());
  stamp.nodes_length = *nodes;
  stamp.edges_length = *edges;
  return stamp;
}

std::vector<fs::path> graph_snapshot_data_files(const GraphStore& store) {
  return {store.paths().edges, store.paths().nodes};
}

Status graph_snapshot_mark(const GraphStamp& stamp, const WalPosition& w) {
  // The edge bytes before the stamp's length never change: read without the lock.
  auto edges = describe_snapshot_file(stamp.folder, kEdges, stamp.edges_length);
  if (!edges) return fail(edges.error());
  SnapshotMark mark;
  mark.watermark = w;
  // Edges go first and nodes second; graph_snapshot_check expects exactly this order.
  mark.files.push_back(*edges);
  mark.files.push_back(SnapshotFile{kNodes, stamp.nodes_length, 0});
  return write_snapshot_mark(stamp.folder / kGraphMark, mark);
}

Result<WalPosition> graph_snapshot_check(const GraphStore& store) {
  auto marked = marked_folder(store);
  if (!marked) return fail(marked.error());
  const fs::path& folder = *marked;
  auto mark = read_snapshot_mark(folder / kGraphMark);
  if (!mark) return fail(mark.error());
  // The count is tested first, which keeps the two index accesses within bounds.
  if (mark->files.size() != 2 || mark->files[0].name != kEdges || mark->files[1].name != kNodes) {
    return fail("the mark names other files");
  }
  const SnapshotFile& edges = mark->files[0];
  const SnapshotFile& nodes = mark->files[1];
  // Only the marked prefix is summed, so appended edges do not matter: with a marked size of 4096
  // and a file now 6000 bytes long, the last 1904 bytes play no part.
  auto prefix = describe_snapshot_file(folder, kEdges, edges.size);
  if (!prefix) return fail(prefix.error());
  if (prefix->crc != edges.crc) return fail(std::string(kEdges) + " changed before the mark's length");
  auto n = length_of(folder / kNodes);
  if (!n) return fail(n.error());
  // Growth is accepted and only shrinking refused: for a marked length of 1000, 1200 passes and
  // 900 fails.
  if (*n < nodes.size) return fail(std::string(kNodes) + " is shorter than the mark says");
  if (auto records = store.check_node_records(); !records) return fail(std::string(kNodes) + " is damaged: " + records.error());
  return mark->watermark;
}

Status graph_snapshot_forget(const fs::path& folder) {
  const fs::path p = folder / kGraphMark;
  if (::unlink(p.c_str()) != 0) {
    // No mark to remove counts as success, so forgetting twice is harmless.
    if (errno == ENOENT) return {};
    return fail(io_error_text("unlink", p, errno));
  }
  // Makes the removal itself durable; otherwise a crash could bring the old mark back beside
  // rewritten files.
  return fsync_dir(folder);
}

Status graph_compact_unmarked(GraphStore& store) {
  // If the mark cannot be removed, compaction does not start and the files stay as the mark
  // describes them.
  if (auto s = graph_snapshot_forget(store.paths().nodes.parent_path()); !s) return s;
  return store.compact();
}

}  // namespace brain_core
