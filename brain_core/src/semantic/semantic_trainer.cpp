#include "semantic/semantic_trainer.hpp"

#include <oneapi/tbb/info.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "core/log.hpp"
#include "semantic/semantic_store.hpp"

namespace brain_core {

// The state the thread and the store's hook share; the hook holds it too, so
// a hook called after the trainer is gone finds it still alive.
struct SemanticTrainer::Shared {
  RankedMutex<LockRank::kServiceLeaf> mu;
  std::condition_variable_any changed;
  bool woken = false;
  bool busy = false;
  bool stopping = false;
  bool held = false;
  // A training fell due while held; it starts when the hold ends.
  bool deferred = false;
  uint64_t trainings = 0;
  std::function<void()> before_swap;
};

namespace {

// A catch-up that found fewer entries than this leaves the rest to the swap;
// one that found more is followed by another, up to kCatchUpPasses in all.
constexpr size_t kCatchUpEnough = 256;
constexpr int kCatchUpPasses = 3;

}  // namespace

bool semantic_train_unlocked(const WithSemanticStore& with_store, bool forced, const std::function<void()>& between,
                             const std::function<bool()>& may_begin, const WithSemanticStoreShared& with_shared) {
  std::optional<SemanticTrainingJob> job;
  with_store([&](SemanticStore& store) {
    if (!may_begin || may_begin()) job = store.semantic_begin_training(forced);
  });
  if (!job) return false;
  try {
    job->run();
  } catch (const std::exception& e) {
    // The store must learn the job is over, or no training would fall due again.
    module_logger("brain_core::semantic")->error("semantic index training failed: {}", e.what());
  }
  if (between) between();
  try {
    for (int pass = 0; pass < kCatchUpPasses; ++pass) {
      size_t found = 0;
      auto look = [&](const SemanticStore& store) { found = store.semantic_catch_up_training(*job); };
      if (with_shared) {
        with_shared(look);
      } else {
        with_store([&](SemanticStore& store) { look(store); });
      }
      (void)job->encode_caught_up();
      if (found < kCatchUpEnough) break;
    }
  } catch (const std::exception& e) {
    // What was found and not encoded is encoded at the swap.
    module_logger("brain_core::semantic")->error("semantic index catch-up failed: {}", e.what());
  }
  bool swapped = false;
  with_store([&](SemanticStore& store) { swapped = store.semantic_finish_training(std::move(*job)); });
  return swapped;
}

int semantic_training_concurrency() { return std::max(1, tbb::info::default_concurrency() / 4); }

int SemanticTrainer::training_threads() { return arena_.max_concurrency(); }

SemanticTrainer::SemanticTrainer(WithSemanticStore with_store, WithSemanticStoreShared with_shared)
    : with_store_(std::move(with_store)),
      with_shared_(std::move(with_shared)),
      shared_(std::make_shared<Shared>()),
      arena_(semantic_training_concurrency()) {
  std::weak_ptr<Shared> weak = shared_;
  with_store_([&](SemanticStore& store) {
    store.set_training_hook([weak] {
      if (auto shared = weak.lock()) {
        std::lock_guard lock(shared->mu);
        shared->woken = true;
        shared->changed.notify_all();
      }
    });
  });
  thread_ = std::thread([this] { loop(); });
  // A store loaded or filled before the hook was set may already be due.
  wake();
}

SemanticTrainer::~SemanticTrainer() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    shared_->changed.notify_all();
  }
  thread_.join();
}

void SemanticTrainer::wake() {
  std::lock_guard lock(shared_->mu);
  shared_->woken = true;
  shared_->changed.notify_all();
}

void SemanticTrainer::wait_idle() {
  std::unique_lock lock(shared_->mu);
  // A wake-up that comes while a training is held back is held back with it.
  shared_->changed.wait(lock, [&] {
    return shared_->stopping || (!shared_->busy && (!shared_->woken || shared_->deferred));
  });
}

uint64_t SemanticTrainer::trainings() const {
  std::lock_guard lock(shared_->mu);
  return shared_->trainings;
}

void SemanticTrainer::set_before_swap(std::function<void()> gate) {
  std::lock_guard lock(shared_->mu);
  shared_->before_swap = std::move(gate);
}

void SemanticTrainer::set_held(bool held) {
  std::lock_guard lock(shared_->mu);
  shared_->held = held;
  if (!held && std::exchange(shared_->deferred, false)) {
    shared_->woken = true;
    shared_->changed.notify_all();
  }
}

void SemanticTrainer::loop() {
  for (;;) {
    // Set once a hold has lasted kLongestHold: this round trains all the same.
    bool hold_outlasted = false;
    {
      std::unique_lock lock(shared_->mu);
      shared_->changed.wait(lock, [&] { return shared_->stopping || shared_->woken; });
      if (shared_->stopping) return;
      shared_->woken = false;
      if (shared_->held) {
        // Waits for the hold to end, or for kLongestHold at most.
        shared_->deferred = true;
        shared_->changed.notify_all();  // wait_idle: the wake-up is taken
        const bool released = shared_->changed.wait_for(
            lock, kLongestHold, [&] { return shared_->stopping || !shared_->held; });
        if (shared_->stopping) return;
        if (!released) {
          hold_outlasted = true;
          module_logger("brain_core::semantic")
              ->info("semantic index: training after waiting {} s for the durable writes", kLongestHold.count());
        }
        shared_->deferred = false;
        shared_->woken = false;
      }
      shared_->busy = true;
    }
    // Read when a training has run, not when the round began: a gate set
    // before the store fell due sees that training, whenever the round that
    // takes it began.
    auto gate = [&] {
      std::function<void()> before_swap;
      {
        std::lock_guard lock(shared_->mu);
        before_swap = shared_->before_swap;
      }
      if (before_swap) before_swap();
    };
    // The hold is looked at again under the owner's lock, where a training
    // begins: a hold set before the store grew due then always holds it, even
    // when this thread took its wake-up before the hold was set. A training
    // held here goes back to the wait above.
    auto may_begin = [&] {
      std::lock_guard lock(shared_->mu);
      if (hold_outlasted || !shared_->held) return true;
      shared_->woken = true;
      return false;
    };
    // A store that grew four times again while this training ran is due
    // again: train until it is not.
    auto train = [&] {
      bool swapped = false;
      arena_.execute([&] { swapped = semantic_train_unlocked(with_store_, /*forced=*/false, gate, may_begin, with_shared_); });
      return swapped;
    };
    while (train()) {
      std::lock_guard lock(shared_->mu);
      ++shared_->trainings;
      if (shared_->stopping) break;
    }
    std::lock_guard lock(shared_->mu);
    shared_->busy = false;
    shared_->changed.notify_all();
  }
}

}  // namespace brain_core
