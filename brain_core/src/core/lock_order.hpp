// One global lock order for the engine's parts, checked in debug builds.
//
// Every engine lock is a `RankedMutex<R>`: a plain mutex that carries its
// place in the order as a template argument. Deadlock between two threads
// needs two locks taken in opposite orders; taking nested locks only in
// ascending rank rules that out. The order, lowest first:
//
//   agent registry < wal < graph < hot_buffer < co_activation < records <
//   contents < embeddings < words < recent_ids < dedup < episodic < episodic_index <
//   episodic_tail < semantic < archive < metrics < idempotency_bloom < self_model < persona records <
//   database slot < fast dev store < event hub < service leaf
//
// The first and the last three belong to the service: its agent registry is
// held across engine calls; the fast development store publishes to the
// event hub while it is held; "service leaf" locks (token cache, rate
// windows, application registry, personal-data counts, metrics registry)
// take nothing inside them, so two of them never nest.
//
// In builds with VELMORINTH_LOCK_ORDER_CHECK (Debug builds) each thread keeps
// a stack of the ranks it holds; a blocking lock whose rank is not above every
// rank the thread already holds prints which lock was taken while holding
// which, and aborts. The same check catches a thread locking a mutex it
// already holds. A `try_lock` never waits, so it cannot close a cycle: it is
// recorded but not checked, which keeps `std::lock`/`std::scoped_lock` over
// several ranked mutexes usable. Without the check the wrapper is a plain
// std::mutex: same size, every call inlined.
//
// `Guarded<T, R>` pairs a value with its ranked mutex, so the value is only
// reachable through a held lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

namespace brain_core {

enum class LockRank : uint8_t {
  kAgentRegistry = 0,
  kWal = 1,
  kGraph,
  kHotBuffer,
  kCoActivation,
  kRecords,
  kContents,
  kEmbeddings,
  kWords,
  kRecentIds,
  kDedup,
  kEpisodic,
  kEpisodicIndex,
  kEpisodicTail,
  kSemantic,
  kArchive,
  kMetrics,
  kRetrievalLog,
  kIdempotencyBloom,
  kSelfModel,
  kPersonaRecords,
  kDatabaseSlot,
  kFastDevStore,
  kEventHub,
  kServiceLeaf,
};

// The rank's name as the order above writes it ("recent_ids").
const char* lock_rank_name(LockRank rank);

namespace detail {
// The checker, compiled in every build so that the library links either way;
// only RankedMutex calls it, and only under VELMORINTH_LOCK_ORDER_CHECK.
// Aborts when the thread holds a rank at or above `rank`.
void lock_order_check(LockRank rank, const void* mutex);
void lock_order_acquired(LockRank rank, const void* mutex);
void lock_order_released(LockRank rank, const void* mutex);
// How many ranked locks the calling thread holds (tests).
int lock_order_depth();
}  // namespace detail

namespace detail {

// Tries of a counted waiter before it sleeps (a few microseconds).
inline constexpr int kCountedSpins = 128;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Every acquisition, exclusive or shared, is checked against the calling
// thread's held ranks in debug builds; `M` is the lock underneath.
template <LockRank R, class M>
class RankedLock {
 public:
  static constexpr LockRank kRank = R;

  RankedLock() = default;
  RankedLock(const RankedLock&) = delete;
  RankedLock& operator=(const RankedLock&) = delete;

  void lock() { acquire([this] { mutex_.lock(); }); }

  // lock(), counting the caller in `waiting` for as long as it waits (an
  // uncontended acquisition never touches the count). A counted waiter spins
  // a little before it sleeps: a batch reader that sees the count lets go
  // within about a microsecond, and a lock taken while still spinning costs
  // no trip through the scheduler (on a busy machine, a woken thread may
  // wait milliseconds for a core).
  void lock_counted(std::atomic<uint32_t>& waiting) {
    acquire([&] {
      if (mutex_.try_lock()) return;
      waiting.fetch_add(1, std::memory_order_relaxed);
      bool taken = false;
      for (int spin = 0; spin < kCountedSpins && !taken; ++spin) {
        cpu_relax();
        taken = mutex_.try_lock();
      }
      if (!taken) mutex_.lock();
      waiting.fetch_sub(1, std::memory_order_relaxed);
    });
  }

  bool try_lock() {
    if (!mutex_.try_lock()) return false;
#ifdef VELMORINTH_LOCK_ORDER_CHECK
    lock_order_acquired(R, this);
#endif
    return true;
  }

  void unlock() {
    release();
    mutex_.unlock();
  }

 protected:
  template <class F>
  void acquire(F&& take) {
#ifdef VELMORINTH_LOCK_ORDER_CHECK
    lock_order_check(R, this);
#endif
    take();
#ifdef VELMORINTH_LOCK_ORDER_CHECK
    lock_order_acquired(R, this);
#endif
  }
  void release() {
#ifdef VELMORINTH_LOCK_ORDER_CHECK
    lock_order_released(R, this);
#endif
  }

  M mutex_;
};

}  // namespace detail

template <LockRank R>
class RankedMutex : public detail::RankedLock<R, std::mutex> {};

// The reader/writer form: shared holders are checked like exclusive ones, so
// a shared hold also orders every lock taken inside it. `M` is the
// reader/writer lock underneath (core/rw_mutex.hpp has one that lets a
// waiting writer in before new readers).
template <LockRank R, class M = std::shared_mutex>
class RankedSharedMutex : public detail::RankedLock<R, M> {
 public:
  void lock_shared() {
    this->acquire([this] { this->mutex_.lock_shared(); });
  }
  void unlock_shared() {
    this->release();
    this->mutex_.unlock_shared();
  }
};

namespace detail {

// A held exclusive lock of a guarded value and access to the value; releases
// on destruction.
template <class T, class Mutex>
class ExclusiveHold {
 public:
  ExclusiveHold(std::unique_lock<Mutex> held, T& value) : lock_(std::move(held)), value_(&value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  // Releases early; the value must not be touched afterwards.
  void unlock() { lock_.unlock(); }
  std::unique_lock<Mutex>& lock() { return lock_; }

 private:
  std::unique_lock<Mutex> lock_;
  T* value_;
};

}  // namespace detail

// A value behind a ranked reader/writer lock: `read` and `lock_shared` give
// read access beside other readers, `write`, `with` and `lock` hold it alone.
template <class T, LockRank R, class M = std::shared_mutex>
class SharedGuarded {
 public:
  using Mutex = RankedSharedMutex<R, M>;
  using Locked = detail::ExclusiveHold<T, Mutex>;

  // A held shared lock and read access to the value; releases on destruction.
  class Reading {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class SharedGuarded;
    Reading(std::shared_lock<Mutex> held, const T& value) : lock_(std::move(held)), value_(&value) {}
    std::shared_lock<Mutex> lock_;
    const T* value_;
  };

  SharedGuarded() = default;
  explicit SharedGuarded(T value) : value_(std::move(value)) {}
  SharedGuarded(const SharedGuarded&) = delete;
  SharedGuarded& operator=(const SharedGuarded&) = delete;

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock<RankedSharedMutex<R, M>> hold(mutex_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock<RankedSharedMutex<R, M>> hold(mutex_);
    return std::forward<F>(f)(value_);
  }
  // Runs f(value) under the exclusive lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    return write(std::forward<F>(f));
  }

  Locked lock() { return Locked(std::unique_lock<Mutex>(mutex_), value_); }
  Reading lock_shared() const { return Reading(std::shared_lock<Mutex>(mutex_), value_); }

 private:
  mutable RankedSharedMutex<R, M> mutex_;
  T value_{};
};

// How long a holder that let a lock go for the threads waiting for it waits
// for them to take it before it goes on (Guarded::let_waiters_in).
inline constexpr std::chrono::microseconds kGiveWayAtMost{500};
// Items a holder works through between two looks for waiters
// (Guarded::for_each_in_short_holds): a look costs an atomic load.
inline constexpr size_t kItemsPerLook = 32;

// `Guarded<T, R>` also counts the threads blocked in `lock()`, so that a
// reader that walks the value in many short holds (mas/read/batched_read.hpp) can
// end its hold as soon as someone waits (`has_waiters`) instead of at the end
// of its batch. Such a reader takes the value with `lock_quietly()`, which is
// not counted: two batch readers never cut each other's holds short.
template <class T, LockRank R>
class Guarded {
 public:
  using Mutex = RankedMutex<R>;

  // A held lock and access to the value; releases on destruction.
  using Locked = detail::ExclusiveHold<T, Mutex>;

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() {
    mutex_.lock_counted(waiting_);
    return Locked(std::unique_lock<Mutex>(mutex_, std::adopt_lock), value_);
  }
  // The lock of a batch reader: a wait here is not counted by has_waiters.
  Locked lock_quietly() { return Locked(std::unique_lock<Mutex>(mutex_), value_); }

  // Whether a thread is blocked in lock() now (a hint: it may get the lock
  // the next moment).
  bool has_waiters() const { return waiting_.load(std::memory_order_relaxed) != 0; }

  // For a holder that let the lock go because someone waited: returns once
  // no thread waits in lock() any more, or after `at_most`. The mutex hands
  // nothing over, and a woken waiter may take a while to get a core, so a
  // holder that locked again at once would mostly get the lock back first.
  void let_waiters_in(std::chrono::nanoseconds at_most = kGiveWayAtMost) const {
    const auto until = std::chrono::steady_clock::now() + at_most;
    while (has_waiters() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }

  // Runs f(value, i) for i in [0, n) in order, under holds that end as soon
  // as another thread waits for the lock (looked at every `per_look` calls);
  // that thread is let in before the next hold. For work in proportion to a
  // caller's request (a recall's thousand candidates), so that the small
  // operations beside it wait for a few items, not for all of them. Nothing
  // read under one hold may be relied on in the next.
  template <class F>
  void for_each_in_short_holds(size_t n, F&& f, size_t per_look = kItemsPerLook) {
    size_t i = 0;
    while (i < n) {
      {
        Locked held = lock();
        do {
          f(*held, i++);
        } while (i < n && (i % per_look != 0 || !has_waiters()));
      }
      if (i < n) let_waiters_in();
    }
  }

  // Runs f(value) under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    mutex_.lock_counted(waiting_);
    std::lock_guard<Mutex> hold(mutex_, std::adopt_lock);
    return std::forward<F>(f)(value_);
  }

  Mutex& mutex() { return mutex_; }

 private:
  Mutex mutex_;
  std::atomic<uint32_t> waiting_{0};
  T value_{};
};

}  // namespace brain_core
