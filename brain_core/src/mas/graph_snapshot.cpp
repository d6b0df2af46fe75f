// The graph's mark names two files, each with a length and a CRC-32 of its
// first `length` bytes: graph_edges.dat with the CRC of that prefix, and
// graph_nodes.dat with CRC 0 (its records are rewritten in place; only its
// length is checked).
#include "mas/graph_snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/digest.hpp"
#include "core/file_io.hpp"
#include "graph/graph_store.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMark = "graph.snap.mark";
constexpr const char* kNodes = "graph_nodes.dat";
constexpr const char* kEdges = "graph_edges.dat";

// The file's size in bytes; a missing file comes back as an error, not an exception.
Result<uint64_t> length_of(const fs::path& path) {
  std::error_code ec;
  const uint64_t n = fs::file_size(path, ec);
  if (ec) return fail(path.string() + ": " + ec.message());
  return n;
}

// The CRC-32 of the file's first `length` bytes; an error when it is shorter.
Result<uint32_t> prefix_crc(const fs::path& path, uint64_t length) {
  auto file = File::open(path, O_RDONLY);
  if (!file) return fail(file.error());
  uint32_t crc = crc32_init();
  Bytes chunk(size_t{1} << 20);
  for (uint64_t at = 0; at < length;) {
    // Reads at most 1 MiB at a time: a length of 2.5 MiB asks for 1, 1 and then 0.5 MiB. A read
    // may return less, so `at` moves by what was got.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), length - at));
    auto got = file->pread_some(at, chunk.data(), want);
    if (!got) return fail(got.error());
    // Nothing read before `length` is reached means the file ended early; without this check the
    // loop would not end.
    if (*got == 0) return fail(path.filename().string() + " is shorter than the mark says");
    crc = crc32_update(crc, ByteView(chunk).first(*got));
    at += *got;
  }
  return crc;
}

}  // namespace

// Flushes first, so the lengths taken below include what the store still held in memory. The stamp
// carries all the later mark step needs, which does not touch the store.
Result<GraphStamp> graph_snapshot_stamp(GraphStore& store) {
  if (auto s = store.graph_flush(); !s) return fail(s.error());
  GraphStamp stamp;
  stamp.folder = store.paths().nodes.parent_path();
  // The mark holds bare file names and the check joins them to the folder again, so files kept
  // elsewhere or under other names could not be found from it.
  if (store.paths().edges.parent_path() != stamp.folder || store.paths().nodes.filename() != kNodes ||
      store.paths().edges.filename() != kEdges) {
    return fail("the graph's files are not where its mark would describe them");
  }
  auto nodes = length_of(store.paths().nodes);
  if (!nodes) return fail(nodes.error());
  auto edges = length_of(store.paths().edges);
  if (!edges) return fail(edges.error());
  stamp.nodes_length = *nodes;
  stamp.edges_length = *edges;
  return stamp;
}

Status graph_snapshot_mark(const GraphStamp& stamp, const WalPosition& w) {
  // The edge bytes before the stamp's length never change: read without the lock.
  auto crc = prefix_crc(stamp.folder / kEdges, stamp.edges_length);
  if (!crc) return fail(crc.error());
  SnapshotMark mark;
  mark.watermark = w;
  // Edges first, then nodes: `graph_snapshot_check` reads them by position.
  mark.files.push_back(SnapshotFile{kEdges, stamp.edges_length, *crc});
  mark.files.push_back(SnapshotFile{kNodes, stamp.nodes_length, 0});
  return write_snapshot_mark(stamp.folder / kMark, mark);
}

Result<WalPosition> graph_snapshot_check(const fs::path& folder) {
  auto mark = read_snapshot_mark(folder / kMark);
  if (!mark) return fail(mark.error());
  // The count is tested first, so the two indexed reads stay in range.
  if (mark->files.size() != 2 || mark->files[0].name != kEdges || mark->files[1].name != kNodes) {
    return fail("the mark names other files");
  }
  const SnapshotFile& edges = mark->files[0];
  const SnapshotFile& nodes = mark->files[1];
  // Edges appended after the mark do not matter: with 4096 bytes marked and 5000 in the file, only
  // the first 4096 are read.
  auto crc = prefix_crc(folder / kEdges, edges.size);
  if (!crc) return fail(crc.error());
  if (*crc != edges.crc) return fail(std::string(kEdges) + " changed before the mark's length");
  auto n = length_of(folder / kNodes);
  if (!n) return fail(n.error());
  // Growth is accepted here too; only a file shorter than the marked length is refused.
  if (*n < nodes.size) return fail(std::string(kNodes) + " is shorter than the mark says");
  return mark->watermark;
}

Status graph_snapshot_forget(const fs::path& folder) {
  const fs::path p = folder / kMark;
  if (::unlink(p.c_str()) != 0) {
    // No mark is already the wanted result, and nothing was removed that would need a folder sync.
    if (errno == ENOENT) return {};
    return fail(io_error_text("unlink", p, errno));
  }
  return fsync_dir(folder);
}

Status graph_compact_unmarked(GraphStore& store) {
  // The mark is removed, and the removal synced, before compaction starts, so a crash midway
  // cannot leave a mark describing files from before it. If the mark cannot be removed, the store
  // is not compacted.
  if (auto s = graph_snapshot_forget(store.paths().nodes.parent_path()); !s) return s;
  return store.compact();
}

}  // namespace brain_core
