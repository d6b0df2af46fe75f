#include "mas/write/tier_copies.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "mas/engine.hpp"
#include "mas/write/tier_purge.hpp"
#include "semantic/embedding_fit.hpp"

namespace brain_core {

TierWriteFailures write_episodic_copies(MasEngine& engine, std::span<const PersistJob> jobs) {
  TierWriteFailures out;
  if (jobs.empty()) return out;
  std::vector<EpisodicBulkItem> items;
  items.reserve(jobs.size());
  for (const PersistJob& job : jobs) {
    // The index keeps the embeddings map's buffer, not a copy.
    items.push_back(EpisodicBulkItem{job.id, job.importance, job.embedding.span(),
                                     tier_content(engine.config, ContentTier::kEpisodic, job.personal, job.content),
                                     job.embedding});
  }
  const std::span<const EpisodicBulkItem> all(items);
  // The chunks are indexed side by side, so the pool's threads go on
  // inserting vectors while one chunk's last inserts end (a chunk's end is
  // no barrier for the batch). Each thread claims the next chunk under the
  // tier's lock, so entries are placed in the batch's order; the lock covers
  // the slots, payloads and entries; the vectors go into the graph after it
  // is released (under the graph's shared gate), so searches and the
  // other chunks' placements and inserts go on meanwhile. Chunks shrink
  // as the batch's end nears, so the threads run out of work together
  // rather than most of them waiting for the last few whole chunks.
  const size_t threads = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  size_t next = 0;  // guarded by the tier's lock
  std::mutex failed_mutex;
  tbb::parallel_for(
      size_t{0}, threads,
      [&](size_t) {
        for (;;) {
          std::span<const EpisodicBulkItem> chunk;
          // A checkpoint about to copy the store's changes goes first.
          for (int turns; (turns = engine.episodic_gather_turns.load(std::memory_order_acquire)) > 0;) {
            engine.episodic_gather_turns.wait(turns, std::memory_order_acquire);
          }
          EpisodicPlaced placed = [&] {
            auto tier = engine.episodic.lock();
            chunk = all.subspan(next, persist_chunk_claim(all.size() - next, threads));
            next += chunk.size();
            return chunk.empty() ? EpisodicPlaced{} : episodic_place_many(*tier, chunk);
          }();
          if (chunk.empty()) return;
          mas_test_point(engine, MasTestPoint::kEpisodicIndexing, chunk.front().memory_id);
          std::vector<MemoryId> failed;
          const Status indexed = episodic_index_placed(std::move(placed), {}, &failed);
          if (failed.empty()) continue;
          std::lock_guard<std::mutex> hold(failed_mutex);
          if (out.ids.empty()) out.first_error = indexed.error();
          out.ids.insert(out.ids.end(), failed.begin(), failed.end());
        }
      },
      tbb::simple_partitioner{});
  engine.failed_tier_writes.note(kTierEpisodic, out.ids);
  return out;
}

TierWriteFailures write_semantic_copies(MasEngine& engine, std::span<const PersistJob> jobs) {
  TierWriteFailures out;
  if (jobs.empty()) return out;
  // The batch's vectors are encoded together, spread over the pool, in one
  // pass: the encoding's fixed costs are paid once per batch.
  std::vector<SemanticStore::BulkItem> items;
  items.reserve(jobs.size());
  for (const PersistJob& job : jobs) {
    const ByteView content = tier_content(engine.config, ContentTier::kSemantic, job.personal, job.content);
    MemoryMetadata meta;
    meta.created_at = job.created_at;
    meta.payload_len = content.size();
    meta.salience = job.importance;
    meta.valence = job.valence;
    meta.arousal = job.arousal;
    items.push_back(SemanticStore::BulkItem{job.id, job.embedding, meta, content});
  }
  // The lock is held to take the index's quantizers and to file the codes,
  // not while the batch is encoded: recalls search the tier meanwhile.
  const SemanticEncoder encoder = (*engine.semantic.lock())->semantic_encoder();
  mas_test_point(engine, MasTestPoint::kSemanticEncoding, jobs.front().id);
  SemanticPreparedUpserts prepared = semantic_prepare_upserts(encoder, items);
  const Status applied = (*engine.semantic.lock())->semantic_apply_upserts(items, std::move(prepared), &out.ids);
  if (!out.ids.empty()) out.first_error = applied.error();
  engine.failed_tier_writes.note(kTierSemantic, out.ids);
  return out;
}

PersistJob vector_copy_job(const MemoryId& id, const MemoryRecord& record, Bytes content, SharedEmbedding embedding,
                           bool personal) {
  PersistJob job;
  job.id = id;
  job.content = std::move(content);
  job.embedding = std::move(embedding);
  job.created_at = record.created_at;
  job.valence = record.valence;
  job.arousal = record.arousal;
  job.importance = record.importance;
  job.primary_emotion = record.primary_emotion;
  job.personal = personal;
  return job;
}

std::vector<PersistJob> copy_jobs_from_maps(MasEngine& engine, std::span<const MemoryId> ids) {
  const BrainConfig& config = engine.config;
  std::vector<PersistJob> jobs;
  // Nothing to look up: the maps are not held (at start-up the word index
  // holds them meanwhile).
  if (ids.empty()) return jobs;
  jobs.reserve(ids.size());
  auto records = engine.records.lock();
  auto contents = engine.contents.lock();
  auto embeddings = engine.embeddings.lock();
  for (const MemoryId& id : ids) {
    auto r = records->find(id);
    auto e = embeddings->find(id);
    if (r == records->end() || is_tombstone(r->second) || e == embeddings->end() || e->second.empty()) continue;
    const MemoryRecord& record = r->second;
    auto c = contents->find(id);
    jobs.push_back(vector_copy_job(id, record, c != contents->end() ? c->second : Bytes{},
                                   e->second.size() == config.embedding_dim
                                       ? e->second
                                       : SharedEmbedding(resize_embedding(e->second.span(), config.embedding_dim)),
                                   is_personal_data(config, record.tags)));
  }
  return jobs;
}

TierWriteFailures write_copies_from_maps(MasEngine& engine, uint8_t tier, std::span<const MemoryId> ids) {
  if (ids.empty()) return {};
  // Before the maps are read: a forget that finds the write in flight waits
  // for it, and one that came first is seen in the maps or purges after.
  const TierWritesInFlight in_flight = TierWritesInFlight::begin(engine, std::vector<MemoryId>(ids.begin(), ids.end()));
  const std::vector<PersistJob> jobs = copy_jobs_from_maps(engine, ids);
  return tier == kTierEpisodic ? write_episodic_copies(engine, jobs) : write_semantic_copies(engine, jobs);
}

Status mas_write_failed_copies_again(MasEngine& engine, bool episodic) {
  std::lock_guard<std::mutex> serial(engine.tier_rewrite_mutex);
  // Taken together, so that a copy noted meanwhile waits for the next checkpoint whole.
  std::vector<MemoryId> episodic_ids = engine.failed_tier_writes.take(kTierEpisodic);
  std::vector<MemoryId> semantic_ids = engine.failed_tier_writes.take(kTierSemantic);
  if (!episodic) episodic_ids.clear();
  std::string refused;
  for (const auto& [tier, name, ids] : {std::tuple{kTierEpisodic, "episodic", &episodic_ids},
                                        std::tuple{kTierSemantic, "semantic", &semantic_ids}}) {
    const TierWriteFailures failed = write_copies_from_maps(engine, tier, *ids);
    if (failed.ids.empty()) continue;
    if (!refused.empty()) refused += "; ";
    refused += fmt::format("the {} copy of memory {} could not be written again ({} memories in all): {}", name,
                           failed.ids.front().to_string(), failed.ids.size(), failed.first_error);
  }
  if (!refused.empty()) return fail(refused);
  return {};
}

HeldEmbeddings held_embeddings(MasEngine& engine) {
  HeldEmbeddings held;
  auto embeddings = engine.embeddings.lock();
  held.reserve(embeddings->size());
  for (const auto& [id, embedding] : *embeddings) {
    if (!embedding.empty()) held.emplace(id, embedding);
  }
  return held;
}

TierAlignment mas_align_tiers_with_maps(MasEngine& engine, const HeldEmbeddings& held, bool write_episodic) {
  TierAlignment out;
  std::vector<MemoryId> episodic_strays, episodic_missing, semantic_strays, semantic_missing;
  // The episodic tail's memories are on their way to the store.
  const boost::unordered_flat_set<MemoryId, MemoryIdHash> on_their_way = episodic_tail_ids(engine.episodic_tail);
  {
    auto episodic = engine.episodic.lock();
    for (const EpisodicIndexEntry& e : episodic->entries()) {
      if (!held.contains(e.memory_id)) episodic_strays.push_back(e.memory_id);
    }
    if (write_episodic) {
      for (const auto& [id, embedding] : held) {
        if (!episodic->contains(id) && !on_their_way.contains(id)) episodic_missing.push_back(id);
      }
    }
  }
  {
    auto semantic = engine.semantic.lock();
    for (const MemoryId& id : (*semantic)->state().ids) {
      if (!held.contains(id)) semantic_strays.push_back(id);
    }
    for (const auto& [id, embedding] : held) {
      if (!(*semantic)->contains(id)) semantic_missing.push_back(id);
    }
  }
  if (!episodic_strays.empty()) {
    auto removed = episodic_remove_many(*engine.episodic.lock(), episodic_strays);
    out.episodic_dropped = removed ? *removed : 0;
  }
  if (!semantic_strays.empty()) {
    auto removed = (*engine.semantic.lock())->semantic_delete_many(semantic_strays);
    out.semantic_dropped = removed ? *removed : 0;
  }
  std::vector<PersistJob> episodic_jobs = copy_jobs_from_maps(engine, episodic_missing);
  {
    // A payload too long for a slot is left out by every replay as well.
    auto episodic = engine.episodic.lock();
    std::erase_if(episodic_jobs, [&](const PersistJob& job) {
      const size_t payload = tier_content(engine.config, ContentTier::kEpisodic, job.personal, job.content).size();
      return !episodic_takes(*episodic, job.embedding.size(), payload);
    });
  }
  const std::vector<PersistJob> semantic_jobs = copy_jobs_from_maps(engine, semantic_missing);
  out.episodic_written = episodic_jobs.size() - write_episodic_copies(engine, episodic_jobs).ids.size();
  out.semantic_written = semantic_jobs.size() - write_semantic_copies(engine, semantic_jobs).ids.size();
  const size_t episodic_failed = episodic_jobs.size() - out.episodic_written;
  const size_t semantic_failed = semantic_jobs.size() - out.semantic_written;
  if (out.episodic_dropped + out.episodic_written + out.semantic_dropped + out.semantic_written + episodic_failed +
          semantic_failed !=
      0) {
    module_logger("brain_core::mas")
        ->info("MAS start-up: tiers aligned with the maps: episodic {} entries without a record dropped, {} missing "
               "written ({} failed); semantic {} dropped, {} written ({} failed)",
               out.episodic_dropped, out.episodic_written, episodic_failed, out.semantic_dropped,
               out.semantic_written, semantic_failed);
  }
  return out;
}

StartVectorsShared mas_share_start_vectors(MasEngine& engine, const std::function<bool()>& stop) {
  // About 3 MB of floats compared a run at 768 floats: about a millisecond
  // that a search, a store or a forget may wait.
  constexpr size_t kRun = 1024;
  std::optional<HeldEmbeddings> held;
  {
    std::lock_guard<std::mutex> hold(engine.start_vectors_mutex);
    held.swap(engine.start_vectors);
  }
  StartVectorsShared out;
  if (!held) return out;
  auto lookup = [&](const MemoryId& id) -> const SharedEmbedding* {
    auto it = held->find(id);
    return it == held->end() ? nullptr : &it->second;
  };
  for (size_t from = 0;;) {
    if (stop && stop()) return out;
    EpisodicVectorIndex::SharedRun run;
    {
      auto episodic = engine.episodic.lock();
      run = episodic_share_vectors_from(*episodic, from, kRun, lookup);
    }
    out.elements += run.next - std::min(from, run.next);
    out.shared += run.shared;
    from = run.next;
    if (run.done) {
      out.done = true;
      return out;
    }
    // Locked again at once, the store would mostly come back here first.
    engine.episodic.let_waiters_in();
  }
}

size_t mas_put_back_episodic_vectors(MasEngine& engine, const HeldEmbeddings& held) {
  const uint64_t dim = engine.config.embedding_dim;
  // An entry of the episodic tail's memories that lacks its vector (its list
  // saved past the vector file) is to be written again by the tail's writer:
  // put back meanwhile, it is no damage to tell.
  const boost::unordered_flat_set<MemoryId, MemoryIdHash> of_tail = episodic_tail_ids(engine.episodic_tail);
  std::atomic<size_t> lacking_of_tail{0};
  auto episodic = engine.episodic.lock();
  auto put_back = episodic_put_back_vectors(*episodic, [&](const MemoryId& id) -> SharedEmbedding {
    if (of_tail.contains(id)) lacking_of_tail.fetch_add(1, std::memory_order_relaxed);
    auto it = held.find(id);
    if (it == held.end()) return {};
    return it->second.size() == dim ? it->second : SharedEmbedding(resize_embedding(it->second.span(), dim));
  });
  auto log = module_logger("brain_core::mas");
  if (!put_back) {
    log->warn("MAS start-up: the episodic vector index lacks vectors of its entry list, and they were not put back: {}",
              put_back.error());
    return 0;
  }
  if (put_back->lacking == lacking_of_tail.load()) return put_back->put_back;
  log->warn("MAS start-up: the episodic vector index lacks {} of the {} memories its entry list names; {} put back "
            "from the embeddings the maps hold ({} without one)",
            put_back->lacking, episodic->entry_count(), put_back->put_back, put_back->lacking - put_back->put_back);
  return put_back->put_back;
}

}  // namespace brain_core
