// The association graph across a restart: the graph keeps its own files, and
// each checkpoint stamps them with its watermark in graph.snap.mark beside
// them (mas/snapshot/snapshot_mark.hpp), so start-up keeps the graph and applies only
// the log's records after the watermark, instead of emptying it and refilling
// it from the whole log (which loses every link the log does not carry: the
// durable writes' links to recent and earlier versions of memories).
//
// The files keep changing after the checkpoint, so the mark describes what
// cannot change: the graph is flushed (both files and the index synced)
// before the mark is written, graph_edges.dat only ever grows by appended
// records (its first bytes, up to the length at the checkpoint, keep the
// CRC-32 the mark holds), and graph_nodes.dat, whose records are rewritten in
// place, must be at least as long as it was and hold, where the index points,
// each node's own record with an edge list that starts at an edge record. A
// graph that is shorter, whose edge bytes changed or whose node records are
// damaged is refused, reset and refilled from the whole log.
// A reset or compaction rewrites the files, so it forgets the mark first.
//
// Replaying the tail over the kept graph is idempotent: a node that exists is
// kept, a node already removed stays removed, and an association whose edge
// the graph already holds (same target, type and strength: the engine applied
// it before the restart) is not added again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/result.hpp"
#include "mas/snapshot/snapshot_mark.hpp"

namespace brain_core {

class GraphStore;

// The graph's files as a checkpoint found them, flushed.
struct GraphStamp {
  std::filesystem::path folder;
  uint64_t nodes_length = 0;
  uint64_t edges_length = 0;
};

// Flushes the store and notes its files' lengths; the caller holds the
// store's lock. `graph_snapshot_mark` then writes the mark without it.
Result<GraphStamp> graph_snapshot_stamp(GraphStore& store);
// The stamp's flush made shorter: the data files are named under the store's
// lock, and each is presynced (core/file_io) after it is let go, so that the
// flush under the lock, which every search waits for, has little left.
std::vector<std::filesystem::path> graph_snapshot_data_files(const GraphStore& store);
Status graph_snapshot_mark(const GraphStamp& stamp, const WalPosition& w);

// The kept graph's watermark when its mark reads and the opened store's files
// agree with it; otherwise why not ("snapshot mark missing" when there is
// none), naming the damaged file.
Result<WalPosition> graph_snapshot_check(const GraphStore& store);

// Removes the mark, so the graph is refilled from the log at the next start:
// before its files are rewritten (reset, compaction).
Status graph_snapshot_forget(const std::filesystem::path& folder);

// Compacts the store (every compaction goes through here): the mark is
// forgotten first, since compaction rewrites the files it describes.
Status graph_compact_unmarked(GraphStore& store);

}  // namespace brain_core
