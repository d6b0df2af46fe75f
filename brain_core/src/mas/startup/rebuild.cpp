// Rebuild of the tiers from the write-ahead log.
//
// The log is verified first: a log that does not read to its end (a payload
// that no longer opens with the current key or salt, a read error) stops the
// rebuild before any tier is emptied. Then the episodic store, the semantic
// store and the graph are reset and refilled from every record, segments
// oldest first. The archive is not reset: it keeps its records and its audit
// chain, and receives, after the pass, only the memories the log leaves
// alive that it lacks; a forget in the log removes the memory from it.
// Personal data follows the store's rule: stripped from the episodic and
// semantic copies as the switches say, sealed in the archive.
#include <chrono>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/phase_times.hpp"
#include "mas/checkpoint/checkpoint.hpp"
#include "mas/engine.hpp"
#include "mas/startup/replay.hpp"
#include "mas/write/episodic_tail_writer.hpp"
#include "semantic/embedding_fit.hpp"
#include "wal/wal_reader.hpp"
#include "wal/wal_replay.hpp"

namespace brain_core {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A long archive fill says how far it got this often.
constexpr auto kArchiveFillReportEvery = std::chrono::seconds(5);

class FullReplay final : public WalReplayVisitor {
 public:
  explicit FullReplay(MasEngine& engine) : engine_(engine) {}

  void put_memory(const WalHeader& h, MasWalPayloadV2&& payload) override {
    const BrainConfig& config = engine_.config;
    const MemoryId& id = h.memory_id;
    const bool personal = is_personal_data(config, payload.tags);
    std::vector<float> embedding = std::move(payload.embedding);
    if (!embedding.empty() && embedding.size() != config.embedding_dim) {
      embedding = resize_embedding(embedding, config.embedding_dim);
    }
    if (embedding.size() == config.embedding_dim && !embedding.empty()) {
      // A failed write is noted, so the checkpoint that ends the rebuild
      // writes it again or is refused (mas/write/tier_copies.hpp).
      const MemoryId ids[] = {id};
      const ByteView episodic_content = tier_content(config, ContentTier::kEpisodic, personal, payload.content);
      {
        auto episodic = engine_.episodic.lock();
        if (!episodic_insert(*episodic, id, h.importance_copy, embedding, episodic_content) &&
            episodic_takes(*episodic, embedding.size(), episodic_content.size())) {
          engine_.failed_tier_writes.note(kTierEpisodic, ids);
        }
      }
      const ByteView semantic_content = tier_content(config, ContentTier::kSemantic, personal, payload.content);
      if (!(*engine_.semantic.lock())
               ->semantic_upsert(id, embedding, semantic_metadata_of(h, semantic_content.size()), semantic_content)) {
        engine_.failed_tier_writes.note(kTierSemantic, ids);
      }
    }
    archive_candidates_.insert_or_assign(id, archived_memory_of(h, payload, personal));
    (*engine_.graph.lock())->ensure_node(id);
  }

  void forget_memory(const WalHeader& h, MasWalPayloadV2&&) override {
    const MemoryId& id = h.memory_id;
    (void)episodic_remove(*engine_.episodic.lock(), id);
    (void)(*engine_.semantic.lock())->semantic_delete(id);
    (void)(*engine_.archive.lock())->archive_delete(id);
    (void)(*engine_.graph.lock())->graph_remove_node(id);
    archive_candidates_.erase(id);
  }

  void add_edge(const MemoryId& from, const MemoryId& to, EdgeType type, float strength) override {
    (void)(*engine_.graph.lock())->add_edge(from, to, type, strength);
  }

  // Adds to the archive the memories it lacks.
  void fill_archive() { archive_missing(engine_, std::move(archive_candidates_)); }

 private:
  MasEngine& engine_;
  ArchiveCandidates archive_candidates_;
};

}  // namespace

MemoryMetadata semantic_metadata_of(const WalHeader& h, size_t content_len) {
  MemoryMetadata meta;
  meta.salience = h.importance_copy;
  meta.valence = h.valence;
  meta.arousal = h.arousal;
  meta.created_at = h.created_at;
  meta.payload_len = content_len;
  return meta;
}

ArchivedMemory archived_memory_of(const WalHeader& h, const MasWalPayloadV2& payload, bool personal) {
  ArchivedMemory memory;
  memory.id = h.memory_id;
  // The archive record's time is the version's last change, as logged.
  memory.timestamp = h.updated_at;
  memory.content.assign(payload.content.begin(), payload.content.end());
  memory.metadata.importance = h.importance_copy;
  memory.metadata.valence = h.valence;
  memory.metadata.arousal = h.arousal;
  memory.metadata.memory_type = h.memory_type;
  memory.metadata.modality = h.modality;
  memory.metadata.primary_emotion = h.primary_emotion;
  memory.metadata.created_at = h.created_at;
  memory.metadata.tags = payload.tags;
  memory.metadata.pii = personal;
  return memory;
}

void archive_missing(MasEngine& engine, ArchiveCandidates candidates, const ArchiveFillBatch& limits) {
  auto log = module_logger("brain_core::mas");
  const auto t0 = SteadyClock::now();
  auto last_report = t0;
  bool reported = false;
  size_t looked = 0, stored = 0;
  auto next = candidates.begin();
  while (next != candidates.end()) {
    std::vector<ArchivedMemory> batch;
    size_t bytes = 0;
    auto archive = engine.archive.lock();
    for (size_t n = 0; next != candidates.end() && n < limits.memories && bytes < limits.content_bytes; ++n, ++next) {
      ++looked;
      // A presence test: reading would add a "READ" audit frame per memory at every start.
      auto present = (*archive)->archive_contains(next->first);
      if (present && *present) continue;
      bytes += next->second.content.size();
      batch.push_back(std::move(next->second));
    }
    stored += batch.size();
    if (!batch.empty()) (void)(*archive)->archive_store_many(std::move(batch));
    archive.unlock();
    if (SteadyClock::now() - last_report >= kArchiveFillReportEvery) {
      last_report = SteadyClock::now();
      reported = true;
      log->info("MAS archive fill: {} of {} memories looked at, {} the archive lacked stored", looked,
                candidates.size(), stored);
    }
  }
  if (reported) {
    log->info("MAS archive fill: {} memories the archive lacked stored in {:.0f} ms", stored, millis_since(t0));
  }
}

Status mas_rebuild_from_wal(MasEngine& engine) {
  {
    auto log = engine.wal.lock();
    if (auto verified = wal_scan_repair(**log); !verified) return fail("wal replay failed: " + verified.error().text());
  }
  // No checkpoint while the tiers are refilled: it would stamp a part-filled
  // tier with the log's end.
  std::unique_lock no_checkpoint(engine.checkpoint_mutex);
  // The refill puts every memory of the log in the store.
  mas_drop_episodic_tail(engine);
  if (auto s = mas_forget_snapshots(engine); !s) return fail("episodic reset failed: " + s.error());
  if (auto s = episodic_reset(*engine.episodic.lock()); !s) return fail("episodic reset failed: " + s.error());
  if (auto s = (*engine.semantic.lock())->semantic_reset(); !s) return fail("semantic reset failed: " + s.error());
  if (auto s = (*engine.graph.lock())->graph_reset(); !s) return fail("graph reset failed: " + s.error());
  // One flush and one save of the episodic store at the end, not one per
  // memory; one training of the semantic index at the end, not one per growth.
  episodic_begin_refill(*engine.episodic.lock());
  (*engine.semantic.lock())->semantic_begin_refill();
  auto end_semantic_refill = [&] { return (*engine.semantic.lock())->semantic_end_refill(); };
  FullReplay visitor(engine);
  {
    auto log = engine.wal.lock();
    WalStatus replayed = wal_replay(**log, visitor);
    if (!replayed) {
      log.unlock();
      (void)episodic_end_refill(*engine.episodic.lock());
      if (end_semantic_refill()) engine.semantic_trainer.wake();
      return fail("wal replay failed: " + replayed.error().text());
    }
  }
  visitor.fill_archive();
  (void)episodic_end_refill(*engine.episodic.lock());
  // Trained here, outside the lock, so searches go on meanwhile.
  if (end_semantic_refill()) (void)engine.semantic_trainer.train_here();
  (void)(*engine.graph.lock())->graph_flush();
  if (auto s = mas_replay_wal(engine); !s) {
    module_logger("brain_core::mas")->warn("MAS WAL replay failed: {}", s.error());
  }
  // Fresh snapshots, so the next start loads the rebuilt tiers: the first
  // write of the refilled episodic and semantic files (the refill saved
  // neither). Should it fail, their marks are gone, so the next start
  // refills them from the log again.
  no_checkpoint.unlock();
  if (auto s = mas_checkpoint(engine); !s) module_logger("brain_core::mas")->warn("MAS checkpoint after the rebuild failed: {}", s.error());
  return {};
}

}  // namespace brain_core
