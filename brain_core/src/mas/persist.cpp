// Durable writes after a store. They run in the engine's own oneTBB arena as
// one job per memory; each write's failure is dropped (the log still holds
// the memory and the start-up rebuild refills the tiers from it). The job
// lowers pending_writes when it ends; the engine's destructor waits for every
// job, so a job may refer to the engine by plain pointer.
#include <exception>
#include <functional>

#include <spdlog/spdlog.h>

#include "core/log.hpp"

#include "database/memory_index.hpp"
#include "mas/engine.hpp"
#include "mas/forget.hpp"

namespace brain_core {
namespace {

constexpr EdgeType kRecentEdge = 0;
constexpr float kRecentStrength = 0.5f;
constexpr size_t kRecentLinkBudget = 3;

}  // namespace

void mas_write_idempotency_rows(MasEngine& engine) {
  idempotency_write_unwritten(engine.idempotency,
                              [&engine](const MemoryId& holder, const std::optional<std::string>& user) {
                                auto records = engine.records.lock();
                                auto it = records->find(holder);
                                return it != records->end() && it->second.user_id != user;
                              });
}

void persist_memory(MasEngine& engine, PersistJob job) {
  // The state database's index row (ids and scope only, never the content).
  (void)index_memory_row(brain_state_db(), job.id, job.user_id, job.category, job.session_id);
  if (job.write_keys) mas_write_idempotency_rows(engine);
  {
    Bytes content = (job.strip_l1 && job.personal) ? Bytes{} : job.content;
    (void)episodic_insert(*engine.episodic.lock(), job.id, job.importance, job.embedding, content);
  }
  engine.metrics.lock()->record_layer_access(kTierEpisodic);
  {
    Bytes content = (job.strip_l2 && job.personal) ? Bytes{} : job.content;
    MemoryMetadata meta;
    meta.created_at = job.created_at;
    meta.payload_len = content.size();
    meta.salience = job.importance;
    meta.valence = job.valence;
    meta.arousal = job.arousal;
    (void)(*engine.semantic.lock())->semantic_insert_shared(job.id, job.embedding, meta, content);
  }
  engine.metrics.lock()->record_layer_access(kTierSemantic);
  // Personal data never reaches the graph.
  if (!job.personal && (job.link_recent || job.related)) {
    auto graph = engine.graph.lock();
    (*graph)->ensure_node(job.id);
    if (job.related && *job.related != job.id) {
      (void)(*graph)->add_edge(job.id, *job.related, kRelatedMemoryEdge, kRelatedMemoryStrength);
      (void)(*graph)->add_edge(*job.related, job.id, kRelatedMemoryEdge, kRelatedMemoryStrength);
    }
    if (job.link_recent) {
      // The first entries' ids only, not a copy of the buffer; a forgotten
      // memory gets no edge (it would bring its graph node back).
      std::vector<MemoryId> recent;
      {
        auto hot = engine.hot_buffer.lock();
        auto records = engine.records.lock();
        const std::vector<HotEntry>& slots = hot->slots();
        for (size_t i = 0; i < slots.size() && i < kRecentLinkBudget; ++i) {
          const MemoryId& other = slots[i].header.memory_id;
          auto r = records->find(other);
          if (other != job.id && (r == records->end() || !is_tombstone(r->second))) recent.push_back(other);
        }
      }
      for (const MemoryId& other : recent) (void)(*graph)->add_edge(job.id, other, kRecentEdge, kRecentStrength);
    }
    graph.unlock();
    engine.metrics.lock()->record_layer_access(kTierGraph);
  }
  {
    ArchivedMemory memory;
    memory.id = job.id;
    memory.timestamp = job.created_at;
    memory.content.assign(job.content.begin(), job.content.end());
    memory.metadata.importance = job.importance;
    memory.metadata.valence = job.valence;
    memory.metadata.arousal = job.arousal;
    memory.metadata.primary_emotion = job.primary_emotion;
    memory.metadata.created_at = job.created_at;
    memory.metadata.tags = job.tags;
    memory.metadata.pii = job.personal;
    // Type and modality are not archived: 0 for every store.
    memory.metadata.memory_type = 0;
    memory.metadata.modality = 0;
    memory.metadata.version = 1;
    (void)(*engine.archive.lock())->archive_store(std::move(memory));
  }
  engine.metrics.lock()->record_layer_access(kTierArchive);
}

void queue_background_write(MasEngine& engine, std::function<void()> job) {
  engine.pending_writes.fetch_add(1);
  MasEngine* target = &engine;
  engine.write_arena.execute([target, job = std::move(job)] {
    target->write_group.run([target, job] {
      // Lowered on every path: a count left raised would keep every waiter
      // (and the engine's destructor) waiting for ever, and an exception
      // escaping a job would end the process in the destructor's wait.
      struct LowerOnExit {
        MasEngine* engine;
        ~LowerOnExit() {
          engine->pending_writes.fetch_sub(1);
          engine->pending_writes.notify_all();
        }
      } lower{target};
      try {
        job();
      } catch (const std::exception& e) {
        module_logger("brain_core::mas")->error("background write failed: {}", e.what());
      } catch (...) {
        module_logger("brain_core::mas")->error("background write failed");
      }
    });
  });
}

void queue_persist_memory(MasEngine& engine, PersistJob job) {
  auto owned = std::make_shared<PersistJob>(std::move(job));
  MasEngine* target = &engine;
  queue_background_write(engine, [target, owned] {
    // The store registered the write before its memory became visible.
    const TierWritesInFlight in_flight = TierWritesInFlight::adopt(*target, {owned->id});
    mas_test_point(*target, MasTestPoint::kPersistJob, owned->id);
    persist_memory(*target, std::move(*owned));
  });
}

void mas_wait_pending_writes(MasEngine& engine) {
  for (uint64_t v = engine.pending_writes.load(); v != 0; v = engine.pending_writes.load()) {
    engine.pending_writes.wait(v);
  }
}

}  // namespace brain_core
