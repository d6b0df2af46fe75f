/*
 * Runs blocking jobs on fixed sets of threads, each set fed by its own locked queue. A submit
 * appends the job and takes at most one waiting thread off the idle list, setting its flag under
 * the lock; the thread then takes the oldest job and runs it unlocked. Stopping refuses new jobs,
 * wakes the idle threads and joins them once the queue has drained.
 */
#include "http/pools.hpp"

#include <exception>

#include "process/logging.hpp"

#include <spdlog/spdlog.h>

namespace velmorinth_service::http {

FifoPool::FifoPool(std::string name, size_t threads) : name_(std::move(name)) {
  if (threads == 0) threads = 1;
  slots_.reserve(threads);
  // A slot is on the idle list at most once, so with this capacity the push_back in work() never
  // allocates.
  idle_.reserve(threads);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    slots_.push_back(std::make_unique<WakeSlot>());
    // The raw pointer stays valid while slots_ grows, because the vector moves the owning pointers
    // and not the slots.
    threads_.emplace_back([this, slot = slots_.back().get()] { work(*slot); });
  }
}

FifoPool::~FifoPool() { stop(); }

bool FifoPool::submit(std::function<void()> job) {
  WakeSlot* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    if (!idle_.empty()) {
      wake = idle_.back();
      idle_.pop_back();
      wake->woken = true;
    }
  }
  // Outside the lock: the woken thread takes the lock at once.
  if (wake) wake->cv.notify_one();
  return true;
}

void FifoPool::stop() {
  std::vector<WakeSlot*> wake;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake.swap(idle_);
    for (WakeSlot* slot : wake) slot->woken = true;
  }
  for (WakeSlot* slot : wake) slot->cv.notify_one();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

size_t FifoPool::queued() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void FifoPool::work(WakeSlot& slot) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      // A thread woken for a job another thread took first goes back to the
      // idle list; one that finds a job without being woken leaves its
      // slot's state as it is (it is not on the list).
      while (jobs_.empty()) {
        if (stopping_) return;  // stopping and drained
        slot.woken = false;
        idle_.push_back(&slot);
        // The predicate tests this slot's flag, not the queue, so a spurious wake-up cannot leave
        // a running thread's slot on the idle list.
        slot.cv.wait(lock, [&] { return slot.woken; });
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      service_logger("velmorinth_service")->error("job on the {} pool failed: {}", name_, e.what());
    } catch (...) {
      service_logger("velmorinth_service")->error("job on the {} pool failed", name_);
    }
  }
}

namespace {
size_t threads_or_cores(size_t asked) {
  if (asked != 0) return asked;
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the core count is unknown.
  return n == 0 ? 4 : n;
}
}  // namespace

Pools::Pools(PoolSizes sizes)
    : short_("short", threads_or_cores(sizes.short_threads)),
      long_("long", sizes.long_threads == 0 ? 1 : sizes.long_threads),
      bulk_("bulk", threads_or_cores(sizes.bulk_threads)) {}

bool Pools::submit(Exec exec, std::function<void()> job) {
  switch (exec) {
    case Exec::inline_io:
      // An exception from an inline job reaches the caller, whereas work() catches one on a pool
      // thread.
      job();
      return true;
    case Exec::short_pool:
      return short_.submit(std::move(job));
    case Exec::long_pool:
      return long_.submit(std::move(job));
    case Exec::bulk_pool:
      return bulk_.submit(std::move(job));
  }
  return false;
}

void Pools::stop() {
  short_.stop();
  long_.stop();
  bulk_.stop();
}

}  // namespace velmorinth_service::http
