// The maintenance workers: their ticks and their loops (see workers.hpp).
#include "mas/workers/workers.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <vector>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/read_only_mapping.hpp"
#include "core/sqlite.hpp"
#include "mas/change/forget.hpp"
#include "mas/checkpoint/checkpoint.hpp"
#include "mas/consolidation/pass.hpp"
#include "mas/engine.hpp"
#include "mas/snapshot/graph_snapshot.hpp"
#include "mas/write/episodic_tail_writer.hpp"
#include "mas/write/tier_copies.hpp"

namespace brain_core {
namespace {

constexpr EdgeType kPruneEdgeType = 5;
constexpr float kReviewBoost = 0.1f;
// The nice value of the thread that moves a start's mapped vectors into the
// process's own memory.
constexpr int kReleaseNice = 10;

spdlog::logger& workers_log() {
  static const std::shared_ptr<spdlog::logger> log = module_logger("brain_core::mas::workers");
  return *log;
}

}  // namespace

std::vector<MemoryId> select_expired_memories(const RecordMap& records, int64_t now) {
  std::vector<MemoryId> ids;
  for (const auto& [id, record] : records) {
    // A tombstone (a replayed expiry among them) is forgotten already:
    // forgetting it again would log one more record at every restart.
    if (is_expired(record, now) && !is_tombstone(record)) ids.push_back(id);
  }
  return ids;
}

std::vector<MemoryId> select_review_due(const RecordMap& records, int64_t now) {
  std::vector<MemoryId> ids;
  for (const auto& [id, record] : records) {
    if (record.next_review_at <= now && record.importance < 1.0f) ids.push_back(id);
  }
  return ids;
}

float prune_score(const MemoryRecord& record, uint64_t type5_edges, int64_t now) {
  const int64_t age = std::max<int64_t>(sat_sub(now, record.created_at), 0);
  const float age_days = static_cast<float>(age) / 1'000'000.0f / 86'400.0f;
  float s = static_cast<float>(type5_edges) * 0.15f + age_days * 0.01f;
  if (record.access_count == 0) s += 0.1f;
  const bool marked = std::any_of(record.tags.begin(), record.tags.end(),
                                  [](const std::string& t) { return t == "inferred" || t == "synthetic"; });
  if (marked) s += 0.2f;
  return std::min(1.0f, std::max(0.0f, s));
}

void update_prune_scores(RecordsPart& records, GraphPart& graph, int64_t now) {
  std::vector<MemoryId> ids;
  {
    auto held = records.lock();
    ids.reserve(held->size());
    for (const auto& [id, record] : *held) ids.push_back(id);
  }
  auto g = graph.lock();
  auto held = records.lock();
  for (const MemoryId& id : ids) {
    const size_t edges = (*g)->count_edges_of_type(id, kPruneEdgeType);
    auto it = held->find(id);
    if (it == held->end()) continue;
    const float s = prune_score(it->second, edges, now);
    it->second.prune_score = s;
    it->second.retention = std::min(1.0f, std::max(0.0f, 1.0f - s));
  }
}

void l1_flush_tick(MasEngine& engine) {
  Status saved = mas_save_episodic_files(engine);
  if (saved) saved = mas_checkpoint_if_logged(engine);
  if (!saved) workers_log().warn("L1 flush worker failed: {}", saved.error());
}

size_t ttl_expiry_tick(MasEngine& engine) {
  const int64_t now = engine.clock->now_micros();
  const std::vector<MemoryId> expired = select_expired_memories(*engine.records.lock(), now);
  if (expired.empty()) return 0;
  // Each through the engine's forget: its log record first (a restart keeps
  // it gone), the wait for its tier writes in flight, the purges (one
  // semantic index rebuild for the batch) and the state-database row. A
  // memory whose record could not be logged stays for the next tick.
  (void)mas_forget_many(engine, expired, kTtlExpiredReason);
  std::vector<MemoryId> removed;
  for (const MemoryId& id : expired) {
    // A tier write that began before the tombstone settles (and purges what
    // it wrote) before the record goes; one that begins later finds the
    // tombstone, or no record, and writes nothing.
    engine.in_flight.wait_idle(id);
    auto records = engine.records.lock();
    auto it = records->find(id);
    if (it == records->end() || !is_tombstone(it->second)) continue;
    records->erase(it);
    removed.push_back(id);
  }
  return removed.size();
}

void idempotency_purge_tick(const std::filesystem::path& db_path, int64_t now_secs) {
  auto db = SqliteDb::open(db_path, 5000);
  if (!db) return;
  auto statement = SqliteStatement::prepare(*db, "DELETE FROM idempotency WHERE expires_at <= ?1");
  if (!statement) return;  // no table yet: nothing to purge
  statement->bind_int(1, now_secs);
  (void)statement->run();
}

void compaction_tick(MasEngine& engine) {
  if (Status s = (*engine.semantic.lock())->semantic_compact(); !s) {
    workers_log().warn("semantic compaction failed: {}", s.error());
  }
  if (Status s = graph_compact_unmarked(**engine.graph.lock()); !s) {
    workers_log().warn("graph compaction failed: {}", s.error());
  }
}

ConsolidationReport consolidation_tick(MasEngine& engine) {
  ConsolidationReport report = consolidation_run(engine);
  // The pass changes memories only through logged operations (a generalised
  // fact is a store, a merge a forget): those reach the disk through the
  // checkpoint, never through a whole save of the semantic state beside it.
  // What else it changes is no reason to write: a promoted copy of a memory
  // a tier lacked is written again at the next start (the tiers are aligned
  // with the maps), and pruned entries come back at a start anyway. A
  // checkpoint that saves a pruned state writes the maps snapshot after it,
  // which then copies the pruned vectors instead of naming them there.
  // Without the log's replay a start reads the semantic state as saved and
  // aligns nothing: a pass that promoted into or pruned that tier is then
  // checkpointed even when nothing was logged.
  const bool semantic_changed = report.semantic_inserts > 0 || report.pruned > 0;
  Status saved = !engine.config.recover_from_wal && semantic_changed ? mas_checkpoint(engine)
                                                                      : mas_checkpoint_if_logged(engine);
  if (!saved) workers_log().warn("semantic consolidation save failed: {}", saved.error());
  if (Status s = (*engine.graph.lock())->graph_flush(); !s) {
    workers_log().warn("graph consolidation save failed: {}", s.error());
  }
  return report;
}

size_t review_boost_tick(MasEngine& engine) {
  const int64_t now = engine.clock->now_micros();
  const std::vector<MemoryId> due = select_review_due(*engine.records.lock(), now);
  if (due.empty()) return 0;
  {
    auto records = engine.records.lock();
    for (const MemoryId& id : due) {
      if (auto it = records->find(id); it != records->end()) {
        it->second.importance = std::min(it->second.importance + kReviewBoost, 1.0f);
      }
    }
  }
  auto semantic = engine.semantic.lock();
  for (const MemoryId& id : due) (void)(*semantic)->semantic_adjust_salience(id, kReviewBoost);
  return due.size();
}

void prune_score_tick(MasEngine& engine) {
  update_prune_scores(engine.records, engine.graph, engine.clock->now_micros());
}

// ---- Loops ----

namespace {

using SteadyClock = std::chrono::steady_clock;

// Runs a tick; an exception (an allocation failure) is a failed tick, not
// the end of the worker.
template <class Tick>
void run_tick(const char* name, Tick&& tick) {
  try {
    tick();
  } catch (const std::exception& e) {
    workers_log().warn("{} tick failed: {}", name, e.what());
  }
}

template <class Tick>
WorkerHandle spawn_periodic(const char* name, std::shared_ptr<MasEngine> engine, std::stop_token token,
                            WorkerPeriod period, Tick tick) {
  return WorkerHandle(std::thread([name, engine = std::move(engine), token = std::move(token), period,
                                   tick = std::move(tick)]() mutable {
    while (!wait_cancelled_until(token, SteadyClock::now() + period)) run_tick(name, [&] { tick(*engine); });
  }));
}

}  // namespace

WorkerHandle spawn_idle_tick_worker(std::shared_ptr<MasEngine> engine, std::stop_token token) {
  return WorkerHandle(std::thread([engine = std::move(engine), token = std::move(token)] {
    // Hour by hour: a far deadline such as time_point::max() may overflow in
    // the wait's clock conversion and end it at once.
    while (!wait_cancelled_until(token, SteadyClock::now() + std::chrono::hours(1))) {
    }
  }));
}

WorkerHandle spawn_l1_flush_worker(std::shared_ptr<MasEngine> engine, std::stop_token token, WorkerPeriod period) {
  return spawn_periodic("L1 flush", std::move(engine), std::move(token), period, l1_flush_tick);
}

WorkerHandle spawn_ttl_expiry_worker(std::shared_ptr<MasEngine> engine, std::stop_token token, WorkerPeriod period) {
  return spawn_periodic("TTL expiry", std::move(engine), std::move(token), period,
                        [](MasEngine& e) { (void)ttl_expiry_tick(e); });
}

WorkerHandle spawn_idempotency_purge_worker(std::shared_ptr<MasEngine> engine, std::stop_token token,
                                            WorkerPeriod period) {
  const std::filesystem::path db_path = engine->idempotency.options().db_path;
  return spawn_periodic("idempotency purge", std::move(engine), std::move(token), period,
                        [db_path](MasEngine& e) { idempotency_purge_tick(db_path, e.clock->now_secs()); });
}

WorkerHandle spawn_compaction_worker(std::shared_ptr<MasEngine> engine, std::stop_token token, WorkerPeriod period) {
  return spawn_periodic("compaction", std::move(engine), std::move(token), period, compaction_tick);
}

WorkerHandle spawn_consolidation_worker(std::shared_ptr<MasEngine> engine, WorkerPeriod period, std::stop_token token,
                                        WorkerPeriod triggered_wait) {
  return WorkerHandle(std::thread([engine = std::move(engine), token = std::move(token), period, triggered_wait] {
    WorkerPeriod wait = period;
    for (;;) {
      switch (engine->consolidation_trigger.wait_until(token, SteadyClock::now() + wait)) {
        case ConsolidationTrigger::Wake::kCancelled:
          return;
        case ConsolidationTrigger::Wake::kNotified:
          wait = triggered_wait;
          break;
        case ConsolidationTrigger::Wake::kTimeout:
          run_tick("consolidation", [&] { (void)consolidation_tick(*engine); });
          wait = period;
          break;
      }
    }
  }));
}

WorkerHandle spawn_review_boost_worker(std::shared_ptr<MasEngine> engine, std::stop_token token, WorkerPeriod period) {
  return spawn_periodic("review boost", std::move(engine), std::move(token), period,
                        [](MasEngine& e) { (void)review_boost_tick(e); });
}

WorkerHandle spawn_prune_score_worker(std::shared_ptr<MasEngine> engine, std::stop_token token, WorkerPeriod period) {
  return spawn_periodic("prune score", std::move(engine), std::move(token), period, prune_score_tick);
}

// Checkpoints as soon as the stores since the last one reach
// kCheckpointEveryStores (the store wakes it), when the log has grown by
// kCheckpointEveryLogBytes since (looked at every kCheckpointLogLook), and
// every period while anything was logged.
WorkerHandle spawn_checkpoint_worker(std::shared_ptr<MasEngine> engine, std::stop_token token, WorkerPeriod period) {
  return WorkerHandle(std::thread([engine = std::move(engine), token = std::move(token), period] {
    auto next = SteadyClock::now() + period;
    for (;;) {
      const auto look = SteadyClock::now() + kCheckpointLogLook;
      const auto wake = engine->checkpoint_trigger.wait_until(token, std::min(next, look));
      if (wake == ConsolidationTrigger::Wake::kCancelled) return;
      const bool due = wake == ConsolidationTrigger::Wake::kNotified || SteadyClock::now() >= next ||
                       mas_log_growth_since_checkpoint(*engine) >= kCheckpointEveryLogBytes;
      if (!due) continue;
      run_tick("checkpoint", [&] {
        if (auto s = mas_checkpoint_if_logged(*engine); !s) workers_log().warn("checkpoint tick failed: {}", s.error());
      });
      next = SteadyClock::now() + period;
    }
  }));
}

WorkerHandle spawn_episodic_tail_writer(std::shared_ptr<MasEngine> engine, std::stop_token token) {
  return WorkerHandle(std::thread([engine = std::move(engine), token = std::move(token)] {
    run_tick("episodic tail", [&] {
      const auto t0 = SteadyClock::now();
      const size_t written = mas_write_episodic_tail(*engine, [&] { return token.stop_requested(); });
      if (written == 0) return;
      workers_log().info("MAS episodic tail: {} memories of the log's tail written into the episodic store in {:.0f} ms",
                         written, std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    });
  }));
}

WorkerHandle spawn_start_file_release(std::shared_ptr<MasEngine> engine, std::stop_token token) {
  return WorkerHandle(std::thread([engine = std::move(engine), token = std::move(token)] {
    run_tick("start files", [&] {
      // The episodic index's runs hold its store, which searches, stores and
      // forgets wait for: they keep the priority of those threads.
      const auto t_share = SteadyClock::now();
      const StartVectorsShared shared = mas_share_start_vectors(*engine, [&] { return token.stop_requested(); });
      if (shared.done && shared.elements > 0) {
        workers_log().info("episodic index: {} of its {} vectors now the maps' buffers, the rest copied out of the "
                           "files the start read them from, in {:.0f} ms",
                           shared.shared, shared.elements,
                           std::chrono::duration<double, std::milli>(SteadyClock::now() - t_share).count());
      }
      // A bulk copy under no hold that anyone waits for: it gives way to the
      // threads that answer requests.
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kReleaseNice);
      std::vector<std::shared_ptr<ReadOnlyMapping>> files;
      {
        auto semantic = engine->semantic.lock();
        if (*semantic) files = (*semantic)->semantic_take_mapped_files();
      }
      if (files.empty()) return;
      const auto t0 = SteadyClock::now();
      size_t bytes = 0;
      for (const std::shared_ptr<ReadOnlyMapping>& file : files) {
        if (token.stop_requested()) return;
        if (auto s = file->let_go_of_file(); !s) {
          workers_log().warn("semantic state: a file its vectors were read from stays mapped: {}", s.error());
          continue;
        }
        bytes += file->bytes().size();
      }
      workers_log().info("semantic state: the vectors read in place moved into memory of the process's own in "
                         "{:.0f} ms ({} bytes of {} files); the files are no longer mapped",
                         std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count(), bytes,
                         files.size());
    });
  }));
}

void mas_start_workers(const std::shared_ptr<MasEngine>& engine, const WorkerPeriods& periods) {
  std::vector<WorkerToken> tokens(11);
  std::vector<WorkerHandle> handles;
  handles.reserve(tokens.size());
  handles.push_back(spawn_idle_tick_worker(engine, tokens[0].get_token()));
  handles.push_back(spawn_l1_flush_worker(engine, tokens[1].get_token(), periods.l1_flush));
  handles.push_back(spawn_ttl_expiry_worker(engine, tokens[2].get_token(), periods.ttl_expiry));
  handles.push_back(spawn_idempotency_purge_worker(engine, tokens[3].get_token(), periods.idempotency_purge));
  handles.push_back(spawn_compaction_worker(engine, tokens[4].get_token(), periods.compaction));
  handles.push_back(spawn_consolidation_worker(engine, periods.consolidation, tokens[5].get_token(),
                                               periods.consolidation_triggered));
  handles.push_back(spawn_review_boost_worker(engine, tokens[6].get_token(), periods.review_boost));
  handles.push_back(spawn_prune_score_worker(engine, tokens[7].get_token(), periods.prune_score));
  handles.push_back(spawn_checkpoint_worker(engine, tokens[8].get_token(), periods.checkpoint));
  handles.push_back(spawn_episodic_tail_writer(engine, tokens[9].get_token()));
  handles.push_back(spawn_start_file_release(engine, tokens[10].get_token()));
  {
    std::lock_guard<std::mutex> hold(engine->worker_tokens.mutex);
    engine->worker_tokens.list = std::move(tokens);
  }
  std::vector<WorkerHandle> previous;
  {
    std::lock_guard<std::mutex> hold(engine->worker_handles.mutex);
    previous = std::exchange(engine->worker_handles.list, std::move(handles));
  }
  for (WorkerHandle& h : previous) h.detach();
}

void mas_stop_workers(MasEngine& engine) {
  std::vector<WorkerToken> tokens;
  {
    std::lock_guard<std::mutex> hold(engine.worker_tokens.mutex);
    tokens = std::move(engine.worker_tokens.list);
    engine.worker_tokens.list.clear();
  }
  for (WorkerToken& t : tokens) t.request_stop();
  std::vector<WorkerHandle> handles;
  {
    std::lock_guard<std::mutex> hold(engine.worker_handles.mutex);
    handles = std::move(engine.worker_handles.list);
    engine.worker_handles.list.clear();
  }
  // Joined without holding the list's lock: a worker never takes it.
  for (WorkerHandle& h : handles) h.join();
}

}  // namespace brain_core
