// The consolidation pass's reads and edits of the engine (see engine_access.hpp).
#include "mas/consolidation/engine_access.hpp"

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "mas/change/forget.hpp"
#include "mas/engine.hpp"
#include "semantic/embedding_fit.hpp"

namespace brain_core {

spdlog::logger& consolidation_log() {
  // Made on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::shared_ptr<spdlog::logger> log = module_logger("brain_core::consolidation");
  return *log;
}

std::vector<float> consolidation_embedding(MasEngine& engine, const MemoryId& id, ByteView content) {
  const uint64_t dim = engine.config.embedding_dim;
  {
    // The embeddings are released before the records are locked below, so the two locks are never
    // held together here.
    auto embeddings = engine.embeddings.lock();
    if (auto it = embeddings->find(id); it != embeddings->end()) {
      if (it->second.size() == dim) return it->second;
      return resize_embedding(it->second, dim);
    }
  }
  bool model_embedding = false;
  {
    auto records = engine.records.lock();
    if (auto it = records->find(id); it != records->end()) {
      const auto& provider = it->second.embedding_provider;
      // A missing record or one without a provider leaves this false and so gets the hash
      // fallback. A model's vector is not replaced that way, since a hash vector cannot be
      // compared with it.
      model_embedding = provider.has_value() && *provider != "hash";
    }
  }
  if (model_embedding) {
    consolidation_log().warn("skipping consolidation for {} - non-hash embedding not in cache", id.to_string());
    return {};
  }
  consolidation_log().warn("embedding cache miss for {} - using hash fallback", id.to_string());
  return hash_fallback_embedding(content, dim);
}

size_t link_both_ways(GraphStore& graph, const MemoryId& a, const MemoryId& b, EdgeType type, float strength) {
  size_t written = 0;
  auto link = [&](const MemoryId& from, const MemoryId& to) {
    // Each direction is judged alone. With a -> b at 0.9, b -> a at 0.4 and a strength of 0.7,
    // only b -> a is written and the result is 1.
    const std::optional<float> existing = graph.edge_strength(from, to, type);
    if (existing && *existing >= strength) return;
    if (graph.add_edge(from, to, type, strength)) ++written;
  };
  link(a, b);
  link(b, a);
  return written;
}

Status consolidation_forget(MasEngine& engine, const MemoryId& id, std::string_view reason) {
  // The engine's own forget: logged first, so a restart keeps the memory
  // gone; it waits for the memory's tier writes in flight and purges every tier.
  if (Status s = mas_forget_default(engine, id, std::string(reason)); !s) return s;
  consolidation_log().info("consolidation: forgot {} ({})", id.to_string(), reason);
  return {};
}

void apply_importance_deltas(MasEngine& engine, const ImportanceDeltas& deltas) {
  if (deltas.empty()) return;
  {
    auto semantic = engine.semantic.lock();
    // The result is dropped because an id may have no semantic entry; its record still gets the
    // change below.
    for (const auto& [id, delta] : deltas) (void)(*semantic)->semantic_adjust_salience(id, delta);
  }
  auto records = engine.records.lock();
  for (const auto& [id, delta] : deltas) {
    if (auto it = records->find(id); it != records->end()) {
      // Clamped after adding, so 0.95 with a delta of 0.1 ends at 1.0.
      it->second.importance = clamp_unit(it->second.importance + delta, 0.0f, 1.0f);
    }
  }
}

}  // namespace brain_core
