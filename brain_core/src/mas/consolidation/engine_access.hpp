// How the consolidation pass reads and edits the engine: the embedding it
// compares a memory by, two-way graph links, the forget of a memory merged
// into a generalized fact, and importance changes applied to the semantic
// salience and the record.
//
// Each call takes the engine locks it needs one after another and releases
// them before it returns, except `link_both_ways`, whose caller holds the
// graph.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/memory_id.hpp"
#include "core/result.hpp"
#include "graph/graph_records.hpp"
#include "mas/consolidation/similarity.hpp"

namespace spdlog {
class logger;
}

namespace brain_core {

struct MasEngine;
class GraphStore;

// The pass's logger ("brain_core::consolidation").
spdlog::logger& consolidation_log();

// The embedding the pass uses for one memory: the engine's embedding fitted
// to its dimension; on a miss, an empty vector (no similarity) with a warning
// when the record names a provider other than "hash", else the hash fallback
// of the content with a warning.
std::vector<float> consolidation_embedding(MasEngine& engine, const MemoryId& id, ByteView content);

// Writes a -> b and b -> a with the type and strength, leaving out a direction
// that already has an edge of the type at least as strong, so that passes over
// the same memories do not pile up equal edges. Failures are dropped. Returns
// how many edges were written.
size_t link_both_ways(GraphStore& graph, const MemoryId& a, const MemoryId& b, EdgeType type, float strength);

// Forgets a memory merged into a generalized fact through the engine's
// forget (mas_forget, default options, the reason given): its log record
// first, so a restart keeps it gone, then its tombstone and the purge of every
// tier once its tier writes in flight have ended. The hot buffer keeps its
// entry. Fails as the forget does (unknown or pinned memory, refused log).
Status consolidation_forget(MasEngine& engine, const MemoryId& id, std::string_view reason);

// Adds each delta to the salience of the id's first semantic entry and to its
// record's importance, both clamped to [0, 1]; unknown ids are skipped.
void apply_importance_deltas(MasEngine& engine, const ImportanceDeltas& deltas);

}  // namespace brain_core
