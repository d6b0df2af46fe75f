#include "mas/probes.hpp"

#include <vector>

#include "config/config.hpp"
#include "database/state_db.hpp"
#include "episodic/store.hpp"
#include "graph/graph_store.hpp"
#include "hot_buffer.hpp"
#include "mas/snapshot/episodic_snapshot.hpp"
#include "mas/snapshot/graph_snapshot.hpp"
#include "semantic/semantic_store.hpp"
#include "wal/wal_reader.hpp"

namespace brain_core {

// The records map keeps the count as records and their flags change: no walk.
size_t mas_live_memory_count(RecordsPart& records) { return records.lock()->live_count(); }

std::pair<size_t, uint64_t> mas_memory_count_and_queue_limit(EmbeddingsPart& embeddings, const BrainConfig& config) {
  const size_t count = embeddings.lock()->size();
  return {count, config.queue_limit.value_or(kQueueLimitLabelDefault)};
}

size_t mas_episodic_count(EpisodicPart& episodic) { return episodic.lock()->entry_count(); }

size_t mas_hot_buffer_len(HotBufferPart& hot_buffer) { return hot_buffer.lock()->size(); }

Status mas_graph_ready(GraphPart& graph) {
  auto g = graph.lock();
  (void)(*g)->graph_neighbours(MemoryId{});
  return ok_status();
}

Status mas_episodic_ready(EpisodicPart& episodic, uint64_t embedding_dim) {
  const std::vector<float> zeros(embedding_dim, 0.0f);
  auto store = episodic.lock();
  auto hits = episodic_search(*store, zeros, 1);
  if (!hits.ok()) return fail(hits.error());
  return ok_status();
}

Status log_verify_new_bytes(std::unique_ptr<WriteAheadLog>& log) {
  WalStatus verified = wal_verify_new_bytes(*log);
  if (!verified.ok()) return fail(verified.error().text());
  return ok_status();
}

Result<uint64_t> log_file_length(std::unique_ptr<WriteAheadLog>& log) {
  WalResult<uint64_t> length = log->file_length();
  if (!length.ok()) return fail(length.error().text());
  return *length;
}

size_t mas_semantic_count(SemanticPart& semantic) { return (*semantic.lock())->size(); }

Status mas_semantic_ready(SemanticPart& semantic, uint64_t embedding_dim) {
  const std::vector<float> zeros(embedding_dim, 0.0f);
  auto store = semantic.lock();
  // The search itself cannot fail; what makes the store unready is a query
  // of another dimension or payload files a failed reset or compaction left
  // unusable.
  if (embedding_dim != (*store)->embedding_dim()) {
    return fail("embedding dim mismatch: expected " + std::to_string((*store)->embedding_dim()));
  }
  if (const std::optional<std::string>& why = (*store)->unavailable()) return fail(*why);
  (void)(*store)->semantic_search(zeros, 1);
  return ok_status();
}

Status mas_db_health(const BrainStateDb& db) {
  DbStatus ping = db_ping(db);
  // The pool's own text, without the error kind's "database error: " prefix.
  if (!ping.ok()) {
    const BrainError& e = ping.error();
    if (const SqliteError* sqlite = e.sqlite_error()) return fail(sqlite->display());
    return fail(e.message().empty() ? e.display() : e.message());
  }
  return ok_status();
}

Status mas_compact_semantic(SemanticPart& semantic, MetricsPart& metrics) {
  // A compaction also retrains the index (on the owner's trainer thread,
  // which logs its progress), so an operator can refresh it on demand.
  return compaction_front(semantic, metrics, [](std::unique_ptr<SemanticStore>& s) {
    Status compacted = s->semantic_compact();
    if (compacted.ok()) s->semantic_request_training();
    return compacted;
  });
}

Status mas_compact_episodic(EpisodicPart& episodic, MetricsPart& metrics) {
  return compaction_front(episodic, metrics, [](EpisodicStore& store) {
    // The payloads move: a snapshot's entries would name the old slots.
    if (auto s = episodic_snapshot_forget(store.data_path().parent_path()); !s) return s;
    return episodic_compact(store);
  });
}

Status mas_compact_graph(GraphPart& graph, MetricsPart& metrics) {
  return compaction_front(graph, metrics, [](std::unique_ptr<GraphStore>& g) { return graph_compact_unmarked(*g); });
}

}  // namespace brain_core
