// The maintenance workers' tokens, handles and consolidation trigger.
#include "mas/worker_control.hpp"

namespace brain_core {

WorkerHandle& WorkerHandle::operator=(WorkerHandle&& other) noexcept {
  if (this != &other) {
    // The old thread must be settled first, because assigning to a std::thread that is still
    // joinable terminates the process.
    release();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void WorkerHandle::release() {
  if (!thread_.joinable()) return;
  // A thread that joins itself gets an exception, which would end the process when thrown from the
  // destructor or the noexcept assignment.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void ConsolidationTrigger::notify() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    permit_ = true;
  }
  cv_.notify_all();
}

bool ConsolidationTrigger::pending() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return permit_;
}

ConsolidationTrigger::Wake ConsolidationTrigger::wait_until(std::stop_token stop,
                                                            std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(mutex_);
  const bool notified = cv_.wait_until(hold, stop, deadline, [this] { return permit_; });
  // Checked before the permit is taken, so a cancelled wait leaves a stored notification in place.
  if (stop.stop_requested()) return Wake::kCancelled;
  if (!notified) return Wake::kTimeout;
  permit_ = false;
  return Wake::kNotified;
}

bool wait_cancelled_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> hold(mutex);
  // The predicate is constantly false, so spurious wake-ups go back to waiting and only the
  // deadline or a stop request ends it.
  cv.wait_until(hold, stop, deadline, [] { return false; });
  return stop.stop_requested();
}

}  // namespace brain_core
