// Durable writes after a store. The stores' jobs wait in the engine's backlog
// (mas/state/write_queue.hpp); the engine's writer thread takes whatever is queued
// and writes it as a batch in the engine's own oneTBB arena (a batch taken
// from a long backlog in a wider arena, on more threads). The store has
// already answered, so no write's failure reaches it: the vector tiers note
// theirs, and the next checkpoint writes those copies again from the maps
// before it copies the tier, or is refused (mas/write/tier_copies.hpp); the state
// database's rows, the graph's links and the archive's copies drop theirs.
// The writer lowers pending_writes as each batch ends; the engine's
// destructor ends it, so it may refer to the engine by plain pointer.
#include <algorithm>
#include <exception>
#include <functional>
#include <future>
#include <span>
#include <utility>
#include <vector>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>
#include <spdlog/spdlog.h>

#include "core/log.hpp"

#include "database/memory_index.hpp"
#include "mas/engine.hpp"
#include "mas/write/tier_copies.hpp"
#include "mas/write/tier_purge.hpp"

namespace brain_core {
namespace {

constexpr EdgeType kRecentEdge = 0;
constexpr float kRecentStrength = 0.5f;
constexpr size_t kRecentLinks = 3;
// Hot-buffer entries examined at most for a memory's links, newest first,
// whichever user they belong to.
constexpr size_t kRecentLinkBudget = 256;

}  // namespace

void mas_write_idempotency_rows(MasEngine& engine) {
  idempotency_write_unwritten(engine.idempotency,
                              [&engine](const MemoryId& holder, const std::optional<std::string>& user) {
                                auto records = engine.records.lock();
                                auto it = records->find(holder);
                                return it != records->end() && it->second.user_id != user;
                              });
}

namespace {

template <class Each>
void in_chunks(std::vector<PersistJob>& jobs, Each each) {
  for (size_t from = 0; from < jobs.size(); from += kPersistTierChunk) {
    each(std::span<PersistJob>(jobs).subspan(from, std::min(kPersistTierChunk, jobs.size() - from)));
  }
}

// The hot-buffer links of a chunk's jobs, found before the graph is locked
// (a hold of the hot buffer and the records per job, each short): for each job,
// the newest entries of the same user (for a memory without a user, of
// memories without one), since a link reaches recall's scores and the
// context window's kinds, so it never joins two users' memories. The walk
// examines at most kRecentLinkBudget entries, each user's alike, and links at
// most kRecentLinks: a store's work stays bounded however many of the
// newest entries belong to others (a walk that passed over other users'
// entries read up to the whole buffer's records for every store of a user
// whose own entries lay further back). An entry whose record is missing (its
// store not finished) has no known user and is passed over; a forgotten one
// gets no edge (it would bring its graph node back).
template <class InGraph>
std::vector<std::vector<MemoryId>> recent_links_of(MasEngine& engine, std::span<const PersistJob> chunk,
                                                   InGraph in_graph) {
  std::vector<std::vector<MemoryId>> links(chunk.size());
  for (size_t i = 0; i < chunk.size(); ++i) {
    const PersistJob& job = chunk[i];
    if (!in_graph(job) || !job.link_recent) continue;
    auto hot = engine.hot_buffer.lock();
    auto records = engine.records.lock();
    const std::vector<HotEntry>& slots = hot->slots();
    size_t examined = 0;
    for (size_t slot = hot->newest_slot(); slot != HotBuffer::kNoSlot && examined < kRecentLinkBudget &&
                                           links[i].size() < kRecentLinks;
         slot = hot->older_slot(slot)) {
      const MemoryId& other = slots[slot].header.memory_id;
      ++examined;
      auto r = records->find(other);
      if (r == records->end() || r->second.user_id != job.user_id) continue;
      if (other != job.id && !is_tombstone(r->second)) links[i].push_back(other);
    }
  }
  return links;
}

// The graph writes of one job: its node, the link to its related memory both
// ways, and its hot-buffer links. The caller holds the graph; personal data
// never reaches it.
void link_in_graph(GraphStore& graph, const PersistJob& job, const std::vector<MemoryId>& recent) {
  graph.ensure_node(job.id);
  if (job.related && *job.related != job.id) {
    (void)graph.add_edge(job.id, *job.related, kRelatedMemoryEdge, kRelatedMemoryStrength);
    (void)graph.add_edge(*job.related, job.id, kRelatedMemoryEdge, kRelatedMemoryStrength);
  }
  for (const MemoryId& other : recent) (void)graph.add_edge(job.id, other, kRecentEdge, kRecentStrength);
}

ArchivedMemory archived_memory_of(const PersistJob& job) {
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
  return memory;
}

}  // namespace

size_t persist_job_bytes(const PersistJob& job) {
  size_t bytes = sizeof(PersistJob) + job.content.size() + job.embedding.size() * sizeof(float);
  for (const std::string& tag : job.tags) bytes += tag.size();
  return bytes;
}

void persist_memories(MasEngine& engine, std::vector<PersistJob>& jobs, bool behind) {
  if (jobs.empty()) return;
  // The tiers are written side by side: each task takes its own tier's lock
  // and none waits for another (the graph's links are found in the hot
  // buffer and the records before the graph is locked). Isolated, so a thread waiting for
  // its siblings takes no unrelated job of the arena while it holds a lock.
  auto state_rows = [&] {
    // The state database's index rows (ids and scope only, never the
    // content), one transaction for the batch; then the keys' rows.
    std::vector<MemoryIndexRow> rows;
    rows.reserve(jobs.size());
    for (const PersistJob& job : jobs) rows.push_back(MemoryIndexRow{job.id, job.user_id, job.category, job.session_id});
    (void)index_memory_rows(brain_state_db(), rows);
    if (std::any_of(jobs.begin(), jobs.end(), [](const PersistJob& j) { return j.write_keys; })) {
      mas_write_idempotency_rows(engine);
    }
  };
  auto episodic = [&] {
    // One flush of the mapping for the batch, after its last insert.
    episodic_begin_batch(*engine.episodic.lock());
    (void)write_episodic_copies(engine, jobs);
    (void)episodic_end_batch(*engine.episodic.lock());
  };
  // A store's id is new, so its upsert is an insert.
  auto semantic = [&] { (void)write_semantic_copies(engine, jobs); };
  // Personal data never reaches the graph.
  auto in_graph = [](const PersistJob& j) { return !j.personal && (j.link_recent || j.related); };
  const size_t graphed = static_cast<size_t>(std::count_if(jobs.begin(), jobs.end(), in_graph));
  auto graph = [&] {
    if (graphed == 0) return;
    in_chunks(jobs, [&](std::span<PersistJob> chunk) {
      const std::vector<std::vector<MemoryId>> recent = recent_links_of(engine, chunk, in_graph);
      auto tier = engine.graph.lock();
      for (size_t i = 0; i < chunk.size(); ++i) {
        if (in_graph(chunk[i])) link_in_graph(**tier, chunk[i], recent[i]);
      }
    });
  };
  auto archive = [&] {
    // The whole batch at once: each tag's id list is rewritten once for it.
    std::vector<ArchivedMemory> memories;
    memories.reserve(jobs.size());
    for (const PersistJob& job : jobs) memories.push_back(archived_memory_of(job));
    (void)(*engine.archive.lock())->archive_store_many(std::move(memories));
  };
  if (behind && jobs.size() > kPersistTierChunk) {
    // The state database's rows and the archive's copies are each one
    // thread's work: for a batch of several chunks written behind they are
    // written on a thread beside the wide arena, so every thread of the arena
    // goes to the vectors' inserts and encodings. (A batch from a short
    // backlog leaves that core to the stores and recalls.) The future waits
    // for that thread on every path, a throw from the arena's side included.
    auto beside = std::async(std::launch::async, [&] {
      state_rows();
      archive();
    });
    tbb::this_task_arena::isolate([&] { tbb::parallel_invoke(episodic, semantic, graph); });
    beside.get();
  } else {
    tbb::this_task_arena::isolate([&] { tbb::parallel_invoke(state_rows, episodic, semantic, graph, archive); });
  }
  auto metrics = engine.metrics.lock();
  metrics->layer_access_counts[kTierEpisodic] += jobs.size();
  metrics->layer_access_counts[kTierSemantic] += jobs.size();
  metrics->layer_access_counts[kTierGraph] += graphed;
  metrics->layer_access_counts[kTierArchive] += jobs.size();
}

void queue_background_write(MasEngine& engine, std::function<void()> job) {
  engine.pending_writes.fetch_add(1);
  MasEngine* target = &engine;
  // Enqueued, not spawned: a task spawned by a thread that then leaves the
  // arena may be left behind by the workers (and with one core there is no
  // worker at all), so the write would never run and every waiter would wait
  // for ever. An enqueued task is always run, on one core too.
  engine.write_arena.enqueue(target->write_group.defer([target, job = std::move(job)] {
    // Lowered on every path: a count left raised would keep every waiter
    // (and the engine's destructor) waiting for ever, and an exception
    // escaping a job would end the process in the destructor's wait. The
    // metrics are told as the writer's batches tell them: a batch that ended
    // while this job ran counted it as pending.
    struct LowerOnExit {
      MasEngine* engine;
      ~LowerOnExit() {
        {
          auto metrics = engine->metrics.lock();
          const uint64_t left = engine->pending_writes.fetch_sub(1) - 1;
          metrics->record_backlog(left, engine->pending_writes.load());
        }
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
  }));
}

// The writer: waits for queued jobs, takes up to a batch of them, writes it,
// lowers the counts and wakes the stores waiting for room. One thread, so
// batches are written in the order their stores were acknowledged.
//
// A thread of its own rather than a task enqueued in the write arena: a
// oneTBB worker that runs such a task keeps a place in that arena, and the
// arenas then get one worker fewer than they are built for (a wide batch ran
// on 6 threads where 7 were meant, a short one on 3 of 4). The writer enters
// each arena as its calling thread, and the arena's workers fill the rest.
void run_persist_writer(MasEngine& engine) {
  PersistBacklog& backlog = engine.persist_backlog;
  // While the writes run behind on the wide arena, the semantic index's
  // training waits: it would take their cores.
  bool trainer_held = false;
  // Behind from half the job bound until no more than one short batch is
  // left: a backlog that dips under half for a moment (its stores slowed
  // beside a long batch) keeps the wide arena and the training's hold, rather
  // than writing one batch on half the threads and letting a training start.
  bool behind = false;
  auto runs_behind = [&](size_t pending) {
    return pending >= backlog.max_jobs / 2 || (behind && pending > kPersistBatchJobs);
  };
  for (;;) {
    std::vector<PersistJob> batch;
    try {
      std::unique_lock<std::mutex> hold(backlog.mutex);
      backlog.work.wait(hold, [&] { return !backlog.queued.empty() || backlog.closing; });
      if (backlog.queued.empty()) return;  // closing, and everything written
      behind = runs_behind(backlog.pending_jobs);
      const size_t n =
          std::min(backlog.queued.size(), behind ? persist_wide_batch_jobs(backlog.max_jobs) : kPersistBatchJobs);
      batch.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(backlog.queued.front()));
        backlog.queued.pop_front();
      }
    } catch (const std::exception& e) {
      // Only an allocation failure gets here, before any job was taken.
      module_logger("brain_core::mas")->error("background write failed: {}", e.what());
      continue;
    }
    if (behind && !trainer_held) engine.semantic_trainer.set_held(trainer_held = true);
    uint64_t bytes = 0;
    std::vector<MemoryId> ids;
    ids.reserve(batch.size());
    for (const PersistJob& job : batch) {
      bytes += persist_job_bytes(job);
      ids.push_back(job.id);
    }
    try {
      // Each store registered its write before its memory became visible.
      const TierWritesInFlight in_flight = TierWritesInFlight::adopt(engine, ids);
      for (const MemoryId& id : ids) mas_test_point(engine, MasTestPoint::kPersistJob, id);
      tbb::task_arena& arena = behind                              ? engine.write_arena_wide
                               : batch.size() <= kPersistAloneJobs ? engine.write_arena_alone
                                                                   : engine.write_arena;
      arena.execute([&] { persist_memories(engine, batch, behind); });
    } catch (const std::exception& e) {
      module_logger("brain_core::mas")->error("background write failed: {}", e.what());
    } catch (...) {
      module_logger("brain_core::mas")->error("background write failed");
    }
    bool idle = false, still_behind = false;
    {
      std::lock_guard<std::mutex> hold(backlog.mutex);
      idle = backlog.queued.empty();
      still_behind = runs_behind(backlog.pending_jobs - batch.size());
    }
    // Let go before the counts drop, so a caller that waited for the writes
    // and then for the trainer finds the held training started.
    if (trainer_held && (idle || !still_behind)) engine.semantic_trainer.set_held(trainer_held = false);
    // Out of work: the audit chain's head is saved now rather than at the
    // next interval, so an idle engine's audit.chain is current.
    if (idle) (*engine.archive.lock())->audit_chain_flush();
    {
      std::lock_guard<std::mutex> hold(backlog.mutex);
      backlog.pending_jobs -= batch.size();
      backlog.pending_bytes -= bytes;
    }
    backlog.room.notify_all();
    {
      // Lowered under the metrics lock, so a reader that saw the count drop
      // finds the metrics already saying so.
      auto metrics = engine.metrics.lock();
      const uint64_t left = engine.pending_writes.fetch_sub(batch.size()) - batch.size();
      metrics->record_backlog(left, engine.pending_writes.load());
    }
    engine.pending_writes.notify_all();
  }
}

uint64_t queue_persist_memory(MasEngine& engine, PersistJob job) {
  std::vector<PersistJob> one;
  one.push_back(std::move(job));
  return queue_persist_memories(engine, one);
}

uint64_t queue_persist_memories(MasEngine& engine, std::vector<PersistJob>& jobs) {
  PersistBacklog& backlog = engine.persist_backlog;
  if (jobs.empty()) return engine.pending_writes.load();
  uint64_t bytes = 0;
  for (const PersistJob& job : jobs) bytes += persist_job_bytes(job);
  // Raised before the jobs can be written and the count lowered.
  const uint64_t pending = engine.pending_writes.fetch_add(jobs.size()) + jobs.size();
  {
    std::lock_guard<std::mutex> hold(backlog.mutex);
    for (PersistJob& job : jobs) backlog.queued.push_back(std::move(job));
    backlog.pending_jobs += jobs.size();
    backlog.pending_bytes += bytes;
    backlog.peak_jobs = std::max(backlog.peak_jobs, backlog.pending_jobs);
  }
  jobs.clear();
  backlog.work.notify_one();
  return pending;
}

void persist_wait_for_room(MasEngine& engine) {
  PersistBacklog& backlog = engine.persist_backlog;
  std::unique_lock<std::mutex> hold(backlog.mutex);
  // A lone job larger than the byte budget still gets in once the backlog is empty.
  auto has_room = [&] {
    return backlog.pending_jobs == 0 ||
           (backlog.pending_jobs < backlog.max_jobs && backlog.pending_bytes < backlog.max_bytes);
  };
  if (has_room()) return;
  const int64_t started = engine.clock->monotonic_nanos();
  ++backlog.waiting;
  backlog.room.wait(hold, has_room);
  --backlog.waiting;
  hold.unlock();
  engine.metrics.lock()->record_backlog_wait(elapsed_ms(started, engine.clock->monotonic_nanos()));
}

void mas_wait_pending_writes(MasEngine& engine) {
  for (uint64_t v = engine.pending_writes.load(); v != 0; v = engine.pending_writes.load()) {
    engine.pending_writes.wait(v);
  }
}

}  // namespace brain_core
