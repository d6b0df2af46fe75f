#include "http/pools.hpp"

#include <exception>

#include "logging.hpp"

#include <spdlog/spdlog.h>

namespace velmorinth_service::http {

FifoPool::FifoPool(std::string name, size_t threads) : name_(std::move(name)) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

FifoPool::~FifoPool() { stop(); }

bool FifoPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void FifoPool::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

size_t FifoPool::queued() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void FifoPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping and drained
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
