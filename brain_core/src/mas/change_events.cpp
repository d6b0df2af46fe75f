/*
 * Copies each event into one queue per receiver; the channel holds those queues weakly and the
 * receiver owns its own. Both share the state, so a receiver may outlive the channel. Locks nest
 * state first, then queue; reading takes the queue's alone.
 */
#include "mas/change_events.hpp"

#include <algorithm>

namespace brain_core {

ChangeEventChannel::ChangeEventChannel(size_t capacity) : state_(std::make_shared<State>()) {
  // At least 1: with 0, a send would pop from an empty deque.
  state_->capacity = std::max<size_t>(capacity, 1);
}

bool ChangeEventChannel::send(const MemoryChangeEvent& event) {
  if (!has_receivers()) return false;
  std::lock_guard<std::mutex> hold(state_->mutex);
  bool delivered = false;
  // Dropping a receiver just lowers the count; its expired queue is swept out here.
  std::erase_if(state_->queues, [](const std::weak_ptr<Queue>& q) { return q.expired(); });
  for (const std::weak_ptr<Queue>& weak : state_->queues) {
    std::shared_ptr<Queue> queue = weak.lock();
    if (!queue) continue;
    std::lock_guard<std::mutex> q(queue->mutex);
    if (queue->events.size() >= state_->capacity) {
      // With capacity 2 and A, B queued, sending C leaves B, C and one more lagged.
      queue->events.pop_front();
      ++queue->lagged;
    }
    queue->events.push_back(event);
    delivered = true;
  }
  return delivered;
}

std::unique_ptr<ChangeEventReceiver> ChangeEventChannel::subscribe() {
  auto queue = std::make_shared<Queue>();
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->queues.push_back(queue);
    state_->receivers.fetch_add(1, std::memory_order_release);
  }
  return std::unique_ptr<ChangeEventReceiver>(new ChangeEventReceiver(state_, std::move(queue)));
}

ChangeEventReceiver::~ChangeEventReceiver() {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->receivers.fetch_sub(1, std::memory_order_release);
}

std::optional<MemoryChangeEvent> ChangeEventReceiver::try_recv() {
  std::lock_guard<std::mutex> hold(queue_->mutex);
  if (queue_->events.empty()) return std::nullopt;
  MemoryChangeEvent event = std::move(queue_->events.front());
  queue_->events.pop_front();
  return event;
}

uint64_t ChangeEventReceiver::lagged() {
  std::lock_guard<std::mutex> hold(queue_->mutex);
  // A running total: reading does not reset it.
  return queue_->lagged;
}

}  // namespace brain_core
