/*
 * Removes a memory's copies from the tiers and ends registered tier writes. A write's ids are
 * marked in engine.in_flight, and the guard's destructor settles each one: it looks the id up in
 * the records, purges the tiers if it is a tombstone, then clears the mark.
 */
#include "mas/write/tier_purge.hpp"

#include <exception>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "mas/engine.hpp"

namespace brain_core {

void purge_tiers(MasEngine& engine, const MemoryId& id, const MasForgetOptions& options, bool semantic) {
  if (options.tombstone_only) return;
  if (options.purge_graph) (void)(*engine.graph.lock())->graph_remove_node(id);
  if (options.purge_episodic) (void)episodic_remove(*engine.episodic.lock(), id);
  if (options.purge_semantic && semantic) (void)(*engine.semantic.lock())->semantic_delete(id);
  if (options.purge_archive) (void)(*engine.archive.lock())->archive_delete(id);
}

void settle_tier_writes(MasEngine& engine, const MemoryId& id) {
  // Declared first so that it is destroyed last: the mark falls only after the purge below, or its
  // exception.
  struct EndOnExit {
    MasEngine& engine;
    const MemoryId& id;
    ~EndOnExit() { engine.in_flight.end(id); }
  } end{engine, id};
  bool forgotten = false;
  {
    // Scoped so that the records are unlocked before the purge locks the tiers; an id without a
    // record counts as not forgotten.
    auto records = engine.records.lock();
    auto it = records->find(id);
    forgotten = it != records->end() && is_tombstone(it->second);
  }
  if (forgotten) purge_tiers(engine, id, MasForgetOptions{}, true);
}

TierWritesInFlight TierWritesInFlight::begin(MasEngine& engine, std::vector<MemoryId> ids) {
  for (const MemoryId& id : ids) engine.in_flight.begin(id);
  return TierWritesInFlight(engine, std::move(ids));
}

TierWritesInFlight TierWritesInFlight::adopt(MasEngine& engine, std::vector<MemoryId> ids) {
  return TierWritesInFlight(engine, std::move(ids));
}

TierWritesInFlight::TierWritesInFlight(TierWritesInFlight&& other) noexcept
    : engine_(other.engine_), ids_(std::move(other.ids_)) {
  // The moved-from guard must settle nothing, or its ids would be ended twice.
  other.ids_.clear();
}

TierWritesInFlight::~TierWritesInFlight() {
  for (const MemoryId& id : ids_) {
    // Caught per id: one failed purge does not keep the rest from settling, and nothing escapes
    // the destructor, which would terminate the process.
    try {
      settle_tier_writes(*engine_, id);
    } catch (const std::exception& e) {
      module_logger("brain_core::mas::store")->error("purge after a forget failed for {}: {}", id.to_string(), e.what());
    } catch (...) {
      module_logger("brain_core::mas::store")->error("purge after a forget failed for {}", id.to_string());
    }
  }
}

}  // namespace brain_core
