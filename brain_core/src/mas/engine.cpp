/*
 * Assembles the engine from opened tiers and starts its durable-write thread last; destruction
 * ends that thread, then waits for remaining write tasks before any member is destroyed.
 */
#include "mas/engine.hpp"

#include "mas/snapshot/maps_snapshot_index.hpp"

namespace brain_core {

MasEngine::MasEngine(BrainConfig cfg, std::shared_ptr<Clock> clk, std::unique_ptr<WriteAheadLog> log, HotBuffer hot,
                     MasTiers tiers, EmotionEngine emotion)
    : config(std::move(cfg)),
      clock(clk),
      wal_groups(log ? log->sealing_key() : std::nullopt),
      wal(std::move(log)),
      hot_buffer(std::move(hot)),
      episodic(std::move(tiers.episodic)),
      semantic(std::move(tiers.semantic)),
      semantic_trainer(
          [this](const std::function<void(SemanticStore&)>& body) {
            // With no semantic store the body is skipped; otherwise the exclusive lock is held
            // until it returns.
            if (auto store = semantic.lock(); *store) body(**store);
          },
          [this](const std::function<void(const SemanticStore&)>& body) {
            if (auto store = semantic.lock_shared(); *store) body(**store);
          }),
      graph(std::move(tiers.graph)),
      archive(std::move(tiers.archive)),
      self_model(self_model_new(std::nullopt, *clk)),
      co_activation(std::in_place, clk),
      idempotency(IdempotencyOptions{config.idempotency_db_path, config.idempotency_bloom_path, 5000, clk}),
      emotion_engine(std::move(emotion)) {
  persist_writer = std::thread([this] { run_persist_writer(*this); });
}

MasEngine::~MasEngine() {
  {
    std::lock_guard<std::mutex> hold(persist_backlog.mutex);
    // Set under the mutex, so the writer cannot test it, miss the change and sleep through the
    // notify.
    persist_backlog.closing = true;
  }
  persist_backlog.work.notify_all();
  persist_writer.join();
  // Waiting inside the arena lets this thread help run its tasks.
  write_arena.execute([this] { write_group.wait(); });
}

}  // namespace brain_core
