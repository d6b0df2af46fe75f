// The semantic index's trainer: one background thread that trains the
// store's IVF-PQ index when a training falls due (semantic_store.hpp), with
// the owner's lock held only to copy the entries and to swap the new index
// in. It is the only thread that trains while the store serves: deletes,
// replaces, forgets and replays never train, and requests never wait for a
// training.
//
// A training takes a quarter of the cores at most (semantic_training_concurrency).
//
// The owner hands it a way to run code with the store locked. The store's
// training hook wakes it (the hook only sets a flag, so it is cheap under the
// owner's lock). Destruction stops the thread; a job it was running is
// dropped, and the store keeps its old index.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include <oneapi/tbb/task_arena.h>

#include "core/lock_order.hpp"

namespace brain_core {

class SemanticStore;

// Runs its argument with the store locked by the owner's lock.
using WithSemanticStore = std::function<void(const std::function<void(SemanticStore&)>&)>;
// The same under a shared hold of that lock (searches go on meanwhile).
using WithSemanticStoreShared = std::function<void(const std::function<void(const SemanticStore&)>&)>;

// One training outside the lock on the caller's thread: the copy and the
// swap under `with_store`, the training and encoding between them. Whether an
// index was swapped in (false when none was due, unless `forced`, or the
// store was reset or trained by another job meanwhile). `between`, when set,
// runs after the training and before the swap, with no lock held.
// `may_begin`, when set, runs under the owner's lock first; false takes no job.
// Between the training and the swap, the entries added meanwhile are
// encoded without the lock (found under `with_shared`, or under `with_store`
// when it is not set), so that the swap encodes only those added after.
bool semantic_train_unlocked(const WithSemanticStore& with_store, bool forced,
                             const std::function<void()>& between = {},
                             const std::function<bool()>& may_begin = {},
                             const WithSemanticStoreShared& with_shared = {});

// The threads one background training runs on: a quarter of the cores, one
// at least. A training on every core stalled the requests running beside it
// for several milliseconds.
int semantic_training_concurrency();

class SemanticTrainer {
 public:
  // Starts the thread and installs the store's training hook.
  explicit SemanticTrainer(WithSemanticStore with_store, WithSemanticStoreShared with_shared = {});
  ~SemanticTrainer();
  SemanticTrainer(const SemanticTrainer&) = delete;
  SemanticTrainer& operator=(const SemanticTrainer&) = delete;

  // Asks the thread to look at the store (what the hook does).
  void wake();
  // One training on the caller's thread, outside the lock (a rebuild that
  // wants its index before it returns); see semantic_train_unlocked.
  bool train_here(bool forced = false) { return semantic_train_unlocked(with_store_, forced, {}, {}, with_shared_); }
  // Returns once the thread has nothing to do: no wake-up pending and no
  // training running. Tests and benchmarks wait here, never sleep.
  void wait_idle();
  // How many trainings the thread has swapped in.
  uint64_t trainings() const;
  // The threads a training runs on: its arena's.
  int training_threads();
  // While held, a training that falls due waits: the owner holds the
  // trainer while its durable writes run behind on every core, so a training
  // does not take their cores, and lets go once they have caught up (a
  // training that waited then starts at once). A hold lasts at most
  // kLongestHold for any one training: past that it trains all the same.
  // wait_idle does not wait for a training held back.
  void set_held(bool held);
  static constexpr std::chrono::seconds kLongestHold{30};
  // Runs on the thread after a training and before its swap, with no lock
  // held (tests order a search against a retraining here). Set before the
  // training it should see ends.
  void set_before_swap(std::function<void()> gate);

 private:
  struct Shared;
  void loop();

  WithSemanticStore with_store_;
  WithSemanticStoreShared with_shared_;
  std::shared_ptr<Shared> shared_;
  // The thread's trainings run here, on a quarter of the cores at most: the
  // request path and the durable writes keep the others while one runs.
  tbb::task_arena arena_;
  std::thread thread_;
};

}  // namespace brain_core
